/*
 * Implements IDownloadHost by forwarding each call to the CSingleUserLog singleton, except
 * EndFileHolders, which hands the path to FuntionImpl's process search. AnalyticsDownloadHost
 * returns one function-local static instance that every caller shares.
 */
#include "flow/AnalyticsDownloadHost.h"

#include "install/FuntionImpl.h"
#include "report/SingleUserLog.h"

namespace {

class CAnalyticsHost : public IDownloadHost {
 public:
  int AddUserEvent(const char* category, const char* action, const char* label, EnumReportWait wait) override {
    return CSingleUserLog::GetInstance().AddUserEvent(category, action, label, wait);
  }
  int AddUserLog_funnelPair(const std::string& category, const std::string& action, const std::string& key,
                            const std::string& value, EnumReportWait wait, EnumReportKit kit) override {
    return CSingleUserLog::GetInstance().AddUserLog_funnelPair(category, action, key, value, wait, kit);
  }
  int SliceNum() override { return CSingleUserLog::GetInstance().Slice_num.load(); }
  int SliceSize() override { return CSingleUserLog::GetInstance().Slice_size.load(); }
  void RememberContentLength(const std::string& url, int64_t size) override {
    // An empty URL or a size of zero is not recorded.
    if (!url.empty() && size != 0) CSingleUserLog::GetInstance().RememberContentLength(url, size);
  }
  int64_t LookUpContentLength(const std::string& url) override {
    // An empty URL answers 0 without consulting the cache.
    return url.empty() ? 0 : CSingleUserLog::GetInstance().LookUpContentLength(url);
  }
  // The package may still be running from an earlier attempt (or its temporary copy).
  void EndFileHolders(const std::wstring& path) override { FuntionImpl::FindProcessByFullPath(path, true, true); }
};

}  // namespace

IDownloadHost& AnalyticsDownloadHost() {
  // Constructed on the first call, which C++11 makes thread-safe, and kept until the process
  // exits.
  static CAnalyticsHost host;
  return host;
}
