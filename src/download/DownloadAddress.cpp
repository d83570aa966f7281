/*
 * Chooses and names the installer's download addresses. checkRemotePath picks by CDN kind in modes
 * 1 and 2. In any other mode it runs a brief CDownloader for each candidate into one shared
 * temporary file, reads the byte count after four timed steps, and keeps the candidate that
 * received the most. The other functions build the package name and path, delete a package's
 * files, read the registry CDN counter and log the proxy settings.
 */
#include "download/DownloadAddress.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

#include "download/Downloader.h"
#include "log/Log.h"
#include "platform/FileSystem.h"
#include "platform/Network.h"
#include "util/Helpers.h"

bool IsForbidCDN(const std::wstring& softwareName) {
  const std::wstring key = L"SoftWare\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + softwareName;
  std::wstring value = RegReadString(key, L"RequestTooMuchTimes");
  if (value.empty()) return false;
  // An absent or empty value never bars the CDN; otherwise the number in the text must exceed 3.
  return ConfigInt(value) > 3;
}

std::wstring GetPackageName(const std::wstring& extraDownloadUrl, const std::wstring& version) {
  std::wstring name = extraDownloadUrl;
  size_t slash = name.rfind(L'/');
  if (slash != std::wstring::npos) name = name.substr(slash + 1);
  size_t dot = name.rfind(L'.');
  if (dot != std::wstring::npos) name = name.substr(0, dot);
  name += L"_" + version + (EndsWithExe(extraDownloadUrl) ? L".exe" : L".apk");
  for (wchar_t& c : name)
    if (c == L'/' || c == L'\\' || c < 0x20) c = L'_';
  return name;
}

std::wstring GetPackagePath(const std::wstring& downloadDir, const std::wstring& packageName) {
  if (!platform::IsSafeComponent(packageName)) {
    KVLOG << " package name refused: " << WideToAnsi(packageName);
    return std::wstring();
  }
  return platform::JoinPath(downloadDir, packageName);
}

void ClearAPPData(const std::wstring& packagePath) {
  bool removed = platform::DeleteFilePath(packagePath);
  // errno is read before the next deletes run, and the task and record files are deleted whether
  // or not the package was.
  int error = removed ? 0 : errno;
  platform::DeleteFilePath(packagePath + L".xml");
  platform::DeleteFilePath(packagePath + L".db");
  KVLOG << " Clear cache: " << (removed ? 1 : 0) << ", " << error;
}

int GetIEProxyConfig() {
  platform::ProxySettings proxy;
  bool found = platform::GetUserProxySettings(proxy);
  KVLOG << " Get proxy: " << (found ? 1 : 0) << ", " << 0;
  int result = 0;
  // Each later kind that is present overwrites the result. An address and a proxy list without a
  // bypass list give 2.
  if (!proxy.autoConfigUrl.empty()) {
    KVLOG << " Proxy info1: " << proxy.autoConfigUrl;
    result = 1;
  }
  if (!proxy.proxies.empty()) {
    KVLOG << " Proxy info2: " << proxy.proxies;
    result = 2;
  }
  if (!proxy.bypass.empty()) {
    KVLOG << " Proxy info3: " << proxy.bypass;
    result = 3;
  }
  return result;
}

std::wstring checkRemotePath(const std::vector<std::wstring>& urls, int mode, const RemotePathContext& context) {
  const bool forbid = IsForbidCDN(context.softwareName);
  KVLOG << " isForbidCDN: " << (forbid ? 1 : 0);
  std::wstring chosen;
  // The CDN ban applies only to the speed test; modes 1 and 2 take the first address of the
  // matching kind, banned or not.
  if (mode == 1 || mode == 2) {
    for (const std::wstring& u : urls) {
      if (IsCdnUrl(u) == (mode == 2)) {
        chosen = u;
        break;
      }
    }
    if (!chosen.empty()) KVLOG << " UrlUsed: " << WideToAnsi(chosen);
  } else {
    const int n = static_cast<int>(urls.size());
    const std::string temp = WideToAnsi(platform::JoinPath(context.downloadDir, L"temp"));
    auto progress = [&context](double percent) {
      if (context.setProgress) context.setProgress(static_cast<int>(std::floor(percent)));
    };
    int64_t best = 0;
    for (int i = 0; i < n && !StopRequested(context.session.stop); ++i) {
      const std::string address = WideToAnsi(urls[i]);
      const bool cdn = IsCdnUrl(address);
      if (cdn && forbid) continue;
      CDownloadContext ctx(context.session);
      auto d = std::make_unique<CDownloader>(address, temp, temp + ".xml", 3, &ctx);
      if (d->downloadInit(false, cdn ? "TestSpeedCdn" : "TestSpeedService", 0) == ERR_SUCCESS) {
        d->state = kDownloaderRun;
        for (int k = 1; k <= 4; ++k) {
          if (SleepUnlessStopped(context.session.stop, static_cast<uint32_t>(context.speedTestStepMs))) break;
          // The test fills 0 to 10 percent, split evenly among the candidates. With n = 2,
          // candidate 1 after step 2 gives 2.5 + 5 = 7.5, shown as 7.
          progress(k * 0.25 * 10 / n + i * 10.0 / n);
        }
        const int64_t downloaded = d->info.downloaded.load();
        KVLOG << " UrlDownloaded " << i << " " << downloaded;
        // The comparison is strictly greater, so ties keep the earlier candidate and a candidate
        // that received nothing is never chosen.
        if (downloaded > best) {
          best = downloaded;
          chosen = urls[i];
        }
        d->state = kDownloaderStop;
        d->waitDriver(platform::kInfinite);
        d->endRound();
        d.reset();
        // Both files are removed after the driver was waited for and the downloader released. The
        // next candidate then has no task file to continue from and is measured from zero.
        std::remove(temp.c_str());
        std::remove((temp + ".xml").c_str());
        progress((i + 1) * 10.0 / n);
      } else {
        std::remove(temp.c_str());
        std::remove((temp + ".xml").c_str());
        d->state = kDownloaderStop;
        d->waitDriver(platform::kInfinite);
      }
    }
    if (!chosen.empty()) KVLOG << " UrlUsed: " << WideToAnsi(chosen);
  }
  if (chosen.empty()) KVLOG << " checkRemotePath fail: " << -1;
  return chosen;
}
