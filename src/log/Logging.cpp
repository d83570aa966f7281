#include "Logging.h"

#include "log/Log.h"
#include "platform/Encoding.h"
#include "platform/FileSystem.h"
#include "platform/Time.h"
#include "util/Drives.h"
#include "util/Helpers.h"

std::wstring LogNameFromUrl(const std::wstring& url) {
  size_t slash = url.rfind(L'/');
  if (slash == std::wstring::npos) return std::wstring();
  size_t dot = url.find(L'.', slash);
  if (dot == std::wstring::npos) return std::wstring();
  std::wstring name = url.substr(slash + 1, dot - slash - 1);
  if (!platform::IsSafeComponent(name) || name.find_first_of(L"?#%") != std::wstring::npos) {
    KVLOG << " Log name refused: " << WideToAnsi(name);
    return std::wstring();
  }
  return name;
}

int PrepareLogPaths(const std::wstring& logName, LogPaths& out) {
  out.stamp = platform::FromUtf8(platform::FormatStamp17(platform::GetLocalTime()));
  out.logDir = platform::AppDataDir() + L"/ZOZozeviveri/logs/" + logName;
  CreateDirectoryPath(out.logDir);
  out.logFile = out.logDir + L"/" + logName + L"_" + out.stamp + L".log";
  out.downloadDir = DriveBaseOf(out.logDir) + L"/ZOZozeviveri/" + logName;
  SwitchToRoomiestDrive(out.downloadDir);
  CreateDirectoryPath(out.downloadDir);
  return 1;
}

void ConfigureLogger(const std::wstring& logFile) {
  el::Configurations conf;
  conf.setToDefault();
  conf.set(el::Level::Info, el::ConfigurationType::Format, "%datetime--[Thread](%thread) %msg");
  conf.set(el::Level::Info, el::ConfigurationType::Enabled, "true");
  conf.set(el::Level::Info, el::ConfigurationType::ToStandardOutput, "true");
  conf.set(el::Level::Info, el::ConfigurationType::ToFile, "true");
  conf.set(el::Level::Info, el::ConfigurationType::Filename, WideToAnsi(logFile));
  el::Loggers::reconfigureLogger("default", conf);
  el::Loggers::addFlag(el::LoggingFlag::DisableApplicationAbortOnFatalLog);
  el::Loggers::removeFlag(el::LoggingFlag::LogDetailedCrashReason);
}
