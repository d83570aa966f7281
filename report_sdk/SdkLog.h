#pragma once
// The SDK's own daily log: "<per-product folder>/logs/YYYYMMDD.log", opened for appending, one
// line per message, "YYYYMMDD-HHMMSS-mmm [pid] message", each line flushed at once.
#include <cstdio>
#include <mutex>
#include <string>

class CSdkLog {
 public:
  CSdkLog() = default;
  ~CSdkLog();
  CSdkLog(const CSdkLog&) = delete;
  CSdkLog& operator=(const CSdkLog&) = delete;

  // Opens "<logsDir>/<local date>.log", closing a file opened before. False when it cannot be
  // opened; writing then does nothing.
  bool Open(const std::wstring& logsDir);
  std::wstring Path() const;
  // printf-style; the message is cut at 4096 bytes and the line at 1024.
  void Write(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  mutable std::mutex mutex_;
  FILE* file_ = nullptr;
  std::wstring path_;
};
