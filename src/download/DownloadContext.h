#pragma once
// The engine's view of one download's session: every part of a download (driver, pool, workers,
// task manager, size query) reads its limits, host, network check and stop here, and records
// its failures here, instead of in anything process-wide.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "download/DownloadHost.h"
#include "download/DownloadSession.h"

class CDownloadContext {
 public:
  CDownloadContext() : CDownloadContext(DownloadSession()) {}
  explicit CDownloadContext(const DownloadSession& session);
  CDownloadContext(const CDownloadContext&) = delete;
  CDownloadContext& operator=(const CDownloadContext&) = delete;

  const DownloadSession& session() const { return session_; }
  const DownloadLimits& limits() const { return session_.limits; }
  IDownloadHost& host() const { return session_.host ? *session_.host : quietHost_; }
  const CStopToken* stopToken() const { return session_.stop; }
  bool stopped() const { return StopRequested(session_.stop); }
  // Sleeps `ms`, less when stopped; true when stopped.
  bool sleep(uint32_t ms) const { return SleepUnlessStopped(session_.stop, ms); }
  bool networkAlive(const std::string& address) const;
  void progress(int64_t done, int64_t total) const {
    if (session_.progress) session_.progress(done, total);
  }

  // Any thread; the last record wins.
  void recordFailure(const DownloadFailure& failure);
  DownloadFailure failure() const;

  // The task file is damaged and could not be set aside: for the rest of this download it is
  // neither written nor removed (the download goes on without resume information), so the
  // damaged original is never lost.
  void keepDamagedTaskFile() { taskFileInPlace_ = true; }
  bool damagedTaskFileInPlace() const { return taskFileInPlace_; }

 private:
  DownloadSession session_;
  mutable CStandaloneDownloadHost quietHost_{0, 0};
  mutable std::mutex mutex_;
  DownloadFailure failure_;
  std::atomic<bool> taskFileInPlace_{false};
};
