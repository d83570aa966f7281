#include "Logging.h"

#include <algorithm>
#include <vector>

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
  // Taken as it stands: "%20" is not decoded, so the name is the one the address shows and an
  // encoded "%2F" can never become a separator.
  std::wstring name = url.substr(slash + 1, dot - slash - 1);
  if (!platform::IsSafeComponent(name)) {
    KVLOG << " Log name refused: " << WideToAnsi(name);
    return std::wstring();
  }
  return name;
}

namespace {

constexpr const wchar_t* kVendorFolder = L"ZOZozeviveri";

// base/relative as a private folder (see platform::MakePrivateFolder); false when refused. The
// names are ours: a file of ours left where one of these folders belongs is set aside, not a
// reason to fail every install.
bool MakeOwnFolder(const std::wstring& base, const std::wstring& relative, const char* what) {
  const int rc = platform::MakePrivateFolder(base, relative, platform::StrayFile::SetAside);
  if (rc == platform::kErrorSuccess) return true;
  KVLOG << " " << what << " not used under " << WideToAnsi(base) << ", error " << rc;
  return false;
}

}  // namespace

int PrepareLogPaths(const std::wstring& logName, LogPaths& out) {
  out.stamp = platform::FromUtf8(platform::FormatStamp17(platform::GetLocalTime()));
  const std::wstring dataHome = platform::AppDataDir();
  const std::wstring logRelative = std::wstring(kVendorFolder) + L"/logs/" + logName;
  const std::wstring logDir = platform::JoinPath(dataHome, logRelative);
  out.logDir.clear();
  out.logFile.clear();
  if (MakeOwnFolder(dataHome, logRelative, "Log folder")) {
    out.logDir = logDir;
    out.logFile = out.logDir + L"/" + logName + L"_" + out.stamp + L".log";
  }

  // The package is run from the download folder, so it must be ours alone. Candidates in order:
  // the roomiest fixed volume, the log folder's volume, the cache folder on the home volume.
  const std::wstring relative = std::wstring(kVendorFolder) + L"/" + logName;
  std::vector<std::wstring> bases;
  std::wstring roomiest;
  if (RoomiestDriveBase(roomiest)) bases.push_back(roomiest);
  bases.push_back(DriveBaseOf(logDir));
  bases.push_back(platform::CacheDir());
  out.downloadDir.clear();
  for (auto it = bases.begin(); it != bases.end() && out.downloadDir.empty(); ++it) {
    if (std::find(bases.begin(), it, *it) != it) continue;
    if (MakeOwnFolder(*it, relative, "Download folder")) out.downloadDir = platform::JoinPath(*it, relative);
  }
  if (out.downloadDir.empty()) KVLOG << " No download folder of our own";
  return 1;
}

namespace {

// The logging library rewrites "%datetime" anywhere in a file name into the current time, and
// offers no escape for it there. A name holding it reaches the library as the name of an open
// descriptor of the file, which the library opens itself. The descriptor stays open for the life of
// the process: the library keeps every name it opened, and a number given to another file later
// would lead it back to its old stream.
constexpr const char* kLibraryFileNameSpecifier = "%datetime";

}  // namespace

void ConfigureLogger(const std::wstring& logFile) {
  // The logging library opens the file by name: it finds a file we created, never a link.
  bool toFile = !logFile.empty() && platform::PrepareFileForLibrary(logFile);
  std::string libraryName = WideToAnsi(logFile);
  if (toFile && libraryName.find(kLibraryFileNameSpecifier) != std::string::npos) {
    const int held = platform::OpenForWriting(logFile, platform::WriteOpen::Append);
    if (held >= 0) libraryName = "/proc/self/fd/" + std::to_string(held);
    else toFile = false;  // the library would write to a file of another name
  }
  el::Configurations conf;
  conf.setToDefault();
  conf.set(el::Level::Info, el::ConfigurationType::Format, "%datetime--[Thread](%thread) %msg");
  conf.set(el::Level::Info, el::ConfigurationType::Enabled, "true");
  conf.set(el::Level::Info, el::ConfigurationType::ToStandardOutput, "true");
  conf.set(el::Level::Info, el::ConfigurationType::ToFile, toFile ? "true" : "false");
  if (toFile) conf.set(el::Level::Info, el::ConfigurationType::Filename, libraryName);
  el::Loggers::reconfigureLogger("default", conf);
  el::Loggers::addFlag(el::LoggingFlag::DisableApplicationAbortOnFatalLog);
  el::Loggers::removeFlag(el::LoggingFlag::LogDetailedCrashReason);
  if (!logFile.empty() && !toFile) KVLOG << " Log file not used: " << WideToAnsi(logFile);
}
