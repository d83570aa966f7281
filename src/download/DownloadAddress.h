#pragma once
// Download addresses: CDN rules, the choice among candidates, and the local package files.
#include <functional>
#include <string>
#include <vector>

#include "download/DownloadSession.h"
#include "util/Helpers.h"  // GetUrlHost

// An address on a CDN: it contains "//cdn." or "//dl.".
bool IsCdnUrl(const std::string& url);
bool IsCdnUrl(const std::wstring& url);

// CDN addresses are forbidden once the product's "RequestTooMuchTimes" counter exceeds 3.
bool IsForbidCDN(const std::wstring& softwareName);

// Package name from the Extra_download_url text and the product version: the address's last
// segment without its extension, "_", the version, ".exe" or ".apk". Characters that would
// leave the download folder (path separators, control characters) become "_".
std::wstring GetPackageName(const std::wstring& extraDownloadUrl, const std::wstring& version);
// The package path in the download folder; empty when the name is not a single file name.
std::wstring GetPackagePath(const std::wstring& downloadDir, const std::wstring& packageName);
// Deletes the package, its task file and its MD5 record.
void ClearAPPData(const std::wstring& packagePath);
// Logs the user's proxy settings; 3 bypass list present, 2 proxy list, 1 configuration address, 0 none.
int GetIEProxyConfig();

// What the address choice needs of its caller.
struct RemotePathContext {
  std::wstring softwareName;            // for the CDN counter
  std::wstring downloadDir;             // where the speed test's temporary files go
  std::function<void(int)> setProgress; // the window's progress bar, percent; may be empty
  int speedTestStepMs = 1000;           // one of the four measuring steps per candidate
  DownloadSession session;              // of the speed test's downloads (host, limits, stop)
};

// Chooses the download address: mode 1 the first non-CDN address, mode 2 the first CDN
// address, any other mode the fastest candidate of a 4-second speed test each. Empty when none.
std::wstring checkRemotePath(const std::vector<std::wstring>& urls, int mode, const RemotePathContext& context);
