// setup --quiet: the installer's own flow, run for nobody, without a window.
#include "Common/QuietMode.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>

#include "Common/CrashHandler.h"
#include "Common/wWndMain.h"
#include "config/Configure.h"
#include "download/DownloadTypes.h"
#include "flow/AppGlobals.h"
#include "flow/InstallChecks.h"
#include "flow/InstallController.h"
#include "flow/RunEvents.h"
#include "language/Languages.h"
#include "log/Log.h"
#include "platform/Event.h"
#include "platform/FileSystem.h"
#include "platform/TerminationSignals.h"
#include "platform/Time.h"
#include "report/SingleUserLog.h"
#include "toolkit/LayoutLabels.h"
#include "util/Helpers.h"
#include "util/SystemFacts.h"

int QuietExitCodeForDownload(int code) {
  switch (code) {
    case ERR_NETWORK: return QUIET_EXIT_NO_NETWORK;
    case ERR_DISK_FULL: return QUIET_EXIT_NO_SPACE;
    default: return QUIET_EXIT_DOWNLOAD_FAILED;
  }
}

int QuietExitCodeForBox(int kind) {
  for (const QuietExitRow& row : kQuietExitTable)
    for (EnumMsgType box : row.boxes)
      if (box != MSG_TYPE_COUNT && box == kind) return row.code;
  return QUIET_EXIT_OTHER_FAILURE;
}

int QuietDefaultAnswer(EnumMsgType kind) {
  switch (kind) {
    case MSG_CANCEL:
    case MSG_SUGGESTSSD: return 2;
    default: return 1;
  }
}

const char* QuietExitMeaning(int code) {
  for (const QuietExitRow& row : kQuietExitTable)
    if (row.code == code) return row.meaning;
  return "unknown";
}

QuietParse ParseQuietArguments(const std::vector<std::string>& args, const std::string& workingDir,
                               QuietOptions& options, std::string& error) {
  std::string folder;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help") return QuietParse::Help;
    bool isDir = false;
    if (arg == "--dir") {
      if (i + 1 == args.size()) {
        error = "--dir needs a folder";
        return QuietParse::Bad;
      }
      folder = args[++i];
      isDir = true;
    } else if (arg.rfind("--dir=", 0) == 0) {
      folder = arg.substr(6);
      isDir = true;
    }
    if (!isDir) {
      error = "unknown option '" + arg + "'";
      return QuietParse::Bad;
    }
    if (folder.empty()) {
      error = "--dir needs a folder";
      return QuietParse::Bad;
    }
  }
  if (!folder.empty() && folder[0] != '/') folder = (std::filesystem::path(workingDir) / folder).lexically_normal().string();
  options.installFolder = folder;
  return QuietParse::Run;
}

std::string QuietUsage() {
  std::string text =
      "Usage: setup --quiet [--dir PATH]\n"
      "\n"
      "Installs the product unattended: no window and no questions. The licence is accepted by\n"
      "the --quiet switch, every question takes its default answer, the product is not started\n"
      "at the end, and the exit code tells how the run ended. --quiet must be the first argument.\n"
      "\n"
      "Options:\n"
      "  --dir PATH, --dir=PATH  install folder; the product goes into a folder of its name inside\n"
      "                          it (a relative PATH is taken from the working directory)\n"
      "  --help                  this text\n"
      "\n"
      "Exit codes:\n";
  for (const QuietExitRow& row : kQuietExitTable) {
    char line[160];
    std::snprintf(line, sizeof line, "  %3d  %s\n", static_cast<int>(row.code), row.meaning);
    text += line;
  }
  return text;
}

namespace {

// The run goes on once the background query of the download information has ended (so that the
// checks see the server's answer, as they would after a person read the page), or after this
// long at the latest.
constexpr uint32_t kQueryPollMs = 100;
constexpr uint32_t kQueryWaitMs = 120000;
// At the end every thread has been told to stop: a stopped stage ends within a second (a running
// product installer is waited for to its end by the controller).
constexpr uint32_t kThreadExitWaitMs = 3000;

// One unattended run: the install controller and the checks behind Install, driven without any
// window. Threads: Run() on the main thread owns the flow's start and end; the controller's
// events arrive on its install thread, a signal on the signal thread; what they share is under
// mutex_, and wake_ tells the main thread that something changed.
class CQuietRun : private IInstallObserver, private IInstallQuestions {
 public:
  explicit CQuietRun(std::wstring folder) : folder_(std::move(folder)) {}
  // Unhooks analytics from the run and hands the report SDK over to its flush copy.
  ~CQuietRun() override {
    CSingleUserLog& report = CSingleUserLog::GetInstance();
    report.SetWindowProviders(nullptr, nullptr);
    report.DestroyReportObject();
  }

  // Asked from outside to end: the flow stops (a running product installer is let finish) and
  // the run ends with the signal's code.
  void Interrupt(int signal) {
    KVLOG << " Quiet: signal " << signal << " received, closing";
    CInstallController* controller = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      signalled_ = true;
      if (exitCode_ < 0) exitCode_ = QUIET_EXIT_SIGNAL;
      controller = controller_.get();
    }
    if (controller) controller->Stop();
    wake_.Set();
  }

  // The whole run to its close reports; the exit code.
  int Run() {
    startTick_ = platform::GetTickCount();
    if (!Prepare()) return QUIET_EXIT_OTHER_FAILURE;
    events_->Launched(downloaderId_, siteId_, languageId_);
    StartLanguage();
    events_->Shown(startTick_);

    // The download information, asked in the background as for a person reading the page.
    for (uint32_t waited = 0; !controller_->QueryEnded() && waited < kQueryWaitMs && !Signalled(); waited += kQueryPollMs)
      wake_.Wait(kQueryPollMs);
    if (!Signalled()) Install();
    while (!Ended()) wake_.Wait(kQueryPollMs);
    Close();
    return ExitCode();
  }

  // The controller stopped and waited for; the flow's threads have ended (bounded).
  void StopThreads() {
    KVLOG << " Quiet: waiting for the install flow to end";
    if (!controller_) return;
    controller_->Stop();
    if (!controller_->WaitForThreads(kThreadExitWaitMs)) KVLOG << " The install flow did not end in time";
  }

  int ExitCode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return exitCode_ < 0 ? QUIET_EXIT_OTHER_FAILURE : exitCode_;
  }

 private:
  // The product's labels, its configuration, the controller and the checks.
  bool Prepare() {
    auto labels = std::make_shared<toolkit::CLayoutLabels>();
    if (!labels->LoadFromArchive(kConfigurePath)) {
      KVLOG << " Quiet: the archive holds no configuration";
      return false;
    }
    auto number = [&labels](const wchar_t* name) {
      std::wstring text;
      return labels->FindLabelText(name, text) ? ConfigInt(text) : 0;
    };
    downloaderId_ = number(L"Downloader_id");
    siteId_ = number(L"Site_id");
    languageId_ = number(L"Language_id");
    std::wstring displayName, processLabel;
    labels->FindLabelText(L"Software_name", displayName);
    labels->FindLabelText(L"Process_name", processLabel);

    config_ = std::make_shared<CConfigure>(downloaderId_, languageId_, siteId_);
    config_->loadFromLayout(*labels, false);
    auto controller = std::make_unique<CInstallController>(config_, labels,
                                                           CProductFlags{downloaderId_, number(L"NeedStart_flag"), true});
    controller->SetObserver(this);
    controller->releaseInstanceLock = [] { AppGlobals::ReleaseInstanceMutex(); };
    {
      std::lock_guard<std::mutex> lock(mutex_);  // a signal may look for it now
      controller_ = std::move(controller);
    }
    checks_ = std::make_unique<CInstallChecks>(config_, displayName, processLabel);
    checks_->suggestSsd = number(L"SuggestSSD");
    checks_->keepInstallVolume = !folder_.empty();
    events_ = std::make_unique<CRunEvents>(config_);

    CSingleUserLog::GetInstance().SetWindowProviders(
        [config = config_]() -> std::string {
          // Never block a reporting thread behind a running query: an empty answer is asked again.
          std::unique_lock<std::recursive_mutex> lock(config->lock, std::try_to_lock);
          return lock.owns_lock() ? WideToAnsi(config->Software_version) : std::string();
        },
        [this] { return language_.load(); });
    if (!controller_->StartQuery()) KVLOG << " Quiet: the download information is asked at Install";
    return true;
  }

  // The system's language, as the window starts with it.
  void StartLanguage() {
    const unsigned short id = GetUserDefaultUILanguage();
    KVLOG << " GetLanguageByLocalSystem: " << id;
    const int wanted = LanguageFromLanguageId(id);
    language_ = wanted >= 0 && wanted < LANG_COUNT ? wanted : LANG_ENGLISH;
    controller_->SetLanguage(language_);
    std::wstring version;
    {
      std::lock_guard<std::recursive_mutex> lock(config_->lock);
      version = config_->Software_version;
    }
    CSingleUserLog::GetInstance().UpdateLanguageAndVersion(static_cast<EnumLanguage>(language_.load()),
                                                           WideToAnsi(version));
  }

  // What a person's Install does: the click's reports, the agreement, the checks, the flow.
  void Install() {
    installClickTick_ = platform::GetTickCount();
    events_->InstallClicked(startTick_);
    KVLOG << " Quiet: licence accepted by the --quiet switch";
    events_->InstallConfirmed(language_, !folder_.empty());
    if (!folder_.empty()) KVLOG << " Quiet: install folder " << WideToAnsi(folder_);

    std::wstring folder = folder_.empty() ? platform::JoinPath(platform::ProgramFilesDir(), L"Molvix") : folder_;
    std::wstring directory;
    if (!checks_->ProductNotRunning(*this) || !checks_->ChooseInstallFolder(*this, folder, directory)) {
      // Refused; the question asked last tells why.
      End(QuietExitCodeForBox(lastAsked_));
      return;
    }
    checks_->StopMakerServices();

    CInstallRequest request;
    request.installDirectory = directory;
    request.installClickTick = installClickTick_;
    request.openProductPage = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (signalled_) return;  // a stop meanwhile: nothing starts
      stage_ = Stage::Downloading;
    }
    if (!controller_->Start(request)) End(QUIET_EXIT_OTHER_FAILURE);
  }

  // The run has its exit code and the flow's thread is no longer running.
  bool Ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool flowDone = stage_ == Stage::Before || !controller_->Running();
    if (flowDone && exitCode_ < 0) {
      // Ended without a milestone that tells how: a stop, or a flow that could not go on.
      exitCode_ = signalled_ ? QUIET_EXIT_SIGNAL : QUIET_EXIT_OTHER_FAILURE;
    }
    return exitCode_ >= 0 && (flowDone || signalled_);
  }

  bool Signalled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return signalled_;
  }

  void End(int code) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (exitCode_ >= 0) return;
      exitCode_ = code;
      if (code != QUIET_EXIT_SUCCESS && stage_ != Stage::Before) stage_ = Stage::Failed;
      if (code == QUIET_EXIT_SUCCESS) stage_ = Stage::Finished;
    }
    KVLOG << " Quiet: the run ends with exit code " << code << " (" << QuietExitMeaning(code) << ")";
    wake_.Set();
  }

  // The close reports of where the run is; never background mode.
  void Close() {
    CCloseFacts facts;
    facts.terminating = true;
    facts.startTick = startTick_;
    facts.installClickTick = installClickTick_;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      facts.verifyStartTick = verifyStartTick_;
      facts.installerStartTick = installerStartTick_;
      switch (stage_) {
        case Stage::Before: facts.point = EnumClosePoint::BeforeDownload; break;
        case Stage::Failed: facts.point = EnumClosePoint::FailurePage; break;
        case Stage::Finished: facts.point = EnumClosePoint::FinishedPage; break;
        case Stage::Downloading:
        case Stage::Verifying:
        case Stage::Installing:
          facts.point = EnumClosePoint::Running;
          facts.bar = stage_ == Stage::Downloading ? std::min(bar_, 84) : stage_ == Stage::Verifying ? 85 : 91;
          break;
      }
    }
    if (facts.point == EnumClosePoint::Running && controller_->InstallerRunning())
      KVLOG << " Closing: the product's installer is let finish, nothing is started after it";
    events_->Closed(facts);
  }

  // ---- the questions: each takes its default answer, logged
  int Ask(EnumMsgType kind, const std::wstring&) override {
    const int answer = QuietDefaultAnswer(kind);
    KVLOG << " Quiet: message box " << static_cast<int>(kind) << " answered " << answer;
    lastAsked_ = kind;
    return answer;
  }

  // ---- the controller's events (install thread)
  void OnDownloadProgress(int64_t downloaded, int64_t total) override {
    int64_t none = 0;
    if (total > 0 && packageSize_.compare_exchange_strong(none, total)) events_->PackageSizeKnown(total);
    if (total <= 0) return;
    const int percent = static_cast<int>(static_cast<double>(std::min(downloaded, total)) / static_cast<double>(total) * 85);
    std::lock_guard<std::mutex> lock(mutex_);
    bar_ = std::max(bar_, percent);
  }
  void OnProgress(int percent) override {
    std::lock_guard<std::mutex> lock(mutex_);
    bar_ = std::max(bar_, percent);
  }
  void OnFlowEvent(EnumFlowEvent event, int code) override {
    switch (event) {
      case FLOW_DOWNLOAD_FAILED:
        Ask(events_->DownloadFailed(code), std::wstring());
        events_->DownloadFailReported(false);
        End(QuietExitCodeForDownload(code));
        break;
      case FLOW_VERIFYING: {
        KVLOG << " Quiet: the package is downloaded and checked";
        std::lock_guard<std::mutex> lock(mutex_);
        stage_ = Stage::Verifying;
        verifyStartTick_ = platform::GetTickCount();
        break;
      }
      case FLOW_VERIFY_FAILED:
        // A confirmed failure of the check discards the download.
        Ask(MSG_MD5FAIL, std::wstring());
        controller_->ClearAPPData();
        End(QUIET_EXIT_VERIFY_FAILED);
        break;
      case FLOW_INSTALLING: break;
      case FLOW_INSTALLER_STARTED: {
        KVLOG << " Quiet: the product's installer runs";
        events_->InstallerStarted(packageSize_.load());
        std::lock_guard<std::mutex> lock(mutex_);
        stage_ = Stage::Installing;
        installerStartTick_ = platform::GetTickCount();
        break;
      }
      case FLOW_INSTALLER_TIMED_OUT:
        Ask(MSG_INSTALLTIMEOUT, std::wstring());
        controller_->ClearAPPData();
        End(QUIET_EXIT_INSTALLER_TIMEOUT);
        break;
      case FLOW_INSTALLER_ENDED: KVLOG << " Quiet: the product's installer has ended"; break;
      case FLOW_NOT_AN_INSTALLER:
      case FLOW_INSTALLED:
        KVLOG << " Quiet: installed";
        End(QUIET_EXIT_SUCCESS);
        break;
      case FLOW_START_PRODUCT: KVLOG << " Quiet: the product is not started"; break;
    }
  }
  // Nobody watches a bar: the end is announced as soon as the installer has ended.
  bool WaitForBar(platform::CEvent&) override { return true; }

  enum class Stage { Before, Downloading, Verifying, Installing, Failed, Finished };

  const std::wstring folder_;
  uint32_t startTick_ = 0, installClickTick_ = 0;
  int downloaderId_ = 0, siteId_ = 0, languageId_ = 0;
  std::atomic<int> language_{LANG_ENGLISH};
  std::atomic<int64_t> packageSize_{0};
  EnumMsgType lastAsked_ = MSG_TYPE_COUNT;  // main thread, then the install thread
  std::shared_ptr<CConfigure> config_;
  std::unique_ptr<CInstallChecks> checks_;
  std::unique_ptr<CRunEvents> events_;
  std::unique_ptr<CInstallController> controller_;

  mutable std::mutex mutex_;  // the fields below
  bool signalled_ = false;
  int exitCode_ = -1;
  Stage stage_ = Stage::Before;
  int bar_ = 0;
  uint32_t verifyStartTick_ = 0, installerStartTick_ = 0;
  platform::CEvent wake_{false, false};
};

int Finish(int code) {
  std::fprintf(code == QUIET_EXIT_SUCCESS ? stdout : stderr, "setup --quiet: %s (exit code %d)\n",
               QuietExitMeaning(code), code);
  return code;
}

}  // namespace

int QuietMain(const std::vector<std::string>& args) {
  InstallCrashHandler();
  QuietOptions options;
  std::string error;
  std::error_code cwdError;
  const std::string workingDir = std::filesystem::current_path(cwdError).string();
  switch (ParseQuietArguments(args, workingDir, options, error)) {
    case QuietParse::Help: std::fputs(QuietUsage().c_str(), stdout); return QUIET_EXIT_SUCCESS;
    case QuietParse::Bad:
      std::fprintf(stderr, "setup --quiet: %s\nRun 'setup --quiet --help' for the options.\n", error.c_str());
      return QUIET_EXIT_BAD_COMMAND_LINE;
    case QuietParse::Run: break;
  }

  EarlyConfig early;
  StartUpCommon(early);
  KVLOG << " Quiet: unattended install" << (options.installFolder.empty() ? "" : " into ") << options.installFolder;
  // No hand-over to a window: the lock alone keeps two installers of the product apart.
  if (!early.downloaderIdText.empty()) AppGlobals::SetMainWindowClass(L"KV_UI_Frame_" + early.downloaderIdText);
  if (!TakeInstanceLock(early)) {
    KVLOG << " Quiet: another installer of the product holds the lock";
    curl_global_cleanup();
    return Finish(QUIET_EXIT_ALREADY_RUNNING);
  }
  InitReportFromEarly(early);

  // A system the installer cannot serve: its box answered, then the end.
  auto refuse = [](EnumMsgType kind, int exitCode) {
    KVLOG << " Quiet: message box " << static_cast<int>(kind) << " answered 1";
    AppGlobals::ReleaseInstanceMutex();
    curl_global_cleanup();
    return Finish(exitCode);
  };
  if (RefusedOn32BitSystem(early)) return refuse(MSG_NOTSUPPORTSYSTEM, QUIET_EXIT_OTHER_FAILURE);
  std::string noTrust;
  if (RefusedWithoutTrustStore(noTrust)) {
    std::fprintf(stderr, "setup --quiet: %s\n", noTrust.c_str());
    return refuse(MSG_NOTRUSTSTORE, QUIET_EXIT_NO_TRUST_STORE);
  }

  AuthorizeInFirewall();  // whatever the firewall answers, the installer goes on

  auto run = std::make_unique<CQuietRun>(Utf8ToWide(options.installFolder));
  CQuietRun* quiet = run.get();
  // A further signal during the shutdown changes nothing: the run is ending already, within the
  // bounds of the stopped flow, and its code stands. Signals stay caught to the end; once the run
  // is let go they find nothing to interrupt.
  std::mutex targetLock;
  CQuietRun* target = quiet;
  platform::CTerminationSignals signals;
  if (!signals.Start([&targetLock, &target](int signal) {
        std::lock_guard<std::mutex> lock(targetLock);
        if (target) target->Interrupt(signal);
      }))
    KVLOG << " Quiet: signals keep their default action";
  const int code = quiet->Run();
  ShutDownRun([quiet] { quiet->StopThreads(); }, [&] {
    {
      std::lock_guard<std::mutex> lock(targetLock);
      target = nullptr;
    }
    run.reset();
  });
  signals.Stop();
  return Finish(code);
}
