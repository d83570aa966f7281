#pragma once
// Downloads one remote file into one local file in parallel slices: owns the task manager and
// the worker pool of that download, and runs the driver thread that hands out slices, keeps the
// running summary and saves the task file as the download advances.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "download/DownloadTypes.h"
#include "download/TaskManager.h"
#include "download/Thread.h"
#include "platform/Event.h"

// Downloader states.
constexpr int kDownloaderStop = 0;
constexpr int kDownloaderRun = 1;
constexpr int kDownloaderIdle = 2;

// Running summary of a download; written by the driver thread, read by others without a lock.
struct DownloadInfo {
  std::atomic<uint32_t> tick{0};            // when the summary was last brought up to date
  std::atomic<int64_t> downloaded{0};       // sum over the slices of (DownloadedPos - StartPos + 1)
  std::atomic<double> percent{0};           // downloaded / ContentLength * 100, two decimals
  std::atomic<int64_t> elapsed{0};          // ms spent downloading (the task manager's DownloadTime)
  std::atomic<int> totalRequestTimes{0};    // failed slice requests
  // Bytes per second, whole seconds of elapsed time.
  int64_t averageSpeed() const {
    int64_t e = elapsed.load();
    return e == 0 ? 0 : downloaded.load() / e * 1000;
  }
};

class CDownloader {
 public:
  CDownloader(const std::string& address, const std::string& localPath, const std::string& taskFilePath,
              int threadCount);
  ~CDownloader();
  CDownloader(const CDownloader&) = delete;
  CDownloader& operator=(const CDownloader&) = delete;

  EnumErrorCode downloadInit(bool, const std::string& label, int logFlag);
  void updateDownloadInfo();
  std::string buildCdnReport() const;
  // Clean-up after the driver thread has ended.
  void endRound();
  // Waits for the driver thread to end; false when it did not within the time.
  bool waitDriver(uint32_t timeoutMs);

  std::atomic<int> state{kDownloaderIdle};
  std::atomic<bool> transferred{false};  // work was handed out in this download
  DownloadInfo info;

  CDownloadTaskManager& taskManager() { return tasks_; }
  CDownloadThreadManager& pool() { return pool_; }
  int64_t contentLength() const { return tasks_.ContentLength.load(); }
  int tasksCount() const { return tasks_.TasksCount.load(); }
  bool allTasksComplete() const;

 private:
  static unsigned downloaderThread(void* self);
  void driverLoop();

  std::string address_, localPath_, taskFilePath_;
  int threadCount_;
  DownloadLimits limits_;
  CDownloadTaskManager tasks_;
  CDownloadThreadManager pool_;
  platform::CEvent driverEnded_{true, false};
  std::thread driver_;
};
