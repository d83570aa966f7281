#pragma once
// Delivery: the repeat limit, the send queue, the queue file "tempga.wk" that keeps every
// accepted report until it is delivered, and the sender thread that posts the queue one report
// at a time.
//
// One lock (the queue lock) guards the queue and the recent-key list, and orders the records this
// process adds to the queue file; the queue file's own file lock orders them with other processes
// of ours (the flush copy, a second installer). No transfer runs under either lock. The queue
// file's journal is compacted at start-up and, once it has grown, by the sender thread, so a
// report costs the same however many are pending.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

class CManagement;

struct ReportItem {
  std::string key;
  int kind = 0;  // 1 GA4, 2 funnel, 0 unknown (never sent)
  std::string payload;
};

class CNetworkCommunicate {
 public:
  explicit CNetworkCommunicate(CManagement& owner);
  ~CNetworkCommunicate();
  CNetworkCommunicate(const CNetworkCommunicate&) = delete;
  CNetworkCommunicate& operator=(const CNetworkCommunicate&) = delete;

  // Starts the sender thread unless it runs (or was stopped for good).
  void StartSenderThread();
  // Ends the sender thread, abandoning a transfer in progress (its report stays in the file), and
  // releases libcurl. Nothing is sent afterwards.
  void Shutdown();
  // Hands delivery over to another process: from now on no report is taken from the queue and no
  // attempt is started, here or on a waiting caller's thread; transfers on the wire may finish
  // within waitMs, then they are abandoned and count as not delivered (their reports stay in the
  // file). Returns once the sender thread has ended, so the file then holds exactly the reports
  // that this process did not deliver. Accepted reports are still written to the file.
  void StopSending(int waitMs);

  // 0 accepted, -1 refused by the repeat limit, -2 accepted but not kept on disk (the queue file
  // cannot be written): it is still sent in this run. An accepted report is written to the queue
  // file (persist) and either sent now on the caller's thread (bWait) or queued for the sender thread.
  int SubmitReport(const std::string& key, const std::string& payload, bool persist, bool bWait);
  // Up to three attempts; not delivered: back at the tail of the queue. True when delivered.
  // A GA4 report whose URL is not our GA4 collector's is never sent: it leaves the queue and the
  // file at once.
  bool SendReportNow(const ReportItem& item, bool markDelivered);
  // One POST; the HTTP status, 0 when no response arrived.
  int PostData(const std::string& url, const std::string& body);
  // Records a report in the queue file: status 0 pending, 2 delivered (removes it). False when
  // the file cannot be written.
  bool PersistReport(const std::string& key, const std::string& payload, int status);
  // Compacts the queue file (removing what killed writes left), then queues the reports that
  // earlier runs left in it; returns how many entries it holds. Entries that would go anywhere
  // but our collectors are dropped from the file first.
  int LoadHistory();
  // Applies the queue file's journal to the document.
  void CompactQueueFile();

  // Waits until the queue is empty and the sender thread has nothing on the wire, looking at
  // least every stepMs; false when limitMs ran out first.
  bool WaitUntilIdle(int stepMs, int limitMs);
  size_t QueueLength() const;
  std::wstring QueueFilePath() const;

  // How many keys of the same kind, category and action lie within `windowSeconds` of the key;
  // drops the entries older than the last one looked at.
  static int CountRecentRepeats(std::deque<std::string>& recent, const std::string& key, int windowSeconds);

 private:
  void SenderThread();
  bool PersistLocked(const std::string& key, const std::string& payload, int status);
  // Waits up to ms unless shutting down; false when shutting down.
  bool PauseUnlessStopping(int ms);
  std::string CollectorUrl() const;
  std::string ProxyFromFile() const;

  CManagement& owner_;
  mutable std::mutex mutex_;  // the queue lock
  std::condition_variable changed_;
  std::deque<ReportItem> queue_;
  std::deque<std::string> recent_;
  int onTheWire_ = 0;  // reports being sent, by the sender thread or a waiting caller
  std::thread thread_;
  std::atomic<bool> stopping_{false};        // no new report taken, no new attempt
  std::atomic<bool> abortTransfers_{false};  // transfers on the wire are abandoned
  std::atomic<bool> compactWanted_{false};   // the journal has grown past its size
  bool curlReleased_ = false;
};
