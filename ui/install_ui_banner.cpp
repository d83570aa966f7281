// The banner thread: asks the banner service for the current banners, downloads their pictures
// into the download folder (named by sort number and extension) and tells the window when all of
// them arrived. Everything the service sends is treated as hostile: sizes are bounded (the engine's
// body GET takes at most 1 MiB in 5 s, TLS verified), names are built only from a number and an
// extension of letters and digits, and a picture is decoded only as PNG, JPEG or GIF of a sane
// size, in a bounded child process (toolkit/PictureDecoder.h), and written only once it decoded.
// The thread touches no control; the window reads the banner map after WM_BANNERREADY.
#include <json/json.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "ui/install_ui_mainwnd.h"
#include "config/Deployment.h"
#include "config/LocalSettings.h"
#include "download/DownLoadImpl.h"
#include "download/LibcurlTool.h"
#include "log/Log.h"
#include "platform/FileSystem.h"
#include "platform/StoredDocument.h"
#include "platform/Time.h"
#include "report/SingleUserLog.h"
#include "toolkit/ImageCache.h"
#include "toolkit/PictureDecoder.h"
#include "ui/Anima.h"
#include "util/Helpers.h"

std::string InstallUIMainWnd::BannerRequestUrl(const std::string& base, const std::string& key,
                                               const std::string& langCode, int productId, int64_t timestamp,
                                               std::string* verify) {
  const std::string query = "lang_code=" + langCode + "&parent_pid=" + std::to_string(productId) +
                            "&timestamp=" + std::to_string(timestamp) + "&type=1";
  const std::string signature = MD5String(query + key);
  if (verify) *verify = signature;
  return base + "/api/v1/banners?" + query + "&verify=" + signature;
}

std::string InstallUIMainWnd::GetBannerPicUrl(int productId, EnumLanguage language) {
  const ServerHosts hosts = CDeployment::Instance().Hosts();
  const std::string host = IsTestEnv() ? hosts.bannerTest : hosts.banner;
  std::wstring key;
  FindLabelText(L"Banner_sign_key", key);
  if (host.empty() || key.empty()) {
    KVLOG << " BAN: no banner service or no signing key configured";
    return std::string();
  }
  const std::string code = GetLanguageInfo(language).webCode;
  const int64_t timestamp = static_cast<int64_t>(std::time(nullptr));
  std::string verify;
  std::string url = BannerRequestUrl("https://" + host, WideToAnsi(key), code, productId, timestamp, &verify);
  KVLOG << " BAN: lang_code=" << code << "&parent_pid=" << productId << "&timestamp=" << timestamp
        << "&type=1&verify=" << verify;
  return url;
}

std::string InstallUIMainWnd::DurationBucket(uint32_t elapsedMs) {
  const uint32_t b = elapsedMs / 1000 / 3 * 3;
  return "[" + std::to_string(b) + "~" + std::to_string(b + 3) + "]s";
}

std::wstring InstallUIMainWnd::BannerFileName(int sort, const std::string& bannerUrl) {
  if (sort < 1 || sort > kMaxBannerSort) return std::wstring();
  const size_t dot = bannerUrl.rfind('.');
  if (dot == std::string::npos) return std::wstring();
  const std::string extension = bannerUrl.substr(dot);
  if (extension.size() < 2 || extension.size() > 9) return std::wstring();
  for (size_t i = 1; i < extension.size(); ++i) {
    const char c = extension[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return std::wstring();
  }
  return std::to_wstring(sort) + Utf8ToWide(extension);
}

std::map<int, InstallUIMainWnd::BannerRecord> InstallUIMainWnd::Banners() const {
  std::lock_guard<std::mutex> lock(m_bannerMutex);
  return m_banners;
}

bool InstallUIMainWnd::StartBannerThread() {
  return StartThread(kSlotBanner, &InstallUIMainWnd::GetCbsBannerThreadFunc);
}

bool InstallUIMainWnd::BannerThreadEnded() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !m_hThreads[kSlotBanner] || m_hThreads[kSlotBanner]->Ended();
}

unsigned int InstallUIMainWnd::GetCbsBannerThreadFunc(void* window) {
  return static_cast<InstallUIMainWnd*>(window)->GetCbsBanner();
}

namespace {

std::string Member(const Json::Value& banner, const char* name) {
  return platform::JsonString(platform::JsonMember(banner, name));
}

}  // namespace

unsigned int InstallUIMainWnd::GetCbsBanner() {
  KVLOG << "get banner from server";
  CSingleUserLog& report = CSingleUserLog::GetInstance();
  const uint32_t begin = platform::GetTickCount();
  // The thread gives up when the window shuts down or its own time is over, before a transfer.
  auto mustStop = [this, begin] {
    if (m_bannerStop.Stopped()) {
      KVLOG << " Get Cbs Ban stopped: the window closes";
      return true;
    }
    if (platform::GetTickCount() - begin > m_nBannerBudgetMs) {
      KVLOG << " Get Cbs Ban stopped: out of time";
      return true;
    }
    return false;
  };
  auto pause = [this] { std::this_thread::sleep_for(std::chrono::milliseconds(m_nBannerPauseMs)); };

  const std::string url = GetBannerPicUrl(MainPid, static_cast<EnumLanguage>(m_CurrentLanguage.load()));
  if (url.empty()) return 0;

  std::string answer;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (mustStop()) return 0;
    const uint32_t start = platform::GetTickCount();
    CURLcode rc;
    {
      CLibcurlTool tool;
      rc = tool.httpGet(url.c_str(), answer, false);
    }
    report.AddUserLog_funnelPair("Download", "ObtainCarouselMapTime", "CarouselMapTimeInterval",
                                 DurationBucket(platform::GetTickCount() - start), kNoWait, kNoKit);
    KVLOG << " Get Cbs Ban1: " << attempt << ", " << static_cast<int>(rc) << ", " << url.size() << ", "
          << answer.size();
    if (rc == CURLE_OK && !answer.empty()) break;
    answer.clear();
    if (attempt < 3) pause();
  }
  if (answer.empty()) return 0;

  // The guarded reader: a nesting or a number the service should never send is a refusal, not
  // an exception.
  Json::Value root;
  std::string why;
  const bool parsed = platform::ParseJsonText(answer, root, &why);
  KVLOG << " Get Cbs Ban2: " << (parsed ? 1 : 0) << ", " << why.substr(0, 200);
  if (!parsed) return 0;
  if (root.isObject() && platform::JsonInt(platform::JsonMember(root, "code"), -1) != 200) {
    KVLOG << " Get Cbs Ban fail: " << answer.substr(0, 200);
    return 0;
  }
  if (!root.isArray()) {
    KVLOG << " Get Cbs Ban: the answer holds no list of banners";
    return 0;
  }
  const int n = static_cast<int>(root.size());
  if (n > kMaxBanners) {
    KVLOG << " Get Cbs Ban refused: " << n << " banners, at most " << kMaxBanners;
    return 0;
  }

  const std::wstring folder = report.GetDownloadDirectory();
  if (folder.empty() || !platform::IsDirectory(folder)) {
    KVLOG << " Get Cbs Ban: no download folder";
    return 0;
  }
  int successes = 0;
  for (int t = 0; t < n; ++t) {
    // The carousel shows the banners only when all of them arrived: after one is missing, the
    // rest would be fetched and decoded for nothing.
    if (successes != t) {
      KVLOG << " Get Cbs Ban: a banner is missing, the skin's pictures stay";
      return 0;
    }
    const Json::Value& item = root[t];
    BannerRecord record;
    std::string bannerUrl;
    if (item.isObject()) {
      bannerUrl = Member(item, "banner_url");
      record.bannerUrl = Utf8ToWide(bannerUrl);
      record.jumpUrl = Utf8ToWide(Member(item, "jump_url"));
      record.prompt = Utf8ToWide(Member(item, "prompt"));
      const int64_t sort = platform::JsonInt(platform::JsonMember(item, "sort"), -1);
      if (sort >= 0 && sort <= kMaxBannerSort) record.sort = static_cast<int>(sort);
    }
    KVLOG << " Get Cbs Ban3: " << bannerUrl.size() << ", " << t << "/" << n;
    if (bannerUrl.empty()) continue;
    const std::wstring name = BannerFileName(record.sort, bannerUrl);
    if (name.empty()) {
      KVLOG << " Get Cbs Ban refused: sort " << record.sort << " or the extension of " << bannerUrl.substr(0, 300);
      continue;
    }
    record.file = platform::JoinPath(folder, name);
    for (int attempt = 1; attempt <= 3; ++attempt) {
      if (mustStop()) return 0;
      KVLOG << " Get Cbs Ban4: " << t << "/" << n << ", " << attempt << "/3";
      const uint32_t start = platform::GetTickCount();
      std::string picture;
      CURLcode rc;
      {
        CLibcurlTool tool;
        rc = tool.httpGet(bannerUrl.c_str(), picture, false);
      }
      report.AddUserLog_funnelPair("Download", "DownloadCarouselImagesTime", "DownloadCarouselImagesTimeInterval",
                                   DurationBucket(platform::GetTickCount() - start), kNoWait, kNoKit);
      KVLOG << " Get Cbs Ban5: " << static_cast<int>(rc);
      if (rc != CURLE_OK) {
        KVLOG << " Get Cbs Ban " << successes << " Fail";
        if (attempt < 3) pause();
        continue;
      }
      // Only a picture that decodes within its bounds is written, and only into the download
      // folder. A refused picture is not asked for again: the decoder logged why.
      const toolkit::DecodedPicture decoded = toolkit::DecodeOutsidePicture(
          picture, m_bannerPictureLimits, "banner " + std::to_string(record.sort), &m_bannerStop);
      if (decoded.stopped) return 0;
      record.frame = decoded.image ? CAnima::FramePicture(decoded.image.get()) : nullptr;
      if (record.frame && platform::WriteFileAtomic(record.file, picture)) {
        ++successes;
        KVLOG << " Get Cbs Ban " << successes << " Success";
        std::lock_guard<std::mutex> lock(m_bannerMutex);
        m_banners[record.sort] = record;
      } else {
        KVLOG << " Get Cbs Ban " << successes << " Fail";
      }
      break;
    }
  }
  if (n > 0 && successes == n) {
    KVLOG << " Get Banner success";
    PostMessage(WM_BANNERREADY);
  }
  return 0;
}
