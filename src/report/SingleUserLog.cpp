/*
 * Holds the report state shared by one run: the report object, product and site details, the run's
 * log paths, and remembered download sizes. A single instance built on first use guards its fields
 * with mutex_. Day tracking and the tools version are kept in galog.json in the log folder. Every
 * read-modify-write of that file happens under a lock file beside it and replaces the file
 * atomically.
 */
#include "SingleUserLog.h"

#include "config/LocalSettings.h"
#include "log/Log.h"
#include "platform/FileLock.h"
#include "platform/FileSystem.h"
#include "platform/StoredDocument.h"
#include "platform/Time.h"
#include "report_sdk/IWebLog.h"
#include "report_sdk/Payloads.h"
#include "util/SystemFacts.h"

namespace {

// A missing file reads as an empty object; a damaged one is set aside (galog.json.corrupt) and
// reads as empty too. False when the damaged file could not be set aside: it must then not be
// written over, and this run works from what it knows.
bool ReadJsonObject(const std::wstring& path, Json::Value& out) {
  // Only a damaged file that could not be moved aside makes the caller skip writing. Missing or
  // set-aside files read as an empty object and may be written.
  if (platform::ReadStoredJson(path, out, "galog.json") != platform::StoredRead::DamagedInPlace) return true;
  KVLOG << " galog.json is damaged and stays in place: not written in this run";
  return false;
}

// Replaces the whole file.
bool WriteJsonObject(const std::wstring& path, const Json::Value& value) {
  // Writes through a temporary file and rename, so a reader never sees a half-written document.
  bool ok = platform::WriteFileAtomic(path, payload::StyledFile(value));
  if (!ok) KVLOG << " Cannot write " << WideToAnsi(path);
  return ok;
}

}  // namespace

CSingleUserLog& CSingleUserLog::GetInstance() {
  // Built once on the first call. Later calls reuse it and ignore any change in what GetReportObj
  // would return.
  static CSingleUserLog instance(Environment{GetReportObj(), IsAutoRun, platform::OwnExecutablePath()});
  return instance;
}

CSingleUserLog::CSingleUserLog(const Environment& environment)
    : autoRun_(environment.autoRun), reportObject_(environment.reportObject) {
  toolsVersion_ = GetFileVersionA(environment.executablePath);
  clickId_ = ClickIdFromFileName(WideToAnsi(platform::BaseName(environment.executablePath)));
  float number = 0;
  osLabel_ = GetOSName(number) + (IsWow64() ? " 64bit" : " 32bit");
  // A name such as "zh_CN" splits at its first underscore into "zh" and "CN". Without an
  // underscore, both fields stay empty.
  std::string languageName = GetUILanguageName();
  size_t us = languageName.find('_');
  if (us != std::string::npos) {
    uiLanguage_ = languageName.substr(0, us);
    uiCountry_ = languageName.substr(us + 1);
  }
}

// Takes the text after the last underscore and before the last dot. For example, "setup_ab12.exe"
// gives "ab12". When the dot comes before the underscore, as in "v1.2_ab12", everything after the
// underscore is taken. Without either character, the result is empty.
std::string CSingleUserLog::ClickIdFromFileName(const std::string& fileName) {
  size_t us = fileName.rfind('_');
  size_t dot = fileName.rfind('.');
  if (us == std::string::npos || dot == std::string::npos) return std::string();
  if (dot < us) return fileName.substr(us + 1);
  return fileName.substr(us + 1, dot - us - 1);
}

IWebLog* CSingleUserLog::ReportObject() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reportObject_;
}

// False when no callback was given.
bool CSingleUserLog::AutoRun() const { return autoRun_ && autoRun_(); }

void CSingleUserLog::InitReport(int downloaderId, int siteId, const std::string& softwareVersion,
                                const std::string& softwareName, const std::string& downloadUrl, bool toolkitBuild,
                                int mainPid) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    siteId_ = siteId;
    productName_ = softwareName;
    downloadUrl_ = downloadUrl;
    toolkitBuild_ = toolkitBuild;
    mainPid_ = mainPid;
  }
  // Called outside mutex_: CheckNewDay calls GaLogPath, which locks mutex_ itself, and std::mutex
  // cannot be locked twice by one thread.
  bool newDay = CheckNewDay();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    newDay_ = newDay;
  }
  IWebLog* report = ReportObject();
  // Without a report object, the fields and the day check are still recorded, but nothing is sent.
  if (!report) return;
  report->Init(2, mainPid, mainPid, "", "", softwareName.c_str(), softwareVersion.c_str(), "");
  report->SetDownloaderInfo(downloaderId, toolkitBuild ? 1 : 0, "en", toolsVersion_.c_str());
}

void CSingleUserLog::UpdateLanguageAndVersion(EnumLanguage language, const std::string& productVersion) {
  if (IWebLog* report = ReportObject())
    report->UpdateCommon("", "", GetLanguageInfo(language).webCode, productVersion.c_str(), 0);
}

void CSingleUserLog::SetWindowProviders(std::function<std::string()> productVersion,
                                        std::function<int()> uiLanguage) {
  std::lock_guard<std::mutex> lock(mutex_);
  productVersionProvider_ = std::move(productVersion);
  uiLanguageProvider_ = std::move(uiLanguage);
}

std::string CSingleUserLog::GetProductVersion() {
  std::function<std::string()> provider;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only a non-empty version counts as cached, so an empty answer makes every later call ask the
    // provider again.
    if (!productVersionCache_.empty()) return productVersionCache_;
    provider = productVersionProvider_;
  }
  // The provider runs outside the lock, so it may call back into this object.
  std::string version = provider ? provider() : std::string();
  std::lock_guard<std::mutex> lock(mutex_);
  productVersionCache_ = version;
  return productVersionCache_;
}

std::string CSingleUserLog::GetToolsLang() {
  std::function<int()> provider;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Until languageLocked is set, each call asks the provider again and overwrites the stored
    // code. Without a provider, the code is empty.
    if (languageLocked) return toolsLangCache_;
    provider = uiLanguageProvider_;
  }
  std::string code = provider ? GetLanguageInfo(provider()).webCode : std::string();
  std::lock_guard<std::mutex> lock(mutex_);
  toolsLangCache_ = code;
  return toolsLangCache_;
}

std::wstring CSingleUserLog::GaLogPath() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Without a log folder there is no date file: every run counts as a day's first.
  if (paths_.logDir.empty()) return std::wstring();
  return platform::JoinPath(paths_.logDir, L"galog.json");
}

bool CSingleUserLog::CheckNewDay() {
  const std::wstring path = GaLogPath();
  if (path.empty()) return true;
  platform::SystemTime today = platform::GetLocalTime();
  // Every rewrite of the file happens under this lock, so the temporary files found now are those of
  // a run that was killed while it wrote.
  platform::CFileLock lock(path + L".lock");
  if (lock.IsHeld())
    for (const std::wstring& name : platform::RemoveAtomicWriteLeftovers(path))
      KVLOG << " leftover temporary file removed: " << WideToAnsi(name);
  Json::Value doc;
  // An unreadable or malformed file counts as one without a date.
  const bool writable = ReadJsonObject(path, doc);
  const Json::Value& y = platform::JsonMember(doc, "year");
  const Json::Value& m = platform::JsonMember(doc, "month");
  const Json::Value& d = platform::JsonMember(doc, "day");
  // A date only matches when all three members are integers equal to today's. A year stored as
  // text, for example, counts as a new day and is overwritten with integers.
  if (y.isInt() && m.isInt() && d.isInt() && y.asInt() == today.year && m.asInt() == today.month &&
      d.asInt() == today.day)
    return false;
  doc["year"] = today.year;
  doc["month"] = today.month;
  doc["day"] = today.day;
  // A damaged file left in place still reports a new day but is not rewritten, so the next run
  // will report one again.
  if (writable) WriteJsonObject(path, doc);
  return true;
}

bool CSingleUserLog::RecordToolsVersion(const std::string& version) {
  const std::wstring path = GaLogPath();
  if (path.empty()) return false;
  platform::CFileLock lock(path + L".lock");
  Json::Value doc;
  if (!ReadJsonObject(path, doc)) return false;
  const Json::Value& stored = platform::JsonMember(doc, "version");
  // An unchanged version returns true without rewriting the file.
  if (stored.isString() && stored.asString() == version) return true;
  doc["version"] = version;
  return WriteJsonObject(path, doc);
}

void CSingleUserLog::DestroyReportObject() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!reportObject_) return;
    // Cleared under the lock before the object is destroyed, so ReportObject returns null from
    // then on. A second call returns early.
    reportObject_ = nullptr;
  }
  DestroyReportObj();
}

void CSingleUserLog::SetLogPaths(const LogPaths& paths) {
  std::lock_guard<std::mutex> lock(mutex_);
  paths_ = paths;
}

std::wstring CSingleUserLog::GetLogFilePath() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return paths_.logFile;
}

std::wstring CSingleUserLog::GetLogDirectory() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return paths_.logDir;
}

std::wstring CSingleUserLog::GetDownloadDirectory() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return paths_.downloadDir;
}

std::wstring CSingleUserLog::GetRunTimeStamp() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return paths_.stamp;
}

void CSingleUserLog::RememberContentLength(const std::string& url, int64_t size) {
  // Zero is what LookUpContentLength reports for an unknown address, so a size of zero is not
  // stored.
  if (url.empty() || size == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  contentLengths_[url] = size;
}

int64_t CSingleUserLog::LookUpContentLength(const std::string& url) const {
  if (url.empty()) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = contentLengths_.find(url);
  return it == contentLengths_.end() ? 0 : it->second;
}

// Does no waiting; it only logs and reports success.
bool CSingleUserLog::WaitThreadForExit() {
  KVLOG << "CSingleUserLog WaitThreadForExit";
  return true;
}
