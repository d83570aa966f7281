#pragma once
// What the engine needs of the program around it: the analytics front end for its reports, the
// slicing values of the download information, and the process-wide length cache. The installer
// uses the analytics front end itself; a program without analytics (kvget) installs its own.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "util/ReportFlags.h"

class IDownloadHost {
 public:
  virtual ~IDownloadHost() = default;
  virtual int AddUserEvent(const char* category, const char* action, const char* label, EnumReportWait wait) = 0;
  virtual int AddUserLog_funnelPair(const std::string& category, const std::string& action, const std::string& key,
                                    const std::string& value, EnumReportWait wait, EnumReportKit kit) = 0;
  virtual int SliceNum() = 0;
  virtual int SliceSize() = 0;
  virtual void RememberContentLength(const std::string& url, int64_t size) = 0;
  virtual int64_t LookUpContentLength(const std::string& url) = 0;
  // Ends the processes running from the output file, which keep it from being written.
  virtual void EndFileHolders(const std::wstring& path) = 0;
};

// The host in use: the one installed, else the program's default.
IDownloadHost& DownloadHost();
// The program's default host: in the installer the analytics front end (AnalyticsHost.cpp).
IDownloadHost& DefaultDownloadHost();
// Installs a host (not owned; it must outlive every download); nullptr restores the default.
void SetDownloadHost(IDownloadHost* host);

// A host that reports nothing and keeps its own slicing values and length cache.
class CStandaloneDownloadHost : public IDownloadHost {
 public:
  CStandaloneDownloadHost(int sliceNum, int sliceSize) : sliceNum_(sliceNum), sliceSize_(sliceSize) {}
  int AddUserEvent(const char*, const char*, const char*, EnumReportWait) override { return 0; }
  int AddUserLog_funnelPair(const std::string&, const std::string&, const std::string&, const std::string&,
                            EnumReportWait, EnumReportKit) override {
    return 0;
  }
  int SliceNum() override { return sliceNum_; }
  int SliceSize() override { return sliceSize_; }
  void RememberContentLength(const std::string& url, int64_t size) override;
  int64_t LookUpContentLength(const std::string& url) override;
  void EndFileHolders(const std::wstring&) override {}

 private:
  int sliceNum_, sliceSize_;
  std::mutex mutex_;
  std::map<std::string, int64_t> lengths_;
};
