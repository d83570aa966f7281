#include "download/Downloader.h"

#include <chrono>
#include <cmath>

#include "log/Log.h"
#include "platform/Time.h"

namespace {
// Longest pause of the driver while every worker is busy.
constexpr uint32_t kDriverPaceMs = 10;
}  // namespace

CDownloader::CDownloader(const std::string& address, const std::string& localPath, const std::string& taskFilePath,
                         int threadCount)
    : address_(address),
      localPath_(localPath),
      taskFilePath_(taskFilePath),
      threadCount_(threadCount),
      limits_(GetDownloadLimits()),
      tasks_(address, localPath, taskFilePath),
      pool_(localPath) {
  pool_.setStopWait(limits_.threadStopWaitMs);
  info.tick = platform::GetTickCount();
  driver_ = std::thread([this] { downloaderThread(this); });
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
    downloaded += t->DownloadedPos.load(std::memory_order_relaxed) - t->StartPos + 1;
    requests += t->RequestTimes.load(std::memory_order_relaxed);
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
  tasks_.clearTasks();
  pool_.closeFile();
  pool_.releaseThreads();
  state = kDownloaderIdle;
  info.tick = platform::GetTickCount();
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
      pool_.recycleIdleThreads();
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
      state = kDownloaderStop;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      KVLOG << " Download will stop";
      continue;
    }
    transferred = true;
    pool_.recycleIdleThreads();
    updateDownloadInfo();
    while (!tasks_.waitingEmpty() && pool_.hasFreeThread()) pool_.giveTaskToAThreadTodo(tasks_.takeNextTask());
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
