// The main window's bar (download share, creeping timers, the install estimate and the hand-over
// with the install thread), the messages that end the running page, closing at each stage, and
// the failure page.
#include <algorithm>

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

}  // namespace

// ---- the bar

void InstallUIMainWnd::SetProgress(int percent) {
  if (!m_pInstallLabel || !m_pProgress) return;
  // The bar only moves forward: a value at or below the current one is dropped, so a late or
  // repeated report from any source never pulls it back.
  if (m_nProgress.load() >= percent) return;
  m_pInstallLabel->SetText(FormatOneDouble(m_strInstallLabelFormat, static_cast<double>(percent)));
  m_pProgress->SetValue(percent);
  m_nProgress = percent;
  // The taskbar mirrors the bar against a total of 100 and is put back to the normal state on each
  // move, clearing an earlier error or empty state.
  m_taskbar.SetProgressValue(percent, 100);
  m_taskbar.SetProgressState(platform::TaskbarState::Normal);
  if (m_progressShown) m_progressShown(percent);
}

void InstallUIMainWnd::PostProgress(int percent) {
  // One message per new value: the reports come far more often than the bar moves.
  int posted = m_nPostedProgress.load();
  // On failure compare_exchange_weak reloads posted, so if another thread has already stored an
  // equal or higher value the loop ends without posting. A spurious failure just tries again, so a
  // value of, say, 42 over 40 is posted exactly once.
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
  // The package size is recorded once: the first positive total replaces the zero, and
  // PackageSizeKnown is told only then; later totals, even different ones, are ignored.
  if (total > 0 && m_nPackageSize.compare_exchange_strong(none, total) && m_pEvents) m_pEvents->PackageSizeKnown(total);
  // The download fills 0 to 85 of the bar: 50 of 200 bytes gives 0.25 * 85 = 21.25, truncated to
  // 21. With a total of zero or below the bar stays at 0.
  int percent = 0;
  // A count beyond the total (the engine's slice accounting may overshoot) never takes the bar
  // past the download's share.
  if (total > 0) percent = static_cast<int>(static_cast<float>(std::min(downloaded, total)) / static_cast<float>(total) * 85);
  // A negative count would give a negative share, so it is floored at 0.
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
      // Verification creeps one step per tick from 85 and stops on the stop flag or once the bar
      // sits at 90, the value OnInstallStart sets next.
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
  // While the installer runs, the bar creeps up to 99 and never reaches 100 on this timer.
  if (!done && next < 100) {
    SetProgress(next);
    return;
  }
  KillTimer(TIMER_INSTALLPROGRESS_ID);
  // Reached at 99 with the installer still running: OnInstallerEnded later restarts the last
  // stretch.
  if (!done) return;  // the bar waits at its end for the installer
  // When the installer is done at 98 or more, the end is signalled at once; from lower values the
  // 500 ms timer walks the rest.
  if (next > 98) m_ProgressFinish100.Set();
  else SetTimer(TIMER_ATLASTPROGRESS_ID, 500);
}

void InstallUIMainWnd::OnInstallerEnded() {
  // Below 90 the install creep has not begun, since OnInstallStart sets 90. Otherwise the
  // remaining steps go to the 500 ms timer: from 93 it takes six ticks to 99, and a seventh
  // signals the end.
  if (m_ProgressFinish100.IsSet() || GetProgress() < 90) return;  // at its end, or not running
  KillTimer(TIMER_INSTALLPROGRESS_ID);
  SetTimer(TIMER_ATLASTPROGRESS_ID, 500);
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
  // The download's whole share is shown, then verification creeps every two seconds.
  SetProgress(85);
  SetTimer(TIMER_VERIFYPROGRESS_ID, 2000);
}

void InstallUIMainWnd::OnInstallStart() {
  KillTimer(TIMER_VERIFYPROGRESS_ID);
  SetProgress(90);
  // The package size passed on is 0 if no download report ever carried a total.
  const int64_t est = m_pEvents->InstallerStarted(m_nPackageSize.load());
  const int64_t extra = CSingleUserLog::GetInstance().Additional_time.load();
  // The sum is multiplied by 100 to get the period of each one-point step: an estimate of 30 with
  // 5 extra gives a step every 3500 ms.
  const int64_t interval = (est + extra) * 100;
  // A zero or negative sum falls back to the 10 ms floor.
  SetTimer(TIMER_INSTALLPROGRESS_ID, interval < kMinTimerMs ? kMinTimerMs : static_cast<uint32_t>(interval));
  KVLOG << " Estimate install time is " << est << ", extra install time is " << extra << ", timer elapse is "
        << interval;
}

void InstallUIMainWnd::LeaveRunningPage() {
  KillTimer(TIMER_CAROUSEL_ID);
  SelectTab(m_pMainTab, 0);
  // With the plain close mode, a later RequestClose closes without asking.
  m_nCloseMode = MSG_PLAIN;
}

void InstallUIMainWnd::OnDownloadFailMessage(int code) {
  m_taskbar.SetProgressState(platform::TaskbarState::Error);
  ShowMessageBox(m_pEvents->DownloadFailed(code));
  // The retry flag is reported after the box is dismissed, since ShowMessageBox is called first.
  m_pEvents->DownloadFailReported(m_bRetry.load());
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
    // The name is copied under the configuration's lock, so the lock is not held while the
    // language is saved.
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
    // In background mode a successful run closes itself after kBackgroundExitMs.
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
  // On auto-run the retry is clicked by TIMER_AUTORETRY_ID after a second, through the start_app
  // button that now carries the retry text.
  if (IsAutoRun()) SetTimer(TIMER_AUTORETRY_ID, 1000);
  if (CSingleUserLog::GetInstance().backgroundMode) {
    // In background mode the failure is logged with its fail type, and the window closes at once.
    CSingleUserLog::GetInstance().AddUserLog_funnelPair("DownFail", "DownFailReason", "DownFailError",
                                                        "error_page_" + std::to_string(m_nFailType), kNoWait, kNoKit);
    KVLOG << " BgMode will auto exit when fail";
    CloseWindow();
  }
}

// ---- closing

void InstallUIMainWnd::RequestClose() {
  if (m_nCloseMode == MSG_PLAIN) {
    Hide();
    CloseWindow();
    return;
  }
  // Only a cancel on the running tab can warrant an extra notice in the box.
  const bool running = m_nCloseMode == MSG_CANCEL && SelectedTab(m_pMainTab) == 1;
  // A non-zero Back_running means the install goes on unseen after closing; that notice takes
  // precedence over the installer one.
  const bool goesOn = running && CSingleUserLog::GetInstance().Back_running.load() != 0;
  // The box promises what happens: a running product installer is let finish first.
  const bool afterInstaller = running && !goesOn && m_pController && m_pController->InstallerRunning();
  const std::wstring extra = goesOn           ? MessageBoxWnd::kCancelInBackground
                             : afterInstaller ? MessageBoxWnd::kCancelAfterInstaller
                                              : std::wstring();
  // The window closes only when the box returns 1.
  if (ShowMessageBox(static_cast<EnumMsgType>(m_nCloseMode), extra) == 1) CloseWindow();
}

void InstallUIMainWnd::CloseWindow() {
  // Once QuitWindow has run, closing again only repeats the loop's quit.
  if (m_bQuit) {
    QuitIfAskedMeanwhile();
    return;
  }
  // The base class's close request is called by name, so this class's OnCloseRequest override
  // (which terminates) is not reached from here.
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
  // Set before the controller stops so that OnClose reports the close as a termination.
  m_bTerminating = true;
  if (m_pController) m_pController->Stop();
  if (IsCreated()) CWindowBase::OnCloseRequest();
  else OnClose();
}

void InstallUIMainWnd::QuitWindow() {
  // Set first, so any close that Hide or Stop triggers on the way only quits the loop again.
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
  CCloseFacts facts;
  facts.bar = GetProgress();
  // The tests run in order: the running tab wins, then a page before download, then a visible
  // retry button, then whether the product was launched.
  if (SelectedTab(m_pMainTab) == 1) facts.point = EnumClosePoint::Running;
  else if (SelectedTab(m_pPageLayout) != 1) facts.point = EnumClosePoint::BeforeDownload;
  else if (m_pFailRetry && m_pFailRetry->IsVisible()) facts.point = EnumClosePoint::FailurePage;
  else if (m_bLaunched) facts.point = EnumClosePoint::Started;
  else facts.point = EnumClosePoint::FinishedPage;
  facts.startTick = m_dwStartTick.load();
  facts.installClickTick = m_dwInstallClickTick.load();
  facts.verifyStartTick = m_dwVerifyStartTick.load();
  facts.installerStartTick = m_dwInstallerStartTick.load();
  facts.terminating = m_bTerminating;
  const bool running = facts.point == EnumClosePoint::Running;
  // Without an events object the close never runs on in the background.
  const bool background = m_pEvents ? m_pEvents->Closed(facts) : false;

  if (background) {
    // The installation goes on unseen; its end closes the window.
    Hide();
    // Returning false keeps the window alive, hidden.
    return false;
  }
  if (running && m_pController && m_pController->InstallerRunning())
    KVLOG << " Closing: the product's installer is let finish, nothing is started after it";
  QuitWindow();
  return true;
}
