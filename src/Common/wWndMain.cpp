#include "wWndMain.h"

#include <curl/curl.h>

#include <cstdio>
#include <functional>
#include <memory>

#include "flow/AppGlobals.h"
#include "Common/CrashHandler.h"
#include "Common/CrashLog.h"
#include "ui/install_ui_mainwnd.h"
#include "config/Deployment.h"
#include "install/Firewall.h"
#include "install/FuntionImpl.h"
#include "config/EarlyConfig.h"
#include "config/LocalSettings.h"
#include "log/Log.h"
#include "log/Logging.h"
#include "platform/FileSystem.h"
#include "platform/Network.h"
#include "platform/SingleInstance.h"
#include "platform/TrustStore.h"
#include "report/SingleUserLog.h"
#include "language/Languages.h"
#include "toolkit/FontPreload.h"
#include "toolkit/GtkHost.h"
#include "toolkit/LayoutLabels.h"
#include "toolkit/ResourceArchive.h"
#include "toolkit/TextLayout.h"
#include "ui/MessageBoxWnd.h"
#include "util/SystemFacts.h"

namespace {

std::function<bool()> g_is64Bit;

bool IsSystem64Bit() { return g_is64Bit ? g_is64Bit() : IsWow64(); }


// The part of a command line after a switch, as a file name.
std::wstring TextAfter(const std::wstring& line, size_t pos) { return pos < line.size() ? line.substr(pos) : std::wstring(); }

}  // namespace

void ShutDownRun(const std::function<void()>& stopThreads, const std::function<void()>& release) {
  KVLOG << " Wait exit 1";
  if (stopThreads) stopThreads();
  // Held until no thread of ours writes the package or runs its installer: a new instance
  // started now would download into the same file and install into the same folder.
  AppGlobals::ReleaseInstanceMutex();
  KVLOG << " Wait exit 2";
  CSingleUserLog::GetInstance().WaitThreadForExit();
  KVLOG << " Wait exit 3";
  // Every thread that reports has ended: the run hands the report SDK to its flush copy.
  if (release) release();
  curl_global_cleanup();
}

void ShutDownInstaller(std::unique_ptr<InstallUIMainWnd> window) {
  InstallUIMainWnd* shown = window.get();
  ShutDownRun([shown] {
    if (shown) shown->WaitForAllThreadExit();
  }, [&window] { window.reset(); });
}

void StartUpCommon(EarlyConfig& early) {
  toolkit::CResourceArchive& archive = toolkit::CResourceArchive::Instance();
  std::string configureXml;
  if (archive.MountEmbedded() && archive.ReadFile(kConfigurePath, configureXml)) {
    ReadEarlyConfig(configureXml, early);
    toolkit::CLayoutLabels labels;
    labels.Parse(configureXml);
    CDeployment::Instance().Load(labels);
    FuntionImpl::LoadTrustSettings(labels);
  }

  platform::UseDesktopProxy();  // before any thread: the desktop's proxy for every transfer
  // Developer setting: a machine whose network is down, without taking it down.
  if (const int network = NetworkSetting(); network >= 0) {
    platform::SetNetworkAliveProbe([network] { return network == 1; });
  }
  curl_global_init(CURL_GLOBAL_ALL);

  std::wstring logName = LogNameFromUrl(early.logNameUrl);
  LogPaths paths;
  if (!logName.empty()) {
    PrepareLogPaths(logName, paths);
    CSingleUserLog::GetInstance().SetLogPaths(paths);
    ConfigureLogger(paths.logFile);
  }
  PrepareCrashLog(paths.logFile);
}

bool TakeInstanceLock(const EarlyConfig& early) {
  bool alreadyExists = false;
  if (!AppGlobals::CreateInstanceMutex(early.downloaderId, alreadyExists))
    KVLOG << " Single-instance lock not available, going on without it";
  else if (alreadyExists && !IsAutoRun())
    return false;
  return true;
}

void InitReportFromEarly(const EarlyConfig& early) {
  AppGlobals::SetDownloaderId(early.downloaderId);
  CSingleUserLog::GetInstance().InitReport(early.downloaderId, early.siteId, WideToUtf8(early.softwareVersion),
                                           WideToUtf8(early.softwareName), WideToUtf8(early.logNameUrl),
                                           early.downloaderId == 277 || early.downloaderId == 278, early.mainPid);
}

bool RefusedOn32BitSystem(const EarlyConfig& early) {
  if (early.support32System != L"0" || IsSystem64Bit()) return false;
  KVLOG << " 32-bit system not supported, exit";
  CSingleUserLog::GetInstance().AddUserEvent("Other", "32bitStartupForbided", "", kWait);
  return true;
}

void SetSystem64BitCheck(std::function<bool()> check) { g_is64Bit = std::move(check); }

bool RefusedWithoutTrustStore(std::string& why) {
  const platform::TrustStore system = platform::SystemTrustStore();
  if (!system.file.empty()) KVLOG << " Trust store: file " << system.file;
  if (!system.folder.empty()) KVLOG << " Trust store: folder " << system.folder;
  if (system.Found() || CDeployment::Instance().CaBundleUsable()) return false;
  why = "No trust store: none of " + system.SearchedText() + " holds a certificate. Install the " +
        platform::kTrustStorePackage + " package, which brings the system's trusted CA certificates.";
  KVLOG << " " << why << " No CA bundle is configured either: nothing could be verified, exit";
  return true;
}

void AuthorizeInFirewall() { FirewallAuthorize(platform::OwnExecutablePath()); }

int wWinMain(const std::wstring& commandLine) {
  InstallCrashHandler();
  if (commandLine == L"debug") {
    // The terminal is our console: show every line as soon as it is written.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
  }

  EarlyConfig early;
  StartUpCommon(early);

  // Maintenance modes of the hidden copies: pack and upload a log, then end.
  size_t dmp = commandLine.find(L"-dmp ");
  size_t close = commandLine.find(L"-close");
  if (dmp != std::wstring::npos) {
    PackCrashLog(TextAfter(commandLine, dmp + 5), true, "CrashDmp", std::wstring());
    curl_global_cleanup();
    return 0;
  }
  if (close != std::wstring::npos) {
    std::string tag = WideToAnsi(commandLine.substr(1, 7));
    PackCrashLog(TextAfter(commandLine, close + 9), false, tag, std::wstring());
    curl_global_cleanup();
    return 0;
  }

  // The hidden copy that delivers the reports left queued at the end of a run opens no window and
  // takes no instance lock: it must run while the installer that started it is still finishing.
  const bool flushMode = commandLine.find(L"-sendrestlogs") != std::wstring::npos;

  // A second instance hands over to the first one's window ...
  if (!flushMode && !early.downloaderIdText.empty()) {
    std::wstring className = L"KV_UI_Frame_" + early.downloaderIdText;
    AppGlobals::SetMainWindowClass(className);
    if (!IsAutoRun() && platform::ActivateExistingInstance(className)) {
      curl_global_cleanup();
      return 0;
    }
  }
  // ... or, before that window exists, ends silently at the single-instance lock.
  if (!flushMode && !TakeInstanceLock(early)) {
    curl_global_cleanup();
    return 0;
  }

  // In the flush copy the report SDK delivers the queue here and ends the process.
  InitReportFromEarly(early);
  if (flushMode) {
    curl_global_cleanup();
    return 0;
  }

  // The installer's window needs the desktop's display; without one there is nothing to show.
  if (!toolkit::CGtkHostFactory::OpenDisplay()) {
    KVLOG << " No display: the installer window cannot be shown";
    AppGlobals::ReleaseInstanceMutex();
    curl_global_cleanup();
    return 1;
  }
  toolkit::CGtkHostFactory hosts;
  toolkit::SetHostFactory(&hosts);
  // Asked to end from outside (the session ends, a terminal closes): the install flow stops and
  // the window closes, so the reports and the shutdown still run; a box shown before the window
  // ends as if answered.
  InstallUIMainWnd* shown = nullptr;
  hosts.OnTerminate([&shown, &hosts](int signal) {
    KVLOG << " Signal " << signal << " received, closing";
    if (shown) shown->PostMessage(InstallUIMainWnd::WM_KV_TERMINATE);
    else hosts.QuitLoop();
  });
  if (!toolkit::CFontTable::Instance().LoadFromArchive()) KVLOG << " No font table in the archive";
  // Fontconfig warms up while the window is being built.
  toolkit::CFontPreload fonts;
  fonts.Start();

  // A system the installer cannot serve: one box saying why, then the end.
  auto refuse = [&fonts](EnumMsgType kind, int exitCode) {
    MessageBoxWnd box(kind, LanguageFromLanguageId(GetUserDefaultUILanguage()));
    box.ShowModal(nullptr);
    fonts.Join();
    toolkit::SetHostFactory(nullptr);
    AppGlobals::ReleaseInstanceMutex();
    curl_global_cleanup();
    return exitCode;
  };
  if (RefusedOn32BitSystem(early)) return refuse(MSG_NOTSUPPORTSYSTEM, 0);
  std::string noTrust;
  if (RefusedWithoutTrustStore(noTrust)) return refuse(MSG_NOTRUSTSTORE, 1);

  AuthorizeInFirewall();  // whatever the firewall answers, the installer goes on

  // The main window: created, centred, shown, and the loop runs until it quits.
  auto window = std::make_unique<InstallUIMainWnd>();
  if (!window->Create()) {
    KVLOG << " The installer window could not be created";
    fonts.Join();
    ShutDownInstaller(std::move(window));
    toolkit::SetHostFactory(nullptr);
    return 1;
  }
  window->CenterWindow();
  window->ShowWindow(true);
  shown = window.get();
  hosts.RunLoop();
  fonts.Join();

  ShutDownInstaller(std::move(window));
  toolkit::SetHostFactory(nullptr);
  return 0;
}
