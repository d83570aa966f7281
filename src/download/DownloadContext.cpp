// The stop token, the per-download context and the rule of permanent results.
#include <chrono>
#include <thread>

#include "download/DownloadContext.h"
#include "platform/Network.h"

// These results end the attempts at once. ERR_STOPPED is among them, so a stopped download is not
// retried.
bool IsPermanentDownloadError(EnumErrorCode code) {
  switch (code) {
    case ERR_TOO_MANY_REDIRECTS:
    case ERR_DISK_FULL:
    case ERR_REMOTE_REFUSED:
    case ERR_TLS:
    case ERR_BAD_URL:
    case ERR_BAD_OUTPUT:
    case ERR_STOPPED:
      return true;
    default:
      return false;
  }
}

void CStopToken::Request() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The exchange under the lock lets only the first call notify. Subscribe checks the flag under
  // the same lock, so a subscriber either finds the stop already set and wakes itself, or is in
  // the map when this loop runs.
  if (stopped_.exchange(true, std::memory_order_acq_rel)) return;
  cv_.notify_all();
  // Under the lock: Unsubscribe waits for a wake-up that is running.
  for (auto& [id, wake] : wakes_)
    if (wake) wake();
}

bool CStopToken::WaitFor(uint32_t ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate returns at once when the stop was already requested and ignores spurious
  // wake-ups; it gives false on timeout.
  return cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return Requested(); });
}

uint64_t CStopToken::Subscribe(std::function<void()> wake) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Requested()) {
    if (wake) wake();
    // Id 0 means no wake-up was stored. Real ids start at 1, so Unsubscribe can ignore 0.
    return 0;
  }
  const uint64_t id = nextId_++;
  wakes_[id] = std::move(wake);
  return id;
}

void CStopToken::Unsubscribe(uint64_t id) const {
  if (id == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  wakes_.erase(id);
}

bool SleepUnlessStopped(const CStopToken* stop, uint32_t ms) {
  if (!stop) {
    // Without a token the full time is slept, and nothing can end it early.
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return false;
  }
  return stop->WaitFor(ms);
}

CStopWake::CStopWake(const CStopToken* stop, std::function<void()> wake) : stop_(stop) {
  // id_ stays 0 for a null token or one already stopped, so the destructor then unsubscribes
  // nothing.
  if (stop_) id_ = stop_->Subscribe(std::move(wake));
}

CStopWake::~CStopWake() {
  if (stop_) stop_->Unsubscribe(id_);
}

CDownloadContext::CDownloadContext(const DownloadSession& session) : session_(session) {}

bool CDownloadContext::networkAlive(const std::string& address) const {
  return session_.networkAlive ? session_.networkAlive(address) : platform::IsNetworkAliveFor(address);
}

void CDownloadContext::recordFailure(const DownloadFailure& failure) {
  std::lock_guard<std::mutex> lock(mutex_);
  failure_ = failure;
}

DownloadFailure CDownloadContext::failure() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_;
}
