// The main window's pages: clicks, links, the settings panel, the Install sequence, and Start or
// Try again on the finished page.
#include "ui/install_ui_mainwnd.h"

#include "config/LocalSettings.h"
#include "download/DownloadAddress.h"
#include "download/LibcurlTool.h"
#include "install/FuntionImpl.h"
#include "log/Log.h"
#include "platform/DesktopLaunch.h"
#include "platform/FileSystem.h"
#include "platform/Text.h"
#include "platform/Time.h"
#include "report/SingleUserLog.h"
#include "toolkit/Buttons.h"
#include "toolkit/Containers.h"
#include "toolkit/Edit.h"
#include "toolkit/Progress.h"
#include "ui/AlientWnd.h"
#include "util/Helpers.h"
#include "util/SystemFacts.h"

namespace {


bool Shown(const toolkit::CControl* control) { return control && control->IsVisible(); }

}  // namespace

void InstallUIMainWnd::OnClick(const std::wstring& sender) {
  if (sender == L"closebtn" || sender == L"install_closebtn" || sender == L"cancel_btn") {
    RequestClose();
  } else if (sender == L"minbtn" || sender == L"install_minbtn") {
    Minimize();
  } else if (sender == L"step_last") {
    KillTimer(TIMER_CAROUSEL_ID);
    SelectTab(m_pMainTab, 0);
  } else if (sender == L"install_btn") {
    ClickInstall();
  } else if (sender == L"finish_btn") {
    CloseWindow();
  } else if (sender == L"browser_btn") {
    BrowseInstallPath();
  } else if (sender == L"license_checkbox") {
    // The agreement itself is looked at when Install is pressed.
    if (m_pInstallBtn) m_pInstallBtn->SetEnabled(true);
  } else if (sender == L"start_app") {
    ClickStartApp();
  } else if (sender == L"install_setting") {
    ToggleSettings();
  }
}

// Each toggle remembers whether it opened the panel; it closes the panel when the panel shows
// its own tab and otherwise opens the panel on its own tab.
void InstallUIMainWnd::ToggleSettings() {
  if (!m_bSettingsOpen) {
    SelectTab(m_pSetLayout, 1);
    SetHeight(kOpenHeight);
    m_bSettingsOpen = true;
  } else if (SelectedTab(m_pSetLayout) == 1) {
    SetHeight(kClosedHeight);
    m_bSettingsOpen = false;
  } else {
    SetHeight(kOpenHeight);
    SelectTab(m_pSetLayout, 1);
  }
}

void InstallUIMainWnd::ToggleLicense() {
  if (!m_bLicenseOpen) {
    SelectTab(m_pSetLayout, 0);
    SetHeight(kOpenHeight);
    m_bLicenseOpen = true;
  } else if (SelectedTab(m_pSetLayout) == 0) {
    SetHeight(kClosedHeight);
    m_bLicenseOpen = false;
  } else {
    SetHeight(kOpenHeight);
    SelectTab(m_pSetLayout, 0);
  }
}

std::wstring InstallUIMainWnd::AdviceQuery(const std::wstring& programName) {
  // A program named "<name>_<click id>.<ext>" passes its click id on to the download page; the
  // name is the file's as the user saved it, so both values are encoded.
  const size_t underscore = programName.rfind(L'_');
  if (underscore == std::wstring::npos) return std::wstring();
  const size_t dot = programName.rfind(L'.');
  const size_t end = dot == std::wstring::npos || dot < underscore ? programName.size() : dot;
  return L"?" + Utf8ToWide(FormEncode({{"rnclid", WideToUtf8(programName.substr(underscore + 1, end - underscore - 1))},
                                       {"package", WideToUtf8(programName)}}));
}

std::wstring InstallUIMainWnd::OpenAdviceUrl() {
  CSingleUserLog::GetInstance().AddUserEvent("Download", "8-2.ClickInstallLink", RetryLabel(), kNoWait);
  std::wstring url = GetAdviceUrl();
  if (url.empty()) {
    std::lock_guard<std::recursive_mutex> lock(m_pConfigure->lock);
    const bool wantCdn = m_pConfigure->Downloader_type == 2;
    const bool anyFits = m_pConfigure->Downloader_type >= 1 && m_pConfigure->Downloader_type <= 3;
    for (const std::wstring& candidate : m_pConfigure->urls) {
      if (anyFits && IsCdnUrl(candidate) == wantCdn) {
        url = candidate;
        break;
      }
    }
  }
  if (url.empty()) return url;
  url += AdviceQuery(platform::BaseName(platform::OwnExecutablePath()));
  KVLOG << " Open Advice Url: " << WideToAnsi(url);
  FuntionImpl::OpenUrl(url);
  return url;
}

void InstallUIMainWnd::ClickInstall() {
  m_dwInstallClickTick = platform::GetTickCount();
  m_pEvents->InstallClicked(m_dwStartTick.load());

  // The licence must be accepted first.
  if (m_pLicenseCheck && !m_pLicenseCheck->IsChecked()) {
    if (ShowMessageBox(MSG_AGREE) != 1) {
      m_pEvents->LicenceDeclined();
      return;
    }
    m_pLicenseCheck->SetCheck(true);
  }
  m_pEvents->InstallConfirmed(m_CurrentLanguage.load(),
                              m_pPathEdit && Utf8ToWide(m_pPathEdit->GetUtf8()) != m_strDefaultInstallPath);
  BeginInstallTask();
}

bool InstallUIMainWnd::BeginInstallTask() {
  // 1. The product must not run.
  if (!m_pChecks->ProductNotRunning(*this)) return false;
  // 2. The folder and the disks; a refusal has shown its box.
  if (!IsCorrectInstallPath()) return false;
  // 3. The status does not stop the installation.
  m_pChecks->StopMakerServices();

  // 4. The running page's size, centred.
  Resize(toolkit::Size{650, kClosedHeight});
  CenterWindow();
  m_bSettingsOpen = m_bLicenseOpen = false;

  // 5. The running page's texts; the finished page waits behind it with the success look.
  SetControlText(m_pInstallLabel, FormatOneDouble(m_strInstallLabelFormat, 0));
  ShowControl(m_pFailRetry, false);
  ShowControl(m_pFailAdvice, false);
  ShowControl(m_pWarning, false);
  SetControlText(m_pStartApp, GetLanguageText(L"install_page", L"start_app", m_CurrentLanguage.load()));
  if (m_pBackground) m_pBackground->SetBkImage("backgroud_complete.png");

  // 6.
  InitCarousel();
  m_bInstallerDone = false;
  m_ProgressFinish100.Reset();
  SetTimer(TIMER_FIRSTPROGRESS_ID, 1000);

  // 7.
  if (!m_bBannerReady) StartBannerThread();
  return StartInstallThread();
}

bool InstallUIMainWnd::IsCorrectInstallPath() {
  const std::wstring shown = m_pPathEdit ? Utf8ToWide(m_pPathEdit->GetUtf8()) : m_strDefaultInstallPath;
  std::wstring folder = shown, directory;
  const bool chosen = m_pChecks->ChooseInstallFolder(*this, folder, directory);
  if (folder != shown && m_pPathEdit) m_pPathEdit->SetText(folder);
  if (!chosen) return false;
  SetInstallDirectory(directory);
  // The running page; the finished page waits behind it on the setting tab.
  SelectTab(m_pMainTab, 1);
  SelectTab(m_pPageLayout, 1);
  return true;
}

void InstallUIMainWnd::BrowseInstallPath() {
  const std::wstring start = m_pPathEdit ? Utf8ToWide(m_pPathEdit->GetUtf8()) : std::wstring();
  std::wstring chosen = toolkit::HostFactory().FolderChooser().ChooseFolder(
      GetHost() ? GetHost()->NativeHandle() : nullptr, L"", start);
  if (chosen.empty()) return;
  UpdateFreeSpace(chosen);
  // The product goes into a folder of the maker's name, unless the choice names it already.
  if (chosen.find(L"Molvix") == std::wstring::npos) {
    if (chosen.back() != L'/') chosen += L'/';
    chosen += L"Molvix";
  }
  if (m_pPathEdit) m_pPathEdit->SetText(chosen);
}

bool InstallUIMainWnd::UpdateFreeSpace(const std::wstring& folder) {
  // A folder still to be made lies on the volume of its nearest existing parent.
  std::wstring existing = folder;
  while (existing.size() > 1 && !platform::PathExists(existing)) {
    const size_t slash = existing.rfind(L'/');
    existing = slash == std::wstring::npos || slash == 0 ? std::wstring(L"/") : existing.substr(0, slash);
  }
  const int64_t bytes = platform::FreeBytesAt(WideToUtf8(existing));
  const bool known = bytes >= 0;
  if (known) m_fFreeSpaceGB = static_cast<float>(static_cast<double>(bytes) / 1024 / 1024 / 1024);
  else KVLOG << " Free space of " << WideToAnsi(folder) << " unknown";
  FillSpaceTexts();
  return known;
}

std::wstring InstallUIMainWnd::GetInstallPath() {
  const std::wstring folder = m_pPathEdit ? Utf8ToWide(m_pPathEdit->GetUtf8()) : m_strDefaultInstallPath;
  return m_pChecks ? m_pChecks->ProductFolderIn(folder) : folder;
}

void InstallUIMainWnd::ClickStartApp() {
  CSingleUserLog& report = CSingleUserLog::GetInstance();
  if (Shown(m_pFailRetry) && Shown(m_pFailAdvice) && Shown(m_pWarning)) {
    KVLOG << " User click try again button to retry";
    report.AddUserEvent("Download", "8-1.ClickTryAgain", RetryLabel(), kNoWait);
    report.AddUserLog_funnel("CoreFuncEvent", "Downloading", 0, "Download", "CoreFuncStart", "null", kNoWait, kNoKit);
    m_bRetry = true;
    m_nProgress = 0;
    m_nPostedProgress = 0;
    if (m_pProgress) m_pProgress->SetValue(0);
    BeginInstallTask();
    return;
  }
  std::wstring extra;
  {
    std::lock_guard<std::recursive_mutex> lock(m_pConfigure->lock);
    extra = m_pConfigure->Extra_download_url;
  }
  if (EndsWithExe(extra)) {
    if (FuntionImpl::WillShowNetFrameCheck(GetInstallPath())) Gif_duration = 0;
    report.AddUserEvent("Download", "7.ProgramLaunch", "", Gif_duration == 0 ? kWait : kNoWait);
    report.AddUserLog_funnel("CoreFuncEvent", "Starting", 0, "Download", "CoreFuncStart", "null", kNoWait, kNoKit);
    report.AddUserLog_funnel("CoreFuncEvent", "Starting", 1, "Download", "ProgramLaunch", "null", kNoWait, kNoKit);
    StartApp();
    return;
  }
  // A downloaded file that is not a program: show it in the file manager.
  const std::wstring file = GetPackagePath();
  std::string error;
  if (file.empty() || !platform::ShowFileInFolder(file, error))
    KVLOG << " Downloaded file " << WideToAnsi(file) << " could not be shown: " << error;
  else
    KVLOG << " Downloaded file shown: " << WideToAnsi(file);
}

std::wstring InstallUIMainWnd::GetProductExePath() {
  std::wstring processName;
  {
    std::lock_guard<std::recursive_mutex> lock(m_pConfigure->lock);
    if (m_pConfigure->state != CONFIG_STATE_LOADED) return std::wstring();
    processName = m_pConfigure->Process_name;
  }
  // The name comes from the server: it must stay a file name inside the install folder.
  if (!platform::IsSafeComponent(processName)) {
    KVLOG << " Process name refused: " << WideToAnsi(processName);
    return std::wstring();
  }
  const std::wstring folder = platform::Trim(GetInstallDirectory(), L" \t");
  std::wstring candidate = platform::JoinPath(folder, processName);
  if (!platform::PathExists(candidate)) candidate = FindFileInSubdirectories(folder, processName);
  return candidate;
}

bool InstallUIMainWnd::ClaimProductStart() { return !m_bProductStarted.exchange(true); }

int InstallUIMainWnd::StartApp() {
  // Start is pressed by the user, for the user, or both: the product starts once.
  if (!ClaimProductStart()) {
    KVLOG << " The product was started already";
    return 0;
  }
  m_bLaunched = true;
  const std::wstring path = L"\"" + GetProductExePath() + L"\"";
  Hide();
  CSingleUserLog& report = CSingleUserLog::GetInstance();
  report.AddUserEvent("Download", "9.StartWindow", std::to_string(Gif_duration).c_str(), kWait);
  report.AddUserLog_funnel("CoreFuncEvent", "Starting", 2, "Download", "StartWindow", "null", kWait, kNoKit);
  report.AddUserLog_funnel("CoreFuncEvent", "Starting", 0, "Download", "CoreFuncEnd", "null", kNoWait, kNoKit);
  int result = 0;
  if (Gif_duration != 0) {
    std::wstring name;
    {
      std::lock_guard<std::recursive_mutex> lock(m_pConfigure->lock);
      name = m_pConfigure->Software_name;
    }
    if (name.empty()) name = m_strDisplayName;
    // The overlay starts the product itself and tells the user when it could not.
    CAlientWnd overlay(admin_flag, path, name, Gif_duration, static_cast<EnumLanguage>(m_CurrentLanguage.load()));
    RunLaunchOverlay(overlay);
    QuitIfAskedMeanwhile();
    if (!overlay.WasCreated()) {
      // No overlay on this desktop: the product still starts.
      KVLOG << " The launch overlay did not show; starting directly";
      result = FuntionImpl::StartTargetMainExe(path, admin_flag);
    } else {
      result = overlay.StartResult();
    }
  } else {
    result = FuntionImpl::StartTargetMainExe(path, admin_flag);
    if (result != 0) {
      report.AddUserEvent("Other", "FlowError", "DL019", kNoWait);
      KVLOG << " Start product failed, the user is asked to use the shortcut";
      ShowMessageBox(MSG_CLICKSHORTCUT);
    }
  }
  if (!m_bQuit) PostMessage(WM_CLOSE);
  return result;
}

int InstallUIMainWnd::RunLaunchOverlay(CAlientWnd& overlay) { return overlay.DoModal(); }
