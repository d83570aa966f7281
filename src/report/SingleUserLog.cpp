#include "SingleUserLog.h"

#include "log/Log.h"

CSingleUserLog& CSingleUserLog::GetInstance() {
  static CSingleUserLog instance;
  return instance;
}

void CSingleUserLog::SetLogPaths(const LogPaths& paths) {
  std::lock_guard<std::mutex> lock(mutex_);
  paths_ = paths;
}

std::wstring CSingleUserLog::GetLogFilePath() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return paths_.logFile;
}

std::wstring CSingleUserLog::GetLogDirectory() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return paths_.logDir;
}

std::wstring CSingleUserLog::GetDownloadDirectory() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return paths_.downloadDir;
}

std::wstring CSingleUserLog::GetRunTimeStamp() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return paths_.stamp;
}

void CSingleUserLog::RememberContentLength(const std::string& url, int64_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  contentLengths_[url] = size;
}

int64_t CSingleUserLog::LookUpContentLength(const std::string& url) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = contentLengths_.find(url);
  return it == contentLengths_.end() ? 0 : it->second;
}

bool CSingleUserLog::WaitThreadForExit() {
  KVLOG << "CSingleUserLog WaitThreadForExit";
  return true;
}
