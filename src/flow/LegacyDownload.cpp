// Deprecated: the old download call, whose limits and progress handler are process-wide and whose
// host is the analytics one. It stays until the install flow gives each download its session
// (CDownLoadImpl::Download); nothing else may use it.
#include <mutex>

#include "download/DownLoadImpl.h"
#include "flow/AnalyticsDownloadHost.h"

namespace {

// Guards both g_limits and g_progress; every reader and writer of either takes it.
std::mutex g_mutex;
DownloadLimits g_limits;
std::function<void(int64_t, int64_t)> g_progress;

// Each call gets a fresh session: the options passed in, a copy of the limits as they stand at
// this moment, the analytics host and, only when reportProgress is set, a progress callback.
int Run(const std::wstring& url, const std::wstring& localPath, std::string& cdnReport,
        const DownloadOptions& options, bool reportProgress) {
  DownloadSession session;
  session.options = options;
  session.limits = GetDownloadLimits();
  session.host = &AnalyticsDownloadHost();
  if (reportProgress) {
    // The handler is copied under the lock and called outside it, so a handler may call
    // SetProgressHandler without deadlocking on the non-recursive mutex, and a replacement takes
    // effect at the next progress call of a running download.
    session.progress = [](int64_t done, int64_t total) {
      std::function<void(int64_t, int64_t)> handler;
      {
        std::lock_guard<std::mutex> lock(g_mutex);
        handler = g_progress;
      }
      if (handler) handler(done, total);
    };
  }
  DownloadResult result = CDownLoadImpl::Download(url, localPath, session);
  cdnReport = result.cdnReport;
  return result.code;
}

}  // namespace

DownloadLimits GetDownloadLimits() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_limits;
}

void SetDownloadLimits(const DownloadLimits& limits) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_limits = limits;
}

void CDownLoadImpl::SetProgressHandler(std::function<void(int64_t, int64_t)> handler) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_progress = std::move(handler);
}

// Null pointers become empty strings; mainPackage chooses the package options and alone turns on
// progress reporting.
int CDownLoadImpl::SuperDownloadFile(const wchar_t* url, const wchar_t* localPath, std::string& cdnReport,
                                     bool mainPackage) {
  return Run(std::wstring(url ? url : L""), std::wstring(localPath ? localPath : L""), cdnReport,
             DownloadOptions::ForPackage(mainPackage), mainPackage);
}

// This form never reports progress.
int CDownLoadImpl::SuperDownloadFile(const std::wstring& url, const std::wstring& localPath, std::string& cdnReport,
                                     const DownloadOptions& options) {
  return Run(url, localPath, cdnReport, options, false);
}
