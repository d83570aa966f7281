// The install controller: configuration, download address, download attempts, verification, the
// silent installer run and the hand-over with whoever shows the bar. It tells its observer what
// happens and never touches a window.
#include "flow/InstallController.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "config/Deployment.h"
#include "flow/DownloadInfo.h"
#include "config/EarlyConfig.h"
#include "config/LocalSettings.h"
#include "download/DownLoadImpl.h"
#include "download/DownloadAttempts.h"
#include "download/DownloadSession.h"
#include "flow/AnalyticsDownloadHost.h"
#include "download/DownloadAddress.h"
#include "download/LibcurlTool.h"
#include "flow/WorkerThread.h"
#include "install/FuntionImpl.h"
#include "install/VerifiedPackage.h"
#include "language/InstalledLanguage.h"
#include "language/Languages.h"
#include "log/Log.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "platform/Text.h"
#include "platform/Time.h"
#include "report/SingleUserLog.h"
#include "util/Helpers.h"
#include "util/SystemFacts.h"

namespace {


// The number of attempts given to RunDownloadAttempts. Without a download folder it is also the
// number of simulated attempts, so such a run files twelve failure reports.
constexpr int kDownloadAttempts = 12;

// Milliseconds as whole seconds.
std::string Seconds(uint32_t ms) { return std::to_string(ms / 1000); }

// The subtraction is unsigned, so a tick reading that wrapped past the counter's top since `tick`
// still gives the elapsed difference, as long as less than one full counter cycle passed.
uint32_t Since(uint32_t tick) { return platform::GetTickCount() - tick; }

// Failure report code of a download attempt.
const char* AttemptErrorCode(int result) {
  // Each listed engine result has its own report code; any other result, including a code added to
  // the engine later, falls to the default code.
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
  // A record path that is a symbolic link is refused before any read. Run then acts as if there
  // were no record, so the package, the task file and the link itself are all left in place.
  if (platform::IsSymbolicLink(path)) {
    KVLOG << " MD5 record refused, a symbolic link: " << WideToAnsi(path);
    return false;
  }
  if (!platform::ReadRegularFile(path, text)) return false;
  // With no line end, find_first_of gives npos and substr keeps the whole text. An empty file
  // gives an empty line and still returns true.
  line = text.substr(0, text.find_first_of("\r\n"));
  // This keeps 259 characters; the 260 in the comment above counts one more for the line's end.
  if (line.size() > 259) line.resize(259);
  return true;
}

// A symbolic link is removed itself, never what it points to.
void DeleteIfExists(const std::wstring& path) {
  // An empty path deletes nothing, so a run without a download folder touches no file here.
  if (!path.empty()) platform::DeleteFilePath(path);
}
// How often the install thread looks at a stop while it waits for another thread.
constexpr uint32_t kStopPollMs = 100;

}  // namespace

// `stop_` is built by its member initializer before this body runs, so the configuration receives
// the live token. Its own transfers then end on the same Stop().
CInstallController::CInstallController(std::shared_ptr<CConfigure> config,
                                       std::shared_ptr<const toolkit::ILabelLookup> labels, CProductFlags flags)
    : config_(std::move(config)), labels_(std::move(labels)), flags_(flags) {
  config_->stop = stop_;
}

// Stop() comes first so every stage starts winding down. WaitForThreads then waits at most
// kStopWaitMs, and longer only while the product's installer is still running.
CInstallController::~CInstallController() {
  Stop();
  WaitForThreads(kStopWaitMs);
}

// ---- threads and the one stop

bool CInstallController::StartQuery() {
  // Callers may race; the mutex makes sure only one query thread exists at a time.
  std::lock_guard<std::mutex> lock(mutex_);
  // A query that is still going counts as started: no second thread is made and true is returned.
  // false comes only after a stop.
  if (queryThread_ && !queryThread_->Ended()) return true;
  if (stop_->Requested()) return false;
  // The thread holds what it uses: a stop may leave it finishing its last transfer after we are gone.
  std::shared_ptr<CConfigure> config = config_;
  std::shared_ptr<std::atomic<bool>> started = installStarted_;
  std::shared_ptr<std::atomic<int>> language = sharedLanguage_;
  // The lambda captures shared copies, not `this`. The language callback therefore reads
  // `sharedLanguage_`, which SetLanguage keeps in step with `language_`, because the member itself
  // is gone once the controller is.
  queryThread_ = std::make_unique<CWorkerThread>([config, started, language] {
    return static_cast<unsigned int>(::AsyncGetCbsInfoThreadFunc(*config, *started, [config, language] {
      CSingleUserLog::GetInstance().UpdateLanguageAndVersion(static_cast<EnumLanguage>(language->load()),
                                                             WideToAnsi(config->Software_version));
    }));
  });
  return true;
}

bool CInstallController::QueryEnded() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // A query that was never started counts as ended, so SettleConfiguration's wait passes at once
  // and it asks on its own.
  return !queryThread_ || queryThread_->Ended();
}

bool CInstallController::Start(const CInstallRequest& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stop_->Requested()) {
    KVLOG << " Install not started: the installer is stopping";
    return false;
  }
  // Checked under the same lock that creates the thread, so two Start calls cannot both launch a
  // run.
  if (installThread_ && !installThread_->Ended()) {
    KVLOG << " Install not started: a run is going on";
    return false;
  }
  // Reset before the thread exists, so Outcome() never shows the previous run's end for this one.
  outcome_ = FLOW_OUTCOME_NONE;
  installThread_ = std::make_unique<CWorkerThread>([this, request] { return Run(request); });
  return true;
}

bool CInstallController::Running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return installThread_ && !installThread_->Ended();
}

unsigned int CInstallController::Result() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns 0 before any run. Run gives 1 only on the not-an-installer path; every other end goes
  // through End with 0.
  return installThread_ ? installThread_->Result() : 0;
}

void CInstallController::Stop() {
  // Once the request is seen as made, later calls return without logging or setting the event
  // again.
  if (stop_->Requested()) return;
  stop_->Request();
  KVLOG << " Install controller: stop" << (installerRunning_.load() ? ", after the running installer ends" : "");
  // Setting the event wakes the install thread's waits at once: WaitUnlessStopped, the observer's
  // WaitForBar and the AutoRun pause.
  stopEvent_.Set();
}

bool CInstallController::WaitForThreads(uint32_t timeoutMs) {
  // The pointers are collected under the lock, but the waiting happens without it. The install
  // thread takes `mutex_` itself (QueryEnded, UrlUsed), so waiting while holding the lock could
  // keep it from ever ending.
  std::vector<CWorkerThread*> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (installThread_) threads.push_back(installThread_.get());
    if (queryThread_) threads.push_back(queryThread_.get());
  }
  // One budget covers all threads. For example, with 2000 ms, if the install thread takes 1500 ms,
  // the query thread gets the remaining 500 ms.
  const uint32_t start = platform::GetTickCount();
  bool all = true;
  for (CWorkerThread* thread : threads) {
    // The installer is never cut short: while it runs, its own time limit bounds the wait.
    for (;;) {
      const uint32_t spent = platform::GetTickCount() - start;
      // Clamped so an overrun gives 0 rather than a wrapped huge value. For example, spent 2100 of
      // 2000 gives left 0.
      const uint32_t left = spent >= timeoutMs ? 0 : timeoutMs - spent;
      // Steps of at most kStopPollMs keep `installerRunning_` rechecked. With 250 ms left the
      // waits are 100, 100, then 50. With nothing left, Wait(0) only polls.
      if (thread->Wait(left == 0 ? 0 : std::min<uint32_t>(left, kStopPollMs))) break;
      // Past the budget, the loop keeps polling for as long as the installer runs. It gives up on
      // a thread only once no installer is running.
      if (left == 0 && !installerRunning_.load()) {
        all = false;
        break;
      }
    }
  }
  return all;
}

bool CInstallController::WaitUnlessStopped(const std::function<bool()>& done) {
  while (!done()) {
    // Returns false as soon as the stop event is set, even if `done` has not become true.
    if (stopEvent_.Wait(kStopPollMs)) return false;
  }
  // A stop that arrived together with `done` still wins, so the caller never continues past a
  // stop.
  return !stop_->Requested();
}

unsigned int CInstallController::End(EnumFlowOutcome outcome, unsigned int result) {
  // Storing the outcome here lets every exit of Run and VerifyAndInstall be a single `return
  // End(...)`.
  outcome_ = outcome;
  return result;
}

void CInstallController::Emit(EnumFlowEvent event, int code) {
  // Without an observer, events are dropped; SetObserver must come before Start, since `observer_`
  // is read here without a lock.
  if (observer_) observer_->OnFlowEvent(event, code);
}

std::wstring CInstallController::UrlUsed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return urlUsed_;
}

// ---- the engine's rules with this configuration

std::wstring CInstallController::checkRemotePath(std::vector<std::wstring> urls, int mode) {
  RemotePathContext context;
  {
    // Only the name is read under the configuration lock. The engine call below, possibly a speed
    // test, runs without holding it.
    std::lock_guard<std::recursive_mutex> lock(config_->lock);
    context.softwareName = config_->Software_name;
  }
  context.downloadDir = CSingleUserLog::GetInstance().GetDownloadDirectory();
  // The callback captures `this`, so the engine's progress reaches the current observer.
  context.setProgress = [this](int percent) {
    if (observer_) observer_->OnProgress(percent);
  };
  return ::checkRemotePath(urls, mode, context);
}

std::wstring CInstallController::GetPackageName() const {
  std::wstring extra;
  // The lookup's result is not checked: a missing label leaves `extra` empty for GetPackageName.
  labels_->FindLabelText(L"Extra_download_url", extra);
  std::lock_guard<std::recursive_mutex> lock(config_->lock);
  return ::GetPackageName(extra, config_->Software_version);
}

std::wstring CInstallController::GetPackagePath() const {
  const std::wstring dir = CSingleUserLog::GetInstance().GetDownloadDirectory();
  // No download folder means no package path. Run and ClearAPPData both treat the empty path as
  // having no package.
  if (dir.empty()) return std::wstring();
  return ::GetPackagePath(dir, GetPackageName());
}

void CInstallController::ClearAPPData() const {
  const std::wstring path = GetPackagePath();
  if (path.empty()) {
    KVLOG << " Clear cache: no package path";
    return;
  }
  ::ClearAPPData(path);
}

std::string CInstallController::QueryUrl() const {
  std::lock_guard<std::recursive_mutex> lock(config_->lock);
  return config_->queryUrl;
}

void CInstallController::SendErrorReport(const std::string& body, const char* logPrefix) {
  const ServerHosts hosts = CDeployment::Instance().Hosts();
  // A test environment reports to the update host, any other to the alert host.
  const std::string host = IsTestEnv() ? hosts.update : hosts.alert;
  std::string answer;
  // With no host, nothing is sent, and the log shows this code with an empty answer.
  int result = CURLE_URL_MALFORMAT;
  if (!host.empty()) {
    CLibcurlTool tool;
    // The report transfer sees the stop token, so a stop can cut it short.
    tool.setStop(stop_.get());
    result = tool.HttpPost("https://" + host + "/api/exception/send", body, answer, nullptr);
  }
  // Only the first 200 characters of the answer are logged.
  KVLOG << logPrefix << answer.substr(0, 200) << ", return " << result;
}

// ---- the flow

bool CInstallController::SettleConfiguration() {
  // The background query answers first (it holds the configuration's lock while it asks); a stop
  // ends its transfer too.
  if (!WaitUnlessStopped([this] { return QueryEnded(); })) return false;
  CConfigure& config = *config_;
  // The lock is held through the fetches and parsing below. This is why the background query,
  // which takes the same lock, is waited for first.
  std::lock_guard<std::recursive_mutex> lock(config.lock);
  if (config.state != CONFIG_STATE_LOADED) {
    // The second fetch, with its last argument true, runs only when the first does not return 1
    // and no stop is pending.
    if (config.getDownloadInfoXml(true, false) != 1 && !stop_->Requested()) config.getDownloadInfoXml(true, true);
    if (stop_->Requested()) return false;
    // Parsing runs even when both fetches failed. If the state is still not loaded afterwards, the
    // layout's labels fill the configuration.
    config.parseDownloadInfoXml();
    CSingleUserLog::GetInstance().UpdateLanguageAndVersion(static_cast<EnumLanguage>(language_.load()),
                                                           WideToAnsi(config.Software_version));
    if (config.state != CONFIG_STATE_LOADED) config.loadFromLayout(*labels_, true);
  }
  if (config.state == CONFIG_STATE_LOADED) config.printContent();
  return true;
}

unsigned int CInstallController::Run(const CInstallRequest& request) {
  CSingleUserLog& report = CSingleUserLog::GetInstance();
  const char* retry = request.retry ? "Retry" : "First";

  // Start.
  const uint32_t t0 = platform::GetTickCount();
  // Set before the configuration settles, so a background query still running can see that the
  // install has begun.
  installStarted_->store(true);
  // Reset so that the compare-exchange in the progress callback records the first positive total
  // of this run only.
  packageSize_ = 0;

  // Configuration: the background answer, else a query of our own, else the embedded one.
  if (!SettleConfiguration()) return End(FLOW_OUTCOME_STOPPED);
  int source;
  std::vector<std::wstring> urls;
  std::wstring softwareVersion, md5, md5Extra, extraDownloadUrl;
  {
    // A snapshot under the lock: the later stages use one consistent set of values without holding
    // the lock across the download.
    std::lock_guard<std::recursive_mutex> lock(config_->lock);
    source = config_->source;
    urls = config_->urls;
    softwareVersion = config_->Software_version;
    md5 = config_->Md5;
    md5Extra = config_->Md5_extra;
    extraDownloadUrl = config_->Extra_download_url;
  }
  report.AddUserLog_funnelPair("Download", "DownloadConfigReady", "default_config", source == CONFIG_SOURCE_EMBEDDED ? "1" : "0", kNoWait, kNoKit);

  // Address.
  std::wstring url = checkRemotePath(urls, 1);
  if (stop_->Requested()) return End(FLOW_OUTCOME_STOPPED);
  float osNumber = 0;
  GetOSName(osNumber);
  // Only below OS number 10, and only for an address containing `_mxwin.exe`, is the address
  // probed. Only a 404 replaces it: first with Download_url, else with Extra_download_url, each
  // only when found and not a CDN address; otherwise the address stays.
  if (osNumber < 10.0f && url.find(L"_mxwin.exe") != std::wstring::npos) {
    std::string headers;
    long status = 0;
    CURLcode rc;
    {
      CLibcurlTool tool;
      tool.setStop(stop_.get());
      rc = tool.httpGet(WideToAnsi(url).c_str(), headers, status);
    }
    KVLOG << " Curl check win78 link, http code is " << status << ", curl code is " << static_cast<int>(rc);
    if (status == 404) {
      std::wstring label;
      if (labels_->FindLabelText(L"Download_url", label) && !IsCdnUrl(label)) {
        url = label;
        KVLOG << " UrlUsed change to: " << WideToAnsi(url);
      } else if (labels_->FindLabelText(L"Extra_download_url", label) && !IsCdnUrl(label)) {
        url = label;
        KVLOG << " UrlUsed change to: " << WideToAnsi(url);
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored under `mutex_` because UrlUsed may read it from other threads during the run.
    urlUsed_ = url;
  }
  // Anything shorter than five characters, an empty string included, counts as no address. The
  // configuration is marked not loaded so the next run's SettleConfiguration fetches it again.
  if (url.size() < 5) {
    KVLOG << "url is empty";
    {
      std::lock_guard<std::recursive_mutex> lock(config_->lock);
      config_->state = CONFIG_STATE_NOT_LOADED;
    }
    report.AddUserEvent("Other", "FlowError", "DL023", kNoWait);
    Emit(FLOW_DOWNLOAD_FAILED, ERR_NO_URL);
    return End(FLOW_OUTCOME_DOWNLOAD_FAILED);
  }

  report.languageLocked = true;
  const uint32_t t1 = platform::GetTickCount();
  {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", std::floor(static_cast<double>(t1 - t0) * 100) / 100);
    KVLOG << " Speed-Test Totally Take " << text << " ms";
  }
  ::GetIEProxyConfig();

  // Package files, and what an earlier run left of them.
  const std::wstring package = GetPackagePath();
  const std::wstring taskFile = package + L".xml", record = package + L".db";
  std::string line;
  // The record reads `version###checksum`. For example, `5.2.1###ABC` gives version `5.2.1` and
  // checksum `abc`. Without `###`, the whole line is the version and the checksum is empty.
  if (!package.empty() && ReadRecordLine(record, line)) {
    size_t mark = line.find("###");
    std::string version = line.substr(0, mark);
    std::string checksum = mark == std::string::npos ? std::string() : platform::Lower(line.substr(mark + 3));
    bool same = version == WideToAnsi(softwareVersion) &&
                (checksum == WideToAnsi(md5) || checksum == WideToAnsi(md5Extra));
    // The partial package and its task file survive only when both version and checksum match, so
    // a resume never continues a different package. The record is removed either way.
    if (!same) {
      DeleteIfExists(package);
      DeleteIfExists(taskFile);
    }
    DeleteIfExists(record);
  }
  // Runs the engine's cleanup on the package path before the download starts.
  if (source == CONFIG_SOURCE_EMBEDDED) {
    KVLOG << " Configure Load From File, clearAppData Before Download! ";
    ClearAPPData();
  }

  const std::string address = WideToAnsi(url);
  // A host of kind CDN_HOST_ALI is reported as the extra address; any other host as the main one.
  const char* addressType = GetCdnHostKind(address) == CDN_HOST_ALI ? "Extra_download_url" : "Download_url";
  report.AddUserEvent("Download", "3.Downloading...", retry, kNoWait);
  report.AddUserLog_funnel("CoreFuncEvent", "Downloading", 2, "Download", "Downloading", "null", kNoWait, kNoKit);

  // Download attempts; a later one continues from the task file.
  DownloadSession session;
  session.options = DownloadOptions::ForPackage(true);
  session.limits = downloadLimits;
  session.host = &AnalyticsDownloadHost();
  session.progress = [this](int64_t downloaded, int64_t total) {
    int64_t none = 0;
    // Only the first positive total is kept, since later calls find a nonzero value and leave it.
    // If no positive total ever arrives, the size stays 0 and the reported speed is 0.00MB/s.
    if (total > 0) packageSize_.compare_exchange_strong(none, total);
    if (observer_) observer_->OnDownloadProgress(downloaded, total);
  };
  session.stop = stop_.get();
  DownloadAttemptHandlers handlers;
  // The handlers capture locals by reference. This holds because both RunDownloadAttempts and the
  // loop below call them before Run moves on. The type reads, for example, `Download_url-3` on the
  // third attempt.
  handlers.begin = [&](int i, int total) {
    char type[256];
    std::snprintf(type, sizeof type, "%s-%d", addressType, i);
    report.AddUserLog_funnelPair("Download", "Use download address", "Use download address Type", type, kNoWait, kNoKit);
    report.AddUserLog_funnelPair("Download", "SliceDownloadStart", "", "", kNoWait, kNoKit);
    KVLOG << " Tasks info, round begin, current = " << i << ", total = " << total;
  };
  handlers.end = [&](int i, int total, const DownloadResult& attempt, bool final) {
    const int r = attempt.code;
    KVLOG << " Tasks info, round end, current = " << i << ", total = " << total << ", result = " << r;
    // A stopped attempt reports nothing.
    if (r == ERR_STOPPED) return;
    if (!attempt.cdnReport.empty()) report.AddUserEvent("Other", "CDNInfor", attempt.cdnReport.c_str(), kNoWait);
    if (r == ERR_SUCCESS) {
      // On success, the log gives the number of retries: success on attempt 3 logs 2.
      if (i != 1) KVLOG << "Success" << "\xEF\xBC\x8C" << "The Retry Frequency is: " << (i - 1);
      return;
    }
    report.AddUserEvent("Other", "FlowError", AttemptErrorCode(r), kNoWait);
    // A redirect loop also sends an exception report naming the query address and the download
    // address.
    if (r == ERR_TOO_MANY_REDIRECTS) {
      const std::string body = FormEncode({{"pid", std::to_string(config_->Downloader_id)},
                                           {"type", "2"},
                                           {"exception_code", "Url_Too_Many_Redirects"},
                                           {"other", QueryUrl() + "," + address}});
      SendErrorReport(body, " Send error report1, response is ");
    }
    // A refusal no attempt can mend (disk full, the file refused, a certificate that does not
    // verify, a bad address or output, a redirect loop) ends the download now.
    if (final && i < total) KVLOG << " download refused for good: " << r << ", no further attempt";
    else KVLOG << " The Retry Frequency is: " << (i - 1);
  };
  DownloadAttemptPolicy policy;
  policy.attempts = kDownloadAttempts;
  // Stays ERR_OPEN_FILE when there is no package path, which is also what the simulated attempts
  // report.
  int result = ERR_OPEN_FILE;
  if (!package.empty()) {
    result = RunDownloadAttempts(url, package, session, policy, handlers).code;
  } else {
    // Without a download folder there is no file to write: each attempt fails to open its
    // output at once, and is reported as such.
    DownloadResult none;
    none.code = ERR_OPEN_FILE;
    // Only the last simulated attempt is marked final, and a stop ends the loop early.
    for (int i = 1; i <= policy.attempts && !stop_->Requested(); ++i) {
      handlers.begin(i, policy.attempts);
      handlers.end(i, policy.attempts, none, i == policy.attempts);
    }
  }
  // A stop is checked before the result, so a stopped download is never counted as a failure.
  if (stop_->Requested()) {
    // What was written stays for the next run, which resumes from the task file.
    KVLOG << " Download stopped, the partial package is kept";
    return End(FLOW_OUTCOME_STOPPED);
  }

  const uint32_t t2 = platform::GetTickCount();
  report.AddUserLog_funnel("CoreFuncEvent", "Downloading", 3, "Download", "DownFinsh", "null", kNoWait, kNoKit);
  // Measured from t1, after address selection, so the speed test is not counted.
  const uint32_t downloadMs = t2 - t1;
  report.AddUserEvent("Other", "MDownloadTime", Seconds(downloadMs).c_str(), kNoWait);
  report.AddUserLog_funnel("CoreFuncEvent", "Downloading", 0, "Download", "CoreFuncEnd", "null", kNoWait, kNoKit);
  {
    // A download of less than a second is measured in milliseconds rather than divided by 0.
    double seconds = downloadMs / 1000;
    // For example: 3700 ms gives 3 s, because integer division drops the fraction; 450 ms gives 0,
    // which becomes 0.45 s; 0 ms becomes 0.001 s.
    if (seconds == 0) seconds = (downloadMs == 0 ? 1 : downloadMs) / 1000.0;
    char speed[64];
    std::snprintf(speed, sizeof speed, "%.2fMB/s", packageSize_.load() / seconds / 1024 / 1024);
    report.AddUserEvent("Other", "DownloadSpeed", speed, kNoWait);
  }
  const uint32_t t3 = platform::GetTickCount();
  const std::string downloadTime = Seconds(t3 - t1);
  report.AddUserEvent("Other", "DownloadTime", downloadTime.c_str(), kNoWait);
  KVLOG << " DownloadTime total use " << downloadTime;
  // This duration is counted from the Install click, not from the start of the download.
  report.AddUserLog_funnelPair("RunningTime", "DownloadDuration", "DownloadCompleted",
                               Seconds(t3 - request.installClickTick), kNoWait, kNoKit);

  // The timing events above are sent for failed downloads as well.
  if (result != ERR_SUCCESS) {
    report.AddUserEvent("Other", "DownErrorCode", ("error_" + std::to_string(result)).c_str(), kNoWait);
    Emit(FLOW_DOWNLOAD_FAILED, result);
    return End(FLOW_OUTCOME_DOWNLOAD_FAILED);
  }
  report.AddUserLog_funnelPair("Download", "DownloadSuccess", "", "", kNoWait, kNoKit);
  report.AddUserLog_funnelEx("Download", "MDownSuccess", {{"Download address", addressType}, {"AddressType", "NO"}}, kNoWait, kNoKit);

  // Not an installer (an Android package, say): nothing to verify or run.
  if (!EndsWithExe(extraDownloadUrl)) {
    Emit(FLOW_NOT_AN_INSTALLER);
    KVLOG << "APP DownloaderSucceed";
    return End(FLOW_OUTCOME_NOT_AN_INSTALLER, 1);
  }
  return VerifyAndInstall(request, package, t3);
}

unsigned int CInstallController::VerifyAndInstall(const CInstallRequest& request, const std::wstring& package,
                                                  uint32_t downloadEndTick) {
  CConfigure& config = *config_;
  CSingleUserLog& report = CSingleUserLog::GetInstance();
  const char* retry = request.retry ? "Retry" : "First";
  int source, installTimeout;
  std::wstring md5, md5Extra, softwareVersion, softwareName;
  {
    std::lock_guard<std::recursive_mutex> lock(config.lock);
    source = config.source;
    installTimeout = config.InstallTimeout;
    md5 = config.Md5;
    md5Extra = config.Md5_extra;
    softwareVersion = config.Software_version;
    softwareName = config.Software_name;
  }

  // Verification.
  const uint32_t verifyStart = platform::GetTickCount();
  Emit(FLOW_VERIFYING);
  report.AddUserEvent("Download", "Md5CheckStart", "", kNoWait);
  report.AddUserLog_funnel("CoreFuncEvent", "Md5Check", 0, "Download", "CoreFuncStart", "null", kNoWait, kNoKit);
  report.AddUserLog_funnel("CoreFuncEvent", "Md5Check", 1, "Download", "Md5CheckStart", "null", kNoWait, kNoKit);
  // One descriptor from here to the run: the bytes hashed and verified are the bytes that run.
  CVerifiedPackage checked;
  // The same `checked` object is passed to the hash, the signature check and the run.
  checked.Open(package);
  // The embedded configuration has no checksum of the server's package: only the signature counts.
  const bool md5ok =
      source == CONFIG_SOURCE_EMBEDDED || CDownLoadImpl::checkMD5(checked.fd(), package, md5, md5Extra, softwareVersion, stop_.get()) == 1;
  KVLOG << " after md5";
  // A stop here comes after the hash and before the signature check.
  if (stop_->Requested()) {
    KVLOG << " Verification stopped, the package is kept";
    return End(FLOW_OUTCOME_STOPPED);
  }
  std::wstring trustMessage;
  // The signature is checked whatever the hash gave, so both results feed the report code below.
  const bool sigok = FuntionImpl::VerifyEmbeddedSignature(checked.fd(), package, trustMessage);
  if (afterVerifyHook) afterVerifyHook(package);

  report.AddUserEvent("Other", "MMD5CheckTime", Seconds(Since(verifyStart)).c_str(), kNoWait);
  report.AddUserLog_funnel("CoreFuncEvent", "Md5Check", 2, "Download", "Md5CheckFinsh", "null", kNoWait, kNoKit);
  // This is timed again rather than reused, so it can differ from MMD5CheckTime by a second
  // boundary.
  const std::string verifySeconds = Seconds(Since(verifyStart));
  report.AddUserEvent("Other", "MD5CheckTime", verifySeconds.c_str(), kNoWait);
  report.AddUserLog_funnel("CoreFuncEvent", "Md5Check", 0, "Download", "CoreFuncEnd", "null", kNoWait, kNoKit);
  report.AddUserLog_funnelPair("RunningTime", "VerificationDuration", "VerificationDurationPar", verifySeconds, kNoWait, kNoKit);
  report.AddUserEvent("Download", "Md5CheckFinsh", "", kNoWait);

  if (!md5ok || !sigok) {
    // For example, a failed signature with a good hash gives DL014, both failed give DL015, and
    // only the hash failed gives DL013.
    const char* code = !sigok ? (md5ok ? "DL014" : "DL015") : "DL013";
    const char* exception = !sigok ? (md5ok ? "Hash_Check_Fail_Cfg%d" : "MD5_Hash_Check_Fail_Cfg%d")
                                   : "MD5_Check_Fail_Cfg%d";
    report.AddUserEvent("Other", "FlowError", code, kNoWait);
    char kind[64];
    // `%d` puts the configuration source number into the exception name.
    std::snprintf(kind, sizeof kind, exception, source);
    const std::string body = FormEncode({{"pid", std::to_string(flags_.Downloader_id)},
                                         {"type", "2"},
                                         {"exception_code", kind},
                                         {"other", QueryUrl() + "," + WideToAnsi(UrlUsed())}});
    SendErrorReport(body, " Send error report2, response is ");
    // A hash failure with a good signature is reported but does not stop the installation.
    if (!sigok) {
      // A package that does not verify to a trusted publisher is never run; it stays on disk.
      Emit(FLOW_VERIFY_FAILED);
      return End(FLOW_OUTCOME_VERIFY_FAILED);
    }
  }
  // The last moment a stop keeps the installer from running.
  if (stop_->Requested()) {
    KVLOG << " Stopped before the installer ran, the package is kept";
    return End(FLOW_OUTCOME_STOPPED);
  }

  // Installation.
  Emit(FLOW_INSTALLING);
  report.AddUserEvent("Download", "4.DownFinsh", retry, kNoWait);
  const int language = language_.load();
  const FuntionImpl::SilentCommandLine line = FuntionImpl::BuildSilentCommandLine(
      request.installDirectory, language, flags_.Downloader_id, report.GetLogDirectory(), softwareName,
      FuntionImpl::TrackingToken(flags_.trackingFlag, platform::OwnExecutablePath()), platform::GetLocalTime());
  const uint32_t installerStart = platform::GetTickCount();
  KVLOG << " [Download File Path]: " << WideToAnsi(package);
  KVLOG << " [Start Install CmdLine]: " << WideToAnsi(line.text);
  report.AddUserEvent("Download", "5.ProgramInstall", retry, kNoWait);
  report.AddUserLog_funnel("CoreFuncEvent", "Installing", 0, "Download", "CoreFuncStart", "null", kNoWait, kNoKit);
  report.AddUserLog_funnel("CoreFuncEvent", "Installing", 1, "Download", "ProgramInstall", "null", kNoWait, kNoKit);

  FuntionImpl::CInstallerRun run;
  // Set before the final stop check. A stop that arrives after that check finds an installer
  // running, and WaitForThreads keeps waiting for it. A stop that arrives before the check ends
  // the run with nothing started.
  installerRunning_ = true;
  if (stop_->Requested()) {
    // A stop that raced the start: nothing was started.
    installerRunning_ = false;
    return End(FLOW_OUTCOME_STOPPED);
  }
  run.Start(checked, line.args);
  Emit(FLOW_INSTALLER_STARTED);
  // Waits up to `installTimeout` in steps of `installWaitStepMs`; `outcome.waits` gives the steps
  // used.
  const FuntionImpl::InstallerRunResult outcome = run.Wait(installTimeout, installWaitStepMs);
  installerRunning_ = false;
  // A timed-out installer ends the flow without the product page, the saved language or the
  // cleanup.
  if (!outcome.finished) {
    report.AddUserEvent("Other", "FlowError", "DL016", kNoWait);
    report.AddUserLog_funnel("CoreFuncEvent", "Installing", 0, "Download", "CoreFuncEnd", "null", kNoWait, kNoKit);
    KVLOG << " Cmd nWaitSeconds timed out: " << installTimeout;
    Emit(FLOW_INSTALLER_TIMED_OUT);
    return End(FLOW_OUTCOME_INSTALLER_TIMED_OUT);
  }
  report.AddUserEvent("Other", "MInstallTime", Seconds(Since(installerStart)).c_str(), kNoWait);
  report.AddUserLog_funnel("CoreFuncEvent", "Installing", 2, "Download", "ProgramFinsh", "null", kNoWait, kNoKit);
  KVLOG << " install Finished, nWaitSeconds: " << outcome.waits;
  Emit(FLOW_INSTALLER_ENDED);

  report.AddUserEvent("Download", "6.ProgramFinsh", retry, kWait);
  report.AddUserLog_funnel("CoreFuncEvent", "Installing", 0, "Download", "CoreFuncEnd", "null", kNoWait, kNoKit);
  if (report.backgroundMode)
    report.AddUserLog_funnelPair("InstallationSuccessful", "ProgramInstallSuccess", "PSuccessbackend", "", kNoWait, kNoKit);
  const std::string installSeconds = Seconds(Since(installerStart));
  report.AddUserEvent("Other", "InstallTime", installSeconds.c_str(), kNoWait);
  if (!softwareVersion.empty()) report.AddUserEvent("Other", "ProductVersion", WideToAnsi(softwareVersion).c_str(), kNoWait);
  report.AddUserLog_funnelPair("RunningTime", "ActualTime", "InstCompletedClosed", installSeconds, kNoWait, kNoKit);

  // The product's web page in the UI language; after a stop the user wants nothing more of us.
  std::wstring page;
  // The page opens only when requested, with no stop pending and a non-empty label found for the
  // language's product-page label.
  if (!request.openProductPage) {
    KVLOG << " Quiet: the product page is not opened";
  } else if (!stop_->Requested() &&
             labels_->FindLabelText(Utf8ToWide(GetLanguageInfo(language).productUrlLabel), page) && !page.empty()) {
    KVLOG << " Open Url: " << WideToAnsi(page);
    FuntionImpl::OpenUrl(page);
  }
  // Saved after every finished installation, even when a stop follows.
  SaveInstalledLanguage(flags_.Downloader_id, language, softwareName);

  // The end is announced once the bar has run to its end, or at once after a stop.
  if (observer_ && !observer_->WaitForBar(stopEvent_)) {
    KVLOG << " Installed; stopped before the bar ran to its end, nothing is started";
    ClearAPPData();
    return End(FLOW_OUTCOME_STOPPED_INSTALLED);
  }
  // This check also covers a stop during the installer when there is no observer.
  if (stop_->Requested()) {
    KVLOG << " Installed; stopped while the installer ran, nothing is started";
    ClearAPPData();
    return End(FLOW_OUTCOME_STOPPED_INSTALLED);
  }
  Emit(FLOW_INSTALLED);
  {
    // For example, 95000 ms gives 1.5833 minutes, cut to 1.58, then printed as 1.6.
    double minutes = std::floor(Since(downloadEndTick) / 60000.0 * 100) / 100;
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", minutes);
    KVLOG << " Install Totally Take " << text << " minutes And Send To Server";
  }
  ClearAPPData();

  if (IsAutoRun()) {
    // Unattended test cycles: clean up, let the next instance take the lock, start it, and go.
    stopEvent_.Wait(forceExitPauseMs);
    KVLOG << " Force Exit 1";
    DeleteIfExists(package);
    KVLOG << " Force Exit 2";
    DeleteIfExists(package + L".xml");
    KVLOG << " Force Exit 3";
    DeleteIfExists(package + L".db");
    KVLOG << " Force Exit 4";
    // The lock is released before the new instance starts, so that instance can take it.
    if (releaseInstanceLock) releaseInstanceLock();
    KVLOG << " Force Exit 5";
    KVLOG << " Force Exit 6";
    // Cleared so that the logged error comes from this start.
    errno = 0;
    const bool started = platform::StartSelfDetached({});
    KVLOG << " Force Exit 7 error code =" << (started ? 1 : 0) << ", " << (started ? 0 : errno);
    if (restartClose) restartClose();
    KVLOG << " Force Exit 8";
  }

  // A stop that arrived since the check above still keeps the product from being started.
  if (flags_.NeedStart_flag == 1 && !stop_->Requested()) Emit(FLOW_START_PRODUCT);
  return End(FLOW_OUTCOME_INSTALLED);
}
