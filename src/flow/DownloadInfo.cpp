// The download-information query: the update server's Downloader answer overrides the embedded
// configuration.
#include "flow/DownloadInfo.h"

#include <tinyxml2.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "config/Configure.h"
#include "config/Deployment.h"
#include "config/LocalSettings.h"
#include "download/LibcurlTool.h"
#include "log/Log.h"
#include "platform/CurlSetup.h"
#include "platform/Time.h"
#include "report/SingleUserLog.h"
#include "util/SystemFacts.h"

namespace {

// Removes every carriage return and line feed anywhere in the text, not only at the ends, so a
// value wrapped across lines in the XML becomes one line.
std::wstring StripLineBreaks(std::wstring text) {
  ReplaceAll(text, L"\r", L"");
  ReplaceAll(text, L"\n", L"");
  return text;
}

// An element with no text reads as an empty string, so the matching string field is set to empty
// rather than kept.
std::string Text(const tinyxml2::XMLElement* e) {
  const char* t = e->GetText();
  return t ? t : "";
}

// A whole number that is the element's entire text (layout white space around it aside) and fits
// the field; anything else leaves the field as it was.
template <typename T>
void ReadWholeNumber(const tinyxml2::XMLElement* e, T& field) {
  const char* t = e->GetText();
  if (!t) return;
  const char* begin = t;
  const char* end = t + strlen(t);
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (begin < end && space(*begin)) ++begin;
  while (end > begin && space(end[-1])) --end;
  T value{};
  const auto result = std::from_chars(begin, end, value);
  // from_chars must consume the whole trimmed range. " 42 " becomes 42, while "42s", "4 2", an
  // empty text or a value that overflows T leaves the field untouched.
  if (begin == end || result.ec != std::errc() || result.ptr != end) {
    KVLOG << " download information: " << e->Name() << " is not a whole number: " << std::string(t).substr(0, 40);
    return;
  }
  field = value;
}

// Seconds the installer may take beyond its estimate: a day's worth would freeze the bar for good,
// so the server's value is held to ten minutes.
constexpr int kMaxAdditionalSeconds = 600;

}  // namespace

std::string BuildDownloadInfoUrl(int languageId, int downloaderId, int siteId, bool chinaServer, const char** label) {
  float number = 0;
  GetOSName(number);
  // An OS number below 10 adds the package_type parameter; 10 and above leave the query without
  // it.
  const char* suffix = number < 10.0f ? "&package_type=5" : "";
  const ServerHosts hosts = CDeployment::Instance().Hosts();
  std::string scheme = "https://", host = hosts.update;
  const char* which = "com";
  if (IsTestEnv()) {
    // The test environment wins over chinaServer, and an empty test host falls back to the normal
    // update host.
    host = hosts.updateTest.empty() ? hosts.update : hosts.updateTest;
    // Plain HTTP only to a test server on this machine; anywhere else the path is not ours.
    if (platform::IsLoopbackHttpUrl("http://" + host + "/")) scheme = "http://";
    which = "test";
  } else if (chinaServer) {
    host = hosts.updateCn;
    which = "cn";
  }
  // label is optional; a caller passing null gets only the URL.
  if (label) *label = which;
  char buf[512];
  snprintf(buf, sizeof buf, "%s%s/queryDownloaderV2?LanguageId=%d&SoftWareID=%d&SiteID=%d%s", scheme.c_str(),
           host.c_str(), languageId, downloaderId, siteId, suffix);
  return buf;
}

int CConfigure::getDownloadInfoXml(bool sync, bool chinaServer) {
  const uint32_t start = platform::GetTickCount();
  float number = 0;
  const std::string osName = GetOSName(number);
  const char* label = "com";
  std::string url;
  {
    std::lock_guard<std::recursive_mutex> guard(lock);
    // A response that is already held answers 0 without a new query, so a second caller never
    // overwrites the first answer.
    if (!response.empty()) return 0;
    queryUrl = BuildDownloadInfoUrl(Language_id, Downloader_id, Site_id, chinaServer, &label);
    // The URL is copied under the lock so the transfer below uses a stable value.
    url = queryUrl;
  }

  // The lock is not held over the transfer: the window reads the configuration meanwhile.
  std::string body;
  CURLcode rc;
  {
    CLibcurlTool tool;
    // stop lets another thread cancel the transfer while it runs.
    tool.setStop(stop.get());
    tool.allowLoopbackHttp();
    rc = tool.httpGet(url.c_str(), body, false);
  }
  CSingleUserLog& report = CSingleUserLog::GetInstance();
  if (rc == CURLE_COULDNT_RESOLVE_HOST) report.AddUserEvent("Other", "FlowError", "DL003", kNoWait);
  else if (rc == CURLE_OPERATION_TIMEDOUT) report.AddUserEvent("Other", "FlowError", "DL002", kNoWait);
  KVLOG << " GetCbsInfo New interface V2(" << (sync ? "Sync " : "Async ") << label << "): " << static_cast<int>(rc)
        << ", " << body.size() << ", " << osName << ", " << number;
  // Unsigned subtraction survives tick wraparound: a start of 4294967000 and a current tick of 704
  // differ by 1000 ms, giving 1 second.
  const uint32_t seconds = (platform::GetTickCount() - start) / 1000;
  report.AddUserEvent("Other", sync ? "SyncGetCbsTime" : "AsyncGetCbsTime", std::to_string(seconds).c_str(), kNoWait);

  // Only the first Downloader span is kept and text around it is dropped. A body missing either
  // tag returns 0 and leaves response empty.
  size_t open = body.find("<Downloader>");
  if (open == std::string::npos) return 0;
  size_t close = body.find("</Downloader>", open);
  if (close == std::string::npos) return 0;
  {
    std::lock_guard<std::recursive_mutex> guard(lock);
    // 13 is the length of the closing tag, so the tag is kept. With open 5 and close 40, the
    // substring is 48 characters long, covering positions 5 to 52.
    response = body.substr(open, close + 13 - open);
  }
  const ServerHosts hosts = CDeployment::Instance().Hosts();
  report.AddUserLog_funnelEx("Download", "Get download configuration",
                             {{"Download configurationType", "Success"},
                              {"Configuration URL", chinaServer ? hosts.updateCn : hosts.update}},
                             kNoWait, kNoKit);
  return 1;
}

bool CConfigure::parseDownloadInfoXml() {
  // The lock is held for the whole parse, so readers never see fields that are only partly
  // applied.
  std::lock_guard<std::recursive_mutex> guard(lock);
  tinyxml2::XMLDocument doc;
  if (response.empty() || doc.Parse(response.c_str(), response.size()) != tinyxml2::XML_SUCCESS) {
    // A missing or malformed response marks the configuration not loaded, and ChooseInstallFolder
    // then skips its server-only checks.
    state = CONFIG_STATE_NOT_LOADED;
    return false;
  }
  const tinyxml2::XMLElement* root = doc.FirstChildElement();
  if (!root) {
    state = CONFIG_STATE_NOT_LOADED;
    return false;
  }
  CSingleUserLog& shared = CSingleUserLog::GetInstance();
  // Elements are applied in document order. Unknown names are ignored, and a repeated name keeps
  // its last value.
  for (const tinyxml2::XMLElement* e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
    const std::string name = e->Name();
    // Whole numbers: a text that is not one leaves the field as it was.
    auto number = [e](int& field) { ReadWholeNumber(e, field); };
    // The shared copy takes the field's value even when parsing fails, so the CSingleUserLog copy
    // then mirrors the old value.
    auto shareNumber = [e](int& field, std::atomic<int>& copy) {
      ReadWholeNumber(e, field);
      copy = field;
    };
    if (name == "Downloader_id") number(Downloader_id);
    else if (name == "Software_id") number(Software_id);
    else if (name == "Site_id") number(Site_id);
    else if (name == "Software_name") Software_name = Utf8ToWide(Text(e));
    else if (name == "Software_version") Software_version = Utf8ToWide(Text(e));
    else if (name == "Install_url") Install_url = Utf8ToWide(Text(e));
    else if (name == "Banner_url") Banner_url = Utf8ToWide(Text(e));
    else if (name == "Licensefile_url") Licensefile_url = Utf8ToWide(Text(e));
    else if (name == "Md5") Md5 = Utf8ToWide(Text(e));
    else if (name == "Cnet_download_url") Cnet_download_url = Utf8ToWide(Text(e));
    else if (name == "Md5_extra") Md5_extra = Utf8ToWide(Text(e));
    else if (name == "Process_name") Process_name = StripLineBreaks(Utf8ToWide(Text(e)));
    else if (name == "Download_url") Download_url = StripLineBreaks(Utf8ToWide(Text(e)));
    else if (name == "Extra_download_url") Extra_download_url = StripLineBreaks(Utf8ToWide(Text(e)));
    else if (name == "Filesize") ReadWholeNumber(e, Filesize);
    else if (name == "Downloader_type") number(Downloader_type);
    else if (name == "Downloader_config") shareNumber(Downloader_config, shared.Downloader_config);
    else if (name == "Slice_num") shareNumber(Slice_num, shared.Slice_num);
    else if (name == "Slice_size") shareNumber(Slice_size, shared.Slice_size);
    else if (name == "Additional_time") {
      ReadWholeNumber(e, Additional_time);
      if (Additional_time < 0 || Additional_time > kMaxAdditionalSeconds) {
        KVLOG << " download information: Additional_time " << Additional_time << " held to 0.." << kMaxAdditionalSeconds;
        // 86400 becomes 600 and -5 becomes 0. The check also catches an out-of-range value that
        // was kept because the text was not a number.
        Additional_time = std::clamp(Additional_time, 0, kMaxAdditionalSeconds);
      }
      shared.Additional_time = Additional_time;
    }
    else if (name == "Back_running") shareNumber(Back_running, shared.Back_running);
  }
  state = CONFIG_STATE_LOADED;
  source = CONFIG_SOURCE_SERVER;
  // The download URLs go to appendUsableUrl only after every element is read, so their final
  // values are the ones used.
  appendUsableUrl(Download_url);
  appendUsableUrl(Extra_download_url);
  return true;
}

int AsyncGetCbsInfoThreadFunc(CConfigure& config, const std::atomic<bool>& installStarted,
                              const std::function<void()>& updateLanguageAndVersion) {
  // The international server is asked first; the China server is asked only when that call did not
  // return 1.
  int got = config.getDownloadInfoXml(false, false);
  // Checked after each query: once the install thread has started, this thread stops without
  // parsing and leaves the configuration to that thread.
  if (installStarted.load()) {
    KVLOG << " GetDownloaderInfo(Async) abandon";
    return 0;
  }
  if (got != 1) config.getDownloadInfoXml(false, true);
  if (installStarted.load()) {
    KVLOG << " GetDownloaderInfo(Async) abandon";
    return 0;
  }
  // Parsing and the callback run even when both queries failed, and the parse result is not
  // checked.
  config.parseDownloadInfoXml();
  if (updateLanguageAndVersion) updateLanguageAndVersion();
  return 0;
}
