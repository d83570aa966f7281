#include "download/TaskManager.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "log/Log.h"
#include "platform/FileSystem.h"
#include "platform/PositionedFile.h"
#include "platform/StoredDocument.h"

namespace {

constexpr int64_t kDefaultSliceSize = 4194304;

// A number of the task file: decimal digits (a sign and blanks around allowed) whose value lies in
// [min, max]. False, with the reason in `why`, for anything else: the file is then damaged.
bool ElementNumber(const tinyxml2::XMLElement* e, int64_t min, int64_t max, int64_t& out, std::string& why) {
  const char* text = e->GetText();
  const char* p = text ? text : "";
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(p, &end, 10);
  const bool digits = end != p;
  const bool inRange = errno == 0 && v >= min && v <= max;
  while (end && (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n')) ++end;
  if (digits && inRange && end && *end == '\0') {
    out = v;
    return true;
  }
  std::string shown = text ? std::string(text).substr(0, 40) : std::string();
  why = std::string(e->Name()) + " \"" + shown + "\" is " + (digits && end && *end == '\0' ? "out of range" : "no number");
  return false;
}

std::string ElementText(const tinyxml2::XMLElement* e) {
  const char* t = e->GetText();
  return t ? t : "";
}

// The task file as the XML library's pretty printer lays it out (four blanks per level), with
// CR LF line ends, written straight into one buffer.
class TaskFileWriter {
 public:
  explicit TaskFileWriter(size_t tasks) { text_.reserve(200 + tasks * 400); }
  void Open(const char* name) {
    Indent();
    text_ += '<';
    text_ += name;
    text_ += ">\r\n";
    ++depth_;
  }
  void Close(const char* name) {
    --depth_;
    Indent();
    text_ += "</";
    text_ += name;
    text_ += ">\r\n";
  }
  void Number(const char* name, int64_t value) { Element(name, std::to_string(value)); }
  void Text(const char* name, const std::string& value) {
    std::string escaped;
    escaped.reserve(value.size());
    for (char c : value) {
      switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        default: escaped += c;
      }
    }
    Element(name, escaped);
  }
  const std::string& str() const { return text_; }

 private:
  void Indent() { text_.append(static_cast<size_t>(depth_) * 4, ' '); }
  void Element(const char* name, const std::string& value) {
    Indent();
    text_ += '<';
    text_ += name;
    text_ += '>';
    text_ += value;
    text_ += "</";
    text_ += name;
    text_ += ">\r\n";
  }
  std::string text_;
  int depth_ = 0;
};

}  // namespace

int64_t ComputeSliceSize(int64_t contentLength, int sliceNum, int sliceSize, int64_t& count, bool* raised) {
  int64_t size;
  if (sliceNum > 0) {
    size = contentLength / sliceNum;
    count = sliceNum;
  } else {
    size = sliceSize > 0 ? sliceSize : kDefaultSliceSize;
    count = contentLength / size;
  }
  if (raised) *raised = false;
  // Slices below the floor, or more of them than the ceiling, are not cut: the slices become as
  // large as both bounds need, the last one taking the rest.
  if (size < kMinSliceSize || count > kMaxSlices) {
    if (raised) *raised = true;
    size = std::max<int64_t>(kMinSliceSize, (contentLength + kMaxSlices - 1) / kMaxSlices);
    count = contentLength / size;
  }
  // More slices than bytes would give empty slices: one slice then covers the file.
  if (size <= 0) {
    size = contentLength > 0 ? contentLength : kDefaultSliceSize;
    count = 1;
  }
  if (count <= 0) count = 1;
  return size;
}

CDownloadTaskManager::CDownloadTaskManager(const std::string& address, const std::string& localPath,
                                           const std::string& taskFilePath, CDownloadContext* context)
    : ownContext_(context ? nullptr : std::make_unique<CDownloadContext>()),
      ctx_(context ? *context : *ownContext_),
      taskFilePath_(taskFilePath),
      address_(address),
      localPath_(localPath) {}

CDownloadTaskManager::~CDownloadTaskManager() { clearTasks(); }

void CDownloadTaskManager::clearTasks() {
  waiting_.clear();
  handed_.clear();
  tasks_.clear();
  TasksCount = 0;
  singleStream_ = false;
}

void CDownloadTaskManager::addTask(CDownloadTask* task) {
  tasks_.emplace_back(task);
  if (task->status.load() == kTaskComplete) queueHandedTask(task);
  else queueWaitingTask(task);
}

CTask* CDownloadTaskManager::takeNextTask() {
  if (waiting_.empty()) return nullptr;
  CDownloadTask* t = waiting_.front();
  waiting_.pop_front();
  t->status.store(kTaskHanded);
  handed_.push_back(t);
  return t;
}

int CDownloadTaskManager::queueWaitingTask(CTask* task) {
  if (!task) return 0;
  waiting_.push_back(static_cast<CDownloadTask*>(task));
  return 1;
}

int CDownloadTaskManager::queueHandedTask(CTask* task) {
  if (!task) return 0;
  handed_.push_back(static_cast<CDownloadTask*>(task));
  return 1;
}

bool CDownloadTaskManager::handedAllComplete() const {
  for (const CDownloadTask* t : handed_)
    if (t->status.load() != kTaskComplete) return false;
  return true;
}

void CDownloadTaskManager::rebuildQueues() {
  waiting_.clear();
  handed_.clear();
  for (auto& t : tasks_) {
    if (t->status.load() == kTaskComplete) handed_.push_back(t.get());
    else waiting_.push_back(t.get());
  }
}

int64_t CDownloadTaskManager::progressBytes() const {
  int64_t held = 0;
  for (const auto& t : tasks_) held += t->DownloadedPos.load(std::memory_order_relaxed) - t->StartPos;
  return held;
}

bool CDownloadTaskManager::checkLocalFile() {
  const int64_t onDisk = platform::OwnRegularFileSize(localPath_);
  int reset = 0;
  bool kept = false;
  for (auto& t : tasks_) {
    // Bytes the slice claims, from its start: through its last byte when full.
    const int64_t claimed = t->IsFull() ? t->LastOffset() + 1 : t->DownloadedPos.load();
    if (claimed <= onDisk) {
      if (claimed > t->StartPos) kept = true;
      continue;
    }
    const int64_t pos = std::max(t->StartPos, std::min(onDisk, t->DownloadedPos.load()));
    if (pos > t->StartPos) kept = true;
    t->DownloadedPos = pos;
    t->Filled = false;
    if (t->status.load() == kTaskComplete) t->status = kTaskWaiting;
    ++reset;
  }
  if (reset) {
    KVLOG << " taskinfo: local file " << (onDisk < 0 ? "missing or not a regular file of ours" : "shorter than the slices")
          << " (" << onDisk << " bytes), " << reset << " slices fetched again";
    rebuildQueues();
  }
  return kept;
}

namespace {

// The folder the output goes to ("." for a bare file name).
std::wstring OutputFolder(const std::string& localPath) {
  const std::wstring folder = platform::DirName(Utf8ToWide(localPath));
  return folder.empty() ? L"." : folder;
}

}  // namespace

EnumErrorCode CDownloadTaskManager::loadDownloadTask(bool b, const std::string& label, int logFlag) {
  // A folder at the output path is never ours to replace.
  if (platform::IsDirectory(Utf8ToWide(localPath_)) && !platform::IsSymbolicLink(Utf8ToWide(localPath_))) {
    KVLOG << " output is a folder, refused: " << localPath_;
    ctx_.recordFailure({ERR_BAD_OUTPUT, 0, std::string(), "the output is a folder"});
    return ERR_BAD_OUTPUT;
  }
  if (!platform::IsDirectory(OutputFolder(localPath_))) {
    KVLOG << " output folder missing: " << WideToAnsi(OutputFolder(localPath_));
    ctx_.recordFailure({ERR_BAD_OUTPUT, 0, std::string(), "output folder missing"});
    return ERR_BAD_OUTPUT;
  }
  // Temporary task files of a process killed while it replaced the task file.
  for (const std::wstring& name : platform::RemoveAtomicWriteLeftovers(Utf8ToWide(taskFilePath_)))
    KVLOG << " leftover temporary task file removed: " << WideToAnsi(name);
  // A symbolic link where the package or its task file belongs is never followed: the link goes
  // (the link itself, not what it points to) and the download starts over in fresh files.
  if (platform::IsSymbolicLink(Utf8ToWide(localPath_)) || platform::IsSymbolicLink(Utf8ToWide(taskFilePath_))) {
    KVLOG << " package or task file is a symbolic link, not followed; starting over";
    std::remove(localPath_.c_str());
    std::remove(taskFilePath_.c_str());
  }
  // A task file far larger than any this engine writes (one of a slicing without bounds) is not
  // read into memory: it holds nothing this download could resume, and is set aside as damaged.
  const int64_t taskFileSize = platform::FileSize64(taskFilePath_);
  if (taskFileSize > kMaxSlices * 1024) {
    KVLOG << " taskinfo file too large, starting over: " << taskFileSize << " bytes";
    std::remove(localPath_.c_str());
    setAsideTaskFile("larger than " + std::to_string(kMaxSlices * 1024) + " bytes");
  }
  if (platform::FileSize64(taskFilePath_) >= 0 && !ctx_.damagedTaskFileInPlace()) {
    loadTaskFromFile(logFlag);
    // A task file without slices (an attempt that never learnt the size) holds nothing to resume
    // and nothing to doubt: no inconsistency is reported for it.
    if (tasks_.empty()) {
      if (!ctx_.damagedTaskFileInPlace()) std::remove(taskFilePath_.c_str());
      return generateDownloadTask(b, label, logFlag);
    }
    // The task file only says what was written; the local file must still hold it.
    checkLocalFile();
    bool allComplete = true;
    for (const auto& t : tasks_)
      if (t->status.load() != kTaskComplete) allComplete = false;
    // Slices still to fetch are checked against the server as it is now, not as this process
    // remembers it: the version may have changed since.
    if (!allComplete) MarkRemoteStale(address_);
    // A finished file needs no server; only its slices must be whole.
    int verified = allComplete ? checkSlices() : verifyLoadedTasks(logFlag);
    if (verified == 4) {
      KVLOG << " taskinfo kept, remote size unknown";
      clearTasks();
      return sizeFailure_;
    }
    if (verified == 1) {
      KVLOG << " Load tasks from file success!";
      // The address given now serves the slices; the saved one was only a record.
      for (auto& t : tasks_) {
        t->RemotePath = address_;
        t->LocalPath = localPath_;
      }
      if (!allComplete)
        ctx_.host().AddUserLog_funnelPair("Download", "ResumUpload", "", "", kNoWait, kNoKit);
      generated_ = false;
      progressAtStart_ = progressBytes();
      savedBytes_ = 0;
      return ERR_SUCCESS;
    }
    KVLOG << " taskinfo file error";
    clearTasks();
    std::remove(localPath_.c_str());
    std::remove(taskFilePath_.c_str());
    ContentLength = 0;
    DownloadTime = 0;
    identity_ = RemoteIdentity();
  }
  return generateDownloadTask(b, label, logFlag);
}

EnumErrorCode CDownloadTaskManager::generateDownloadTask(bool, const std::string& label, int logFlag) {
  std::string records[10];
  int64_t size = 0;
  CURLcode code = CURLE_OK;
  std::string cdn;
  int tries = 0;
  for (; tries < 10; ++tries) {
    size = getContentLength(code, cdn, logFlag);
    if (size > 0 || knownEmpty_) {
      records[tries] = "Success";
      ++tries;
      break;
    }
    records[tries] = "error:" + std::to_string(static_cast<int>(code));
    // An answer no repetition changes, or a stop, ends the size query at once.
    if (sizeFailure_ != ERR_GET_LENGTH) {
      ++tries;
      break;
    }
    if (ctx_.sleep(100)) {
      sizeFailure_ = ERR_STOPPED;
      ++tries;
      break;
    }
  }
  for (int i = tries; i < 10; ++i) records[i] = "Null";
  std::string joined;
  for (int i = 0; i < 10; ++i) joined += (i ? "/" : "") + records[i];
  if (!label.empty()) {
    ctx_.host().AddUserEvent("Other", "Download", joined.c_str(), kNoWait);
    KVLOG << " GetSize: " << label << ", " << joined;
  }
  if (size <= 0 && !knownEmpty_) return sizeFailure_;

  // A size the volume cannot hold ends here, before anything is allocated for it. What the
  // local file holds now is given back when it is replaced.
  const std::string folder = WideToAnsi(OutputFolder(localPath_));
  const int64_t room = platform::FreeBytesAt(folder);
  const int64_t replaced = std::max<int64_t>(0, platform::OwnRegularFileSize(localPath_));
  if (room >= 0 && size > room + replaced) {
    KVLOG << " not enough free space for the download: " << size << " bytes needed, " << room + replaced
          << " available in " << folder;
    ctx_.recordFailure({ERR_DISK_FULL, 0, std::string(),
                           "disk full: " + std::to_string(size) + " bytes needed, " + std::to_string(room + replaced) +
                               " available"});
    return ERR_DISK_FULL;
  }

  clearTasks();
  ContentLength = size;
  identity_ = probedIdentity_;
  int64_t count = 0;
  IDownloadHost& settings = ctx_.host();
  bool raised = false;
  if (size > 0) {
    sliceSize_ = ComputeSliceSize(size, settings.SliceNum(), settings.SliceSize(), count, &raised);
  }
  if (raised)
    KVLOG << " slicing raised to " << sliceSize_ << " bytes x " << count << " slices (asked: Slice_num "
          << settings.SliceNum() << ", Slice_size " << settings.SliceSize() << ")";
  const std::string validator = identity_.validator();
  for (int64_t i = 1; i <= count; ++i) {
    auto* t = new CDownloadTask();
    t->StartPos = (i - 1) * sliceSize_;
    t->DownloadedPos = t->StartPos;
    t->EndPos = i == count ? size : i * sliceSize_ - 1;
    t->status = kTaskWaiting;
    t->TaskId = static_cast<int>(i);
    t->RemotePath = address_;
    t->LocalPath = localPath_;
    t->ContentLength = size;
    t->CdnStatus = cdn;
    t->Validator = validator;
    t->ETag = identity_.etag;
    t->logFlag = logFlag;
    addTask(t);
  }
  TasksCount = static_cast<int>(count);
  // Fresh slices: whatever the local file held belongs to no task, and a longer stale file
  // would keep its tail.
  std::remove(localPath_.c_str());
  generated_ = true;
  progressAtStart_ = 0;
  savedBytes_ = 0;
  lastSaved_.clear();
  if (size == 0) KVLOG << " remote file is empty";
  if (logFlag)
    KVLOG << " Tasks info, generate ok, total " << tasks_.size() << ", todo " << waiting_.size() << ", complete "
          << handed_.size();
  return ERR_SUCCESS;
}

bool CDownloadTaskManager::loadTaskFromFile(int logFlag) {
  clearTasks();
  tinyxml2::XMLDocument doc;
  // A damaged task file is set aside (".corrupt") and holds no slices: the download starts over.
  const platform::StoredRead read = platform::ReadStoredXml(Utf8ToWide(taskFilePath_), doc, "taskinfo file");
  if (read == platform::StoredRead::DamagedInPlace) {
    KVLOG << " taskinfo file damaged and left in place: this download neither writes nor removes it";
    ctx_.keepDamagedTaskFile();
  }
  if (read != platform::StoredRead::Read) return true;
  const tinyxml2::XMLElement* root = doc.RootElement();
  if (!root) return true;
  identity_ = RemoteIdentity();
  int64_t count = 0, contentLength = 0, downloadTime = 0, singleStream = 0, slices = 0;
  std::string why;
  bool ok = true;
  for (const tinyxml2::XMLElement* e = root->FirstChildElement(); ok && e; e = e->NextSiblingElement()) {
    const std::string name = e->Name();
    if (name == "TasksCount") {
      ok = ElementNumber(e, 0, kMaxSlices, count, why);
    } else if (name == "ContentLength") {
      ok = ElementNumber(e, 0, kMaxTaskFileContentLength, contentLength, why);
    } else if (name == "DownloadTime") {
      ok = ElementNumber(e, 0, INT64_MAX, downloadTime, why);
    } else if (name == "ETag") {
      identity_.etag = ElementText(e);
    } else if (name == "LastModified") {
      identity_.lastModified = ElementText(e);
    } else if (name == "SingleStream") {
      ok = ElementNumber(e, 0, 1, singleStream, why);
    } else if (name == "Task") {
      if (++slices > kMaxSlices) {
        why = "more than " + std::to_string(kMaxSlices) + " slices";
        ok = false;
        break;
      }
      auto task = std::make_unique<CDownloadTask>();
      int64_t startPos = 0, endPos = 0, downloadedPos = 0, taskId = 0, status = kTaskWaiting, requests = 0;
      for (const tinyxml2::XMLElement* c = e->FirstChildElement(); ok && c; c = c->NextSiblingElement()) {
        const std::string field = c->Name();
        // Positions lie in the file (the last slice's end is its size); whether they fit together
        // is checkSlices' question.
        if (field == "StartPos") ok = ElementNumber(c, 0, kMaxTaskFileContentLength, startPos, why);
        else if (field == "EndPos") ok = ElementNumber(c, 0, kMaxTaskFileContentLength, endPos, why);
        else if (field == "DownloadedPos") ok = ElementNumber(c, 0, kMaxTaskFileContentLength, downloadedPos, why);
        else if (field == "TaskId") ok = ElementNumber(c, 1, kMaxSlices, taskId, why);
        else if (field == "TaskStatus") ok = ElementNumber(c, kTaskWaiting, kTaskHanded, status, why);
        else if (field == "LocalPath") task->LocalPath = ElementText(c);
        // Failed requests carry over from attempt to attempt, so that a CDN address that keeps
        // failing is given up.
        else if (field == "RequestTimes") ok = ElementNumber(c, 0, kMaxTaskFileRequestTimes, requests, why);
        // Only a record: the slices are fetched from the address given now (loadDownloadTask),
        // and the size is asked of the server, never taken from here.
        else if (field == "RemotePath") task->RemotePath = ElementText(c);
      }
      task->StartPos = startPos;
      task->EndPos = endPos;
      task->DownloadedPos = downloadedPos;
      task->TaskId = static_cast<int>(taskId);
      task->status = static_cast<int>(status);
      task->RequestTimes = static_cast<int>(requests);
      tasks_.push_back(std::move(task));
    }
  }
  if (!ok) {
    clearTasks();
    identity_ = RemoteIdentity();
    ContentLength = 0;
    DownloadTime = 0;
    setAsideTaskFile(why);
    return true;
  }
  ContentLength = contentLength;
  DownloadTime = downloadTime;
  singleStream_ = singleStream != 0;
  TasksCount = static_cast<int>(count);
  std::vector<std::unique_ptr<CDownloadTask>> loaded;
  loaded.swap(tasks_);
  for (auto& t : loaded) {
    if (t->ContentLength == 0) t->ContentLength = ContentLength;
    // A slice saved complete had its last byte written; otherwise DownloadedPos = EndPos is
    // only certain for the last slice, whose end is the file size.
    t->Filled = t->status.load() == kTaskComplete || (t->DownloadedPos.load() == t->EndPos && t->IsLastSlice());
    t->logFlag = 1;
    addTask(t.release());
  }
  // The text as it stands, so that an unchanged task list is not written again.
  if (!platform::ReadRegularFile(Utf8ToWide(taskFilePath_), lastSaved_)) lastSaved_.clear();
  const std::string validator = identity_.validator();
  bool allComplete = true;
  for (auto& t : tasks_) {
    t->Validator = validator;
    t->SingleStream = singleStream_;
    t->ETag = identity_.etag;
    if (t->status.load() != kTaskComplete) allComplete = false;
  }
  if (logFlag)
    KVLOG << " Tasks info, load ok, total " << tasks_.size() << ", todo " << waiting_.size() << ", complete "
          << handed_.size();
  return allComplete;
}

void CDownloadTaskManager::setAsideTaskFile(const std::string& why) {
  if (platform::SetAsideDamaged(Utf8ToWide(taskFilePath_), "taskinfo file", why)) return;
  KVLOG << " taskinfo file damaged and left in place: this download neither writes nor removes it";
  ctx_.keepDamagedTaskFile();
}

int CDownloadTaskManager::verifyLoadedTasks(int logFlag) {
  CURLcode code = CURLE_OK;
  std::string cdn;
  const int64_t saved = ContentLength.load();
  int64_t size = getContentLength(code, cdn, logFlag);
  // Not knowing the size now proves nothing: the progress stays for a later attempt.
  if (size <= 0 && !knownEmpty_) return 4;
  // A server that names its version must still name the saved one.
  bool otherVersion = probed_ && identity_.differsFrom(probedIdentity_);
  if (size != saved || otherVersion) {
    KVLOG << " taskinfo remote size " << saved << " -> " << size;
    if (otherVersion) KVLOG << " taskinfo remote version changed";
    ctx_.host().AddUserEvent("Other", "FlowError", "DL025", kNoWait);
    return 2;
  }
  if (probed_ && identity_.empty()) identity_ = probedIdentity_;
  for (auto& t : tasks_) {
    t->Validator = identity_.validator();
    t->ETag = identity_.etag;
  }
  return checkSlices();
}

int CDownloadTaskManager::checkSlices() {
  const int64_t saved = ContentLength.load();

  // The slices must be the ones this download would cut now: contiguous from 0, of the current
  // slice size, the last ending at the file size, positions inside their slice.
  int64_t count = 0;
  IDownloadHost& settings = ctx_.host();
  sliceSize_ = ComputeSliceSize(saved, settings.SliceNum(), settings.SliceSize(), count);
  int64_t expected = 0;
  bool consistent = !tasks_.empty();
  for (auto& t : tasks_) {
    // The slice number is checked before it is multiplied: a task file's numbers may be anything.
    const int64_t id = t->TaskId.load();
    if (id < 1 || id > count || t->StartPos != (id - 1) * sliceSize_ || t->StartPos != expected ||
        t->DownloadedPos.load() < t->StartPos || t->DownloadedPos.load() > t->EndPos || t->EndPos < t->StartPos) {
      consistent = false;
      break;
    }
    expected = t->EndPos + 1;
  }
  if (!consistent || expected != saved + 1) {
    ctx_.host().AddUserEvent("Other", "FlowError", "DL026", kNoWait);
    return 3;
  }
  return 1;
}

bool CDownloadTaskManager::saveTaskToFile() {
  if (ctx_.damagedTaskFileInPlace()) {
    if (!toldInPlace_) KVLOG << " taskinfo not saved: the damaged task file stays in place";
    toldInPlace_ = true;
    return false;
  }
  // Without slices there is no progress to keep; an empty file would only mislead the next attempt.
  if (tasks_.empty()) return true;
  TaskFileWriter w(tasks_.size());
  w.Open("TaskInfo");
  w.Number("TasksCount", TasksCount.load());
  w.Number("ContentLength", ContentLength.load());
  w.Number("DownloadTime", DownloadTime.load());
  for (const auto& t : tasks_) {
    w.Open("Task");
    w.Number("StartPos", t->StartPos);
    w.Number("EndPos", t->EndPos);
    w.Number("DownloadedPos", t->DownloadedPos.load(std::memory_order_acquire));
    w.Text("RemotePath", t->RemotePath);
    w.Text("LocalPath", t->LocalPath);
    w.Number("TaskStatus", t->status.load());
    w.Number("TaskId", t->TaskId.load());
    w.Number("RequestTimes", t->RequestTimes.load());
    w.Close("Task");
  }
  if (!identity_.etag.empty()) w.Text("ETag", identity_.etag);
  if (!identity_.lastModified.empty()) w.Text("LastModified", identity_.lastModified);
  if (singleStream_) w.Number("SingleStream", 1);
  w.Close("TaskInfo");
  if (w.str() == lastSaved_) return true;
  if (!platform::ReplaceFileContents(taskFilePath_, w.str())) return false;
  savedBytes_ += static_cast<int64_t>(w.str().size());
  lastSaved_ = w.str();
  return true;
}

bool CDownloadTaskManager::saveProgress() {
  if (tasks_.empty()) return true;
  // The next write's size is close to the last one's; before any, about 330 bytes a slice.
  const int64_t next = lastSaved_.empty() ? static_cast<int64_t>(tasks_.size()) * 330 + 200
                                          : static_cast<int64_t>(lastSaved_.size());
  const int64_t gained = progressBytes() - progressAtStart_;
  if ((savedBytes_ + next) * 100 > gained) return true;
  return saveTaskToFile();
}

void CDownloadTaskManager::makeSingleStream() {
  clearTasks();
  const int64_t size = ContentLength.load();
  auto* t = new CDownloadTask();
  t->StartPos = 0;
  t->DownloadedPos = 0;
  t->EndPos = size;
  t->TaskId = 1;
  t->RemotePath = address_;
  t->LocalPath = localPath_;
  t->ContentLength = size;
  t->Validator = identity_.validator();
  t->SingleStream = true;
  t->ETag = identity_.etag;
  t->logFlag = 1;
  addTask(t);
  TasksCount = 1;
  singleStream_ = true;
}
