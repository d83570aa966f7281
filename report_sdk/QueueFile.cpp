#include "QueueFile.h"

#include <json/json.h>

#include <list>
#include <unordered_map>
#include <utility>

#include "Payloads.h"
#include "SdkLog.h"
#include "platform/Encoding.h"
#include "platform/FileDescriptor.h"
#include "platform/FileLock.h"
#include "platform/FileSystem.h"
#include "platform/StoredDocument.h"

namespace {

constexpr const char* kWhat = "queue file";

bool IsQueueEntry(const Json::Value& e) {
  return platform::JsonMember(e, "task_guid").isString() && platform::JsonMember(e, "task_status").isInt() &&
         platform::JsonMember(e, "task_content").isString();
}

StoredReport ToReport(const Json::Value& e) {
  return {platform::JsonString(platform::JsonMember(e, "task_guid")),
          static_cast<int>(platform::JsonInt(platform::JsonMember(e, "task_status"))),
          platform::JsonString(platform::JsonMember(e, "task_content"))};
}

Json::Value ToJson(const std::string& key, const std::string& payload, int status) {
  Json::Value entry(Json::objectValue);
  entry["task_guid"] = key;
  entry["task_status"] = status;
  entry["task_content"] = payload;
  return entry;
}

// An entry is its key and its content: two reports may share a key (same kind, category and action
// in the same millisecond), and neither may replace or remove the other.
struct SameReportHash {
  size_t operator()(const StoredReport* r) const {
    return std::hash<std::string>()(r->key) * 31 + std::hash<std::string>()(r->payload);
  }
};
struct SameReport {
  bool operator()(const StoredReport* a, const StoredReport* b) const {
    return a->key == b->key && a->payload == b->payload;
  }
};

}  // namespace

// The queue in order, with an index by key and content.
struct CQueueFile::Merged {
  std::list<StoredReport> entries;
  std::unordered_map<const StoredReport*, std::list<StoredReport>::iterator, SameReportHash, SameReport> index;
  int64_t payloadBytes = 0;
  bool documentChanged = false;  // the document on disk differs from `entries` (besides the journal)
  bool journalHolds = false;     // the journal has any bytes
  int damagedLines = 0;
  int dropped = 0;

  // Status 2 removes the entry, any other status adds it or sets its status. True when something changed.
  bool Apply(StoredReport report) {
    auto found = index.find(&report);
    if (report.status == 2) {
      if (found == index.end()) return false;
      Erase(found->second);
      return true;
    }
    if (found != index.end()) {
      if (found->second->status == report.status) return false;
      found->second->status = report.status;
      return true;
    }
    payloadBytes += static_cast<int64_t>(report.payload.size());
    entries.push_back(std::move(report));
    index.emplace(&entries.back(), std::prev(entries.end()));
    return true;
  }
  void Erase(std::list<StoredReport>::iterator at) {
    payloadBytes -= static_cast<int64_t>(at->payload.size());
    index.erase(&*at);
    entries.erase(at);
  }
  // The oldest entries go until the queue is within its limits.
  void Bound(const QueueLimits& limits) {
    while (!entries.empty() && (static_cast<int64_t>(entries.size()) > limits.maxEntries ||
                                payloadBytes > limits.maxPayloadBytes)) {
      Erase(entries.begin());
      ++dropped;
    }
  }
  std::vector<StoredReport> List() const { return {entries.begin(), entries.end()}; }
};

std::string QueueDocumentText(const std::vector<StoredReport>& entries) {
  Json::Value items(Json::arrayValue);
  for (const StoredReport& e : entries) items.append(ToJson(e.key, e.payload, e.status));
  Json::Value root(Json::objectValue);
  root["send_count"] = static_cast<int>(entries.size());
  root["send_item"] = std::move(items);
  return payload::StyledFile(root);
}

std::string QueueJournalLine(const std::string& key, const std::string& payload, int status) {
  // Never destroyed: the sender thread may still record a delivery while the process exits.
  static const Json::StreamWriterBuilder* const compact = [] {
    auto* b = new Json::StreamWriterBuilder();
    (*b)["indentation"] = "";
    return b;
  }();
  return Json::writeString(*compact, ToJson(key, payload, status)) + "\n";
}

bool CQueueFile::Append(const std::string& key, const std::string& payload, int status, int64_t* journalBytes) {
  std::string line = QueueJournalLine(key, payload, status);
  platform::CFileLock lock(LockPath());
  const std::string journal = platform::ToUtf8(JournalPath());
  platform::CFileDescriptor out(platform::OpenForWriting(journal, platform::WriteOpen::Append));
  int64_t size = out.IsOpen() ? platform::RegularFileSize(out.Get()) : -1;
  if (size > 0) {
    // A writer killed mid-line left a torn last line: end it, so this record starts a line of its
    // own (the torn one is then skipped as damaged).
    int error = 0;
    platform::CFileDescriptor in(platform::OpenForReading(journal, true, error));
    char last = '\n';
    if (in.IsOpen() && platform::ReadFullyAt(in.Get(), &last, 1, static_cast<uint64_t>(size - 1)) && last != '\n')
      line.insert(line.begin(), '\n');
  }
  if (size < 0 || !platform::WriteFully(out.Get(), line.data(), line.size())) {
    log_.Write("Queue file not written: %s", journal.c_str());
    return false;
  }
  if (journalBytes) *journalBytes = size + static_cast<int64_t>(line.size());
  return true;
}

void CQueueFile::ReadLocked(const QueueLimits& limits, Merged& merged) {
  Json::Value root;
  if (platform::ReadStoredJson(path_, root, kWhat) == platform::StoredRead::SetAside) merged.documentChanged = true;
  Json::Value stored;  // moved out of the document rather than copied: it may hold megabytes
  if (root.isObject()) root.removeMember("send_item", &stored);
  const Json::Value& count = platform::JsonMember(root, "send_count");
  if (!(stored.isArray() || stored.isNull()) || !(count.isInt() || count.isNull())) {
    platform::SetAsideDamaged(path_, kWhat, "\"send_item\" is no array or \"send_count\" no integer");
    merged.documentChanged = true;
    stored = Json::Value(Json::arrayValue);
  }
  Json::ArrayIndex n = stored.isArray() ? stored.size() : 0;
  if (count.isInt() && count.asInt() >= 0 && static_cast<Json::ArrayIndex>(count.asInt()) < n) {
    n = static_cast<Json::ArrayIndex>(count.asInt());
    merged.documentChanged = true;
  }
  for (Json::ArrayIndex i = 0; i < n; ++i) {
    const Json::Value& e = stored[i];
    // Entries of the wrong shape are dropped, and so is a second copy of an entry.
    if (!IsQueueEntry(e) || !merged.Apply(ToReport(e))) merged.documentChanged = true;
  }

  std::string text;
  if (platform::ReadRegularFile(JournalPath(), text) && !text.empty()) {
    merged.journalHolds = true;
    size_t start = 0;
    // Only whole lines count: a last line without its newline is a write that was killed.
    for (size_t end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start)) {
      if (end == start) continue;
      Json::Value record;
      if (platform::ParseJsonText(text.substr(start, end - start), record) && IsQueueEntry(record))
        merged.Apply(ToReport(record));
      else
        ++merged.damagedLines;
    }
  }
  merged.Bound(limits);
  if (merged.damagedLines > 0)
    log_.Write("Queue journal: %d damaged lines skipped", merged.damagedLines);
  if (merged.dropped > 0)
    log_.Write("Queue full: %d oldest reports dropped (limits %d reports, %lld bytes)", merged.dropped,
               limits.maxEntries, static_cast<long long>(limits.maxPayloadBytes));
}

std::vector<StoredReport> CQueueFile::Read(const QueueLimits& limits) {
  platform::CFileLock lock(LockPath());
  Merged merged;
  ReadLocked(limits, merged);
  return merged.List();
}

std::vector<StoredReport> CQueueFile::Compact(const QueueLimits& limits, bool removeLeftovers,
                                              const std::function<bool(const StoredReport&)>& keep) {
  platform::CFileLock lock(LockPath());
  if (removeLeftovers)
    for (const std::wstring& name : platform::RemoveAtomicWriteLeftovers(path_))
      log_.Write("Queue file: leftover %s of a killed write removed", platform::ToUtf8(name).c_str());
  Merged merged;
  ReadLocked(limits, merged);
  if (keep) {
    for (auto it = merged.entries.begin(); it != merged.entries.end();) {
      auto next = std::next(it);
      if (!keep(*it)) {
        merged.Erase(it);
        merged.documentChanged = true;
      }
      it = next;
    }
  }
  std::vector<StoredReport> entries = merged.List();
  if (!merged.documentChanged && !merged.journalHolds && merged.dropped == 0) return entries;
  if (!platform::WriteFileAtomic(path_, QueueDocumentText(entries))) {
    // The journal stays: nothing it holds is lost.
    log_.Write("Queue file not written: %s", platform::ToUtf8(path_).c_str());
    return entries;
  }
  // Killed here, the journal is replayed onto a document that holds it already: no change.
  if (merged.journalHolds) platform::CloseFile(platform::OpenForWriting(JournalPath(), platform::WriteOpen::Truncate));
  return entries;
}
