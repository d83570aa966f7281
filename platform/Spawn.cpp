#include "Spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace platform {

namespace {

// Everything the child needs, prepared before fork: after it only async-signal-safe calls are
// allowed, since other threads may hold locks (the allocator's among them).
struct Prepared {
  std::vector<std::string> storage;
  std::vector<char*> argv;
  char** envp = nullptr;
  const char* path = nullptr;
  const char* workDir = nullptr;
  int programFd = -1;
  bool detach = false;
  int streams[3] = {-1, -1, -1};  // new standard input, output, error
  int maxFd = 0;                  // for kernels without close_range
};

[[noreturn]] void ReportAndExit(int statusFd, int err) {
  ssize_t ignored = write(statusFd, &err, sizeof err);
  (void)ignored;
  _exit(127);
}

// Every descriptor from 3 up closes at exec: the program keeps its standard streams only. The
// program file's own descriptor is among them; exec has opened the file before it closes them.
// The system call, not the C library's wrapper: the release is built against a C library older
// than the wrapper, and runs on kernels with and without the call.
void CloseOnExecFrom3(int maxFd) {
#ifndef __NR_close_range
#define __NR_close_range 436
#endif
  constexpr unsigned kCloseRangeCloexec = 1U << 2;
  if (syscall(__NR_close_range, 3U, ~0U, kCloseRangeCloexec) == 0) return;
  for (int fd = 3; fd < maxFd; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Puts the requested descriptors on 0, 1 and 2. Sources below 3 are first moved up, so that
// placing one stream never overwrites the source of another.
void PlaceStreams(const Prepared& p, int statusFd) {
  int source[3];
  for (int i = 0; i < 3; ++i) {
    source[i] = p.streams[i];
    if (source[i] >= 0 && source[i] < 3) {
      source[i] = fcntl(source[i], F_DUPFD, 3);
      if (source[i] < 0) ReportAndExit(statusFd, errno);
    }
  }
  for (int i = 0; i < 3; ++i)
    if (source[i] >= 0 && dup2(source[i], i) < 0) ReportAndExit(statusFd, errno);
}

[[noreturn]] void RunChild(const Prepared& p, int statusFd) {
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);  // fails harmlessly for KILL, STOP, reserved
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  if (p.workDir && chdir(p.workDir) != 0) ReportAndExit(statusFd, errno);
  if (p.detach) {
    setsid();
    pid_t grandchild = fork();
    if (grandchild < 0) ReportAndExit(statusFd, errno);
    if (grandchild > 0) _exit(0);
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
      if (devnull > 2) close(devnull);
    }
  }
  PlaceStreams(p, statusFd);
  CloseOnExecFrom3(p.maxFd);
  if (p.programFd >= 0) syscall(SYS_execveat, p.programFd, "", p.argv.data(), p.envp, AT_EMPTY_PATH);
  else execve(p.path, p.argv.data(), p.envp);
  ReportAndExit(statusFd, errno);
}

}  // namespace

int Spawn(const SpawnRequest& request, int& error) {
  error = 0;
  Prepared p;
  p.storage.push_back(request.program);
  for (const auto& a : request.args) p.storage.push_back(a);
  for (auto& s : p.storage) p.argv.push_back(&s[0]);
  p.argv.push_back(nullptr);
  p.envp = environ;
  p.path = p.storage[0].c_str();
  p.workDir = request.workDir.empty() ? nullptr : request.workDir.c_str();
  p.programFd = request.programFd;
  p.detach = request.detach;
  p.streams[0] = request.stdinFd;
  p.streams[1] = request.stdoutFd;
  p.streams[2] = request.stderrFd;
  rlimit limit{};
  p.maxFd = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < (1u << 20) ? static_cast<int>(limit.rlim_cur)
                                                                                  : (1 << 20);

  // The child reports a failed exec through this pipe; a successful exec closes it unwritten.
  int status[2];
  if (pipe2(status, O_CLOEXEC) != 0) {
    error = errno;
    return -1;
  }
  pid_t child = fork();
  if (child < 0) {
    error = errno;
    close(status[0]);
    close(status[1]);
    return -1;
  }
  if (child == 0) {
    close(status[0]);
    RunChild(p, status[1]);
  }
  close(status[1]);
  int childError = 0;
  ssize_t n;
  while ((n = read(status[0], &childError, sizeof childError)) < 0 && errno == EINTR) {
  }
  close(status[0]);

  if (request.detach || n > 0) {
    // The intermediate process of a detached start, or a child whose exec failed, ends at once.
    int waitStatus = 0;
    while (waitpid(child, &waitStatus, 0) < 0 && errno == EINTR) {
    }
    if (n == 0 && !(WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0)) childError = ECHILD;
  }
  if (n > 0 || childError != 0) {
    error = childError != 0 ? childError : ECHILD;
    return -1;
  }
  return request.detach ? 0 : static_cast<int>(child);
}

}  // namespace platform
