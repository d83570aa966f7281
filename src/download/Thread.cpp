#include "download/Thread.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <sstream>

#include "download/DownloadTypes.h"
#include "log/Log.h"
#include "platform/CrashSignals.h"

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
    thread_ = std::thread([this] {
      platform::CThreadSignalStack signalStack;  // a crash here, even of the stack, is still handled
      ThreadFunc(this);
    });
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

namespace {
// Answers that say the address itself is wrong or closed to us: no retry can mend them.
bool IsPermanentAnswer(int status) { return status == 401 || status == 403 || status == 404 || status == 410; }
}  // namespace

CDownloadThread::CDownloadThread(platform::CPositionedFile* file, std::atomic<int>* suspicion,
                                 const CStopToken* cancel, CDownloadContext* context)
    : file_(file), suspicion_(suspicion), cancel_(cancel), ctx_(context) {
  if (!tool_.hasHandle()) KVLOG << "  m_pCurl init error !!!";
  tool_.setStop(cancel_);
}

int64_t CDownloadThread::remainingBytes() {
  std::lock_guard<std::mutex> lock(pieceLock_);
  CDownloadTask* task = downloadTask();
  if (!task || task->IsFull()) return 0;
  const int64_t left = lastWritable(task) - task->DownloadedPos.load() + 1;
  return left > 0 ? left : 0;
}

bool CDownloadThread::splitRemaining(int64_t minPiece, int64_t& at, int64_t& oldLast) {
  std::lock_guard<std::mutex> lock(pieceLock_);
  CDownloadTask* task = downloadTask();
  // One stream has no ranges to share.
  if (!task || task->IsFull() || task->SingleStream) return false;
  const int64_t pos = task->DownloadedPos.load();
  const int64_t left = lastWritable(task) - pos + 1;
  if (left < 2 * minPiece) return false;
  at = pos + left / 2;
  oldLast = pieceLimit_;
  pieceLimit_ = at - 1;
  return true;
}

bool CDownloadThread::pieceDone(const CDownloadTask* task) {
  std::lock_guard<std::mutex> lock(pieceLock_);
  return pieceLimit_ < task->LastOffset() && task->DownloadedPos.load() > pieceLimit_;
}

void CDownloadThread::pause(uint32_t ms) { cancel_->WaitFor(ms); }

int CDownloadThread::taskBusiness() {
  CDownloadTask* task = downloadTask();
  if (!task) return 1;
  if (task->DownloadedPos.load() == task->EndPos && task->IsFull()) {
    task->status.store(kTaskComplete);
    return 1;
  }
  if (task->SingleStream && task->DownloadedPos.load() != task->StartPos) {
    // Without ranges nothing can be continued: the stream starts again at the first byte.
    KVLOG << " Tasks info, one stream starts over from 0, was at " << task->DownloadedPos.load();
    task->DownloadedPos.store(task->StartPos);
  }
  // A failed transfer is taken up again at once from the bytes already written; only failures
  // that brought nothing are bounded and paused for, so a server that keeps cutting connections
  // still delivers the slice while a dead one gives it up quickly.
  int fruitless = 0;
  for (;;) {
    if (pieceDone(task)) return 1;  // the rest of the slice is a helper's
    const int64_t before = task->DownloadedPos.load();
    int64_t to = task->EndPos;
    {
      std::lock_guard<std::mutex> lock(pieceLock_);
      if (pieceLimit_ < to) to = pieceLimit_;
    }
    CURLcode rc = tool_.httpDownloadContent(task->RemotePath.c_str(), before, to, 0, this);
    // Bytes past the slice were refused once it was full: the slice holds exactly its bytes.
    bool cutAfterFull = rc == CURLE_WRITE_ERROR && response_.surplusCut;
    if ((rc == CURLE_OK || cutAfterFull) && task->DownloadedPos.load() == task->EndPos && task->IsFull()) {
      task->status.store(kTaskComplete);
      // The address delivered: the slice's earlier failures no longer speak against it.
      task->RequestTimes.store(0);
      if (task->logFlag)
        KVLOG << " Tasks info, download success(" << static_cast<int>(rc) << "), id = " << task->TaskId.load()
              << ", reqTime = " << task->RequestTimes.load();
      return 1;
    }
    if (pieceDone(task)) {
      if (task->logFlag)
        KVLOG << " Tasks info, piece done at " << task->DownloadedPos.load() << ", id = " << task->TaskId.load();
      return 1;
    }
    if (cancelled()) {
      task->status.store(kTaskFailed);
      return 1;
    }
    const bool progressed = task->DownloadedPos.load() != before;
    // Only a request that brought nothing counts against the address: a cut after some bytes is
    // the link's doing and costs nothing but a new request.
    if (!progressed) task->RequestTimes.fetch_add(1);
    fruitless = progressed ? 0 : fruitless + 1;
    if (task->logFlag)
      KVLOG << " Tasks info, download fail(" << static_cast<int>(rc) << "), id = " << task->TaskId.load()
            << ", reqTime = " << task->RequestTimes.load() << ", http code = " << response_.status
            << ", at = " << task->DownloadedPos.load();
    // An answer that doubts the remote file restarts the whole round elsewhere.
    if (suspicion_->load() != kSuspectNone) {
      task->status.store(kTaskFailed);
      return 1;
    }
    const bool permanent = IsPermanentAnswer(response_.status);
    if (!progressed) {
      // The last request that brought nothing is what a person should read if the attempt fails.
      DownloadFailure f;
      f.code = permanent ? ERR_REMOTE_REFUSED : ERR_NO_SPEED;
      f.httpStatus = response_.status;
      f.host = UrlHost(task->RemotePath);
      f.detail = permanent ? "the server refused the slice"
                           : std::string("slice transfer failed: ") + curl_easy_strerror(rc);
      ctx_->recordFailure(f);
    }
    if (permanent || fruitless >= retry_.maxFruitless || (task->SingleStream && progressed)) {
      KVLOG << " Tasks info, slice given up, id = " << task->TaskId.load() << ", at = " << task->DownloadedPos.load();
      task->status.store(kTaskFailed);
      return 1;
    }
    pause(retry_.BackoffMs(fruitless));
  }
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

int CThreadManager::giveTaskToAThreadTodo(CTask* task) { return giveTask(task) ? 1 : 0; }

CThread* CThreadManager::giveTask(CTask* task) {
  CThread* t = getOneFreeThreads();
  if (!t) {
    KVLOG << "get free thread is null" << (task ? task->TaskId.load() : 0);
    return nullptr;
  }
  t->doTask(task);
  busy_.push_back(t);
  return t;
}

int CThreadManager::recycleIdleThreads(std::vector<CThread*>* recycled) {
  // One reading of each state: a worker turning idle during the walk is either moved or kept.
  size_t kept = 0;
  for (CThread* t : busy_) {
    if (t->state.load() == kThreadIdle) {
      free_.push_back(t);
      if (recycled) recycled->push_back(t);
    } else {
      busy_[kept++] = t;
    }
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

CDownloadThreadManager::CDownloadThreadManager(const std::string& localPath, CDownloadContext* context)
    : ownContext_(context ? nullptr : std::make_unique<CDownloadContext>()),
      ctx_(context ? *context : *ownContext_),
      localPath_(localPath) {}

CDownloadThreadManager::~CDownloadThreadManager() {
  releaseThreads();
  file_.Close();
}

std::unique_ptr<CThread> CDownloadThreadManager::newWorker() {
  return std::make_unique<CDownloadThread>(&file_, &suspicion_, &cancel_, &ctx_);
}

CDownloadThread* CDownloadThreadManager::giveDownloadTask(CDownloadTask* task, int64_t last) {
  if (!hasFreeThread()) return nullptr;
  // Only download workers are made by this pool.
  auto* worker = static_cast<CDownloadThread*>(getOneFreeThreads());
  worker->setPieceLimit(last);
  worker->doTask(task);
  addBusy(worker);
  return worker;
}

int CDownloadThreadManager::createThreads(int count) {
  int error = file_.Open(localPath_);
  if (error != 0) {
    KVLOG << "local file is NULL error code = " << error;
    if (error == platform::TextFileBusyError()) {
      // A program is running from this file: end it, as the package must be replaced.
      ctx_.host().EndFileHolders(Utf8ToWide(localPath_));
      // An ended process lets go of its file a moment later.
      error = file_.Open(localPath_);
      for (int i = 0; i < 20 && error == platform::TextFileBusyError(); ++i) {
        if (ctx_.sleep(50)) break;
        error = file_.Open(localPath_);
      }
    }
    if (error != 0) {
      KVLOG << "after kill local file is NULL error code = " << error;
      DownloadFailure f;
      f.code = ERR_OPEN_FILE;
      f.detail = "cannot open " + localPath_ + ": " + std::strerror(error);
      ctx_.recordFailure(f);
      ctx_.host().AddUserEvent("Other", "OpenFileErrCode", std::to_string(error).c_str(), kNoWait);
      return -1;
    }
  }
  KVLOG << " Create threads and init: " << count;
  return CThreadManager::createThreads(count);
}
