/*
 * Reports the milestones of one run through the CSingleUserLog singleton and writes matching log
 * lines; a few calls also hand the caller a decision. DownloadFailed turns a download error code
 * into the message box to show, InstallerStarted returns the run estimate it reports, and Closed
 * returns whether the run goes on hidden. Two registry values back the reports: a flag that sends
 * the machine facts only while it is empty, and a per-product "RequestTooMuchTimes" counter under
 * the uninstall key named by the configuration's Software_name. The object's own state is the
 * configuration and a flag that sends the start date and hour once per object.
 */
#include "flow/RunEvents.h"

#include <charconv>
#include <climits>
#include <cstdio>

#include "config/Configure.h"
#include "config/LocalSettings.h"
#include "download/DownloadTypes.h"
#include "language/Languages.h"
#include "log/Log.h"
#include "platform/CrashSignals.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "platform/Time.h"
#include "report/SingleUserLog.h"
#include "util/Helpers.h"
#include "util/SystemFacts.h"

namespace {

// The machine facts are sent once per machine; this value remembers it.
const wchar_t kMachineFactsKey[] = L"SOFTWARE\\Calderwise\\Downloader2.5.0";

// Whole seconds, truncated: 1999 ms gives "1".
std::string Seconds(uint32_t ms) { return std::to_string(ms / 1000); }

// A stored count: decimal digits and nothing else, above zero. Anything else (missing, damaged,
// too large to be a count) reads as 0.
int StoredCount(const std::wstring& value) {
  // Trailing characters, an overflowing value or an empty string all read as 0 rather than as a
  // partial number.
  const std::string text = WideToAnsi(value);
  // The first character must be a digit because from_chars would otherwise accept a leading minus
  // sign.
  if (text.empty() || text[0] < '0' || text[0] > '9') return 0;
  int count = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (error != std::errc() || end != text.data() + text.size() || count < 0) return 0;
  return count;
}

}  // namespace

void CRunEvents::Launched(int downloaderId, int siteId, int languageId) {
  CSingleUserLog& report = CSingleUserLog::GetInstance();
  const std::wstring self = platform::OwnExecutablePath();
  // The logged name is the part after the last '/', or the whole path when it has no slash.
  const size_t slash = self.rfind(L'/');
  int width = 0, height = 0;
  const double scale = GetScreenInfo(width, height);
  KVLOG << " Downloader info: " << WideToAnsi(slash == std::wstring::npos ? self : self.substr(slash + 1)) << "("
        << WideToAnsi(self) << "), 64Bit: " << (IsWow64() ? "True" : "False")
        << ", proc_id=" << platform::CurrentProcessId();
  KVLOG << " Screen: " << width << "*" << height << ", " << scale;
  KVLOG << " Request For Product Config -- " << "[Downloader Id]: " << downloaderId << " [Site Id]: " << siteId
        << " [Language Id]: " << languageId;

  report.AddUserEvent("CrashRate", "Start", "", kNoWait);
  report.AddUserLog_funnel("Keypoint", "null", 0, "CorePublicModule", "Start", "null", kNoWait, kNoKit);

  // The machine facts go out only while the GA_PC value is empty; writing "1" afterwards keeps
  // later runs from sending them again.
  if (RegReadString(kMachineFactsKey, L"GA_PC").empty()) {
    float number = 0;
    const std::string os = GetOSName(number) + (IsWow64() ? " 64bit" : " 32bit");
    report.AddUserEvent("PC", "SysOS", os.c_str(), kNoWait);
    report.AddUserEvent("PC", "SysLanguage", GetUILanguageName().c_str(), kNoWait);
    char screen[64];
    std::snprintf(screen, sizeof screen, "%d*%d", width, height);
    report.AddUserEvent("PC", "SysScreenResolution", screen, kNoWait);
    RegWriteString(kMachineFactsKey, L"GA_PC", L"1");
  }

  report.AddUserEvent("Download", "1.Launch", "", kNoWait);
  // The BeforeDownload funnel is sent as a start, its Launch step and an end, in that order.
  report.AddUserLog_funnel("CoreFuncEvent", "BeforeDownload", 0, "Download", "CoreFuncStart", "null", kNoWait, kNoKit);
  report.AddUserLog_funnel("CoreFuncEvent", "BeforeDownload", 1, "Download", "Launch", "null", kNoWait, kNoKit);
  report.AddUserLog_funnel("CoreFuncEvent", "BeforeDownload", 0, "Download", "CoreFuncEnd", "null", kNoWait, kNoKit);
}

void CRunEvents::Shown(uint32_t startTick) {
  // Unsigned subtraction keeps the elapsed ticks right across a wrap of the tick counter, as long
  // as fewer than 2^32 ticks have passed.
  CSingleUserLog::GetInstance().AddUserEvent(
      "Other", "ClickToShowTime", std::to_string(static_cast<int>(platform::GetTickCount() - startTick)).c_str(), kNoWait);
}

void CRunEvents::InstallClicked(uint32_t startTick) {
  KVLOG << " Click install button";
  CSingleUserLog& report = CSingleUserLog::GetInstance();
  // Whole seconds from the run's start to the click, truncated.
  report.AddUserLog_funnelPair("RunningTime", "DurationFordownLoading", "LoadingStart",
                               std::to_string((platform::GetTickCount() - startTick) / 1000), kNoWait, kNoKit);
  if (IsCrashTest()) {
    // The crash handling runs exactly as for a real crash.
    KVLOG << " CrashTest: raising an access violation";
    // This runs before the download-start events below are queued.
    CrashTestInvalidAccess();
  }
  report.AddUserEvent("Download", "2.DownStart", "", kNoWait);
  report.AddUserLog_funnel("CoreFuncEvent", "Downloading", 0, "Download", "CoreFuncStart", "null", kNoWait, kNoKit);
  report.AddUserLog_funnel("CoreFuncEvent", "Downloading", 1, "Download", "DownStart", "null", kNoWait, kNoKit);
}

void CRunEvents::LicenceDeclined() {
  CSingleUserLog::GetInstance().AddUserLog_funnelPair("Download", "LicenseDisagree", "LicenseDisagreeClick", "",
                                                      kNoWait, kNoKit);
}

void CRunEvents::InstallConfirmed(int language, bool folderChanged) {
  CSingleUserLog& report = CSingleUserLog::GetInstance();
  // exchange returns the old value, so only the first call on this object sends the date and hour,
  // even from two threads at once.
  if (!startTimeSent_.exchange(true)) {
    const std::string now = GetChinaTime();
    // The first ten characters of the time text are sent as the date and the two from position 11
    // as the hour; a text shorter than 13 characters sends an empty hour.
    report.AddUserEvent("Download", "StartTimeDate", now.substr(0, 10).c_str(), kNoWait);
    report.AddUserEvent("Download", "StartTimeHour", now.size() >= 13 ? now.substr(11, 2).c_str() : "", kNoWait);
  }
  report.AddUserEvent("Other", "SetLanguage", GetLanguageInfo(language).eventName, kNoWait);
  // SetPath is sent only when the person chose a folder of their own.
  if (folderChanged) report.AddUserEvent("Other", "SetPath", "", kNoWait);
}

void CRunEvents::PackageSizeKnown(int64_t bytes) {
  char size[64];
  // Sent in mebibytes to two decimals: 52,428,800 bytes gives "50.00MB".
  std::snprintf(size, sizeof size, "%.2fMB", static_cast<double>(bytes) / 1048576);
  CSingleUserLog::GetInstance().AddUserEvent("Other", "PackageSize", size, kNoWait);
}

EnumMsgType CRunEvents::DownloadFailed(int code) {
  switch (code) {
    case ERR_NETWORK: return MSG_INTERNETFAIL;
    case ERR_NO_SPEED: return MSG_INTERNETTIMEOUT;
    // A CDN failure raises the product's counter and then shows the same box as a stalled
    // download; every code not listed, ERR_NO_URL included, shows the address-failure box.
    case ERR_CDN_FAIL: IncreaseRequestCount(); return MSG_INTERNETTIMEOUT;
    case ERR_DISK_FULL: return MSG_NOENOUGHSPACE;
    default: return MSG_URLFAIL;
  }
}

void CRunEvents::DownloadFailReported(bool retry) {
  CSingleUserLog::GetInstance().AddUserEvent("Download", "8.DownFail", retry ? "Retry" : "First", kNoWait);
}

int64_t CRunEvents::InstallerStarted(int64_t packageSize) {
  // About one second per 17.9 million bytes, in whole seconds.
  const int64_t est = ((packageSize * 4) / 716800 * 10) / 1000;
  CSingleUserLog::GetInstance().AddUserLog_funnelPair("RunningTime", "Estimated Duration", "EstimatedDurationPar",
                                                      std::to_string(est), kNoWait, kNoKit);
  return est;
}

bool CRunEvents::Closed(const CCloseFacts& facts) {
  CSingleUserLog& report = CSingleUserLog::GetInstance();
  const uint32_t now = platform::GetTickCount();
  const bool running = facts.point == EnumClosePoint::Running;
  const char* position;
  const char* step;
  const char* durationName = nullptr;
  const char* action = nullptr;
  uint32_t since = 0;
  switch (facts.point) {
    case EnumClosePoint::Running:
      // The bar picks the stage and the tick its duration is measured from: 0..84 downloading
      // since the Install click, 85..90 checking since the download's end, above that installing
      // since the installer's start. A bar of 87 reports close04 with VerificationDuration.
      if (facts.bar <= 84) {
        position = "close02", step = "Downloading", durationName = "DownloadDuration", action = "UserCloses";
        since = facts.installClickTick;
      } else if (facts.bar <= 90) {
        position = "close04", step = "Md5Check", durationName = "VerificationDuration";
        action = "UserVerificationUserCloses", since = facts.verifyStartTick;
      } else {
        position = "close03", step = "Installing", durationName = "ActualTime", action = "UserCloses";
        since = facts.installerStartTick;
      }
      break;
    case EnumClosePoint::BeforeDownload:
      position = "close01", step = "BeforeDownload", durationName = "DurationFordownLoading", action = "UserCloses";
      since = facts.startTick;
      break;
    // The failure, started and finished pages send no duration, since durationName stays null for
    // them.
    case EnumClosePoint::FailurePage: position = "close05", step = "Installing"; break;
    case EnumClosePoint::Started: position = "close07", step = "Starting"; break;
    case EnumClosePoint::FinishedPage:
    default: position = "close06", step = "Installing"; break;
  }

  bool background = false;
  if (running) {
    // Only a close on the running page can go to the background, and only when Back_running is
    // nonzero and the run was not stopped from outside.
    if (report.Back_running.load() != 0 && !facts.terminating) {
      background = true;
      // The flag is set on the shared report object, where other users of the singleton can see
      // it.
      report.backgroundMode = true;
      KVLOG << " Close and run background at: " << facts.bar;
    }
    // The close position with the bar's percent is sent only for a close on the running page.
    report.AddUserLog_funnelPair("CloseDownloader", "Close", "ClosePosition", std::to_string(facts.bar) + "%", kNoWait,
                                 kNoKit);
  }

  // The upload copy starts only when the run ends here (not in the background) and
  // Downloader_config is 2; it gets "-" plus the close position and the log's file name after its
  // last '/'.
  if (!background && report.Downloader_config.load() == 2) {
    // A hidden copy uploads this run's log.
    const std::wstring log = report.GetLogFilePath();
    const size_t slash = log.rfind(L'/');
    const std::wstring file = slash == std::wstring::npos ? log : log.substr(slash + 1);
    if (!platform::StartSelfDetached({L"-" + Utf8ToWide(position), file}))
      KVLOG << " The log upload copy could not be started";
  }
  // Seconds(now - since) uses the same unsigned subtraction as Shown, so a tick wrap between the
  // two stamps still gives the right span.
  if (durationName)
    report.AddUserLog_funnelPair("RunningTime", durationName, action, Seconds(now - since), kNoWait, kNoKit);
  // These two close events are sent on every path, background or not.
  report.AddUserEvent("CrashRate", "Close", position, kNoWait);
  report.AddUserLog_funnel("Keypoint", step, 0, "CorePublicModule", "Close", "null", kNoWait, kNoKit);
  return background;
}

void CRunEvents::IncreaseRequestCount() {
  std::wstring name;
  {
    // The lock is held only to copy the name; the registry work runs without it.
    std::lock_guard<std::recursive_mutex> lock(config_->lock);
    name = config_->Software_name;
  }
  // The counter lives under the product's uninstall key, named by the configuration's
  // Software_name.
  const std::wstring key = L"SoftWare\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + name;
  const int count = StoredCount(RegReadString(key, L"RequestTooMuchTimes"));
  // The count only tells "more than a few": at its largest it stays there.
  const int next = count == 0 ? 1 : count == INT_MAX ? count : count + 1;
  if (!RegWriteString(key, L"RequestTooMuchTimes", std::to_wstring(next)))
    KVLOG << " RequestTooMuchTimes could not be written";
}
