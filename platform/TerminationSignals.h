#pragma once
// Requests to end the process from outside (SIGTERM, SIGINT, SIGHUP) for a program that runs no
// desktop main loop: each one reaches a handler on a thread of its own, where it may take locks
// and post work to the program's loop, which a signal handler may not.
#include <functional>
#include <thread>

namespace platform {

class CTerminationSignals {
 public:
  CTerminationSignals() = default;
  ~CTerminationSignals() { Stop(); }
  CTerminationSignals(const CTerminationSignals&) = delete;
  CTerminationSignals& operator=(const CTerminationSignals&) = delete;

  // Catches the three signals until Stop; `handler` gets each signal's number. One watch per
  // process. False (logged) when the watch could not be set up; the signals then keep their
  // default action.
  bool Start(std::function<void(int signal)> handler);
  // Gives the signals their earlier actions back and ends the thread.
  void Stop();

 private:
  std::function<void(int)> handler_;
  std::thread thread_;
  int readFd_ = -1;
  bool started_ = false;
};

}  // namespace platform
