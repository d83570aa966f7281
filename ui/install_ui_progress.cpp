// The main window's bar (download share, creeping timers, the install estimate and the hand-over
// with the install thread), the messages that end the running page, closing at each stage, and
// the failure page.
#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>

#include "ui/install_ui_mainwnd.h"
#include "config/EarlyConfig.h"
#include "config/LocalSettings.h"
#include "download/DownloadTypes.h"
#include "language/InstalledLanguage.h"
#include "log/Log.h"
#include "platform/Process.h"
#include "platform/Time.h"
#include "report/SingleUserLog.h"
#include "toolkit/Buttons.h"
#include "toolkit/Containers.h"
#include "toolkit/Progress.h"
#include "ui/MessageBoxWnd.h"
#include "util/Helpers.h"

namespace {

// The shortest timer period; a zero estimate must not make a timer that never rests.
constexpr uint32_t kMinTimerMs = 10;

std::string Seconds(uint32_t ms) { return std::to_string(ms / 1000); }

// A stored count: decimal digits and nothing else, above zero. Anything else (missing, damaged,
// too large to be a count) reads as 0.
int StoredCount(const std::wstring& value) {
  const std::string text = WideToAnsi(value);
  if (text.empty() || text[0] < '0' || text[0] > '9') return 0;
  int count = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (error != std::errc() || end != text.data() + text.size() || count < 0) return 0;
  return count;
}

}  // namespace

// ---- the bar

void InstallUIMainWnd::SetProgress(int percent) {
  if (!m_pInstallLabel || !m_pProgress) return;
  if (m_nProgress.load() >= percent) return;
  m_pInstallLabel->SetText(FormatOneDouble(m_strInstallLabelFormat, static_cast<double>(percent)));
  m_pProgress->SetValue(percent);
  m_nProgress = percent;
  m_taskbar.SetProgressValue(percent, 100);
  m_taskbar.SetProgressState(platform::TaskbarState::Normal);
  if (m_progressShown) m_progressShown(percent);
}

void InstallUIMainWnd::PostProgress(int percent) {
  // One message per new value: the reports come far more often than the bar moves.
  int posted = m_nPostedProgress.load();
  while (posted < percent) {
    if (m_nPostedProgress.compare_exchange_weak(posted, percent)) {
      PostMessage(WM_KV_PROGRESS);
      return;
    }
  }
}

void InstallUIMainWnd::OnDownloadProgress(int64_t downloaded, int64_t total) {
  if (m_downloadReportSeen) m_downloadReportSeen(downloaded, total);
  int64_t none = 0;
  if (total > 0 && m_nPackageSize.compare_exchange_strong(none, total)) {
    char size[64];
    std::snprintf(size, sizeof size, "%.2fMB", static_cast<double>(total) / 1048576);
    CSingleUserLog::GetInstance().AddUserEvent("Other", "PackageSize", size, false);
  }
  int percent = 0;
  // A count beyond the total (the engine's slice accounting may overshoot) never takes the bar
  // past the download's share.
  if (total > 0) percent = static_cast<int>(static_cast<float>(std::min(downloaded, total)) / static_cast<float>(total) * 85);
  PostProgress(percent < 0 ? 0 : percent);
}

void InstallUIMainWnd::OnTimer(uint32_t id) {
  switch (id) {
    case TIMER_FIRSTPROGRESS_ID:
      KillTimer(id);
      SetProgress(1);
      break;
    case TIMER_VERIFYPROGRESS_ID: {
      const int next = GetProgress() + 1;
      if (m_nStopCreep.load() == 1 || next > 90) KillTimer(id);
      else SetProgress(next);
      break;
    }
    case TIMER_INSTALLPROGRESS_ID: OnInstallProgressTick(); break;
    case TIMER_CAROUSEL_ID:
    case TIMER_CAROUSEL_STEP_ID: OnCarouselTimer(id); break;
    case TIMER_ATLASTPROGRESS_ID: OnAtLastProgressTick(); break;
    case TIMER_AUTOINSTALL_ID:
      KillTimer(id);
      OnClick(L"install_btn");
      break;
    case TIMER_AUTORETRY_ID:
      KillTimer(id);
      OnClick(L"start_app");
      break;
    case TIMER_BGEXIT_ID:
      KillTimer(id);
      CloseWindow();
      break;
    default: break;
  }
}

void InstallUIMainWnd::OnInstallProgressTick() {
  const int next = GetProgress() + 1;
  const bool done = m_bInstallerDone.load();
  KVLOG << " TIMER_INSTALLPROGRESS_ID: " << done << ", " << next;
  if (!done && next < 100) {
    SetProgress(next);
    return;
  }
  KillTimer(TIMER_INSTALLPROGRESS_ID);
  if (!done) return;  // the bar waits at its end for the installer
  if (next > 98) m_ProgressFinish100.Set();
  else SetTimer(TIMER_ATLASTPROGRESS_ID, 500);
}

void InstallUIMainWnd::OnAtLastProgressTick() {
  const int next = GetProgress() + 1;
  KVLOG << " TIMER_ATLASTPROGRESS_ID: " << m_bInstallerDone.load() << ", " << next;
  if (next < 100) {
    SetProgress(next);
    return;
  }
  KillTimer(TIMER_ATLASTPROGRESS_ID);
  m_ProgressFinish100.Set();
}

// ---- messages of the install thread

void InstallUIMainWnd::OnDownloadFinish() {
  SetProgress(85);
  SetTimer(TIMER_VERIFYPROGRESS_ID, 2000);
}

void InstallUIMainWnd::OnInstallStart() {
  KillTimer(TIMER_VERIFYPROGRESS_ID);
  SetProgress(90);
  // About one second per 17.9 million bytes, in whole seconds.
  const int64_t est = ((m_nPackageSize.load() * 4) / 716800 * 10) / 1000;
  const int64_t extra = CSingleUserLog::GetInstance().Additional_time.load();
  const int64_t interval = (est + extra) * 100;
  SetTimer(TIMER_INSTALLPROGRESS_ID, interval < kMinTimerMs ? kMinTimerMs : static_cast<uint32_t>(interval));
  KVLOG << " Estimate install time is " << est << ", extra install time is " << extra << ", timer elapse is "
        << interval;
  CSingleUserLog::GetInstance().AddUserLog_funnelPair("RunningTime", "Estimated Duration", "EstimatedDurationPar",
                                                      std::to_string(est), false, false);
}

void InstallUIMainWnd::LeaveRunningPage() {
  KillTimer(TIMER_CAROUSEL_ID);
  SelectTab(m_pMainTab, 0);
  m_nCloseMode = MSG_PLAIN;
}

void InstallUIMainWnd::OnDownloadFailMessage(int code) {
  m_taskbar.SetProgressState(platform::TaskbarState::Error);
  EnumMsgType kind = MSG_URLFAIL;
  if (code == ERR_NETWORK) {
    kind = MSG_INTERNETFAIL;
  } else if (code == ERR_NO_SPEED) {
    kind = MSG_INTERNETTIMEOUT;
  } else if (code == ERR_CDN_FAIL) {
    IncreaseRequestCount();
    kind = MSG_INTERNETTIMEOUT;
  } else if (code == ERR_DISK_FULL) {
    kind = MSG_NOENOUGHSPACE;
  }
  ShowMessageBox(kind);
  CSingleUserLog::GetInstance().AddUserEvent("Download", "8.DownFail", RetryLabel(), false);
  LeaveRunningPage();
  DownLoadFail();
}

void InstallUIMainWnd::OnInstallTimeout() {
  m_taskbar.SetProgressState(platform::TaskbarState::Error);
  ShowMessageBox(MSG_INSTALLTIMEOUT);
  LeaveRunningPage();
  DownLoadFail();
}

void InstallUIMainWnd::OnVerifyFail() {
  m_taskbar.SetProgressState(platform::TaskbarState::Error);
  ShowMessageBox(MSG_MD5FAIL);
  LeaveRunningPage();
  DownLoadFail();
}

void InstallUIMainWnd::OnNoInstallFinish() {
  SetProgress(100);
  std::wstring name;
  {
    std::lock_guard<std::recursive_mutex> lock(m_pConfigure->lock);
    name = m_pConfigure->Software_name;
  }
  SaveInstalledLanguage(Downloader_id, m_CurrentLanguage.load(), name);
  LeaveRunningPage();
  if (m_pBackground) m_pBackground->SetBkImage("backgroud_complete.png");
  SetControlText(m_pStartApp, GetLanguageText(L"install_page", L"start_app", m_CurrentLanguage.load()));
}

void InstallUIMainWnd::OnInstallFinish() {
  LeaveRunningPage();
  if (m_pBackground) m_pBackground->SetBkImage("backgroud_complete.png");
  if (m_pStartApp) {
    m_pStartApp->SetText(GetLanguageText(L"install_page", L"start_app", m_CurrentLanguage.load()));
    m_pStartApp->SetEnabled(true);
  }
  ShowControl(m_pStartApp, true);
  ShowControl(m_pStartShortcut, false);
  m_taskbar.SetProgressState(platform::TaskbarState::None);
  if (CSingleUserLog::GetInstance().backgroundMode) {
    KVLOG << " BgMode will auto exit when success";
    SetTimer(TIMER_BGEXIT_ID, kBackgroundExitMs);
  }
}

// ---- the failure page

void InstallUIMainWnd::DownLoadFail() {
  KVLOG << " Enter fail page ";
  SetControlText(FindControl(L"finish_label"), L"Install failed, please install again!");
  ShowControl(m_pFailRetry, true);
  ShowControl(m_pFailAdvice, true);
  ShowControl(m_pWarning, true);
  if (m_pStartApp) {
    m_pStartApp->SetEnabled(true);
    m_pStartApp->SetText(GetLanguageText(L"install_page", L"retry_btn", m_CurrentLanguage.load()));
    m_pStartApp->SetVisible(true);
  }
  ShowControl(m_pStartShortcut, false);
  if (IsAutoRun()) SetTimer(TIMER_AUTORETRY_ID, 1000);
  if (CSingleUserLog::GetInstance().backgroundMode) {
    CSingleUserLog::GetInstance().AddUserLog_funnelPair("DownFail", "DownFailReason", "DownFailError",
                                                        "error_page_" + std::to_string(m_nFailType), false, false);
    KVLOG << " BgMode will auto exit when fail";
    CloseWindow();
  }
}

void InstallUIMainWnd::IncreaseRequestCount() {
  std::wstring name;
  {
    std::lock_guard<std::recursive_mutex> lock(m_pConfigure->lock);
    name = m_pConfigure->Software_name;
  }
  const std::wstring key = L"SoftWare\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + name;
  const int count = StoredCount(RegReadString(key, L"RequestTooMuchTimes"));
  // The count only tells "more than a few": at its largest it stays there.
  const int next = count == 0 ? 1 : count == INT_MAX ? count : count + 1;
  if (!RegWriteString(key, L"RequestTooMuchTimes", std::to_wstring(next)))
    KVLOG << " RequestTooMuchTimes could not be written";
}

// ---- closing

void InstallUIMainWnd::RequestClose() {
  if (m_nCloseMode == MSG_PLAIN) {
    Hide();
    CloseWindow();
    return;
  }
  const bool running = m_nCloseMode == MSG_CANCEL && SelectedTab(m_pMainTab) == 1;
  const bool goesOn = running && CSingleUserLog::GetInstance().Back_running.load() != 0;
  // The box promises what happens: a running product installer is let finish first.
  const bool afterInstaller = running && !goesOn && m_pController && m_pController->InstallerRunning();
  const std::wstring extra = goesOn           ? MessageBoxWnd::kCancelInBackground
                             : afterInstaller ? MessageBoxWnd::kCancelAfterInstaller
                                              : std::wstring();
  if (ShowMessageBox(static_cast<EnumMsgType>(m_nCloseMode), extra) == 1) CloseWindow();
}

void InstallUIMainWnd::CloseWindow() {
  if (m_bQuit) {
    QuitIfAskedMeanwhile();
    return;
  }
  if (IsCreated()) CWindowBase::OnCloseRequest();
  else OnClose();
}

void InstallUIMainWnd::OnCloseRequest() {
  // The desktop closes the window (its close button, the session's end): the run ends as on a
  // stop from outside, whatever background running allows.
  KVLOG << " The desktop closes the window";
  Terminate();
}

void InstallUIMainWnd::Terminate() {
  if (m_bQuit) {
    QuitIfAskedMeanwhile();
    return;
  }
  m_bTerminating = true;
  if (m_pController) m_pController->Stop();
  if (IsCreated()) CWindowBase::OnCloseRequest();
  else OnClose();
}

void InstallUIMainWnd::QuitWindow() {
  m_bQuit = true;
  // Gone from the screen at once; the flow is told to stop and ends behind it.
  Hide();
  if (m_pController) m_pController->Stop();
  toolkit::HostFactory().QuitLoop();
}

void InstallUIMainWnd::QuitIfAskedMeanwhile() {
  if (m_bQuit) toolkit::HostFactory().QuitLoop();
}

bool InstallUIMainWnd::OnClose() {
  CSingleUserLog& report = CSingleUserLog::GetInstance();
  const uint32_t now = platform::GetTickCount();
  const int bar = GetProgress();
  const bool running = SelectedTab(m_pMainTab) == 1;
  const char* position;
  const char* step;
  const char* durationName = nullptr;
  const char* action = nullptr;
  uint32_t since = 0;
  if (running) {
    if (bar <= 84) {
      position = "close02", step = "Downloading", durationName = "DownloadDuration", action = "UserCloses";
      since = m_dwInstallClickTick.load();
    } else if (bar <= 90) {
      position = "close04", step = "Md5Check", durationName = "VerificationDuration";
      action = "UserVerificationUserCloses", since = m_dwVerifyStartTick.load();
    } else {
      position = "close03", step = "Installing", durationName = "ActualTime", action = "UserCloses";
      since = m_dwInstallerStartTick.load();
    }
  } else if (SelectedTab(m_pPageLayout) != 1) {
    position = "close01", step = "BeforeDownload", durationName = "DurationFordownLoading", action = "UserCloses";
    since = m_dwStartTick.load();
  } else if (m_pFailRetry && m_pFailRetry->IsVisible()) {
    position = "close05", step = "Installing";
  } else if (m_bLaunched) {
    position = "close07", step = "Starting";
  } else {
    position = "close06", step = "Installing";
  }

  bool background = false;
  if (running) {
    if (report.Back_running.load() != 0 && !m_bTerminating) {
      background = true;
      report.backgroundMode = true;
      KVLOG << " Close and run background at: " << bar;
    }
    report.AddUserLog_funnelPair("CloseDownloader", "Close", "ClosePosition", std::to_string(bar) + "%", false, false);
  }

  if (!background && report.Downloader_config.load() == 2) {
    // A hidden copy uploads this run's log.
    const std::wstring log = report.GetLogFilePath();
    const size_t slash = log.rfind(L'/');
    const std::wstring file = slash == std::wstring::npos ? log : log.substr(slash + 1);
    if (!platform::StartSelfDetached({L"-" + Utf8ToWide(position), file}))
      KVLOG << " The log upload copy could not be started";
  }
  if (durationName)
    report.AddUserLog_funnelPair("RunningTime", durationName, action, Seconds(now - since), false, false);
  report.AddUserEvent("CrashRate", "Close", position, false);
  report.AddUserLog_funnel("Keypoint", step, 0, "CorePublicModule", "Close", "null", false, false);

  if (background) {
    // The installation goes on unseen; its end closes the window.
    Hide();
    return false;
  }
  if (running && m_pController && m_pController->InstallerRunning())
    KVLOG << " Closing: the product's installer is let finish, nothing is started after it";
  QuitWindow();
  return true;
}
