#pragma once
// What one download carries besides its address and file: its limits, its host, its progress
// handler, its network check and its stop. Nothing of it is process-wide, so two downloads in one
// process never share a setting, a handler or a failure record.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "download/DownloadTypes.h"

class IDownloadHost;

// A stop that any thread may request once; every wait of the engine ends at once when it is.
// The owner keeps it alive for as long as any download it was given to runs.
class CStopToken {
 public:
  CStopToken() = default;
  CStopToken(const CStopToken&) = delete;
  CStopToken& operator=(const CStopToken&) = delete;

  // Sets the stop, wakes every waiter and runs every subscribed wake-up. Idempotent.
  void Request();
  bool Requested() const { return stopped_.load(std::memory_order_acquire); }
  // Waits up to `ms` milliseconds; true when the stop came (at once when it already had).
  bool WaitFor(uint32_t ms) const;

  // `wake` runs on the requesting thread when the stop comes while the subscription lives (at
  // once when it already came). It must be quick and must not call back into the token.
  uint64_t Subscribe(std::function<void()> wake) const;
  // After this returns the wake-up no longer runs.
  void Unsubscribe(uint64_t id) const;

 private:
  std::atomic<bool> stopped_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  mutable uint64_t nextId_ = 1;
  mutable std::map<uint64_t, std::function<void()>> wakes_;
};

// The same for an optional token (null: never stopped).
inline bool StopRequested(const CStopToken* stop) { return stop && stop->Requested(); }
// Sleeps `ms` milliseconds, less when stopped; true when stopped.
bool SleepUnlessStopped(const CStopToken* stop, uint32_t ms);

// A subscription for the life of a scope (no-op for a null token).
class CStopWake {
 public:
  CStopWake(const CStopToken* stop, std::function<void()> wake);
  ~CStopWake();
  CStopWake(const CStopWake&) = delete;
  CStopWake& operator=(const CStopWake&) = delete;

 private:
  const CStopToken* stop_;
  uint64_t id_ = 0;
};

// How one download behaves besides its address and file.
struct DownloadOptions {
  bool logSlices = false;    // the slices write their log lines
  bool minimumSize = false;  // the finished file must be at least 1 MiB
  // The installer's two kinds: the product package (both) and banner images (neither).
  static DownloadOptions ForPackage(bool mainPackage) { return {mainPackage, mainPackage}; }
};

// Everything a download is given. Copyable; the host and the stop are not owned and must
// outlive the download.
struct DownloadSession {
  DownloadOptions options;
  DownloadLimits limits;
  // Analytics, slicing values, length cache and process control; null: a host that reports
  // nothing, slices by the defaults and ends no process.
  IDownloadHost* host = nullptr;
  // Bytes downloaded and total, called on the watching thread while bytes arrive; may be empty.
  std::function<void(int64_t, int64_t)> progress;
  // Whether the server of the address can be reached; empty: platform::IsNetworkAliveFor.
  std::function<bool(const std::string& address)> networkAlive;
  // Ends the download within a second; null: only the download's own rules end it.
  const CStopToken* stop = nullptr;
};

// The outcome of one download.
struct DownloadResult {
  EnumErrorCode code = ERR_GET_LENGTH;
  // Why it failed, in words for a person (the last failure seen); code ERR_SUCCESS when none
  // was recorded.
  DownloadFailure failure;
  std::string cdnReport;  // the CDN report text of the slices, may be empty
  bool ok() const { return code == ERR_SUCCESS; }
};
