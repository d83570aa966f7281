/*
 * Routes SIGTERM, SIGINT and SIGHUP through a pipe. Start installs OnSignal for all three; it
 * writes the signal's number as one byte, and a watcher thread reads those bytes and calls the
 * handler outside signal context. Stop puts back the saved actions and writes a zero byte so the
 * thread leaves its loop. It then joins the thread and closes both ends. The write end is a global
 * because a handler can reach nothing else, so only one watch can run per process.
 */
#include "TerminationSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "PlatformLog.h"
#include "CrashSignals.h"

namespace platform {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
// Entry i keeps the action kSignals[i] had before Start, for Stop to restore.
struct sigaction g_previous[sizeof kSignals / sizeof kSignals[0]];
// The handler only writes the signal's number into this pipe (async-signal-safe).
volatile sig_atomic_t g_writeFd = -1;

void OnSignal(int signal) {
  // errno is saved and restored so a write inside the handler cannot change what the interrupted
  // code sees.
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  if (g_writeFd >= 0) (void)!write(g_writeFd, &byte, 1);
  errno = saved;
}

}  // namespace

bool CTerminationSignals::Start(std::function<void(int)> handler) {
  if (started_ || g_writeFd >= 0) {
    PlatformLog(" Termination signals: already watched");
    return false;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    PlatformLog(std::string(" Termination signals: no pipe: ") + std::strerror(errno));
    return false;
  }
  handler_ = std::move(handler);
  readFd_ = fds[0];
  g_writeFd = fds[1];
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) sigaction(kSignals[i], &action, &g_previous[i]);
  started_ = true;
  thread_ = std::thread([this] {
    CThreadSignalStack signalStack;
    unsigned char byte = 0;
    for (;;) {
      const ssize_t n = read(readFd_, &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1 || byte == 0) break;  // 0: Stop asked the thread to end
      if (handler_) handler_(byte);
    }
  });
  return true;
}

void CTerminationSignals::Stop() {
  if (!started_) return;
  for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) sigaction(kSignals[i], &g_previous[i], nullptr);
  // The old actions are back before the zero byte is written, so no new signal byte can follow it;
  // the zero wakes the blocked read and ends the loop.
  const int writeFd = g_writeFd;
  const unsigned char end = 0;
  (void)!write(writeFd, &end, 1);
  if (thread_.joinable()) thread_.join();
  g_writeFd = -1;
  close(writeFd);
  close(readFd_);
  readFd_ = -1;
  started_ = false;
}

}  // namespace platform
