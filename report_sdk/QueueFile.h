#pragma once
// The queue file "tempga.wk" and its journal.
//
// "tempga.wk" stays the JSON document other programs of ours read ("send_count", "send_item" with
// "task_guid", "task_status", "task_content"). Rewriting it for every report costs time in
// proportion to its length, so a report is recorded by appending one line to the journal beside
// it ("tempga.wk.journal"): a compact JSON object with the members of a "send_item" entry, where
// status 2 (delivered) removes the entry with that key and content, and any other status adds it
// or sets its status. Compaction applies the journal to the document, writes the document
// atomically and empties the journal. Replaying a journal onto a document that already holds it
// changes nothing (an entry is its key and its content, and is never added twice), so a process
// killed between the two steps loses and duplicates nothing.
//
// Every function takes the queue's file lock ("tempga.wk.lock"), shared with the other processes
// of ours that use the same file.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class CSdkLog;

struct StoredReport {
  std::string key;
  int status = 0;
  std::string payload;
};

struct QueueLimits {
  int maxEntries = 10000;                        // the oldest entries go first beyond these
  int64_t maxPayloadBytes = 8LL * 1024 * 1024;   // (sum of the payloads' sizes)
  int64_t journalCompactBytes = 1024 * 1024;     // a journal larger than this is worth compacting
};

class CQueueFile {
 public:
  CQueueFile(std::wstring path, CSdkLog& log) : path_(std::move(path)), log_(log) {}

  // Appends one record. False (logged) when it could not be written. `journalBytes` receives the
  // journal's size afterwards.
  bool Append(const std::string& key, const std::string& payload, int status, int64_t* journalBytes = nullptr);

  // Applies the journal to the document and empties the journal. A damaged document is set aside
  // and counts as empty (one that cannot be set aside is neither written over nor compacted into:
  // the journal keeps the reports); damaged journal lines are skipped; entries beyond the limits
  // go, oldest first; `keep` (when given) drops the entries it refuses. Both counts are logged.
  // The journal is read in pieces, whatever its length: while it is read the queue is held to
  // twice its limits, and a line longer than twice the payload limit is skipped as damaged. With
  // `removeLeftovers`, the temporaries of killed atomic writes are removed first. Returns the
  // entries the document holds afterwards (also when it could not be written).
  std::vector<StoredReport> Compact(const QueueLimits& limits, bool removeLeftovers = false,
                                  const std::function<bool(const StoredReport&)>& keep = {});

  // Document and journal as one queue, without writing anything.
  std::vector<StoredReport> Read(const QueueLimits& limits);

  std::wstring JournalPath() const { return path_ + L".journal"; }
  std::wstring LockPath() const { return path_ + L".lock"; }

 private:
  struct Merged;
  // Reads document and journal under the lock held by the caller.
  void ReadLocked(const QueueLimits& limits, Merged& merged);

  const std::wstring path_;
  CSdkLog& log_;
};

// The document's text for these entries (3-space styled JSON, as it always was).
std::string QueueDocumentText(const std::vector<StoredReport>& entries);
// One journal line (with its newline).
std::string QueueJournalLine(const std::string& key, const std::string& payload, int status);
