#include "QueueFile.h"

#include <json/json.h>

#include <algorithm>
#include <cstring>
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

// The journal is read in pieces of this size, never whole: it may have grown without bound while
// no compaction could run.
constexpr size_t kJournalPieceBytes = 1 << 20;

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
  bool documentInPlace = false;  // the document is damaged and could not be set aside: never written over
  bool journalHolds = false;     // the journal has any bytes
  int64_t damagedLines = 0;
  int64_t dropped = 0;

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
  // The oldest entries go until the queue holds at most `maxEntries` of at most `maxPayloadBytes`.
  void Bound(int64_t maxEntries, int64_t maxPayloadBytes) {
    while (!entries.empty() &&
           (static_cast<int64_t>(entries.size()) > maxEntries || payloadBytes > maxPayloadBytes)) {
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

namespace {

// Calls `line` with each whole line of the open journal, read in pieces. A line longer than
// `maxLine` is not kept: `tooLong` is called for it instead. A last line without its newline is a
// write that was killed and does not count. False when the journal could not be read to its end.
bool ForEachJournalLine(int fd, size_t maxLine, const std::function<void(const std::string&)>& line,
                        const std::function<void()>& tooLong) {
  std::string piece(kJournalPieceBytes, '\0');
  std::string pending;  // the start of a line that continues in the next piece
  bool skipping = false;
  for (uint64_t offset = 0;;) {
    const int64_t n = platform::ReadAt(fd, &piece[0], piece.size(), offset);
    if (n < 0) return false;
    if (n == 0) return true;
    offset += static_cast<uint64_t>(n);
    const char* p = piece.data();
    const char* const end = p + n;
    while (p < end) {
      const char* newline = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
      const char* stop = newline ? newline : end;
      const size_t size = static_cast<size_t>(stop - p);
      if (!skipping && pending.size() + size > maxLine) {
        skipping = true;
        pending.clear();
        pending.shrink_to_fit();
      }
      if (!skipping) pending.append(p, size);
      if (!newline) break;
      if (skipping) tooLong();
      else if (!pending.empty()) line(pending);
      pending.clear();
      skipping = false;
      p = newline + 1;
    }
  }
}

}  // namespace

void CQueueFile::ReadLocked(const QueueLimits& limits, Merged& merged) {
  Json::Value root;
  const platform::StoredRead read = platform::ReadStoredJson(path_, root, kWhat);
  if (read == platform::StoredRead::SetAside) merged.documentChanged = true;
  if (read == platform::StoredRead::DamagedInPlace) merged.documentInPlace = true;
  Json::Value stored;  // moved out of the document rather than copied: it may hold megabytes
  if (root.isObject()) root.removeMember("send_item", &stored);
  const Json::Value& count = platform::JsonMember(root, "send_count");
  if (!(stored.isArray() || stored.isNull()) || !(count.isInt() || count.isNull())) {
    if (!platform::SetAsideDamaged(path_, kWhat, "\"send_item\" is no array or \"send_count\" no integer"))
      merged.documentInPlace = true;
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
  stored = Json::Value();

  // While the journal is read, the queue may grow to twice its limits before the oldest entries
  // go: deliveries later in the journal may still make room, and memory stays bounded by the
  // limits, not by the journal's length. No record holds more than the queue may: a longer line
  // is damage.
  const int64_t readingEntries = 2 * static_cast<int64_t>(limits.maxEntries);
  const int64_t readingBytes = 2 * limits.maxPayloadBytes;
  const size_t maxLine = static_cast<size_t>(std::max<int64_t>(4096, 2 * limits.maxPayloadBytes));
  const std::string journal = platform::ToUtf8(JournalPath());
  int error = 0;
  platform::CFileDescriptor in(platform::OpenForReading(journal, true, error));
  const int64_t journalBytes = in.IsOpen() ? platform::RegularFileSize(in.Get()) : -1;
  if (journalBytes > 0) {
    merged.journalHolds = true;
    Json::Value record;
    platform::CJsonTextParser parser;
    const bool whole = ForEachJournalLine(
        in.Get(), maxLine,
        [&](const std::string& line) {
          if (parser.Parse(line.data(), line.data() + line.size(), record) && IsQueueEntry(record)) {
            merged.Apply(ToReport(record));
            merged.Bound(readingEntries, readingBytes);
          } else {
            ++merged.damagedLines;
          }
        },
        [&] { ++merged.damagedLines; });
    if (!whole) log_.Write("Queue journal not read to its end: %s", journal.c_str());
  }
  merged.Bound(limits.maxEntries, limits.maxPayloadBytes);
  if (merged.damagedLines > 0)
    log_.Write("Queue journal: %lld damaged lines skipped", static_cast<long long>(merged.damagedLines));
  if (merged.dropped > 0)
    log_.Write("Queue full: %lld oldest reports dropped (limits %d reports, %lld bytes)",
               static_cast<long long>(merged.dropped), limits.maxEntries,
               static_cast<long long>(limits.maxPayloadBytes));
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
  if (merged.documentInPlace) {
    // Writing the queue would lose the damaged document: it stays, and so does the journal.
    log_.Write("Queue file damaged and not set aside: not compacted, reports stay in the journal");
    return entries;
  }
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
