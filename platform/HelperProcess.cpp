#include "HelperProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "ChildProcess.h"
#include "FileDescriptor.h"
#include "Spawn.h"

namespace platform {

CStopSignal::CStopSignal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CStopSignal::~CStopSignal() {
  if (fd_ >= 0) close(fd_);
}

void CStopSignal::Stop() {
  stopped_ = true;
  // Nobody reads the counter: the descriptor stays readable from now on.
  const uint64_t one = 1;
  if (fd_ >= 0) {
    ssize_t ignored = write(fd_, &one, sizeof one);
    (void)ignored;
  }
}

namespace {

using Clock = std::chrono::steady_clock;

// Without a stop descriptor (or a process descriptor) a wait looks again this often.
constexpr int kPollSliceMs = 20;
// A killed child is waited for this long before it is left to the background reaper.
constexpr uint32_t kKillWaitMs = 50;

int MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

// The input as a private in-memory file read from its start; -1 with errno in `error`.
int InputFile(const std::string& input, int& error) {
  CFileDescriptor fd(memfd_create("kv-helper-input", MFD_CLOEXEC));
  if (!fd.IsOpen() || !WriteFully(fd.Get(), input.data(), input.size()) || lseek(fd.Get(), 0, SEEK_SET) != 0) {
    error = errno;
    return -1;
  }
  return fd.Release();
}

// Waits until `fd` is readable, the stop is set or `waitMs` passed; false when the wait failed.
bool WaitReadable(int fd, const CStopSignal* stop, int waitMs) {
  const int stopFd = stop ? stop->Descriptor() : -1;
  pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};  // a negative descriptor is skipped
  if (fd < 0 || (stop && stopFd < 0)) waitMs = std::min(waitMs, kPollSliceMs);
  return poll(fds, 2, waitMs) >= 0 || errno == EINTR;
}

}  // namespace

HelperResult RunHelper(const HelperRequest& request, const CStopSignal* stop) {
  HelperResult result;
  auto stopped = [stop] { return stop && stop->Stopped(); };
  if (stopped()) {
    result.end = HELPER_STOPPED;
    return result;
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(request.timeLimitMs);
  int error = 0;
  CFileDescriptor input(InputFile(request.input, error));
  if (!input.IsOpen()) {
    result.code = error;
    return result;
  }
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    result.code = errno;
    return result;
  }
  CFileDescriptor outRead(out[0]), outWrite(out[1]);
  CFileDescriptor devnull(open("/dev/null", O_WRONLY | O_CLOEXEC));
  SpawnRequest spawn;
  spawn.program = request.program;
  spawn.args = request.args;
  spawn.stdinFd = input.Get();
  spawn.stdoutFd = outWrite.Get();
  spawn.stderrFd = devnull.Get();
  CChildProcess child;
  if (!child.Start(spawn, error)) {
    result.code = error;
    return result;
  }
  result.pid = child.pid();
  input.Reset();
  outWrite.Reset();  // the child's end alone keeps the pipe open: its exit is our end of file
  devnull.Reset();
  fcntl(outRead.Get(), F_SETFL, O_NONBLOCK);

  // The child is killed and, unless it goes within a moment, left to the background reaper
  // when `child` goes out of scope.
  auto finish = [&](EnumHelperEnd end, int code) {
    int ignored;
    child.Kill(ignored);
    child.Wait(kKillWaitMs);
    result.end = end;
    result.code = code;
    return result;
  };

  char buffer[1 << 16];
  bool eof = false;
  while (!eof) {
    if (stopped()) return finish(HELPER_STOPPED, 0);
    const int left = MsLeft(deadline);
    if (left <= 0) return finish(HELPER_TIMED_OUT, 0);
    if (!WaitReadable(outRead.Get(), stop, left)) return finish(HELPER_FAILED, errno);
    for (;;) {
      const ssize_t n = read(outRead.Get(), buffer, sizeof buffer);
      if (n > 0) {
        if (result.output.size() + static_cast<size_t>(n) > request.maxOutput) {
          result.output.clear();
          return finish(HELPER_OUTPUT_TOO_LARGE, 0);
        }
        result.output.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) eof = true;
      else if (errno != EAGAIN && errno != EINTR) return finish(HELPER_FAILED, errno);
      break;
    }
  }
  // The output is closed: the child is on its way out.
  while (!child.Wait(0)) {
    if (stopped()) return finish(HELPER_STOPPED, 0);
    const int left = MsLeft(deadline);
    if (left <= 0) return finish(HELPER_TIMED_OUT, 0);
    if (!WaitReadable(child.pidfd(), stop, left)) return finish(HELPER_FAILED, errno);
  }
  // CChildProcess gives 128 + the signal for a killed child; our helpers exit below 128.
  const int code = child.exitCode();
  result.end = code >= 128 ? HELPER_SIGNALLED : HELPER_EXITED;
  result.code = code >= 128 ? code - 128 : code;
  return result;
}

}  // namespace platform
