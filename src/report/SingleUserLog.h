#pragma once
// The process-wide analytics front end. It is also the holder of a few values other parts of
// the installer share: the run's log paths, the run-state numbers copied from the download
// information, two flags shared by the window and the install thread, and the content-length
// cache of the download task manager.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "log/Logging.h"

class CSingleUserLog {
 public:
  static CSingleUserLog& GetInstance();

  // Reports. Each returns the report SDK's result (0 accepted), -1 without a report object, or
  // -99 when the AutoRun developer switch is on (nothing is sent then).
  int AddUserEvent(const char* category, const char* action, const char* label, int bWait);
  int AddUserLog_funnel(const std::string& eventType, const std::string& coreFuncName, int step,
                        const std::string& category, const std::string& action, const std::string& label, bool bWait,
                        bool kit);
  int AddUserLog_funnelEx(const std::string& category, const std::string& action,
                          const std::map<std::string, std::string>& pairs, bool bWait, bool kit);
  int AddUserLog_funnelPair(const std::string& category, const std::string& action, const std::string& key,
                            const std::string& value, bool bWait, bool kit);

  // Log paths, prepared once at start-up.
  void SetLogPaths(const LogPaths& paths);
  std::wstring GetLogFilePath() const;
  std::wstring GetLogDirectory() const;
  std::wstring GetDownloadDirectory() const;
  std::wstring GetRunTimeStamp() const;

  // Run-state numbers copied from the download information.
  std::atomic<int> Downloader_config{0};
  std::atomic<int> Slice_num{0};
  std::atomic<int> Slice_size{0};
  std::atomic<int> Additional_time{0};
  std::atomic<int> Back_running{0};

  // Set by the install thread once it has chosen the download address.
  std::atomic<bool> languageLocked{false};
  // Set when the window was closed and the installation goes on in the background.
  std::atomic<bool> backgroundMode{false};

  void RememberContentLength(const std::string& url, int64_t size);
  int64_t LookUpContentLength(const std::string& url) const;

  // Nothing of ours runs on a thread here: queued reports are the flush process's job.
  bool WaitThreadForExit();

 private:
  CSingleUserLog() = default;
  mutable std::mutex mutex_;
  LogPaths paths_;
  std::map<std::string, int64_t> contentLengths_;
};
