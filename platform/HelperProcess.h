#pragma once
// A short run of a helper program (our own executable in a hidden mode) over input we do not
// trust: the input is its standard input, its answer is its standard output read up to a size,
// and it is killed when its time is over or a stop arrives. The caller waits no longer than the
// time limit, and not at all once stopped: a child that does not go at once is reaped in the
// background.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// A stop that waits on descriptors wake up for. Set once, from any thread; never reset.
class CStopSignal {
 public:
  CStopSignal();
  ~CStopSignal();
  CStopSignal(const CStopSignal&) = delete;
  CStopSignal& operator=(const CStopSignal&) = delete;

  void Stop();
  bool Stopped() const { return stopped_.load(); }
  // Readable once stopped; -1 when no descriptor could be made (waits then poll the flag).
  int Descriptor() const { return fd_; }

 private:
  std::atomic<bool> stopped_{false};
  int fd_ = -1;
};

struct HelperRequest {
  std::string program;  // executed by path; "/proc/self/exe" is ourselves
  std::vector<std::string> args;
  std::string input;
  size_t maxOutput = 0;      // more standard output than this ends the run
  uint32_t timeLimitMs = 0;  // wall clock, from the start
};

enum EnumHelperEnd {
  HELPER_EXITED,          // `code` is the exit code
  HELPER_SIGNALLED,       // `code` is the signal that ended it (not ours)
  HELPER_TIMED_OUT,       // killed at the time limit
  HELPER_STOPPED,         // killed (or never started) because of the stop
  HELPER_OUTPUT_TOO_LARGE,
  HELPER_FAILED,          // could not be started or watched; `code` is the errno value
};

struct HelperResult {
  EnumHelperEnd end = HELPER_FAILED;
  int code = 0;
  int pid = 0;  // the child's process id, once started
  std::string output;
};

// Runs the helper: standard input from a private in-memory file holding `input`, standard output
// collected, standard error on /dev/null. `stop` may be null.
HelperResult RunHelper(const HelperRequest& request, const CStopSignal* stop);

}  // namespace platform
