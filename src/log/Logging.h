#pragma once
// The run's log file and download folder, and the logger configuration.
#include <string>

struct LogPaths {
  std::wstring stamp;        // 17-digit local time of the run
  std::wstring logDir;       // $XDG_DATA_HOME/ZOZozeviveri/logs/<name>; empty when not ours
  std::wstring logFile;      // logDir/<name>_<stamp>.log; empty without a log folder
  // <base of the roomiest fixed volume>/ZOZozeviveri/<name>, else the same under the log folder's
  // volume base, else under $XDG_CACHE_HOME: the first that is ours alone. Empty when none is.
  std::wstring downloadDir;
};

// The last path segment of the URL up to its first dot; empty when there is none, or when the
// result could not serve as a file name (separators, "..").
std::wstring LogNameFromUrl(const std::wstring& url);

// Prepares and creates the folders for this run's log name as private folders (0700, ours; see
// platform::MakePrivateFolder). A folder that is not ours alone is logged and not used; a regular
// file of ours where one belongs is set aside and the folder made. Returns 1.
int PrepareLogPaths(const std::wstring& logName, LogPaths& out);

// Sends Info lines of the default logger to standard output and to the file. The file is created
// by us first (a symbolic link in its place is replaced, never followed); without a usable file
// the lines go to standard output only.
void ConfigureLogger(const std::wstring& logFile);
