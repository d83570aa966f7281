#include "Process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "Encoding.h"
#include "FileSystem.h"

namespace platform {

bool StartDetached(const std::wstring& program, const std::vector<std::wstring>& args) {
  // Everything the children need is prepared before fork: after it only async-signal-safe
  // calls are allowed, since other threads may hold locks.
  std::string path = ToUtf8(program);
  std::vector<std::string> storage;
  storage.push_back(path);
  for (const auto& a : args) storage.push_back(ToUtf8(a));
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(&s[0]);
  argv.push_back(nullptr);

  int status[2];
  if (pipe2(status, O_CLOEXEC) != 0) return false;
  pid_t child = fork();
  if (child < 0) {
    close(status[0]);
    close(status[1]);
    return false;
  }
  if (child == 0) {
    // Intermediate child: a new session, then the grandchild runs the program, so it is
    // re-parented to init and never left as our zombie.
    close(status[0]);
    setsid();
    pid_t grandchild = fork();
    if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
      if (devnull > 2) close(devnull);
    }
    execv(argv[0], argv.data());
    int err = errno;
    ssize_t ignored = write(status[1], &err, sizeof err);
    (void)ignored;
    _exit(127);
  }
  close(status[1]);
  int waitStatus = 0;
  while (waitpid(child, &waitStatus, 0) < 0 && errno == EINTR) {
  }
  // The pipe closes on a successful exec (close-on-exec); an error number means exec failed.
  int err = 0;
  ssize_t n;
  while ((n = read(status[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  close(status[0]);
  return WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0 && n == 0;
}

bool StartSelfDetached(const std::vector<std::wstring>& args) {
  return StartDetached(OwnExecutablePath(), args);
}

}  // namespace platform

namespace platform {

std::wstring OwnCommandLine() {
  std::string raw;
  if (!ReadWholeFile(L"/proc/self/cmdline", raw)) return std::wstring();
  // NUL-terminated arguments; the first is the program.
  std::vector<std::string> args;
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t end = raw.find('\0', pos);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(pos, end - pos));
    pos = end + 1;
  }
  std::string line;
  for (size_t i = 1; i < args.size(); ++i) line += (i > 1 ? " " : "") + args[i];
  return FromUtf8(line);
}

int CurrentProcessId() { return static_cast<int>(getpid()); }

}  // namespace platform
