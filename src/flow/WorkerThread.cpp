#include "flow/WorkerThread.h"

#include "platform/CrashSignals.h"

CWorkerThread::CWorkerThread(std::function<unsigned int()> body) : state_(std::make_shared<State>()) {
  thread_ = std::thread([state = state_, body = std::move(body)] {
    // A crash on this thread, even of its stack, still reaches the crash handler.
    {
      platform::CThreadSignalStack signalStack;
      state->result = body();
    }
    state->ended.Set();
  });
}

CWorkerThread::~CWorkerThread() {
  if (!thread_.joinable()) return;
  if (state_->ended.IsSet()) thread_.join();
  else thread_.detach();
}

bool CWorkerThread::Wait(uint32_t timeoutMs) { return state_->ended.Wait(timeoutMs); }
