/*
 * Delivers reports over HTTPS with libcurl from one sender thread, keeping a queue file on disk so
 * that undelivered reports outlive the process. SubmitReport filters repeats, appends the report
 * to the file with status 0, and either sends it at once or queues it. The sender thread pops the
 * queue, and SendReportNow posts with retries, then records status 2 on delivery or puts the item
 * back. One mutex guards the queue, the recent keys and onTheWire_, and the condition variable
 * changed_ wakes the sender, the waiters and the stop calls.
 */
#include "NetworkCommunicate.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>

#include "Management.h"
#include "Payloads.h"
#include "QueueFile.h"
#include "platform/CurlSetup.h"
#include "platform/Encoding.h"
#include "platform/FileSystem.h"
#include "platform/Profile.h"
#include "platform/CrashSignals.h"

namespace {

// Number of posts per SendReportNow call before the report goes back to the queue.
constexpr int kAttempts = 3;


// This is libcurl's progress callback: a non-zero return aborts the transfer, so setting
// abortTransfers_ ends a post in progress.
int AbortWhenAsked(void* abort, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(abort)->load() ? 1 : 0;
}

}  // namespace

CNetworkCommunicate::CNetworkCommunicate(CManagement& owner) : owner_(owner) {
  // Each object initializes libcurl globally, and Shutdown releases it once.
  curl_global_init(CURL_GLOBAL_ALL);
}

CNetworkCommunicate::~CNetworkCommunicate() { Shutdown(); }

void CNetworkCommunicate::StartSenderThread() {
  std::lock_guard<std::mutex> lock(mutex_);
  // There is never a second thread, and none once stopping, so a later post does not revive a
  // stopped sender.
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] {
    platform::CThreadSignalStack signalStack;  // a crash here, even of the stack, is still handled
    SenderThread();
  });
}

void CNetworkCommunicate::Shutdown() {
  std::thread sender;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // Unlike StopSending, this aborts any transfer in progress at once.
    abortTransfers_ = true;
    sender = std::move(thread_);
  }
  // Wakes the sender from its idle or retry wait so that the join below returns promptly.
  changed_.notify_all();
  if (sender.joinable()) sender.join();
  std::lock_guard<std::mutex> lock(mutex_);
  // Shutdown runs from both destructors and at exit; the flag keeps curl_global_cleanup to one
  // call per object.
  if (!curlReleased_) {
    curlReleased_ = true;
    curl_global_cleanup();
  }
}

void CNetworkCommunicate::StopSending(int waitMs) {
  std::thread sender;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
    // Waits up to waitMs for posts in flight to finish; the predicate also covers a finish that
    // happened before the wait began.
    if (!changed_.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return onTheWire_ == 0; })) {
      // The collector did not answer in time: whether it got the report is unknown, and a report
      // in the file is sent again rather than lost.
      owner_.Log().Write("Sender stopped, %d report(s) on the wire after %d ms stay queued", onTheWire_, waitMs);
      abortTransfers_ = true;
    }
    sender = std::move(thread_);
  }
  // The join happens after unlocking, because the sender needs the mutex to leave its loop.
  if (sender.joinable()) sender.join();
}

std::wstring CNetworkCommunicate::QueueFilePath() const {
  // SdkFolder creates the backup folder when it is missing.
  return platform::JoinPath(owner_.SdkFolder(L"backup"), L"tempga.wk");
}

size_t CNetworkCommunicate::QueueLength() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

int CNetworkCommunicate::CountRecentRepeats(std::deque<std::string>& recent, const std::string& key,
                                            int windowSeconds) {
  struct Parts {
    std::string kind, rest;
    long long time = 0;
  };
  // A key is split into three parts: the first 3 characters are the kind, the next 13 a
  // millisecond time, and the rest from index 16 the identity.
  auto split = [](const std::string& k) {
    Parts p;
    p.kind = k.substr(0, std::min<size_t>(3, k.size()));
    if (k.size() > 3) p.time = std::strtoll(k.substr(3, 13).c_str(), nullptr, 10);
    if (k.size() > 16) p.rest = k.substr(16);
    return p;
  };
  const Parts mine = split(key);
  int count = 0;
  size_t lastExamined = recent.size();
  // Walks from the newest key backwards. Keys are appended in call order, so the first key outside
  // the window ends the scan.
  for (size_t i = recent.size(); i-- > 0;) {
    lastExamined = i;
    Parts p = split(recent[i]);
    // For example, times 1000000 and 1007500 ms give an age of 7 s; with a window of 5 the scan
    // stops there.
    long long age = std::llabs(p.time - mine.time) / 1000;
    if (age > windowSeconds) break;
    if (p.kind == mine.kind && p.rest == mine.rest) ++count;
  }
  // Only keys older than the one that ended the scan are dropped; when every key is inside the
  // window, nothing is dropped.
  recent.erase(recent.begin(), recent.begin() + static_cast<std::ptrdiff_t>(lastExamined));
  return count;
}

int CNetworkCommunicate::SubmitReport(const std::string& key, const std::string& payload, bool persist, bool bWait) {
  StartSenderThread();
  const SdkSettings settings = owner_.Settings();
  ReportItem item{key, payload::ReportKind(payload), payload};
  bool kept = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    int repeats = CountRecentRepeats(recent_, key, settings.repeatWindowSeconds);
    // The key is recorded before the check, so refused posts also count against later ones.
    recent_.push_back(key);
    // With a limit of 3, a fourth identical key within the window sees 3 earlier ones and passes;
    // a fifth sees 4 and gets -1.
    if (repeats > settings.repeatLimit) {
      owner_.Log().Write("Detect repeat %d, more than %d within %d seconds", repeats, settings.repeatLimit,
                         settings.repeatWindowSeconds);
      return -1;
    }
    // A report that cannot be kept on disk is still sent in this run; the caller learns it.
    kept = !persist || PersistLocked(key, payload, 0);
    // A waiting post counts as on the wire from here, so WaitUntilIdle and StopSending do not see
    // idle before it is sent.
    if (bWait) ++onTheWire_;
    else queue_.push_back(item);
  }
  if (!kept) owner_.Log().Write("Report %s kept in memory only, sent in this run only", key.c_str());
  if (bWait) {
    // The post is sent on the caller's thread. A failed post is queued for the sender thread, so
    // the return value does not tell delivery.
    SendReportNow(item, persist);
    std::lock_guard<std::mutex> lock(mutex_);
    --onTheWire_;
  }
  changed_.notify_all();
  // -2 means accepted but not written to the queue file.
  return kept ? 0 : -2;
}

bool CNetworkCommunicate::SendReportNow(const ReportItem& item, bool markDelivered) {
  // A GA4 report carries the address it is posted to, and a stored one may have been written by
  // anyone who could write the queue file: it goes to our GA4 collector or nowhere.
  std::string why;
  if (item.kind == 1 && !payload::IsOurGa4Url(item.payload, owner_.Settings().ga4Host, &why)) {
    owner_.Log().Write("GA4 report dropped unsent, its address is not our collector: %s", why.c_str());
    std::lock_guard<std::mutex> lock(mutex_);
    // Status 2 marks the report done in the file, so later runs do not replay it.
    PersistLocked(item.key, item.payload, 2);
    return false;
  }
  bool delivered = false;
  // Attempts stop early once stopping_ is set, and each failed attempt is followed by a pause of
  // retryPauseMs.
  for (int attempt = 0; attempt < kAttempts && !delivered && !stopping_; ++attempt) {
    // GA4 posts succeed on 204, with the payload as the URL; funnel posts succeed on 200, with the
    // payload as the body.
    if (item.kind == 1) delivered = PostData(item.payload, std::string()) == 204;
    else if (item.kind == 2) delivered = PostData(CollectorUrl(), item.payload) == 200;
    if (!delivered) PauseUnlessStopping(owner_.Settings().retryPauseMs);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An undelivered report goes back to the end of the queue for the sender thread; markDelivered
    // false skips the status-2 record.
    if (!delivered) queue_.push_back(item);
    else if (markDelivered) PersistLocked(item.key, item.payload, 2);
  }
  changed_.notify_all();
  return delivered;
}

std::string CNetworkCommunicate::CollectorUrl() const {
  SdkSettings s = owner_.Settings();
  // The test environment uses the "/collector" path on the test host; otherwise "/collect" on the
  // production host is used.
  return owner_.TestEnvironment() ? "https://" + s.testCollectorHost + "/collector"
                                  : "https://" + s.collectorHost + "/collect";
}

std::string CNetworkCommunicate::ProxyFromFile() const {
  std::string text;
  // A proxy sees every report: only a short file that no one else could have planted is obeyed.
  if (!platform::ReadSettingsFile(platform::JoinPath(owner_.ExecutableDirectory(), L"proxy.txt"), text, 4096)) return "";
  std::istringstream in(text);
  std::string word;
  in >> word;
  // The first whitespace-separated word is the proxy, and an empty file gives "", meaning no
  // proxy.
  return word;
}

int CNetworkCommunicate::PostData(const std::string& url, const std::string& body) {
  const SdkSettings settings = owner_.Settings();
  CURL* curl = curl_easy_init();
  if (!curl) {
    owner_.Log().Write("PostDataError: %d, %s, %d", CURLE_FAILED_INIT, curl_easy_strerror(CURLE_FAILED_INIT), 0);
    // 0 is never a success status, so the caller treats it as a failure and retries.
    return 0;
  }
  curl_slist* headers = nullptr;
  for (const char* h : {"User-Agent:PostmanRuntime/7.29.2", "Accept:*/*", "Accept-Encoding:gzip, deflate, br",
                        "Connection:keep-alive", "Content-Type:application/json; charset=utf-8"})
    headers = curl_slist_append(headers, h);
  // The collector's acknowledgement is all we need of its answer.
  platform::CShortAnswer received(16 * 1024);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // Without this, libcurl would use signals for timeouts, which does not suit a post made off the
  // main thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Headers become part of the received data, which CShortAnswer caps at 16 KiB.
  curl_easy_setopt(curl, CURLOPT_HEADER, 1L);
  curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  platform::CollectShortAnswer(curl, received);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, settings.connectTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, settings.transferTimeoutMs);
  // Progress reporting must be on for the abort callback below to be called.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, AbortWhenAsked);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &abortTransfers_);
  platform::ApplySecureTransferOptions(curl);
  std::string proxy = ProxyFromFile();
  if (!proxy.empty()) curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());

  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  // The status stays 0 when no answer came, for example after a timeout or an abort.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK || (status != 200 && status != 204))
    owner_.Log().Write("PostDataError: %d, %s, %d", static_cast<int>(rc), curl_easy_strerror(rc), static_cast<int>(status));
  // Callers compare the HTTP status, not the curl code.
  return static_cast<int>(status);
}

bool CNetworkCommunicate::PersistReport(const std::string& key, const std::string& payload, int status) {
  std::lock_guard<std::mutex> lock(mutex_);
  return PersistLocked(key, payload, status);
}

bool CNetworkCommunicate::PersistLocked(const std::string& key, const std::string& payload, int status) {
  const QueueLimits limits = owner_.Settings().queueLimits;
  CQueueFile file(QueueFilePath(), owner_.Log());
  int64_t journalBytes = 0;
  if (!file.Append(key, payload, status, &journalBytes)) return false;
  // With a compaction threshold of 1 MiB, a journal over 4 MiB is compacted here while the lock is
  // held; one between 1 and 4 MiB is left to the sender thread.
  if (journalBytes > 4 * limits.journalCompactBytes) {
    file.Compact(limits);  // the sender thread has not come round to it
  } else if (journalBytes > limits.journalCompactBytes) {
    compactWanted_ = true;
    changed_.notify_all();
  }
  return true;
}

void CNetworkCommunicate::CompactQueueFile() {
  // Called by the sender thread without the mutex held.
  CQueueFile(QueueFilePath(), owner_.Log()).Compact(owner_.Settings().queueLimits);
}

int CNetworkCommunicate::LoadHistory() {
  const SdkSettings settings = owner_.Settings();
  // Earlier runs are replayed to this build's collectors only. A funnel report is posted to the
  // configured collector whatever it says; a GA4 report names its address, which must be ours.
  auto ours = [this, &settings](const StoredReport& e) {
    std::string why;
    // Funnel reports always pass, but a GA4 report must point at the current GA4 host.
    if (payload::ReportKind(e.payload) != 1 || payload::IsOurGa4Url(e.payload, settings.ga4Host, &why)) return true;
    owner_.Log().Write("Stored GA4 report dropped, its address is not our collector: %s", why.c_str());
    return false;
  };
  const std::vector<StoredReport> items =
      CQueueFile(QueueFilePath(), owner_.Log()).Compact(settings.queueLimits, true, ours);
  int pending = 0;
  for (const StoredReport& e : items) {
    // Delivered reports stay in the file but are not sent again.
    if (e.status == 2) continue;
    ++pending;
    // persist is false because the report is already in the file. Replays go through the repeat
    // check like new posts.
    SubmitReport(e.key, e.payload, false, false);
  }
  const int sendCount = static_cast<int>(items.size());
  owner_.Log().Write("Read history: %d/%d", pending, sendCount);
  // The count includes every stored report, delivered or not.
  return sendCount;
}

bool CNetworkCommunicate::PauseUnlessStopping(int ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Returns early when stopping; the result tells the caller whether to go on.
  changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_.load(); });
  return !stopping_;
}

void CNetworkCommunicate::SenderThread() {
  for (;;) {
    // Compaction runs here, outside the mutex, when PersistLocked has asked for it.
    if (compactWanted_.exchange(false)) CompactQueueFile();
    ReportItem item;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (stopping_) return;
      if (queue_.empty()) {
        // Wakes on a notification or after idlePollMs, and each round rechecks the compaction
        // flag.
        changed_.wait_for(lock, std::chrono::milliseconds(owner_.Settings().idlePollMs));
        continue;
      }
      item = queue_.front();
      queue_.pop_front();
      // The report is counted on the wire before the lock is released, so it is never in neither
      // the queue nor the wire count.
      ++onTheWire_;
    }
    SendReportNow(item, true);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --onTheWire_;
    }
    changed_.notify_all();
  }
}

bool CNetworkCommunicate::WaitUntilIdle(int stepMs, int limitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  for (;;) {
    // Starts the sender if Init has not, so that the queue can drain.
    StartSenderThread();
    std::unique_lock<std::mutex> lock(mutex_);
    if (queue_.empty() && onTheWire_ == 0) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // The last step is shortened to the time left: a limit of 1000 and a step of 300 wait 300,
    // 300, 300, then 100 ms.
    auto step = std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(stepMs), deadline - now);
    changed_.wait_for(lock, step, [this] { return queue_.empty() && onTheWire_ == 0; });
  }
}
