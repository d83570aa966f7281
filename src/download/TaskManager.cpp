#include "download/TaskManager.h"

#include <tinyxml2.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "log/Log.h"
#include "platform/FileSystem.h"
#include "platform/PositionedFile.h"
#include "download/DownloadHost.h"

namespace {

constexpr int64_t kDefaultSliceSize = 4194304;

int64_t ElementInt64(const tinyxml2::XMLElement* e) {
  int64_t v = 0;
  e->QueryInt64Text(&v);
  return v;
}

int ElementInt(const tinyxml2::XMLElement* e) {
  int v = 0;
  e->QueryIntText(&v);
  return v;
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

int64_t ComputeSliceSize(int64_t contentLength, int sliceNum, int sliceSize, int64_t& count) {
  int64_t size;
  if (sliceNum > 0) {
    size = contentLength / sliceNum;
    count = sliceNum;
  } else {
    size = sliceSize > 0 ? sliceSize : kDefaultSliceSize;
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
                                           const std::string& taskFilePath)
    : taskFilePath_(taskFilePath), address_(address), localPath_(localPath) {}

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

EnumErrorCode CDownloadTaskManager::loadDownloadTask(bool b, const std::string& label, int logFlag) {
  // A symbolic link where the package or its task file belongs is never followed: the link goes
  // (the link itself, not what it points to) and the download starts over in fresh files.
  if (platform::IsSymbolicLink(Utf8ToWide(localPath_)) || platform::IsSymbolicLink(Utf8ToWide(taskFilePath_))) {
    KVLOG << " package or task file is a symbolic link, not followed; starting over";
    std::remove(localPath_.c_str());
    std::remove(taskFilePath_.c_str());
  }
  if (platform::FileSize64(taskFilePath_) >= 0) {
    bool allComplete = loadTaskFromFile(logFlag);
    // A task file without slices (an attempt that never learnt the size) holds nothing to resume
    // and nothing to doubt: no inconsistency is reported for it.
    int verified = tasks_.empty() ? 0 : verifyLoadedTasks(logFlag);
    if (verified == 1) {
      KVLOG << " Load tasks from file success!";
      if (!allComplete)
        DownloadHost().AddUserLog_funnelPair("Download", "ResumUpload", "", "", false, false);
      generated_ = false;
      return ERR_SUCCESS;
    }
    KVLOG << " taskinfo file error";
    clearTasks();
    std::remove(localPath_.c_str());
    std::remove(taskFilePath_.c_str());
    ContentLength = 0;
    DownloadTime = 0;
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
    if (size > 0) {
      records[tries] = "Success";
      ++tries;
      break;
    }
    records[tries] = "error:" + std::to_string(static_cast<int>(code));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (int i = tries; i < 10; ++i) records[i] = "Null";
  std::string joined;
  for (int i = 0; i < 10; ++i) joined += (i ? "/" : "") + records[i];
  if (!label.empty()) {
    DownloadHost().AddUserEvent("Other", "Download", joined.c_str(), 0);
    KVLOG << " GetSize: " << label << ", " << joined;
  }
  if (size <= 0) return code == CURLE_TOO_MANY_REDIRECTS ? ERR_TOO_MANY_REDIRECTS : ERR_GET_LENGTH;

  clearTasks();
  ContentLength = size;
  identity_ = probedIdentity_;
  int64_t count = 0;
  IDownloadHost& settings = DownloadHost();
  sliceSize_ = ComputeSliceSize(size, settings.SliceNum(), settings.SliceSize(), count);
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
    t->logFlag = logFlag;
    addTask(t);
  }
  TasksCount = static_cast<int>(count);
  // Fresh slices: whatever the local file held belongs to no task, and a longer stale file
  // would keep its tail.
  std::remove(localPath_.c_str());
  generated_ = true;
  if (logFlag)
    KVLOG << " Tasks info, generate ok, total " << tasks_.size() << ", todo " << waiting_.size() << ", complete "
          << handed_.size();
  return ERR_SUCCESS;
}

bool CDownloadTaskManager::loadTaskFromFile(int logFlag) {
  clearTasks();
  tinyxml2::XMLDocument doc;
  std::string text;
  if (!platform::ReadRegularFile(Utf8ToWide(taskFilePath_), text) ||
      doc.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS)
    return true;
  const tinyxml2::XMLElement* root = doc.FirstChildElement();
  if (!root) return true;
  identity_ = RemoteIdentity();
  int count = 0;
  for (const tinyxml2::XMLElement* e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
    const std::string name = e->Name();
    if (name == "TasksCount") {
      count = ElementInt(e);
    } else if (name == "ContentLength") {
      ContentLength = ElementInt64(e);
    } else if (name == "DownloadTime") {
      DownloadTime = ElementInt64(e);
    } else if (name == "ETag") {
      identity_.etag = ElementText(e);
    } else if (name == "LastModified") {
      identity_.lastModified = ElementText(e);
    } else if (name == "SingleStream") {
      singleStream_ = ElementInt(e) != 0;
    } else if (name == "Task") {
      auto* t = new CDownloadTask();
      for (const tinyxml2::XMLElement* c = e->FirstChildElement(); c; c = c->NextSiblingElement()) {
        const std::string field = c->Name();
        if (field == "StartPos") t->StartPos = ElementInt64(c);
        else if (field == "EndPos") t->EndPos = ElementInt64(c);
        else if (field == "DownloadedPos") t->DownloadedPos = ElementInt64(c);
        else if (field == "TaskId") t->TaskId = ElementInt(c);
        else if (field == "TaskStatus") t->status = ElementInt(c);
        else if (field == "LocalPath") t->LocalPath = ElementText(c);
        // Failed requests carry over from attempt to attempt, so that a CDN address that keeps
        // failing is given up.
        else if (field == "RequestTimes") t->RequestTimes = ElementInt(c);
        else if (field == "RemotePath") {
          t->RemotePath = ElementText(c);
          if (ContentLength > 0 && !t->RemotePath.empty())
            DownloadHost().RememberContentLength(t->RemotePath, ContentLength);
        }
      }
      if (t->ContentLength == 0) t->ContentLength = ContentLength;
      // A slice saved complete had its last byte written; otherwise DownloadedPos = EndPos is
      // only certain for the last slice, whose end is the file size.
      t->Filled = t->status.load() == kTaskComplete ||
                  (t->DownloadedPos.load() == t->EndPos && t->IsLastSlice());
      t->logFlag = 1;
      addTask(t);
    }
  }
  TasksCount = count;
  const std::string validator = identity_.validator();
  bool allComplete = true;
  for (auto& t : tasks_) {
    t->Validator = validator;
    t->SingleStream = singleStream_;
    if (t->status.load() != kTaskComplete) allComplete = false;
  }
  if (logFlag)
    KVLOG << " Tasks info, load ok, total " << tasks_.size() << ", todo " << waiting_.size() << ", complete "
          << handed_.size();
  return allComplete;
}

int CDownloadTaskManager::verifyLoadedTasks(int logFlag) {
  CURLcode code = CURLE_OK;
  std::string cdn;
  const int64_t saved = ContentLength.load();
  int64_t size = getContentLength(code, cdn, logFlag);
  // A server that names its version must still name the saved one.
  bool otherVersion = probed_ && !identity_.empty() && !probedIdentity_.empty() && !(identity_ == probedIdentity_);
  if (size != saved || otherVersion) {
    if (otherVersion) KVLOG << " taskinfo remote version changed";
    DownloadHost().AddUserEvent("Other", "FlowError", "DL025", 0);
    return 2;
  }
  if (probed_ && identity_.empty()) identity_ = probedIdentity_;
  for (auto& t : tasks_) t->Validator = identity_.validator();

  // The slices must be the ones this download would cut now: contiguous from 0, of the current
  // slice size, the last ending at the file size, positions inside their slice.
  int64_t count = 0;
  IDownloadHost& settings = DownloadHost();
  sliceSize_ = ComputeSliceSize(saved, settings.SliceNum(), settings.SliceSize(), count);
  int64_t expected = 0;
  bool consistent = !tasks_.empty();
  for (auto& t : tasks_) {
    if (t->StartPos != (static_cast<int64_t>(t->TaskId.load()) - 1) * sliceSize_ || t->StartPos != expected ||
        t->DownloadedPos.load() < t->StartPos || t->DownloadedPos.load() > t->EndPos || t->EndPos < t->StartPos) {
      consistent = false;
      break;
    }
    expected = t->EndPos + 1;
  }
  if (!consistent || expected != saved + 1) {
    DownloadHost().AddUserEvent("Other", "FlowError", "DL026", 0);
    return 3;
  }
  return 1;
}

bool CDownloadTaskManager::saveTaskToFile() {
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
  return platform::ReplaceFileContents(taskFilePath_, w.str());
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
  t->logFlag = 1;
  addTask(t);
  TasksCount = 1;
  singleStream_ = true;
}
