#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "Encoding.h"
#include "ProcessList.h"

extern char** environ;

namespace platform {

namespace {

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
  error = 0;
  if (pid_ > 0) {
    error = EBUSY;
    return false;
  }
  std::vector<std::string> storage;
  storage.push_back(ToUtf8(program));
  for (const auto& a : args) storage.push_back(ToUtf8(a));
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(&s[0]);
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string dir = ToUtf8(workDir);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());

  // The child starts with default signal handling and an empty mask, whatever this process
  // ignores or blocks (libraries of ours ignore SIGPIPE, threads block signals).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    error = rc;
    return false;
  }
  pid_ = pid;
  ended_ = false;
  exitCode_ = -1;
  pidfd_ = OpenPidFd(pid);
  return true;
}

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
    if (Reap(false)) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (pidfd_ >= 0) {
      pollfd p = {pidfd_, POLLIN, 0};
      poll(&p, 1, static_cast<int>(left.count()));
    } else {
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
  if (pid_ > 0 && !ended_ && !Reap(false)) {
    pid_t pid = pid_;
    std::thread([pid] {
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

bool EnsureExecutable(const std::wstring& path, int& error) {
  error = 0;
  std::string p = ToUtf8(path);
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) {
    error = errno;
    return false;
  }
  if ((st.st_mode & S_IXUSR) != 0) return true;
  if (chmod(p.c_str(), (st.st_mode & 07777) | S_IXUSR) != 0) {
    error = errno;
    return false;
  }
  return true;
}

}  // namespace platform
