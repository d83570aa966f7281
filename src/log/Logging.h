#pragma once
// The run's log file and download folder, and the logger configuration.
#include <string>

struct LogPaths {
  std::wstring stamp;        // 17-digit local time of the run
  std::wstring logDir;       // $XDG_DATA_HOME/ZOZozeviveri/logs/<name>
  std::wstring logFile;      // logDir/<name>_<stamp>.log
  std::wstring downloadDir;  // <base of the roomiest fixed volume>/ZOZozeviveri/<name>
};

// The last path segment of the URL up to its first dot; empty when there is none, or when the
// result could not serve as a file name (separators, "..").
std::wstring LogNameFromUrl(const std::wstring& url);

// Prepares and creates the folders for this run's log name. Returns 1.
int PrepareLogPaths(const std::wstring& logName, LogPaths& out);

// Sends Info lines of the default logger to standard output and to the file.
void ConfigureLogger(const std::wstring& logFile);
