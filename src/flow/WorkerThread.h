#pragma once
// A thread the main window starts and keeps a handle of: it runs one function and signals its
// end, so that shutdown can wait for it with a time limit.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "platform/Event.h"

class CWorkerThread {
 public:
  // Starts the thread at once.
  explicit CWorkerThread(std::function<unsigned int()> body);
  // Joins a thread that has ended. One still running after its owner's bounded wait is left to
  // the end of the process (it keeps its own end signal alive).
  ~CWorkerThread();
  CWorkerThread(const CWorkerThread&) = delete;
  CWorkerThread& operator=(const CWorkerThread&) = delete;

  // True when the thread ended within the time.
  bool Wait(uint32_t timeoutMs);
  bool Ended() const { return state_->ended.IsSet(); }
  // The function's result once it has ended.
  unsigned int Result() const { return state_->result.load(); }

 private:
  struct State {
    platform::CEvent ended{true, false};
    std::atomic<unsigned int> result{0};
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};
