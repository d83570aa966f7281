#pragma once
// What the engine needs of the program around it: the analytics front end for its reports, the
// slicing values of the download information, the process-wide length cache, and ending the
// processes that hold the output file. Each download is given its host (DownloadSession::host):
// the installer passes its analytics-backed one, kvget a standalone one.
#include <atomic>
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

// A host that reports nothing, ends no process, and keeps its own slicing values and length cache.
class CStandaloneDownloadHost : public IDownloadHost {
 public:
  CStandaloneDownloadHost(int sliceNum, int sliceSize) : sliceNum_(sliceNum), sliceSize_(sliceSize) {}
  int AddUserEvent(const char*, const char*, const char*, EnumReportWait) override { return 0; }
  int AddUserLog_funnelPair(const std::string&, const std::string&, const std::string&, const std::string&,
                            EnumReportWait, EnumReportKit) override {
    return 0;
  }
  int SliceNum() override { return sliceNum_.load(); }
  int SliceSize() override { return sliceSize_.load(); }
  void SetSlicing(int sliceNum, int sliceSize) {
    sliceNum_ = sliceNum;
    sliceSize_ = sliceSize;
  }
  void RememberContentLength(const std::string& url, int64_t size) override;
  int64_t LookUpContentLength(const std::string& url) override;
  void EndFileHolders(const std::wstring&) override {}

 private:
  std::atomic<int> sliceNum_, sliceSize_;
  std::mutex mutex_;
  std::map<std::string, int64_t> lengths_;
};
