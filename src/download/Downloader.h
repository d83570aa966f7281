#pragma once
// Downloads one remote file into one local file in parallel slices: owns the task manager and
// the worker pool of that download, and runs the driver thread that hands out slices, keeps the
// running summary and saves the task file as the download advances.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
  std::atomic<int64_t> downloaded{0};       // bytes of the file written so far, over all slices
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
  // `context` (not owned) is the download's; without one the downloader keeps a default of its own.
  CDownloader(const std::string& address, const std::string& localPath, const std::string& taskFilePath,
              int threadCount, CDownloadContext* context = nullptr);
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
  // Smallest part of a slice handed to a helper at the end of the download.
  void setMinPieceBytes(int64_t bytes) { minPieceBytes_ = bytes; }
  // Helper transfers started so far for the far parts of running slices.
  int helpersStarted() const { return helpersStarted_.load(); }

 private:
  // Toward the end of a download a free worker takes over the far half of the transfer with
  // the most bytes left. A slice split that way is a chain of pieces; the task file keeps the
  // slice as one record whose DownloadedPos only ever covers bytes written without a gap, so an
  // interrupted download resumes from a position that is certainly on disk.
  struct Piece {
    CDownloadTask* task = nullptr;          // the slice itself (first piece) or a helper
    std::unique_ptr<CDownloadTask> helper;  // the helper's task, owned here
    bool running = true;                    // a worker still writes it
  };
  struct SplitSlice {
    CDownloadTask* slice = nullptr;
    std::vector<std::unique_ptr<Piece>> pieces;  // in offset order, the slice's own first
    size_t absorbed = 0;  // the pieces before this one are written and counted in the slice
  };
  struct Run {
    CDownloadThread* worker;
    CDownloadTask* task;
    SplitSlice* split;  // null while the slice is whole
    Piece* piece;
  };

  static unsigned downloaderThread(void* self);
  void driverLoop();
  void handOutWaiting();
  void noteRecycled(const std::vector<CThread*>& recycled);
  void stealForFreeWorkers();
  void mergePieces();

  std::unique_ptr<CDownloadContext> ownContext_;
  CDownloadContext& ctx_;
  std::string address_, localPath_, taskFilePath_;
  int threadCount_;
  DownloadLimits limits_;
  CDownloadTaskManager tasks_;
  CDownloadThreadManager pool_;
  platform::CEvent driverEnded_{true, false};
  std::thread driver_;
  // Driver thread only.
  std::vector<Run> runs_;
  std::vector<std::unique_ptr<SplitSlice>> splits_;
  int64_t minPieceBytes_ = 256 * 1024;
  std::atomic<int> helpersStarted_{0};
};
