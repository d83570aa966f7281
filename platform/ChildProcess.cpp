/*
 * Runs a child program and follows it to its end. All three starts build a SpawnRequest and pass
 * it to the one Start that calls Spawn and records the pid and, where the kernel has it, a process
 * descriptor. Wait and Kill work only while that pid is held; Reap collects the exit status.
 * Release gives up the pid, handing a still-running child to a detached thread that blocks until
 * it can be reaped.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "Encoding.h"
#include "ProcessList.h"
#include "Spawn.h"
#include "CrashSignals.h"

namespace platform {

namespace {

// The descriptor becomes readable when the process ends and is close-on-exec, so children started
// later never inherit it; -1 when the call is missing or fails.
int OpenPidFd(int pid) {
#ifdef SYS_pidfd_open
  long fd = syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  return -1;  // older kernels: Wait polls instead
}

}  // namespace

CChildProcess::~CChildProcess() { Release(); }

bool CChildProcess::Start(const std::wstring& program, const std::vector<std::wstring>& args,
                          const std::wstring& workDir, int& error) {
  return StartImage(program, -1, args, workDir, error);
}

bool CChildProcess::StartFromDescriptor(int programFd, const std::wstring& name, const std::vector<std::wstring>& args,
                                        const std::wstring& workDir, int& error) {
  if (programFd < 0) {
    error = EBADF;
    return false;
  }
  return StartImage(name, programFd, args, workDir, error);
}

bool CChildProcess::StartImage(const std::wstring& program, int programFd, const std::vector<std::wstring>& args,
                               const std::wstring& workDir, int& error) {
  SpawnRequest request;
  request.program = ToUtf8(program);
  request.programFd = programFd;
  for (const auto& a : args) request.args.push_back(ToUtf8(a));
  request.workDir = ToUtf8(workDir);
  return Start(request, error);
}

bool CChildProcess::Start(const SpawnRequest& request, int& error) {
  error = 0;
  // pid_ stays set after the child ends, so a second Start fails with EBUSY until Release clears
  // it.
  if (pid_ > 0) {
    error = EBUSY;
    return false;
  }
  if (request.detach) {
    error = EINVAL;  // a detached program is not ours to wait for
    return false;
  }
  int pid = Spawn(request, error);
  if (pid <= 0) return false;
  pid_ = pid;
  ended_ = false;
  exitCode_ = -1;
  pidfd_ = OpenPidFd(pid);
  return true;
}

// r is 0 only in non-blocking mode while the child runs; on another waitpid error the child counts
// as ended but exitCode_ stays -1. Example: a child killed by SIGKILL (9) gives 128 + 9 = 137.
bool CChildProcess::Reap(bool block) {
  int status = 0;
  pid_t r;
  while ((r = waitpid(pid_, &status, block ? 0 : WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r == 0) return false;
  ended_ = true;
  if (r == pid_) exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

bool CChildProcess::Wait(uint32_t timeoutMs) {
  if (pid_ <= 0) return true;
  if (ended_) return true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Reaping before each wait means an end that came between two polls is never missed; poll's
    // result is ignored because the loop checks again.
    if (Reap(false)) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (pidfd_ >= 0) {
      pollfd p = {pidfd_, POLLIN, 0};
      poll(&p, 1, static_cast<int>(left.count()));
    } else {
      // Without a descriptor, polls at most every 10 ms.
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

bool CChildProcess::Kill(int& error) {
  error = 0;
  if (pid_ <= 0 || ended_) {
    error = ESRCH;
    return false;
  }
  return KillProcess(pid_, error);
}

void CChildProcess::Release() {
  // The detached thread blocks in waitpid so the child is collected when it ends.
  if (pid_ > 0 && !ended_ && !Reap(false)) {
    pid_t pid = pid_;
    std::thread([pid] {
      CThreadSignalStack signalStack;
      int status;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
  if (pidfd_ >= 0) close(pidfd_);
  pidfd_ = -1;
  pid_ = -1;
  ended_ = false;
}

bool EnsureExecutable(int fd, int& error) {
  error = 0;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    error = errno;
    return false;
  }
  if ((st.st_mode & S_IXUSR) != 0) return true;
  // Masking with 07777 keeps only permission bits; adds owner execute, e.g. 0644 becomes 0744.
  if (fchmod(fd, (st.st_mode & 07777) | S_IXUSR) != 0) {
    error = errno;
    return false;
  }
  return true;
}

}  // namespace platform
