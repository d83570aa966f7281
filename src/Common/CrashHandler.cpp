#include "Common/CrashHandler.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "flow/AppGlobals.h"
#include "log/Log.h"
#include "platform/CrashSignals.h"
#include "platform/Encoding.h"
#include "platform/FileSystem.h"
#include "platform/Minidump.h"
#include "platform/SingleInstance.h"
#include "report/SingleUserLog.h"
#include "util/SystemFacts.h"

namespace {

// Prepared before any crash; the handler only reads them.
int g_logFd = -1;
char g_dumpPath[4096];          // the log path + ".dmp"; empty: a dated name in g_dumpPrefix
char g_dumpPrefix[4096];        // "<private folder>/<Downloader_id>_" when there is no log
char g_fileVersion[64];
constexpr int kDumpTimeLimitMs = 20000;  // the helper normally needs well under a second
platform::CPreparedSelfStart g_restart;
std::atomic<int> g_entered{0};

// One line in the log's own format: "2024-03-07 09:05:02,123--[Thread](<id>) <text>".
void LogLine(platform::CSignalSafeText& text) {
  if (g_logFd < 0) return;
  platform::SignalSafeTime t = platform::SignalSafeLocalTime();
  platform::CSignalSafeText line;
  line.AddPadded(t.year, 4).Add("-").AddPadded(t.month, 2).Add("-").AddPadded(t.day, 2).Add(" ");
  line.AddPadded(t.hour, 2).Add(":").AddPadded(t.minute, 2).Add(":").AddPadded(t.second, 2).Add(",");
  line.AddPadded(t.millisecond, 3).Add("--[Thread](").AddNumber(static_cast<long long>(platform::CurrentThreadHandle()));
  line.Add(") ").Add(text.data(), text.size()).Add("\n");
  platform::WriteAllTo(g_logFd, line.data(), line.size());
}

void LogLine(const char* message) {
  platform::CSignalSafeText text;
  text.Add(message);
  LogLine(text);
}

// The dump's name without a log: "<folder>/<Downloader_id>_<version>_<local time>.dmp".
void DatedDumpPath(char* out, size_t size) {
  platform::SignalSafeTime t = platform::SignalSafeLocalTime();
  platform::CSignalSafeText name;
  name.Add(g_dumpPrefix).AddNumber(AppGlobals::DownloaderId()).Add("_").Add(g_fileVersion).Add("_");
  name.AddPadded(t.year, 4).AddPadded(t.month, 2).AddPadded(t.day, 2).AddPadded(t.hour, 2);
  name.AddPadded(t.minute, 2).AddPadded(t.second, 2).AddPadded(t.millisecond, 3).Add(".dmp");
  size_t n = name.size() < size - 1 ? name.size() : size - 1;
  std::memcpy(out, name.data(), n);
  out[n] = '\0';
}

// Without a log, the dump goes to our private folder of the temporary directory.
void PrepareDatedDumpFolder() {
  const std::string folder = platform::ToUtf8(platform::InstanceObjectDir());
  if (!folder.empty() && folder.size() + 64 < sizeof g_dumpPrefix) {
    std::memcpy(g_dumpPrefix, folder.c_str(), folder.size());
    g_dumpPrefix[folder.size()] = '/';
    g_dumpPrefix[folder.size() + 1] = '\0';
  }
}

void UnhandledExceptionHandler(int signal, siginfo_t* info, void* ucontext) {
  // One crash is handled; another thread crashing meanwhile waits for the process to end, and a
  // fault inside the handler itself (on the handling thread) ends the process at once with its
  // own signal.
  const int self = static_cast<int>(platform::CurrentThreadId());
  int handling = 0;
  if (!g_entered.compare_exchange_strong(handling, self)) {
    if (handling == self) {
      platform::RestoreDefaultAndRaise(signal);
      return;
    }
    platform::SleepUntilProcessEnds();
  }

  LogLine(" Exception handler entered.");

  AppGlobals::InstanceMutexRelease released;
  if (AppGlobals::ReleaseInstanceMutexInHandler(released)) {
    platform::CSignalSafeText text;
    text.Add(" Release mutex: ").AddNumber(released.unlocked).Add(", ").AddNumber(released.unlockError);
    text.Add(", ").AddNumber(released.closed).Add(", ").AddNumber(released.closeError);
    LogLine(text);
  }

  char datedPath[4096];
  const char* path = g_dumpPath;
  if (path[0] == '\0') {
    DatedDumpPath(datedPath, sizeof datedPath);
    path = g_dumpPrefix[0] ? datedPath : "";
  }
  int error = 0;
  int fd = path[0] ? platform::CreateFreshFile(path, error) : -1;
  if (!path[0]) error = ENOENT;
  {
    platform::CSignalSafeText text;
    text.Add(" Create dmp file: ").AddNumber(fd >= 0 ? 1 : 0).Add(", ").AddNumber(error);
    LogLine(text);
  }
  if (fd >= 0) {
    const bool written = platform::WriteMinidumpFromSignal(fd, signal, info, ucontext, kDumpTimeLimitMs, error);
    platform::CloseDescriptor(fd);
    platform::CSignalSafeText text;
    text.Add(" Write dmp file: ").AddNumber(written ? 1 : 0).Add(", ").AddNumber(error);
    LogLine(text);
    const int config = CSingleUserLog::GetInstance().Downloader_config.load();
    if (written && (config == 1 || config == 2)) g_restart.Start();
  }
  platform::RestoreDefaultAndRaise(signal);
}

}  // namespace

void InstallCrashHandler() {
  platform::PrepareSignalSafeClock();
  platform::PrepareMinidump();
  // The front end's singleton exists before a crash can ask it for Downloader_config.
  CSingleUserLog::GetInstance();
  const std::string version = GetFileVersionA(platform::OwnExecutablePath());
  std::strncpy(g_fileVersion, version.c_str(), sizeof g_fileVersion - 1);
  // Until the log is known, a crash leaves a dated dump.
  PrepareDatedDumpFolder();
  platform::InstallCrashSignals(&UnhandledExceptionHandler);
}

void PrepareCrashLog(const std::wstring& logFile) {
  const std::string log = platform::ToUtf8(logFile);
  g_dumpPath[0] = g_dumpPrefix[0] = '\0';
  if (!log.empty() && log.size() + 5 < sizeof g_dumpPath) {
    std::memcpy(g_dumpPath, log.c_str(), log.size());
    std::memcpy(g_dumpPath + log.size(), ".dmp", 5);
    if (g_logFd >= 0) platform::CloseDescriptor(g_logFd);
    g_logFd = platform::OpenForAppending(log);
    if (g_logFd < 0) KVLOG << " Crash handler: the log cannot be written after a crash";
  } else {
    PrepareDatedDumpFolder();
  }
  // The hidden copy that packs and uploads: " -dmp " and the log's name with its extension.
  const size_t slash = logFile.rfind(L'/');
  g_restart.Prepare({"-dmp", platform::ToUtf8(slash == std::wstring::npos ? logFile : logFile.substr(slash + 1))});
}
