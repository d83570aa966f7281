// The install thread: configuration, download address, download attempts, verification, the
// silent installer run and the hand-shake with the window's bar; and the engine's helpers bound
// to this window's configuration. It reports to the window only through posted messages.
#include "Common/install_ui_mainwnd.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cwctype>
#include <thread>

#include "Common/AppGlobals.h"
#include "config/Deployment.h"
#include "flow/DownloadInfo.h"
#include "config/EarlyConfig.h"
#include "config/LocalSettings.h"
#include "download/DownLoadImpl.h"
#include "download/DownloadAddress.h"
#include "download/LibcurlTool.h"
#include "install/FuntionImpl.h"
#include "language/InstalledLanguage.h"
#include "log/Log.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "platform/Time.h"
#include "report/SingleUserLog.h"
#include "util/SystemFacts.h"

namespace {

// Upper bound on download rounds. The loop stops earlier on success or on an error that
// IsPermanentDownloadError reports.
constexpr int kDownloadAttempts = 12;

// Milliseconds as whole seconds.
std::string Seconds(uint32_t ms) { return std::to_string(ms / 1000); }

// Unsigned subtraction keeps the result right across one wrap of the tick counter: a start of
// 0xFFFFFF00 and a now of 0x100 give 0x200.
uint32_t Since(uint32_t tick) { return platform::GetTickCount() - tick; }

// Lowercases ASCII letters only, which is enough for a hexadecimal checksum: "AB12" becomes
// "ab12", and every other byte passes unchanged.
std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Failure report code of a download attempt.
const char* AttemptErrorCode(int result) {
  // Any result not listed is reported as DL017.
  switch (result) {
    case ERR_NETWORK: return "DL010";
    case ERR_NO_SPEED: return "DL011";
    case ERR_GET_LENGTH: return "DL012";
    case ERR_TOO_MANY_REDIRECTS: return "DL022";
    case ERR_OPEN_FILE: return "DL027";
    case ERR_CREATE_THREADS: return "DL028";
    case ERR_CDN_FAIL: return "DL029";
    case ERR_LENGTH_SHORT: return "DL030";
    case ERR_FILE_TOO_SMALL: return "DL031";
    default: return "DL017";
  }
}

// The first line of the MD5 record (at most 260 characters with its end).
bool ReadRecordLine(const std::wstring& path, std::string& line) {
  std::string text;
  // A link is refused before anything is read. The caller then leaves the package and the task
  // file as they are.
  if (platform::IsSymbolicLink(path)) {
    KVLOG << " MD5 record refused, a symbolic link: " << WideToAnsi(path);
    return false;
  }
  if (!platform::ReadRegularFile(path, text)) return false;
  // The line ends at the first CR or LF. Text with neither is taken whole.
  line = text.substr(0, text.find_first_of("\r\n"));
  // 259 characters plus the line end make the 260 of the function's comment. When a line is cut,
  // its checksum part is cut short and no longer matches, so the caller treats the files as stale.
  if (line.size() > 259) line.resize(259);
  return true;
}

// A symbolic link is removed itself, never what it points to.
void DeleteIfExists(const std::wstring& path) {
  // An empty path, which GetPackagePath returns when there is no download folder, is skipped
  // rather than passed to the platform.
  if (!path.empty()) platform::DeleteFilePath(path);
}

}  // namespace

// Only the read of the software name is done under the configuration lock. The address choice
// itself runs unlocked in the free checkRemotePath, with the download folder and a callback that
// posts progress to this window from the thread doing the check.
std::wstring InstallUIMainWnd::checkRemotePath(std::vector<std::wstring> urls, int mode) {
  RemotePathContext context;
  {
    std::lock_guard<std::recursive_mutex> lock(m_pConfigure->lock);
    context.softwareName = m_pConfigure->Software_name;
  }
  context.downloadDir = CSingleUserLog::GetInstance().GetDownloadDirectory();
  context.setProgress = [this](int percent) { PostProgress(percent); };
  return ::checkRemotePath(urls, mode, context);
}

bool InstallUIMainWnd::IsForbidCDN() {
  std::lock_guard<std::recursive_mutex> lock(m_pConfigure->lock);
  return ::IsForbidCDN(m_pConfigure->Software_name);
}

std::wstring InstallUIMainWnd::GetPackageName() {
  std::wstring extra;
  // The label lookup is done before the lock is taken. The package name comes from both the
  // Extra_download_url label and the configured version.
  FindLabelText(L"Extra_download_url", extra);
  std::lock_guard<std::recursive_mutex> lock(m_pConfigure->lock);
  return ::GetPackageName(extra, m_pConfigure->Software_version);
}

std::wstring InstallUIMainWnd::GetPackagePath() {
  const std::wstring dir = CSingleUserLog::GetInstance().GetDownloadDirectory();
  // With no download folder there is no package path. Callers read the empty result as "no
  // package".
  if (dir.empty()) return std::wstring();
  return ::GetPackagePath(dir, GetPackageName());
}

void InstallUIMainWnd::ClearAPPData() {
  const std::wstring path = GetPackagePath();
  // Without a package path nothing is cleared; the step is only logged.
  if (path.empty()) {
    KVLOG << " Clear cache: no package path";
    return;
  }
  ::ClearAPPData(path);
}

int InstallUIMainWnd::GetIEProxyConfig() { return ::GetIEProxyConfig(); }

std::string InstallUIMainWnd::QueryUrl() {
  std::lock_guard<std::recursive_mutex> lock(m_pConfigure->lock);
  // The string is returned by value, so its copy is made while the lock is still held.
  return m_pConfigure->queryUrl;
}

void InstallUIMainWnd::SendErrorReport(const std::string& body, const char* logPrefix) {
  const ServerHosts hosts = CDeployment::Instance().Hosts();
  // A test environment sends its reports to the update host; any other environment sends them to
  // the alert host.
  const std::string host = IsTestEnv() ? hosts.update : hosts.alert;
  std::string answer;
  // When the chosen host is empty, no request is made and the log shows CURLE_URL_MALFORMAT with
  // an empty answer.
  int result = CURLE_URL_MALFORMAT;
  if (!host.empty()) {
    CLibcurlTool tool;
    result = tool.HttpPost("https://" + host + "/api/exception/send", body, answer, nullptr);
  }
  KVLOG << logPrefix << answer << ", return " << result;
}

unsigned int InstallUIMainWnd::AsyncGetCbsInfoThreadFunc(void* window) {
  auto* self = static_cast<InstallUIMainWnd*>(window);
  CConfigure& config = *self->m_pConfigure;
  // The callback refreshes the report's language and version from the configuration. It is passed
  // along with the flag that the install thread sets when it starts.
  return static_cast<unsigned int>(::AsyncGetCbsInfoThreadFunc(config, self->m_bInstallStarted, [self, &config] {
    CSingleUserLog::GetInstance().UpdateLanguageAndVersion(static_cast<EnumLanguage>(self->m_CurrentLanguage.load()),
                                                           WideToAnsi(config.Software_version));
  }));
}

// Runs on its own thread with the window as its argument. It settles the configuration, picks an
// address, downloads with retries and, for an installer package, hands over to VerifyAndInstall.
// Every outcome reaches the window as a posted message. The return value is 1 only for a finished
// download that is not an installer.
unsigned int InstallUIMainWnd::InstallThreadFunc(void* window) {
  auto* self = static_cast<InstallUIMainWnd*>(window);
  CConfigure& config = *self->m_pConfigure;
  CSingleUserLog& report = CSingleUserLog::GetInstance();
  const char* retry = self->RetryLabel();

  // Start.
  const uint32_t t0 = platform::GetTickCount();
  self->m_nProgressCounter1 = 0;
  self->m_nProgressCounter2 = 0;
  self->m_bInstallStarted = true;

  // Configuration: the background answer, else a query of our own, else the embedded one. The
  // lock keeps the background thread out until this is settled.
  int source;
  std::vector<std::wstring> urls;
  std::wstring softwareVersion, md5, md5Extra, extraDownloadUrl;
  {
    std::lock_guard<std::recursive_mutex> lock(config.lock);
    // A state of 2 skips both fetch attempts and the layout fallback. Otherwise the second fetch
    // runs only if the first does not return 1.
    if (config.state != 2) {
      if (config.getDownloadInfoXml(true, false) != 1) config.getDownloadInfoXml(true, true);
      config.parseDownloadInfoXml();
      report.UpdateLanguageAndVersion(static_cast<EnumLanguage>(self->m_CurrentLanguage.load()),
                                      WideToAnsi(config.Software_version));
      // The state is tested again after parsing: the layout's labels are loaded only when neither
      // fetch brought it to 2.
      if (config.state != 2) config.loadFromLayout(*self->labels_, true);
    }
    if (config.state == 2) config.printContent();
    // Everything the rest of the thread needs is copied while the lock is held. Later reads then
    // need no lock and do not see a later change made by the background thread.
    source = config.source;
    urls = config.urls;
    softwareVersion = config.Software_version;
    md5 = config.Md5;
    md5Extra = config.Md5_extra;
    extraDownloadUrl = config.Extra_download_url;
  }
  // Reports "1" when the source is 2, the same source that later clears the cache before
  // downloading.
  report.AddUserLog_funnelPair("Download", "DownloadConfigReady", "default_config", source == 2 ? "1" : "0", false,
                               false);

  // Address.
  std::wstring url = self->checkRemotePath(urls, 1);
  float osNumber = 0;
  GetOSName(osNumber);
  // Below OS version 10, an address containing "_mxwin.exe" is probed with a GET. Only a 404
  // replaces it, with the Download_url label or else Extra_download_url, whichever is found first
  // and is not a CDN address. Any other status or curl failure keeps the address.
  if (osNumber < 10.0f && url.find(L"_mxwin.exe") != std::wstring::npos) {
    std::string headers;
    long status = 0;
    CURLcode rc;
    {
      CLibcurlTool tool;
      rc = tool.httpGet(WideToAnsi(url).c_str(), headers, status);
    }
    KVLOG << " Curl check win78 link, http code is " << status << ", curl code is " << static_cast<int>(rc);
    if (status == 404) {
      std::wstring label;
      if (self->FindLabelText(L"Download_url", label) && !IsCdnUrl(label)) {
        url = label;
        KVLOG << " UrlUsed change to: " << WideToAnsi(url);
      } else if (self->FindLabelText(L"Extra_download_url", label) && !IsCdnUrl(label)) {
        url = label;
        KVLOG << " UrlUsed change to: " << WideToAnsi(url);
      }
    }
  }
  self->SetUrlUsed(url);
  // An address of fewer than 5 characters counts as none. The state becomes 1, DL023 is reported
  // and ERR_NO_URL goes to the window, with no download attempted.
  if (url.size() < 5) {
    KVLOG << "url is empty";
    {
      std::lock_guard<std::recursive_mutex> lock(config.lock);
      config.state = 1;
    }
    report.AddUserEvent("Other", "FlowError", "DL023", 0);
    self->PostMessage(WM_DOWNLOADFAIL, ERR_NO_URL);
    return 0;
  }

  report.languageLocked = true;
  const uint32_t t1 = platform::GetTickCount();
  {
    char text[64];
    // t1 - t0 is a whole number of milliseconds, so the floor to hundredths leaves it unchanged:
    // 1234 prints "1234.00".
    std::snprintf(text, sizeof text, "%.2f", std::floor(static_cast<double>(t1 - t0) * 100) / 100);
    KVLOG << " Speed-Test Totally Take " << text << " ms";
  }
  self->GetIEProxyConfig();

  // Package files, and what an earlier run left of them.
  const std::wstring package = self->GetPackagePath();
  const std::wstring taskFile = package + L".xml", record = package + L".db";
  std::string line;
  // A record from an earlier run reads version###checksum. If its version matches and its
  // lowercased checksum equals either configured checksum, the package and the task file stay so
  // the download can continue; otherwise both are deleted. Without "###", the whole line is the
  // version and the checksum is empty. The record itself is deleted whenever it was read.
  if (!package.empty() && ReadRecordLine(record, line)) {
    size_t mark = line.find("###");
    std::string version = line.substr(0, mark);
    std::string checksum = mark == std::string::npos ? std::string() : Lower(line.substr(mark + 3));
    bool same = version == WideToAnsi(softwareVersion) &&
                (checksum == WideToAnsi(md5) || checksum == WideToAnsi(md5Extra));
    if (!same) {
      DeleteIfExists(package);
      DeleteIfExists(taskFile);
    }
    DeleteIfExists(record);
  }
  // Source 2 clears the cached package after the record check, even when that check kept the
  // files.
  if (source == 2) {
    KVLOG << " Configure Load From File, clearAppData Before Download! ";
    self->ClearAPPData();
  }

  const std::string address = WideToAnsi(url);
  const char* addressType = GetCdnHostKind(address) == 12 ? "Extra_download_url" : "Download_url";
  report.AddUserEvent("Download", "3.Downloading...", retry, 0);
  report.AddUserLog_funnel("CoreFuncEvent", "Downloading", 2, "Download", "Downloading", "null", false, false);

  // Download attempts; a later one continues from the task file.
  int result = ERR_GET_LENGTH;
  for (int i = 1; i <= kDownloadAttempts; ++i) {
    char type[256];
    // The round number goes into the reported type: the third round on the main address reports
    // "Download_url-3".
    std::snprintf(type, sizeof type, "%s-%d", addressType, i);
    report.AddUserLog_funnelPair("Download", "Use download address", "Use download address Type", type, false, false);
    report.AddUserLog_funnelPair("Download", "SliceDownloadStart", "", "", false, false);
    KVLOG << " Tasks info, round begin, current = " << i << ", total = " << kDownloadAttempts;
    std::string cdnReport;
    // Without a download folder there is no file to write: the attempt cannot open its output.
    result = package.empty() ? ERR_OPEN_FILE
                             : CDownLoadImpl::SuperDownloadFile(url.c_str(), package.c_str(), cdnReport, true);
    KVLOG << " Tasks info, round end, current = " << i << ", total = " << kDownloadAttempts << ", result = " << result;
    // The CDN report is sent whenever the attempt filled it, whether the attempt succeeded or not.
    if (!cdnReport.empty()) report.AddUserEvent("Other", "CDNInfor", cdnReport.c_str(), 0);
    if (result == ERR_SUCCESS) {
      // The count logged is the number of failed rounds: success in round 3 logs 2.
      if (i != 1) KVLOG << "Success" << "\xEF\xBC\x8C" << "The Retry Frequency is: " << (i - 1);
      break;
    }
    report.AddUserEvent("Other", "FlowError", AttemptErrorCode(result), 0);
    // A redirect loop sends its error report, with the query URL and the address, before the
    // permanent-error check below ends the loop.
    if (result == ERR_TOO_MANY_REDIRECTS) {
      const std::string body = FormEncode({{"pid", std::to_string(config.Downloader_id)},
                                           {"type", "2"},
                                           {"exception_code", "Url_Too_Many_Redirects"},
                                           {"other", self->QueryUrl() + "," + address}});
      self->SendErrorReport(body, " Send error report1, response is ");
    }
    // A refusal no attempt can mend (disk full, the file refused, a certificate that does not
    // verify, a bad address or output, a redirect loop) ends the download now.
    if (IsPermanentDownloadError(static_cast<EnumErrorCode>(result))) {
      KVLOG << " download refused for good: " << result << ", no further attempt";
      break;
    }
    // After the twelfth failure the log shows 11, which follows the same i - 1 count as the other
    // rounds.
    if (i == kDownloadAttempts) {
      KVLOG << " The Retry Frequency is: " << kDownloadAttempts - 1;
      break;
    }
    KVLOG << " The Retry Frequency is: " << (i - 1);
  }

  const uint32_t t2 = platform::GetTickCount();
  report.AddUserLog_funnel("CoreFuncEvent", "Downloading", 3, "Download", "DownFinsh", "null", false, false);
  // Download time counts from t1, after the address check, so the probe and the speed test are not
  // in it.
  const uint32_t downloadMs = t2 - t1;
  report.AddUserEvent("Other", "MDownloadTime", Seconds(downloadMs).c_str(), 0);
  report.AddUserLog_funnel("CoreFuncEvent", "Downloading", 0, "Download", "CoreFuncEnd", "null", false, false);
  {
    // A download of less than a second is measured in milliseconds rather than divided by 0.
    double seconds = downloadMs / 1000;
    // At 250 ms the integer division gives 0, so seconds becomes 0.25; 0 ms becomes 0.001. From
    // 1000 ms on, whole seconds are used, so 1999 ms counts as 1.
    if (seconds == 0) seconds = (downloadMs == 0 ? 1 : downloadMs) / 1000.0;
    char speed[64];
    std::snprintf(speed, sizeof speed, "%.2fMB/s", self->m_nPackageSize.load() / seconds / 1024 / 1024);
    report.AddUserEvent("Other", "DownloadSpeed", speed, 0);
  }
  // t3 is taken after the speed report, so DownloadTime can exceed MDownloadTime by that work.
  // Both are whole seconds counted from t1.
  const uint32_t t3 = platform::GetTickCount();
  const std::string downloadTime = Seconds(t3 - t1);
  report.AddUserEvent("Other", "DownloadTime", downloadTime.c_str(), 0);
  KVLOG << " DownloadTime total use " << downloadTime;
  // This duration counts from the Install click tick rather than from t1.
  report.AddUserLog_funnelPair("RunningTime", "DownloadDuration", "DownloadCompleted",
                               Seconds(t3 - self->m_dwInstallClickTick.load()), false, false);

  // Any failure, including a round ended early by a permanent error, reaches the window as
  // WM_DOWNLOADFAIL with the last result in wParam.
  if (result != ERR_SUCCESS) {
    report.AddUserEvent("Other", "DownErrorCode", ("error_" + std::to_string(result)).c_str(), 0);
    self->PostMessage(WM_DOWNLOADFAIL, static_cast<uintptr_t>(result));
    return 0;
  }
  report.AddUserLog_funnelPair("Download", "DownloadSuccess", "", "", false, false);
  report.AddUserLog_funnelEx("Download", "MDownSuccess", {{"Download address", addressType}, {"AddressType", "NO"}},
                             false, false);

  // Not an installer (an Android package, say): nothing to verify or run.
  if (!EndsWithExe(extraDownloadUrl)) {
    // The test is made on the Extra_download_url value, not on the downloaded file.
    self->PostMessage(WM_NOINSTALLFINISH);
    KVLOG << "APP DownloaderSucceed";
    return 1;
  }
  // t3 is passed as the end of the download, and the total install minutes are measured from it.
  return self->VerifyAndInstall(package, t3);
}

// Runs on the install thread after a successful download. It checks the package, runs its
// installer within a time limit, reports, and waits for the bar before posting WM_INSTALLFINISH.
// Every path returns 0; outcomes reach the window only as posted messages.
unsigned int InstallUIMainWnd::VerifyAndInstall(const std::wstring& package, uint32_t downloadEndTick) {
  CConfigure& config = *m_pConfigure;
  CSingleUserLog& report = CSingleUserLog::GetInstance();
  const char* retry = RetryLabel();
  int source, installTimeout;
  std::wstring md5, md5Extra, softwareVersion, softwareName;
  {
    // These values are copied under the lock, as in the download step, so later steps read stable
    // copies.
    std::lock_guard<std::recursive_mutex> lock(config.lock);
    source = config.source;
    installTimeout = config.InstallTimeout;
    md5 = config.Md5;
    md5Extra = config.Md5_extra;
    softwareVersion = config.Software_version;
    softwareName = config.Software_name;
  }

  // Verification.
  m_dwVerifyStartTick = platform::GetTickCount();
  // m_nStopCreep stays 0 while checking and is set to 1 on both ways out: a failed signature, or
  // the start of installation.
  m_nStopCreep = 0;
  PostMessage(WM_DOWNLOADFINISH);
  report.AddUserEvent("Download", "Md5CheckStart", "", 0);
  report.AddUserLog_funnel("CoreFuncEvent", "Md5Check", 0, "Download", "CoreFuncStart", "null", false, false);
  report.AddUserLog_funnel("CoreFuncEvent", "Md5Check", 1, "Download", "Md5CheckStart", "null", false, false);
  // One descriptor from here to the run: the bytes hashed and verified are the bytes that run.
  CVerifiedPackage checked;
  checked.Open(package);
  // The embedded configuration has no checksum of the server's package: only the signature counts.
  const bool md5ok =
      source == 2 || CDownLoadImpl::checkMD5(checked.fd(), package, md5, md5Extra, softwareVersion) == 1;
  KVLOG << " after md5";
  std::wstring trustMessage;
  // The signature is checked even when the checksum failed, so the report below can tell which
  // check failed.
  const bool sigok = FuntionImpl::VerifyEmbeddedSignature(checked.fd(), package, trustMessage);
  // The hook runs after both checks and before the installer, with the package path.
  if (m_afterVerifyHook) m_afterVerifyHook(package);

  report.AddUserEvent("Other", "MMD5CheckTime", Seconds(Since(m_dwVerifyStartTick)).c_str(), 0);
  report.AddUserLog_funnel("CoreFuncEvent", "Md5Check", 2, "Download", "Md5CheckFinsh", "null", false, false);
  const std::string verifySeconds = Seconds(Since(m_dwVerifyStartTick));
  report.AddUserEvent("Other", "MD5CheckTime", verifySeconds.c_str(), 0);
  report.AddUserLog_funnel("CoreFuncEvent", "Md5Check", 0, "Download", "CoreFuncEnd", "null", false, false);
  report.AddUserLog_funnelPair("RunningTime", "VerificationDuration", "VerificationDurationPar", verifySeconds, false,
                               false);
  report.AddUserEvent("Download", "Md5CheckFinsh", "", 0);

  if (!md5ok || !sigok) {
    // Only the signature failed gives DL014, both failed gives DL015, and only the checksum failed
    // gives DL013. The source number fills the exception name: source 1 gives
    // "MD5_Check_Fail_Cfg1".
    const char* code = !sigok ? (md5ok ? "DL014" : "DL015") : "DL013";
    const char* exception = !sigok ? (md5ok ? "Hash_Check_Fail_Cfg%d" : "MD5_Hash_Check_Fail_Cfg%d")
                                   : "MD5_Check_Fail_Cfg%d";
    report.AddUserEvent("Other", "FlowError", code, 0);
    char kind[64];
    std::snprintf(kind, sizeof kind, exception, source);
    const std::string body = FormEncode({{"pid", std::to_string(Downloader_id)},
                                         {"type", "2"},
                                         {"exception_code", kind},
                                         {"other", QueryUrl() + "," + WideToAnsi(GetUrlUsed())}});
    SendErrorReport(body, " Send error report2, response is ");
    // A checksum failure with a good signature only sends the report and goes on to installation.
    if (!sigok) {
      // A package that does not verify to a trusted publisher is never run; it stays on disk.
      m_nStopCreep = 1;
      PostMessage(WM_VERIFYFAIL);
      return 0;
    }
  }

  // Installation.
  m_nStopCreep = 1;
  report.AddUserEvent("Download", "4.DownFinsh", retry, 0);
  const FuntionImpl::SilentCommandLine line = FuntionImpl::BuildSilentCommandLine(
      GetInstallDirectory(), m_CurrentLanguage.load(), Downloader_id, report.GetLogDirectory(), softwareName,
      FuntionImpl::TrackingToken(m_bTrackingFlag, platform::OwnExecutablePath()), platform::GetLocalTime());
  m_dwInstallerStartTick = platform::GetTickCount();
  KVLOG << " [Download File Path]: " << WideToAnsi(package);
  KVLOG << " [Start Install CmdLine]: " << WideToAnsi(line.text);
  report.AddUserEvent("Download", "5.ProgramInstall", retry, 0);
  report.AddUserLog_funnel("CoreFuncEvent", "Installing", 0, "Download", "CoreFuncStart", "null", false, false);
  report.AddUserLog_funnel("CoreFuncEvent", "Installing", 1, "Download", "ProgramInstall", "null", false, false);

  FuntionImpl::CInstallerRun run;
  run.Start(checked, line.args);
  // The flag is false only from just after the installer starts until it ends or times out. It is
  // cleared before WM_INSTALLSTART is posted.
  m_bInstallerDone = false;
  PostMessage(WM_INSTALLSTART);
  const FuntionImpl::InstallerRunResult outcome = run.Wait(installTimeout, m_nInstallWaitStepMs);
  // A run that outlasts installTimeout ends here with WM_INSTALLTIMEOUT; none of the finish events
  // below are reported.
  if (!outcome.finished) {
    m_bInstallerDone = true;
    report.AddUserEvent("Other", "FlowError", "DL016", 0);
    report.AddUserLog_funnel("CoreFuncEvent", "Installing", 0, "Download", "CoreFuncEnd", "null", false, false);
    KVLOG << " Cmd nWaitSeconds timed out: " << installTimeout;
    PostMessage(WM_INSTALLTIMEOUT);
    return 0;
  }
  report.AddUserEvent("Other", "MInstallTime", Seconds(Since(m_dwInstallerStartTick)).c_str(), 0);
  report.AddUserLog_funnel("CoreFuncEvent", "Installing", 2, "Download", "ProgramFinsh", "null", false, false);
  KVLOG << " install Finished, nWaitSeconds: " << outcome.waits;
  m_bInstallerDone = true;
  const int shown = GetProgress();
  KVLOG << " install Finished, progress: " << shown;
  // Below 99 the event is left unset here, and the wait further down blocks until something else
  // sets it.
  if (shown >= 99) m_ProgressFinish100.Set();

  report.AddUserEvent("Download", "6.ProgramFinsh", retry, 1);
  report.AddUserLog_funnel("CoreFuncEvent", "Installing", 0, "Download", "CoreFuncEnd", "null", false, false);
  if (report.backgroundMode)
    report.AddUserLog_funnelPair("InstallationSuccessful", "ProgramInstallSuccess", "PSuccessbackend", "", false, false);
  const std::string installSeconds = Seconds(Since(m_dwInstallerStartTick));
  report.AddUserEvent("Other", "InstallTime", installSeconds.c_str(), 0);
  if (!softwareVersion.empty()) report.AddUserEvent("Other", "ProductVersion", WideToAnsi(softwareVersion).c_str(), 0);
  report.AddUserLog_funnelPair("RunningTime", "ActualTime", "InstCompletedClosed", installSeconds, false, false);

  // The product's web page in the UI language.
  std::wstring page;
  // The language is saved whether or not a page was opened, quiet mode included.
  if (m_bQuiet) {
    // An unattended install opens nothing on the desktop of whoever is at the machine.
    KVLOG << " Quiet: the product page is not opened";
  } else if (FindLabelText(Utf8ToWide(GetLanguageInfo(m_CurrentLanguage.load()).productUrlLabel), page) &&
             !page.empty()) {
    KVLOG << " Open Url: " << WideToAnsi(page);
    FuntionImpl::OpenUrl(page);
  }
  SaveInstalledLanguage(Downloader_id, m_CurrentLanguage.load(), softwareName);

  // The finished page comes only once the bar has run to its end.
  m_ProgressFinish100.Wait(platform::kInfinite);
  PostMessage(WM_INSTALLFINISH);
  {
    // Minutes since the download ended are floored to hundredths and then printed to one decimal:
    // 100000 ms gives 1.66, which prints "1.7".
    double minutes = std::floor(Since(downloadEndTick) / 60000.0 * 100) / 100;
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", minutes);
    KVLOG << " Install Totally Take " << text << " minutes And Send To Server";
  }
  // The cache is cleared after WM_INSTALLFINISH is posted, on every install that finished.
  ClearAPPData();

  if (IsAutoRun()) {
    // Unattended test cycles: clean up, let the next instance take the lock, start it, and go.
    std::this_thread::sleep_for(std::chrono::milliseconds(m_nForceExitPauseMs));
    KVLOG << " Force Exit 1";
    DeleteIfExists(package);
    KVLOG << " Force Exit 2";
    DeleteIfExists(package + L".xml");
    KVLOG << " Force Exit 3";
    DeleteIfExists(package + L".db");
    KVLOG << " Force Exit 4";
    AppGlobals::ReleaseInstanceMutex();
    KVLOG << " Force Exit 5";
    KVLOG << " Force Exit 6";
    errno = 0;
    const bool started = platform::StartSelfDetached({});
    KVLOG << " Force Exit 7 error code =" << (started ? 1 : 0) << ", " << (started ? 0 : errno);
    PostMessage(WM_CLOSE);
    KVLOG << " Force Exit 8";
  }

  // The start request is posted only when NeedStart_flag is 1, and always after WM_INSTALLFINISH.
  if (NeedStart_flag == 1) PostMessage(WM_KV_STARTCLICK);
  return 0;
}
