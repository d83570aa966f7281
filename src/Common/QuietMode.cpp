// setup --quiet: the installer's own flow, run for nobody on the headless host.
#include "Common/QuietMode.h"

#include <curl/curl.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "flow/AppGlobals.h"
#include "Common/CrashHandler.h"
#include "ui/install_ui_mainwnd.h"
#include "Common/wWndMain.h"
#include "download/DownloadTypes.h"
#include "log/Log.h"
#include "platform/TerminationSignals.h"
#include "toolkit/Buttons.h"
#include "toolkit/Containers.h"
#include "toolkit/Edit.h"
#include "toolkit/HeadlessHost.h"
#include "toolkit/TextLayout.h"
#include "util/Helpers.h"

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

// Install is clicked once the background query of the download information has ended (so that
// the checks behind the button see the server's answer, as they would after a person read the
// page), or after this long at the latest.
constexpr uint32_t TIMER_QUIET_INSTALL_ID = 1950;
constexpr uint32_t kQueryPollMs = 100;
constexpr uint32_t kQueryWaitMs = 120000;

class CQuietMainWnd : public InstallUIMainWnd {
 public:
  explicit CQuietMainWnd(std::wstring folder) : folder_(std::move(folder)) {
    m_bQuiet = true;
    m_bKeepInstallVolume = !folder_.empty();
  }

  int ExitCode() const { return exitCode_; }
  void Begin() { SetTimer(TIMER_QUIET_INSTALL_ID, kQueryPollMs); }

  // Asked from outside to end: the install flow stops (a running product installer is let
  // finish) and the run ends with the signal's code.
  void Interrupt(int signal) {
    KVLOG << " Quiet: signal " << signal << " received, closing";
    if (exitCode_ < 0) exitCode_ = QUIET_EXIT_SIGNAL;
    Terminate();
  }

  void OnTimer(uint32_t id) override {
    switch (id) {
      case TIMER_QUIET_INSTALL_ID:
        waitedMs_ += kQueryPollMs;
        if (!DownloadInfoThreadEnded() && waitedMs_ < kQueryWaitMs) return;
        KillTimer(id);
        ClickInstallForUser();
        return;
      case TIMER_AUTOINSTALL_ID:  // the quiet run clicks Install itself, once
      case TIMER_AUTORETRY_ID:    // and never tries again after a failure
        KillTimer(id);
        return;
      default: InstallUIMainWnd::OnTimer(id);
    }
  }

 protected:
  void HandleCustomMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) override {
    if (msg == WM_KV_STARTCLICK) {
      KVLOG << " Quiet: the product is not started";
      return;
    }
    InstallUIMainWnd::HandleCustomMessage(msg, wParam, lParam);
    if (exitCode_ >= 0) return;
    // The flow's own outcome says how the run ended.
    switch (msg) {
      case WM_INSTALLFINISH:
      case WM_NOINSTALLFINISH: End(QUIET_EXIT_SUCCESS); break;
      case WM_DOWNLOADFAIL: End(QuietExitCodeForDownload(static_cast<int>(wParam))); break;
      case WM_INSTALLTIMEOUT: End(QUIET_EXIT_INSTALLER_TIMEOUT); break;
      case WM_VERIFYFAIL: End(QUIET_EXIT_VERIFY_FAILED); break;
      default: break;
    }
  }

  // Nobody watches a bar: the end is announced as soon as the installer has ended.
  bool WaitForBar(platform::CEvent&) override { return true; }

 private:
  void ClickInstallForUser() {
    if (!folder_.empty()) {
      if (auto* edit = FindControl<toolkit::CEdit>(L"install_file_path_edit")) edit->SetText(folder_);
      KVLOG << " Quiet: install folder " << WideToAnsi(folder_);
    }
    if (auto* licence = FindControl<toolkit::CCheckBox>(L"license_checkbox")) licence->SetCheck(true);
    KVLOG << " Quiet: licence accepted by the --quiet switch";
    OnClick(L"install_btn");
    // The checks behind Install refused (their box was answered): nothing runs, the run ends.
    auto* pages = FindControl<toolkit::CTabLayout>(L"main_tablayout");
    if (exitCode_ < 0 && (!pages || pages->GetCurSel() != 1)) End(QuietExitCodeForBox(FailType()));
  }

  void End(int code) {
    exitCode_ = code;
    KVLOG << " Quiet: the run ends with exit code " << code << " (" << QuietExitMeaning(code) << ")";
    PostMessage(WM_CLOSE);
  }

  std::wstring folder_;
  int exitCode_ = -1;
  uint32_t waitedMs_ = 0;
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

  toolkit::CHeadlessHostFactory hosts;
  hosts.SetRealTime(true);
  toolkit::SetHostFactory(&hosts);
  if (!toolkit::CFontTable::Instance().LoadFromArchive()) KVLOG << " No font table in the archive";

  // A system the installer cannot serve: its box answered, then the end.
  auto refuse = [](EnumMsgType kind, int exitCode) {
    KVLOG << " Quiet: message box " << static_cast<int>(kind) << " answered 1";
    toolkit::SetHostFactory(nullptr);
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

  auto window = std::make_unique<CQuietMainWnd>(Utf8ToWide(options.installFolder));
  CQuietMainWnd* quiet = window.get();
  platform::CTerminationSignals signals;
  if (!signals.Start([&hosts, quiet](int signal) { hosts.Post([quiet, signal] { quiet->Interrupt(signal); }); }))
    KVLOG << " Quiet: signals keep their default action";
  if (!window->Create()) {
    KVLOG << " The installer window could not be created";
    signals.Stop();
    ShutDownInstaller(std::move(window));
    toolkit::SetHostFactory(nullptr);
    return Finish(QUIET_EXIT_OTHER_FAILURE);
  }
  quiet->Begin();
  hosts.RunLoop();

  const int code = quiet->ExitCode() < 0 ? QUIET_EXIT_OTHER_FAILURE : quiet->ExitCode();
  // A further signal during the shutdown changes nothing: the run is ending already, within
  // the bounds of the stopped flow, and its code stands.
  ShutDownInstaller(std::move(window));
  signals.Stop();
  toolkit::SetHostFactory(nullptr);
  return Finish(code);
}
