/*
 * Starts programs detached through Spawn, restarts our own executable, and reads our own command
 * line from /proc. StartSelfDetached first asks a test hook, under the same mutex that
 * SetStartSelfDetachedHook takes. With no hook set, it opens /proc/self/exe and passes that
 * descriptor to Spawn along with the path.
 */
#include "Process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "Encoding.h"
#include "FileSystem.h"
#include "Spawn.h"

namespace platform {

bool StartDetached(const std::wstring& program, const std::vector<std::wstring>& args) {
  SpawnRequest request;
  request.program = ToUtf8(program);
  for (const auto& a : args) request.args.push_back(ToUtf8(a));
  request.detach = true;
  int error = 0;
  // The error from Spawn is dropped here; only success is reported.
  return Spawn(request, error) == 0;
}

namespace {

std::mutex g_selfStartMutex;
std::function<bool(const std::vector<std::wstring>&)>& SelfStartHook() {
  // A function-local static, built on first use.
  static std::function<bool(const std::vector<std::wstring>&)> hook;
  return hook;
}

}  // namespace

void SetStartSelfDetachedHook(std::function<bool(const std::vector<std::wstring>&)> hook) {
  std::lock_guard<std::mutex> lock(g_selfStartMutex);
  SelfStartHook() = std::move(hook);
}

bool StartSelfDetached(const std::vector<std::wstring>& args) {
  {
    std::lock_guard<std::mutex> lock(g_selfStartMutex);
    // The hook runs while the mutex is held.
    if (SelfStartHook()) return SelfStartHook()(args);
  }
  // Exactly the program file we run from, even if its path has been replaced since we started.
  int self = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (self < 0) return false;
  SpawnRequest request;
  request.program = ToUtf8(OwnExecutablePath());
  // Spawn receives both the open descriptor and the path.
  request.programFd = self;
  for (const auto& a : args) request.args.push_back(ToUtf8(a));
  request.detach = true;
  int error = 0;
  bool started = Spawn(request, error) == 0;
  // The descriptor is closed once Spawn returns, whether or not the program started.
  close(self);
  // Spawn's error is passed on through errno for the caller.
  if (!started) errno = error;
  return started;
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
    // For "prog\0-a\0b\0", args is prog, -a, b and the result is "-a b". The final NUL ends the
    // loop. An argument that contains blanks is not quoted.
    pos = end + 1;
  }
  std::string line;
  for (size_t i = 1; i < args.size(); ++i) line += (i > 1 ? " " : "") + args[i];
  return FromUtf8(line);
}

int CurrentProcessId() { return static_cast<int>(getpid()); }

}  // namespace platform
