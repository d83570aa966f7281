#include "download/Thread.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <sstream>

#include "download/DownloadTypes.h"
#include "log/Log.h"
#include "download/DownloadHost.h"

namespace {
std::string ThreadIdText() {
  std::ostringstream s;
  s << std::this_thread::get_id();
  return s.str();
}
}  // namespace

// ---- CThread ----

CThread::CThread() = default;

CThread::~CThread() {
  if (thread_.joinable()) {
    // Owners only destroy workers whose procedure has ended (see releaseThreads).
    if (ended_.IsSet()) thread_.join();
    else thread_.detach();
  }
}

int CThread::init() {
  ended_.Reset();
  try {
    thread_ = std::thread([this] { ThreadFunc(this); });
  } catch (const std::system_error& e) {
    ended_.Set();
    KVLOG << "  creat thread error code =  " << e.code().value();
    return 0;
  }
  return 1;
}

int CThread::doTask(CTask* task) {
  task_.store(task, std::memory_order_release);
  if (task && task->logFlag)
    KVLOG << " Tasks info, download begin, id = " << task->TaskId.load() << ", task status = " << task->status.load()
          << ", thread status = " << state.load();
  state.store(kThreadTask);
  wake_.Set();
  return 1;
}

void CThread::signalExit() {
  state.store(kThreadExit);
  wake_.Set();
}

bool CThread::waitExit(uint32_t timeoutMs) {
  if (!thread_.joinable()) return true;
  if (!ended_.Wait(timeoutMs)) return false;
  thread_.join();
  return true;
}

unsigned CThread::ThreadFunc(void* self) {
  auto* t = static_cast<CThread*>(self);
  for (;;) {
    int s = t->state.load();
    if (s == kThreadIdle) {
      // Blocks until a task or the exit is given; a stale wake just comes back here.
      const std::string id = ThreadIdText();
      KVLOG << " wait before thread " << id;
      t->wake_.Wait();
      KVLOG << " wait after thread " << id;
      continue;
    }
    if (s == kThreadExit) break;
    t->taskBusiness();
    // Only the driver changes a state from idle, so this cannot overwrite a newer task or exit:
    // the driver gives tasks to listed-free workers only.
    int expected = kThreadTask;
    t->state.compare_exchange_strong(expected, kThreadIdle);
    if (t->idleNotifier_) t->idleNotifier_->Set();
  }
  t->ended_.Set();
  return 1;
}

// ---- CDownloadThread ----

CDownloadThread::CDownloadThread(platform::CPositionedFile* file, std::atomic<int>* suspicion)
    : file_(file), suspicion_(suspicion) {
  if (!tool_.hasHandle()) KVLOG << "  m_pCurl init error !!!";
}

int CDownloadThread::taskBusiness() {
  CDownloadTask* task = downloadTask();
  if (!task) return 1;
  if (task->DownloadedPos.load() == task->EndPos && task->IsFull()) {
    task->status.store(kTaskComplete);
    return 1;
  }
  CURLcode rc = tool_.httpDownloadContent(task->RemotePath.c_str(), task->DownloadedPos.load(), task->EndPos, 0, this);
  // Bytes past the slice were refused once it was full: the slice holds exactly its bytes.
  bool cutAfterFull = rc == CURLE_WRITE_ERROR && response_.surplusCut;
  if ((rc == CURLE_OK || cutAfterFull) && task->DownloadedPos.load() == task->EndPos && task->IsFull()) {
    task->status.store(kTaskComplete);
    // The address delivered: the slice's earlier failures no longer speak against it.
    task->RequestTimes.store(0);
    if (task->logFlag)
      KVLOG << " Tasks info, download success(" << static_cast<int>(rc) << "), id = " << task->TaskId.load()
            << ", reqTime = " << task->RequestTimes.load();
  } else {
    task->RequestTimes.fetch_add(1);
    task->status.store(kTaskFailed);
    if (task->logFlag)
      KVLOG << " Tasks info, download fail(" << static_cast<int>(rc) << "), id = " << task->TaskId.load()
            << ", reqTime = " << task->RequestTimes.load();
  }
  return 1;
}

// ---- CThreadManager ----

CThreadManager::CThreadManager() = default;

CThreadManager::~CThreadManager() { releaseThreads(); }

int CThreadManager::createThreads(int count) {
  for (int i = 0; i < count; ++i) {
    std::unique_ptr<CThread> worker = newWorker();
    if (!worker) break;
    worker->setIdleNotifier(&idle_);
    if (worker->init()) {
      free_.push_back(worker.get());
      threads_.push_back(std::move(worker));
    }
  }
  return static_cast<int>(threads_.size());
}

CThread* CThreadManager::getOneFreeThreads() {
  if (free_.empty()) {
    KVLOG << "is no free threads";
    return nullptr;
  }
  CThread* t = free_.back();
  free_.pop_back();
  return t;
}

int CThreadManager::giveTaskToAThreadTodo(CTask* task) {
  CThread* t = getOneFreeThreads();
  if (!t) {
    KVLOG << "get free thread is null" << (task ? task->TaskId.load() : 0);
    return 0;
  }
  t->doTask(task);
  busy_.push_back(t);
  return 1;
}

int CThreadManager::recycleIdleThreads() {
  // One reading of each state: a worker turning idle during the walk is either moved or kept.
  size_t kept = 0;
  for (CThread* t : busy_) {
    if (t->state.load() == kThreadIdle) free_.push_back(t);
    else busy_[kept++] = t;
  }
  busy_.resize(kept);
  return 1;
}

int CThreadManager::stopThreads() {
  for (CThread* t : free_) t->signalExit();
  KVLOG << " start wait threads exit";
  for (auto& t : threads_) t->waitExit(stopWaitMs_);
  KVLOG << " end wait threads exit";
  return 1;
}

void CThreadManager::releaseThreads() {
  for (auto& t : threads_) {
    if (!t->hasEnded()) {
      // Still inside a transfer after the wait: it keeps its memory, which is never freed, rather
      // than running on freed memory.
      KVLOG << " worker still running at release, left alive";
      t.release();
    }
  }
  threads_.clear();
  free_.clear();
  busy_.clear();
}

// ---- CDownloadThreadManager ----

CDownloadThreadManager::CDownloadThreadManager(const std::string& localPath) : localPath_(localPath) {}

CDownloadThreadManager::~CDownloadThreadManager() {
  releaseThreads();
  file_.Close();
}

std::unique_ptr<CThread> CDownloadThreadManager::newWorker() {
  return std::make_unique<CDownloadThread>(&file_, &suspicion_);
}

int CDownloadThreadManager::createThreads(int count) {
  int error = file_.Open(localPath_);
  if (error != 0) {
    KVLOG << "local file is NULL error code = " << error;
    if (error == platform::TextFileBusyError()) {
      // A program is running from this file: end it, as the package must be replaced.
      DownloadHost().EndFileHolders(Utf8ToWide(localPath_));
      // An ended process lets go of its file a moment later.
      error = file_.Open(localPath_);
      for (int i = 0; i < 20 && error == platform::TextFileBusyError(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        error = file_.Open(localPath_);
      }
    }
    if (error != 0) {
      KVLOG << "after kill local file is NULL error code = " << error;
      DownloadHost().AddUserEvent("Other", "OpenFileErrCode", std::to_string(error).c_str(), 0);
      return -1;
    }
  }
  KVLOG << " Create threads and init: " << count;
  return CThreadManager::createThreads(count);
}
