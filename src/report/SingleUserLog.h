#pragma once
// The process-wide analytics front end. Every part of the installer reports through it: it turns
// a report into GA4 events and funnel documents and hands them to the report SDK (IWebLog),
// which delivers them. It is also the holder of a few values other parts of the installer share:
// the run's log paths, the run-state numbers copied from the download information, two flags
// shared by the window and the install thread, and the content-length cache of the download task
// manager.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "language/Languages.h"
#include "log/Logging.h"
#include "util/ReportFlags.h"

class IWebLog;
namespace Json {
class Value;
}

class CSingleUserLog {
 public:
  static CSingleUserLog& GetInstance();
  virtual ~CSingleUserLog() = default;

  // Once, at start-up, after the single-instance checks: starts the report SDK. In the hidden
  // flush copy ("-sendrestlogs") the SDK delivers what is queued and ends the process here.
  void InitReport(int downloaderId, int siteId, const std::string& softwareVersion, const std::string& softwareName,
                  const std::string& downloadUrl, bool toolkitBuild, int mainPid);
  // When the interface language or the product version changes.
  void UpdateLanguageAndVersion(EnumLanguage language, const std::string& productVersion);

  // Reports. Each returns the report SDK's result (0 accepted), -1 without a report object, or
  // -99 when the AutoRun developer switch is on (nothing is sent then).
  int AddUserEvent(const char* category, const char* action, const char* label, EnumReportWait wait);
  // The GA4 side of AddUserEvent, with the funnel flows of "FlowError", the toolkit errors and
  // "CrashRate"/"Close". The int and text arguments marked unused are not read.
  int AddUserLog(int unused1, const std::string& action, EnumReportWait wait, int unused2, const std::string& unused3,
                 const std::string& label, const std::string& category);
  int AddUserLog_funnel(const std::string& eventType, const std::string& coreFuncName, int step,
                        const std::string& category, const std::string& action, const std::string& label,
                        EnumReportWait wait, EnumReportKit kit);
  int AddUserLog_funnelEx(const std::string& category, const std::string& action,
                          const std::map<std::string, std::string>& pairs, EnumReportWait wait, EnumReportKit kit);
  int AddUserLog_funnelPair(const std::string& category, const std::string& action, const std::string& key,
                            const std::string& value, EnumReportWait wait, EnumReportKit kit);

  // The main window registers how to read its configuration's Software_version and its current
  // interface language; until then (or with empty functions) there is no window. Both are
  // called from any reporting thread.
  void SetWindowProviders(std::function<std::string()> productVersion, std::function<int()> uiLanguage);
  // Software_version of the window's configuration, cached once it is not empty.
  std::string GetProductVersion();
  // Web code of the window's interface language; frozen at its last value once languageLocked.
  std::string GetToolsLang();

  // "galog.json" in the log folder: true for the first run of the local day (the date is
  // recorded then); the tools version of the last run that recorded it.
  bool CheckNewDay();
  bool RecordToolsVersion(const std::string& version);

  // For the main window's destruction instead of DestroyReportObj: forgets the report object,
  // destroys it and starts the flush copy. Later reports return -1.
  void DestroyReportObject();

  // Log paths, prepared once at start-up.
  void SetLogPaths(const LogPaths& paths);
  std::wstring GetLogFilePath() const;
  std::wstring GetLogDirectory() const;
  std::wstring GetDownloadDirectory() const;
  std::wstring GetRunTimeStamp() const;

  // Run-state numbers copied from the download information.
  std::atomic<int> Downloader_config{0};
  std::atomic<int> Slice_num{0};
  std::atomic<int> Slice_size{0};
  std::atomic<int> Additional_time{0};
  std::atomic<int> Back_running{0};

  // Set by the install thread once it has chosen the download address.
  std::atomic<bool> languageLocked{false};
  // Set when the window was closed and the installation goes on in the background.
  std::atomic<bool> backgroundMode{false};

  // Sizes of remote files by URL; empty URLs and size 0 are not stored, unknown URLs give 0.
  void RememberContentLength(const std::string& url, int64_t size);
  int64_t LookUpContentLength(const std::string& url) const;

  // Nothing of ours runs on a thread here: queued reports are the flush process's job.
  bool WaitThreadForExit();

  // What the front end says about the run in every report.
  std::string GetToolsVersion() const { return toolsVersion_; }
  std::string GetClickId() const { return clickId_; }
  std::string GetOsLabel() const { return osLabel_; }

  // The click id in a program file name: the text after the last "_" up to the last "." (the
  // whole rest when that "." comes before the "_"); empty unless the name has both.
  static std::string ClickIdFromFileName(const std::string& fileName);

 protected:
  // What the front end is built on; tests give their own.
  struct Environment {
    IWebLog* reportObject = nullptr;
    std::function<bool()> autoRun;
    std::wstring executablePath;
  };
  explicit CSingleUserLog(const Environment& environment);

 private:
  static EnumReportWait Wait(bool wait) { return wait ? kWait : kNoWait; }
  static EnumReportKit Kit(bool kit) { return kit ? kKit : kNoKit; }
  int SendGa4Event(const std::string& category, const std::string& action, const std::string& label, bool bWait);
  std::string BuildCustomDimensions() const;
  std::string BuildFunnelDocument(const std::string& eventType, const std::string& coreFuncName, int step,
                                  const std::string& category, const std::string& action, const std::string& label,
                                  bool kit);
  std::string BuildFunnelExDocument(const std::string& category, const std::string& action,
                                    const std::map<std::string, std::string>& pairs, bool kit);
  // The members every funnel document starts with.
  void FillFunnelCommon(Json::Value& doc, bool kit);
  // Adds "pid" and serialises; records the tools version with the run's first document.
  std::string FinishFunnelDocument(Json::Value& doc);
  int PostFunnelWithRetries(const std::string& document, const std::string& category, const std::string& action,
                            bool bWait);
  IWebLog* ReportObject() const;
  bool AutoRun() const;
  std::wstring GaLogPath() const;

  const std::function<bool()> autoRun_;
  // Fixed at construction.
  std::string toolsVersion_;
  std::string clickId_;
  std::string osLabel_;
  std::string uiLanguage_ = "Unknown";
  std::string uiCountry_ = "Unknown";

  mutable std::mutex mutex_;  // every member below
  IWebLog* reportObject_ = nullptr;
  LogPaths paths_;
  std::map<std::string, int64_t> contentLengths_;
  int siteId_ = 0;
  std::string productName_;
  std::string downloadUrl_;
  bool toolkitBuild_ = false;
  int mainPid_ = 0;
  bool newDay_ = false;
  bool versionPending_ = true;
  bool flowErrorStarted_ = false;
  bool toolkitErrorStarted_ = false;
  int flowErrorStep_ = 1;
  int toolkitErrorStep_ = 1;
  std::string productVersionCache_;
  std::string toolsLangCache_;
  std::function<std::string()> productVersionProvider_;
  std::function<int()> uiLanguageProvider_;
};
