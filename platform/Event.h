#pragma once
// An in-process event with manual or automatic reset; waits take a time-out.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform {

constexpr uint32_t kInfinite = 0xFFFFFFFFu;

class CEvent {
 public:
  explicit CEvent(bool manualReset, bool initialState = false)
      : manualReset_(manualReset), signalled_(initialState) {}
  CEvent(const CEvent&) = delete;
  CEvent& operator=(const CEvent&) = delete;

  void Set() {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = true;
    if (manualReset_) cv_.notify_all();
    else cv_.notify_one();
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = false;
  }
  bool IsSet() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return signalled_;
  }
  // True when signalled within the time; an automatic-reset event is consumed.
  bool Wait(uint32_t timeoutMs = kInfinite) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto ready = [this] { return signalled_; };
    if (timeoutMs == kInfinite) cv_.wait(lock, ready);
    else if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) return false;
    if (!manualReset_) signalled_ = false;
    return true;
  }

 private:
  const bool manualReset_;
  bool signalled_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
};

}  // namespace platform
