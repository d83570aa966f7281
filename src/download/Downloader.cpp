#include "download/Downloader.h"

#include <chrono>
#include <cmath>

#include "log/Log.h"
#include "platform/Time.h"
#include "platform/CrashSignals.h"

namespace {
// Longest pause of the driver while every worker is busy.
constexpr uint32_t kDriverPaceMs = 10;
}  // namespace

CDownloader::CDownloader(const std::string& address, const std::string& localPath, const std::string& taskFilePath,
                         int threadCount, CDownloadContext* context)
    : ownContext_(context ? nullptr : std::make_unique<CDownloadContext>()),
      ctx_(context ? *context : *ownContext_),
      address_(address),
      localPath_(localPath),
      taskFilePath_(taskFilePath),
      threadCount_(threadCount),
      limits_(ctx_.limits()),
      tasks_(address, localPath, taskFilePath, &ctx_),
      pool_(localPath, &ctx_) {
  pool_.setStopWait(limits_.threadStopWaitMs);
  info.tick = platform::GetTickCount();
  driver_ = std::thread([this] {
    platform::CThreadSignalStack signalStack;  // a crash here, even of the stack, is still handled
    downloaderThread(this);
  });
}

CDownloader::~CDownloader() {
  if (driver_.joinable()) {
    if (driverEnded_.IsSet()) driver_.join();
    else driver_.detach();  // owners never destroy a downloader whose driver still runs
  }
}

bool CDownloader::waitDriver(uint32_t timeoutMs) {
  if (!driverEnded_.Wait(timeoutMs)) return false;
  if (driver_.joinable()) driver_.join();
  return true;
}

EnumErrorCode CDownloader::downloadInit(bool b, const std::string& label, int logFlag) {
  EnumErrorCode rc = tasks_.loadDownloadTask(b, label, logFlag);
  if (rc != ERR_SUCCESS) {
    KVLOG << " [Error]: " << "error to loadDownloadTask";
    return rc;
  }
  int started = pool_.createThreads(threadCount_);
  if (started == -1) return ERR_OPEN_FILE;
  if (started == 0) {
    KVLOG << " [Error]: " << " createThreads is empty";
    return ERR_CREATE_THREADS;
  }
  transferred = false;
  return ERR_SUCCESS;
}

bool CDownloader::allTasksComplete() const {
  for (const auto& t : tasks_.tasks())
    if (t->status.load() != kTaskComplete) return false;
  return true;
}

void CDownloader::updateDownloadInfo() {
  const uint32_t now = platform::GetTickCount();
  int64_t downloaded = 0;
  int requests = 0;
  for (const auto& t : tasks_.tasks()) {
    // DownloadedPos is the next offset to write; an inner slice that is full stops on its last
    // byte, the last slice one past the file's end.
    downloaded += t->DownloadedPos.load(std::memory_order_relaxed) - t->StartPos +
                  (t->IsFull() && !t->IsLastSlice() ? 1 : 0);
    requests += t->RequestTimes.load(std::memory_order_relaxed);
  }
  // Helpers' bytes not yet joined to their slice.
  for (const auto& sp : splits_) {
    for (size_t i = 0; i < sp->pieces.size(); ++i) {
      const CDownloadTask* t = sp->pieces[i]->task;
      if (i > 0) requests += t->RequestTimes.load(std::memory_order_relaxed);
      if (i > sp->absorbed) downloaded += t->DownloadedPos.load(std::memory_order_relaxed) - t->StartPos;
    }
  }
  const uint32_t last = info.tick.load();
  if (now == last) return;
  tasks_.DownloadTime += static_cast<int64_t>(static_cast<uint32_t>(now - last));
  const int64_t length = tasks_.ContentLength.load();
  info.downloaded = downloaded;
  info.percent = length > 0 ? std::floor(static_cast<double>(downloaded) / static_cast<double>(length) * 10000) / 100
                            : 0.0;
  info.elapsed = tasks_.DownloadTime.load();
  info.totalRequestTimes = requests;
  info.tick = now;
}

std::string CDownloader::buildCdnReport() const {
  std::string status, collected;
  for (const CDownloadTask* t : tasks_.handed()) {
    status = t->CdnStatus;
    if (!t->CdnSliceInfo.empty()) collected += t->CdnSliceInfo + ";";
  }
  if (collected.empty()) return std::string();
  return "T(" + status + ");C(" + collected + ")";
}

void CDownloader::endRound() {
  runs_.clear();
  splits_.clear();
  tasks_.clearTasks();
  pool_.closeFile();
  pool_.releaseThreads();
  state = kDownloaderIdle;
  info.tick = platform::GetTickCount();
}

void CDownloader::handOutWaiting() {
  while (!tasks_.waitingEmpty() && pool_.hasFreeThread()) {
    auto* task = static_cast<CDownloadTask*>(tasks_.takeNextTask());
    CDownloadThread* worker = pool_.giveDownloadTask(task);
    if (!worker) {
      // Cannot happen with a free worker listed; the slice stays handed out and the stall rule
      // ends the attempt.
      KVLOG << "get free thread is null" << task->TaskId.load();
      break;
    }
    runs_.push_back({worker, task, nullptr, nullptr});
  }
}

void CDownloader::noteRecycled(const std::vector<CThread*>& recycled) {
  for (CThread* t : recycled) {
    for (size_t i = 0; i < runs_.size(); ++i) {
      if (runs_[i].worker != t) continue;
      if (runs_[i].piece) runs_[i].piece->running = false;
      runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
}

void CDownloader::stealForFreeWorkers() {
  while (tasks_.waitingEmpty() && pool_.hasFreeThread() && pool_.suspicion() == kSuspectNone) {
    Run* victim = nullptr;
    int64_t most = 0;
    for (Run& r : runs_) {
      if (r.worker->state.load() != kThreadTask) continue;
      const int64_t left = r.worker->remainingBytes();
      if (left > most) {
        most = left;
        victim = &r;
      }
    }
    int64_t at = 0, oldLast = kNoPieceLimit;
    if (!victim || most < 2 * minPieceBytes_ || !victim->worker->splitRemaining(minPieceBytes_, at, oldLast)) return;
    if (!victim->split) {
      auto sp = std::make_unique<SplitSlice>();
      sp->slice = victim->task;
      auto own = std::make_unique<Piece>();
      own->task = victim->task;
      victim->piece = own.get();
      sp->pieces.push_back(std::move(own));
      victim->split = sp.get();
      splits_.push_back(std::move(sp));
    }
    SplitSlice* sp = victim->split;
    const CDownloadTask* slice = sp->slice;
    auto piece = std::make_unique<Piece>();
    piece->helper = std::make_unique<CDownloadTask>();
    CDownloadTask* h = piece->helper.get();
    h->StartPos = at;
    h->DownloadedPos = at;
    h->EndPos = slice->EndPos;
    h->ContentLength = slice->ContentLength;
    h->RemotePath = slice->RemotePath;
    h->LocalPath = slice->LocalPath;
    h->CdnStatus = slice->CdnStatus;
    h->Validator = slice->Validator;
    h->TaskId = slice->TaskId.load();
    h->logFlag = slice->logFlag;
    h->status = kTaskHanded;
    piece->task = h;
    Piece* p = piece.get();
    size_t after = 0;
    while (sp->pieces[after].get() != victim->piece) ++after;
    sp->pieces.insert(sp->pieces.begin() + static_cast<std::ptrdiff_t>(after + 1), std::move(piece));
    if (slice->logFlag)
      KVLOG << " Tasks info, helper takes " << at << " - " << (oldLast == kNoPieceLimit ? slice->LastOffset() : oldLast)
            << " of id = " << slice->TaskId.load();
    CDownloadThread* worker = pool_.giveDownloadTask(h, oldLast);
    runs_.push_back({worker, h, sp, p});
    ++helpersStarted_;
  }
}

void CDownloader::mergePieces() {
  for (size_t s = 0; s < splits_.size();) {
    SplitSlice& sp = *splits_[s];
    CDownloadTask* slice = sp.slice;
    const size_t n = sp.pieces.size();
    // A piece is joined when its writer is gone and it reached the next piece's first byte.
    size_t k = sp.absorbed;
    while (k + 1 < n && !sp.pieces[k]->running &&
           sp.pieces[k]->task->DownloadedPos.load() == sp.pieces[k + 1]->task->StartPos)
      ++k;
    sp.absorbed = k;
    bool anyRunning = false;
    for (const auto& p : sp.pieces) anyRunning = anyRunning || p->running;
    const CDownloadTask* front = sp.pieces[k]->task;
    if (k > 0) {
      // The slice's own writer is gone: the driver alone moves its position now.
      if (k + 1 == n && front->IsFull()) {
        slice->Filled.store(true, std::memory_order_release);
        slice->DownloadedPos.store(slice->EndPos, std::memory_order_release);
        slice->status.store(kTaskComplete);
      } else {
        slice->DownloadedPos.store(front->DownloadedPos.load(), std::memory_order_release);
        // A failed piece leaves the slice failed; the stall rule ends the attempt.
        if (!anyRunning && slice->status.load() == kTaskHanded) slice->status.store(kTaskFailed);
      }
    }
    if (!anyRunning) {
      // Nothing writes these pieces any more: the slice keeps what was joined.
      if (slice->status.load() == kTaskHanded) slice->status.store(kTaskFailed);
      splits_.erase(splits_.begin() + static_cast<std::ptrdiff_t>(s));
      continue;
    }
    ++s;
  }
}

unsigned CDownloader::downloaderThread(void* self) {
  static_cast<CDownloader*>(self)->driverLoop();
  return 1;
}

void CDownloader::driverLoop() {
  int saves = 0;
  uint32_t lastSaveTick = platform::GetTickCount();
  int64_t lastSavedBytes = -1;
  for (;;) {
    const int s = state.load();
    if (s == kDownloaderStop) {
      if (pool_.busyEmpty()) break;
      // Running transfers end now; what they wrote is kept.
      pool_.cancelTransfers();
      std::vector<CThread*> recycled;
      pool_.recycleIdleThreads(&recycled);
      noteRecycled(recycled);
      mergePieces();
      updateDownloadInfo();
      pool_.waitForIdleWorker(1);
      continue;
    }
    if (s == kDownloaderIdle) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    // Saved at the first progress and at every further 10 %; between those, every few hundred
    // milliseconds while bytes arrive, so that a killed process loses little.
    const int64_t downloaded = info.downloaded.load();
    const uint32_t now = platform::GetTickCount();
    if (info.percent.load() / 10 > saves) {
      ++saves;
      tasks_.saveProgress();
      lastSaveTick = now;
      lastSavedBytes = downloaded;
    } else if (limits_.saveIntervalMs && now - lastSaveTick >= limits_.saveIntervalMs && downloaded != lastSavedBytes &&
               saves > 0) {
      tasks_.saveProgress();
      lastSaveTick = now;
      lastSavedBytes = downloaded;
    }
    if (tasks_.waitingEmpty() && tasks_.handedAllComplete() && pool_.busyEmpty()) {
      // Nothing is left to wait for: the stop is not delayed (the end of a download is on the
      // clock of whoever waits for it).
      state = kDownloaderStop;
      KVLOG << " Download will stop";
      continue;
    }
    transferred = true;
    std::vector<CThread*> recycled;
    pool_.recycleIdleThreads(&recycled);
    noteRecycled(recycled);
    mergePieces();
    updateDownloadInfo();
    handOutWaiting();
    stealForFreeWorkers();
    // A worker turning idle wakes the driver at once, so the next slice starts without delay;
    // otherwise the driver only refreshes the summary, which a few milliseconds of pacing spares.
    pool_.waitForIdleWorker(kDriverPaceMs);
  }
  if (!allTasksComplete()) {
    KVLOG << " Stopping Download," << "Mission Failed";
    tasks_.saveTaskToFile();
  }
  pool_.stopThreads();
  updateDownloadInfo();
  KVLOG << " Stopping Download," << "Update DownloadInfo";
  tasks_.saveTaskToFile();
  KVLOG << " Download Stopped！";
  driverEnded_.Set();
}
