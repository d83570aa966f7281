/*
 * Holds the SDK's per-process state behind one mutex and turns IWebLog calls into reports for the
 * delivery object. The constructor reads optional overrides from "test.wk" beside the program.
 * Init must come first, because it fixes the main product id that names the SDK's folders; it then
 * opens the log, gathers machine facts, starts the sender and replays stored reports. Posts take a
 * Snapshot of the common fields, build a keyed document and hand it to
 * CNetworkCommunicate::SubmitReport. Slow system reads run outside the lock, and only field copies
 * happen under it.
 */
#include "Management.h"

#include <curl/curl.h>

#include <cstdlib>
#include <cwchar>

#include "Identity.h"
#include "platform/CurlSetup.h"
#include "platform/Encoding.h"
#include "platform/StoredDocument.h"
#include "platform/Text.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "platform/Profile.h"

namespace {

constexpr const char* kSdkVersion = "1.0.0.7";
constexpr const wchar_t* kSdkRoot = L"ZEDariZiradeVIR";
// A "test.wk" larger than this many bytes (64 KiB) is not read.
constexpr int64_t kSettingsFileLimit = 64 * 1024;

// Member names of "common" that the SDK fills itself; extra common fields never replace them.
const char* const kReservedNames[] = {
    "is_new", "session_id", "rnclid", "cross_end_id", "uid", "user_id", "email", "phone",
    "source_type", "os", "os_version", "pid", "mac", "model", "brand", "product",
    "product_version", "site_id", "web", "browser", "brower_language", "page_id", "last_page_id", "rf",
    "goods_id", "referer", "channel", "cart_session_id", "kit_type", "tools_lang", "tools_version", "downloader_id"};

// The comparison ignores case, so "UID" and "Session_ID" are reserved too.
bool IsReserved(const std::string& name) {
  const std::string lower = platform::Lower(name);
  for (const char* r : kReservedNames)
    if (lower == r) return true;
  return false;
}

// Stops the process instance's sender thread before the libraries it uses are torn down.
struct ProcessShutdown {
  CManagement* instance;
  // This runs when statics are destroyed at exit. The instance itself is never deleted, so only
  // its sender thread is stopped.
  ~ProcessShutdown() { instance->Network().Shutdown(); }
};

}  // namespace

CManagement& CManagement::Instance() {
  // The instance is never deleted, so code running during exit can still reach it.
  static CManagement* instance = new CManagement(platform::OwnExecutablePath(), SdkSettings::Defaults());
  // It is constructed after the instance, so it is destroyed at exit and stops the sender thread
  // while libcurl is still usable.
  static ProcessShutdown shutdown{instance};
  return *instance;
}

CManagement::CManagement(const std::wstring& executablePath, const SdkSettings& settings)
    : executablePath_(executablePath),
      executableDir_(platform::DirName(executablePath)),
      settings_(settings),
      commandLine_(platform::OwnCommandLine()),
      onExit_([](int code) { std::exit(code); }) {
  const std::wstring testWk = platform::JoinPath(executableDir_, L"test.wk");
  // A few short lines; anything else (a pipe that never ends, a device, a file of gigabytes) is
  // not read at all, so it cannot hold up or exhaust the host program.
  const int64_t testWkSize = platform::FileSize(testWk);
  // A negative size (not a regular file) or a size over the limit means the file is only noted,
  // never parsed.
  if (platform::PathExists(testWk) && (testWkSize < 0 || testWkSize > kSettingsFileLimit)) {
    // The note is kept until Init, because the log only opens there.
    settingsNote_ = testWkSize < 0 ? std::string("test.wk ignored: not a regular file")
                                   : "test.wk ignored: larger than " + std::to_string(kSettingsFileLimit) + " bytes";
  } else if (platform::PathExists(testWk)) {
    auto get = [&testWk](const wchar_t* key) { return platform::GetProfileString(testWk, L"Configs", key, L""); };
    // Only the first 260 characters count, and any non-zero number selects the test collector
    // host.
    std::wstring testEnv = get(L"TestEnv").substr(0, 260);
    testEnvironment_ = std::wcstol(testEnv.c_str(), nullptr, 10) != 0;
    // A test set-up's own collectors and the CA of their certificates.
    auto host = [&get](const wchar_t* key, std::string& target) {
      std::string value = platform::ToUtf8(get(key));
      // An invalid host:port leaves the build's value in place.
      if (IsValidHostPort(value)) target = value;
    };
    host(L"Ga4Host", settings_.ga4Host);
    host(L"CollectorHost", settings_.collectorHost);
    host(L"TestCollectorHost", settings_.testCollectorHost);
    std::string ca = platform::ToUtf8(get(L"CaBundle"));
    if (!ca.empty()) platform::SetExtraCaBundle(ca);
    long limit = std::wcstol(get(L"FlushTimeLimit").c_str(), nullptr, 10);
    // The value is in seconds, from 1 to 86399; for example 30 becomes a flush limit of 30000 ms.
    // Zero, negative or non-numeric text is ignored.
    if (limit > 0 && limit < 86400) settings_.flushLimitMs = static_cast<int>(limit * 1000);
  }
  // The delivery object is built last, once the settings it reads are final.
  network_ = std::make_unique<CNetworkCommunicate>(*this);
}

// The sender thread is stopped before the object it calls back into goes away.
CManagement::~CManagement() { network_->Shutdown(); }

// The wait is read from the current settings, so an earlier SetSettings call takes effect.
void CManagement::StopSending() { network_->StopSending(Settings().handOverWaitMs); }

int CManagement::MainPid() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fields_.mainPid;
}

SdkSettings CManagement::Settings() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return settings_;
}

void CManagement::SetSettings(const SdkSettings& settings) {
  std::lock_guard<std::mutex> lock(mutex_);
  settings_ = settings;
}

void CManagement::SetCommandLine(const std::wstring& commandLine) {
  std::lock_guard<std::mutex> lock(mutex_);
  commandLine_ = commandLine;
}

void CManagement::SetExitHandler(std::function<void(int)> onExit) {
  std::lock_guard<std::mutex> lock(mutex_);
  onExit_ = std::move(onExit);
}

std::wstring CManagement::SdkFolder(const wchar_t* leaf) const {
  // A fresh account has no data folder yet: every missing level is created.
  const std::wstring relative = std::wstring(kSdkRoot) + L"/" + std::to_wstring(MainPid()) + L"/" + leaf;
  platform::MakePrivateFolder(platform::AppDataDir(), relative);
  return platform::JoinPath(platform::AppDataDir(), relative);
}

CommonFields CManagement::Snapshot() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Once read successfully the click id is kept. While it stays empty, every post tries again,
  // with the lock held.
  if (fields_.clickId.empty()) fields_.clickId = identity::ReadClickId(fields_.type, executablePath_);
  return fields_;
}

int CManagement::Init(int type, int mainPid, int subPid, const std::string& email, const std::string& phone,
                      const std::string& product, const std::string& productVersion, const std::string& userId) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Type and main pid are stored first because SdkFolder, called next for the log, and the click
    // id depend on them.
    fields_.type = type;
    fields_.mainPid = mainPid;
  }
  log_.Open(SdkFolder(L"logs"));

  // These system reads happen without the lock, so concurrent calls are not held up by them.
  std::string sessionId = identity::NewGuidText();
  std::string uid = identity::ReadDeviceUid();
  std::string os = identity::ReadOsName();
  std::string osVersion = identity::ReadOsVersion();
  std::string mac = identity::ReadMacAddress();
  std::string brand, model;
  identity::ReadBoardInfo(brand, model);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fields_.subPid = subPid;
    fields_.email = email;
    fields_.phone = phone;
    fields_.product = product;
    fields_.productVersion = productVersion;
    fields_.userId = userId;
    fields_.sessionId = sessionId;
    fields_.uid = uid;
    fields_.os = os;
    fields_.osVersion = osVersion;
    fields_.mac = mac;
    fields_.brand = brand;
    fields_.model = model;
  }
  log_.Write("SDK init ok, version %s, type %d, main_pid %d, %s %s, with curl %s", kSdkVersion, type, mainPid,
             product.c_str(), productVersion.c_str(), curl_version_info(CURLVERSION_NOW)->version);
  if (!settingsNote_.empty()) log_.Write("%s", settingsNote_.c_str());

  // The thread starts before the history is replayed, so replayed reports begin moving at once.
  network_->StartSenderThread();
  network_->LoadHistory();

  std::wstring commandLine;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    commandLine = commandLine_;
  }
  // This is a plain substring search: the switch anywhere in the command line selects flush mode.
  if (commandLine.find(L"-sendrestlogs") == std::wstring::npos) return 0;
  RunFlushMode();
  return 0;
}

void CManagement::RunFlushMode() {
  const SdkSettings s = Settings();
  log_.Write("Send rest logs, wait begin");
  // Waits in steps of flushStepMs until both queue and wire are empty or the limit passes; reports
  // left over remain in the queue file.
  if (!network_->WaitUntilIdle(s.flushStepMs, s.flushLimitMs))
    log_.Write("Send rest logs, time limit of %d ms reached, %d reports stay queued", s.flushLimitMs,
               static_cast<int>(network_->QueueLength()));
  log_.Write("Send rest logs, wait end");
  std::function<void(int)> onExit;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    onExit = onExit_;
  }
  // The handler is called outside the lock, so a handler that calls back into this object does not
  // deadlock.
  onExit(0);
}

int CManagement::SetDownloaderInfo(int downloaderId, int kitType, const std::string& toolsLang,
                                   const std::string& toolsVersion) {
  std::lock_guard<std::mutex> lock(mutex_);
  fields_.downloaderId = downloaderId;
  fields_.kitType = kitType;
  fields_.toolsLang = toolsLang;
  fields_.toolsVersion = toolsVersion;
  return 0;
}

int CManagement::UpdateCommon(const std::string& extra, const std::string& userId, const std::string& toolsLang,
                              const std::string& productVersion, int subPid) {
  std::string stored;
  bool replace = false;
  // Empty or unparsable text, a non-object, or an object of only reserved names leaves the stored
  // extra fields as they were.
  if (!extra.empty()) {
    Json::Value parsed;
    std::string errors;
    if (!platform::ParseJsonText(extra, parsed, &errors)) {
      log_.Write("Extra common parse failed: %s", errors.c_str());
    } else if (parsed.isObject()) {
      Json::Value kept(Json::objectValue);
      // For example {"UID":"x","ab":1} keeps only {"ab":1}.
      for (const std::string& name : parsed.getMemberNames())
        if (!IsReserved(name)) kept[name] = parsed[name];
      if (!kept.empty()) {
        stored = payload::StyledString(kept);
        replace = true;
      }
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // The other fields are replaced on every call, even with empty values.
  if (replace) fields_.extraCommon = stored;
  fields_.userId = userId;
  fields_.toolsLang = toolsLang;
  fields_.productVersion = productVersion;
  fields_.subPid = subPid;
  return 0;
}

int CManagement::PostFunnel(const std::string& input, bool bWait) {
  const int64_t ts = identity::NowMillis();
  Json::Value in;
  // Parse failures are ignored: the document is built from whatever parsed, and validation
  // decides.
  platform::ParseJsonText(input, in);  // what could be read is used
  Json::Value doc = payload::BuildFunnelDocument(in, Snapshot(), ts);
  int code = payload::ValidateFunnel(doc);
  // A refused document is neither stored nor counted by the repeat check.
  if (code != 0) return code;
  const Json::Value& actions = platform::JsonMember(doc, "actions");
  // Key kind '2' marks a funnel report; category and action let the repeat check tell reports
  // apart.
  std::string key = payload::ReportKey('2', ts, platform::JsonAsText(platform::JsonMember(actions, "event_category")),
                                       platform::JsonAsText(platform::JsonMember(actions, "event_action")));
  return network_->SubmitReport(key, payload::StyledString(doc), true, bWait);
}

int CManagement::PostGa4(const std::string& query, bool bWait) {
  const int64_t ts = identity::NowMillis();
  // The client id is derived afresh on each post from the volume serial and the MAC address.
  std::string clientId = payload::Ga4ClientId(identity::ReadVolumeSerial(), identity::ReadMacAddress());
  std::string encoded = payload::UrlEncode(query);
  std::string category, action;
  payload::Ga4CategoryAndAction(encoded, category, action);
  std::string key = payload::ReportKey('1', ts, category, action);
  // The GA4 report is kept as its whole URL to the current GA4 host; SendReportNow checks that
  // address again before posting.
  return network_->SubmitReport(key, payload::Ga4Url(Settings().ga4Host, clientId, encoded), true, bWait);
}
