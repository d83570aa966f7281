// The main window's core: construction, the start state, the custom messages, the message boxes
// and the worker threads.
#include "ui/install_ui_mainwnd.h"

#include <map>

#include "flow/AppGlobals.h"
#include "config/EarlyConfig.h"
#include "config/LocalSettings.h"
#include "language/InstalledLanguage.h"
#include "log/Log.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "platform/Time.h"
#include "report/SingleUserLog.h"
#include "toolkit/Buttons.h"
#include "toolkit/Combo.h"
#include "toolkit/Containers.h"
#include "toolkit/Edit.h"
#include "toolkit/Progress.h"
#include "ui/Anima.h"
#include "ui/MessageBoxWnd.h"
#include "util/Helpers.h"
#include "util/SystemFacts.h"

namespace {

// InitWindow stores the window here. The destructor clears the slot only while it still holds that
// window.
std::atomic<InstallUIMainWnd*> g_mainWnd{nullptr};

// The texts of the window's named controls as they were at start: the configuration labels of
// configure.xml among them. Worker threads read them without touching the tree.
class CLabelSnapshot : public toolkit::ILabelLookup {
 public:
  // Names and texts are copied once, at construction, and later text changes are not seen.
  // map::emplace keeps the first text visited for a duplicated name.
  explicit CLabelSnapshot(toolkit::CControl* root) {
    if (!root)
      return;
    root->Visit([this](toolkit::CControl& c) {
      if (!c.GetName().empty()) texts_.emplace(c.GetName(), c.GetText());
    });
  }
  // After construction the map is only read, so worker threads use it without a lock.
  bool FindLabelText(const std::wstring& name, std::wstring& text) const override {
    auto it = texts_.find(name);
    if (it == texts_.end()) return false;
    text = it->second;
    return true;
  }

 private:
  std::map<std::wstring, std::wstring> texts_;
};

std::string WindowClassName() {
  const std::wstring stored = AppGlobals::MainWindowClass();
  // An empty stored class name falls back to "KV_UI_Frame".
  return stored.empty() ? std::string("KV_UI_Frame") : WideToUtf8(stored);
}

}  // namespace

InstallUIMainWnd::InstallUIMainWnd() : CWindowBase(WindowClassName(), "skin/", "InstallMainWnd.xml") {
  SetTitle("Molvix Markaway");
}

InstallUIMainWnd::~InstallUIMainWnd() {
  // The activation listener stops first. The banner thread is then told to stop before each slot
  // is waited for, at most kThreadExitWaitMs per slot. The controller is released only after those
  // waits.
  m_activation.Stop();
  // The threads use the window: it outlives them (at shutdown they have ended already).
  m_bannerStop.Stop();
  for (auto& thread : m_hThreads)
    if (thread) thread->Wait(kThreadExitWaitMs);
  m_pController.reset();
  InstallUIMainWnd* self = this;
  // compare_exchange clears the global slot only if it still points at this window, so another
  // window's registration stays.
  g_mainWnd.compare_exchange_strong(self, nullptr);
  CSingleUserLog& report = CSingleUserLog::GetInstance();
  // The report's providers capture this window, so they are unhooked before it goes away.
  report.SetWindowProviders(nullptr, nullptr);
  if (m_bDestroyReportOnExit) report.DestroyReportObject();
}

InstallUIMainWnd* InstallUIMainWnd::GetMainWnd() { return g_mainWnd.load(); }

bool InstallUIMainWnd::FindLabelText(const std::wstring& name, std::wstring& text) const {
  // This is false before InitWindow has built the snapshot.
  return labels_ && labels_->FindLabelText(name, text);
}

void InstallUIMainWnd::Notify(const toolkit::TNotify& msg) {
  // "windowinit" runs InitWindow and nothing else.
  if (msg.type == "windowinit") {
    InitWindow();
    return;
  }
  const std::wstring sender = msg.sender ? msg.sender->GetName() : std::wstring();
  if (msg.type == "link") {
    if (sender == L"install_setting") ToggleSettings();
    else if (sender == L"license_link") ToggleLicense();
    else if (sender == L"text_fail_advice") OpenAdviceUrl();
    return;
  }
  // rfind(prefix, 0) == 0 is a starts-with test. Carousel options react to a selection change and
  // to a click, and neither reaches OnClick.
  if ((msg.type == "selectchanged" || msg.type == "click") && sender.rfind(L"image_play_option", 0) == 0) {
    OnSelectChanged(msg.sender);
    return;
  }
  if (msg.type == "click") OnClick(sender);
  else if (msg.type == "itemselect") OnItemSelect(msg.sender);
}

void InstallUIMainWnd::InitWindow() {
  // 1. The slot the worker threads reach the window through, and the start values.
  g_mainWnd = this;
  m_dwStartTick = platform::GetTickCount();
  m_nPackageSize = 0;
  m_nFailType = -1;
  SetAdviceUrl(std::wstring());

  // 3. Controls.
  m_pCloseBtn = FindControl(L"closebtn");
  m_pMinBtn = FindControl(L"minbtn");
  m_pMainTab = FindControl<toolkit::CTabLayout>(L"main_tablayout");
  m_pPathEdit = FindControl<toolkit::CEdit>(L"install_file_path_edit");
  m_pProgress = FindControl<toolkit::CProgress>(L"install_progress");
  m_pInstallLabel = FindControl(L"install_label");
  m_pSpaceFree = FindControl(L"space_free");
  m_pSpaceNeed = FindControl(L"space_need");
  m_pInstallSetting = FindControl(L"install_setting");
  m_pLicenseLink = FindControl(L"license_link");
  m_pLicenseCheck = FindControl<toolkit::CCheckBox>(L"license_checkbox");
  m_pAgreeImprovement = FindControl<toolkit::CCheckBox>(L"agree_improvement_checkbox");
  m_pSetLayout = FindControl<toolkit::CTabLayout>(L"set_layout");
  m_pPageLayout = FindControl<toolkit::CTabLayout>(L"page_layout");
  m_pInstallBtn = FindControl(L"install_btn");
  m_pLicenseText = FindControl(L"license_text");
  m_pLicenseTextLayout = FindControl(L"license_text_layout");
  m_pLanguageCombo = FindControl<toolkit::CCombo>(L"language_combox");
  m_pBackground = FindControl(L"backgroudlayout");
  m_pFailRetry = FindControl(L"text_fail_retry");
  m_pFailAdvice = FindControl(L"text_fail_advice");
  m_pWarning = FindControl(L"img_warning");
  m_pStartApp = FindControl(L"start_app");
  m_pStartShortcut = FindControl(L"text_startshortcut");
  // The failure page's retry, advice and warning start hidden.
  ShowControl(m_pFailRetry, false);
  ShowControl(m_pFailAdvice, false);
  ShowControl(m_pWarning, false);

  // 4. Carousel options, as far as they go.
  m_carouselOptions.clear();
  // Options are numbered from 1 and must be consecutive. The first missing number ends the list,
  // so without option 3, option 4 is never used.
  for (int i = 1;; ++i) {
    auto* option = FindControl<toolkit::COption>(L"image_play_option" + std::to_wstring(i));
    if (!option) break;
    m_carouselOptions.push_back(option);
  }
  m_nAnimaFrames = CountAnimaFrames();

  // 5. Product flags of the configuration labels.
  labels_ = std::make_shared<CLabelSnapshot>(GetRoot());
  // A missing label leaves the field at its current value.
  auto number = [this](const wchar_t* name, int& field) {
    std::wstring text;
    if (FindLabelText(name, text)) field = ConfigInt(text);
  };
  number(L"Downloader_id", Downloader_id);
  number(L"Site_id", Site_id);
  number(L"Language_id", Language_id);
  number(L"Gif_duration", Gif_duration);
  number(L"NeedStart_flag", NeedStart_flag);
  number(L"ChooseLicense", ChooseLicense);
  // SuggestSSD alone is reset, so a missing label gives 0 here.
  SuggestSSD = 0;
  number(L"SuggestSSD", SuggestSSD);
  number(L"admin_flag", admin_flag);
  number(L"MainPid", MainPid);
  FindLabelText(L"Software_name", m_strDisplayName);

  // 6. The agreement starts ticked for unattended runs, else as the product says.
  const bool autoRun = IsAutoRun();
  // The box is ticked for an unattended run or when ChooseLicense is 1.
  if (m_pLicenseCheck) m_pLicenseCheck->SetCheck(autoRun || ChooseLicense == 1);

  // 7. The configuration object.
  m_pConfigure = std::make_shared<CConfigure>(Downloader_id, Language_id, Site_id);
  m_pConfigure->loadFromLayout(*labels_, false);
  // The install flow behind the window.
  m_pController = std::make_unique<CInstallController>(
      m_pConfigure, labels_, CProductFlags{Downloader_id, NeedStart_flag, m_bTrackingFlag});
  m_pController->SetObserver(this);
  // The language set here is the start value; InitLanguage sends the chosen one later.
  m_pController->SetLanguage(m_CurrentLanguage.load());
  m_pController->releaseInstanceLock = [] { AppGlobals::ReleaseInstanceMutex(); };
  // A restart posts WM_CLOSE, so the close runs on the UI thread.
  m_pController->restartClose = [this] { PostMessage(WM_CLOSE); };
  std::wstring processLabel;
  FindLabelText(L"Process_name", processLabel);
  m_pChecks = std::make_unique<CInstallChecks>(m_pConfigure, m_strDisplayName, processLabel);
  m_pChecks->suggestSsd = SuggestSSD;
  m_pEvents = std::make_unique<CRunEvents>(m_pConfigure);

  // What other parts of the program need of the window.
  CSingleUserLog& report = CSingleUserLog::GetInstance();
  report.SetWindowProviders(
      [this]() -> std::string {
        // Never block a reporting thread behind a running query: an empty answer is asked again.
        std::unique_lock<std::recursive_mutex> lock(m_pConfigure->lock, std::try_to_lock);
        // With the lock held elsewhere, the provider answers with an empty string instead of
        // waiting.
        return lock.owns_lock() ? WideToAnsi(m_pConfigure->Software_version) : std::string();
      },
      [this] { return m_CurrentLanguage.load(); });

  // 8. The default folder; the product goes into a folder of its name inside it.
  m_strDefaultInstallPath = platform::JoinPath(platform::ProgramFilesDir(), L"Molvix");
  if (m_pPathEdit) m_pPathEdit->SetText(m_strDefaultInstallPath);
  // The install directory is set only if still empty: the chosen folder plus the display name.
  if (GetInstallDirectory().empty()) SetInstallDirectory(GetInstallPath());

  // 9. The download information, asked in the background.
  if (m_bStartQuery) StartDownloadInfoThread();

  // 10. The bar's hand-shake with the install flow.
  m_ProgressFinish100.Reset();
  KVLOG << " CreateEvent successfully ";

  // 11.
  m_nCarouselInterval = 7000;

  // 12. to 15. What runs where, the start events, the machine facts once per machine.
  m_pEvents->Launched(Downloader_id, Site_id, Language_id);

  // 16. The start language; the panel starts closed.
  InitLanguage();

  // 17.
  m_pEvents->Shown(m_dwStartTick.load());

  // 18. Taskbar progress starts empty.
  m_taskbar.SetProgressState(platform::TaskbarState::None);

  // A second instance hands over to this window.
  if (m_bListenForActivation &&
      !m_activation.Start(Utf8ToWide(GetClassName()), [this] { PostMessage(WM_KV_ACTIVATE); }))
    KVLOG << " Activation listener not started: a second instance will not find this window";

  // 19. Unattended runs press Install by themselves.
  if (autoRun) SetTimer(TIMER_AUTOINSTALL_ID, 2000);
}

void InstallUIMainWnd::HandleCustomMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  // WM_KV_PROGRESS is not logged, since one arrives for each posted progress.
  if (msg != WM_KV_PROGRESS) KVLOG << " HandleCustomMessage: " << WindowMessageName(msg) << ", " << wParam;
  switch (msg) {
    case WM_CLEARAPPDATA: ClearAPPData(); break;
    case WM_DOWNLOADFAIL: OnDownloadFailMessage(static_cast<int>(wParam)); break;
    case WM_NOINSTALLFINISH: OnNoInstallFinish(); break;
    case WM_DOWNLOADFINISH: OnDownloadFinish(); break;
    case WM_INSTALLSTART: OnInstallStart(); break;
    case WM_INSTALLTIMEOUT: OnInstallTimeout(); break;
    case WM_INSTALLFINISH: OnInstallFinish(); break;
    case WM_VERIFYFAIL: OnVerifyFail(); break;
    // The flag keeps the banner thread from starting again; the carousel is rebuilt.
    case WM_BANNERREADY: OnBannerReady(); break;
    case WM_CLOSE: CloseWindow(); break;
    // The value is read when the message is handled, not when it was posted, so several posts show
    // the latest value.
    case WM_KV_PROGRESS: SetProgress(m_nPostedProgress.load()); break;
    case WM_KV_ACTIVATE: Present(); break;
    case WM_KV_STARTCLICK: OnClick(L"start_app"); break;
    case WM_KV_TERMINATE: Terminate(); break;
    case WM_KV_INSTALLER_ENDED: OnInstallerEnded(); break;
    default: break;
  }
}

int InstallUIMainWnd::ShowMessageBox(EnumMsgType kind, const std::wstring& extra) {
  KVLOG << " ShowMsgBox: " << static_cast<int>(kind);
  // In background mode no box is shown: the kind becomes the fail type and the answer is 1.
  if (CSingleUserLog::GetInstance().backgroundMode) {
    m_nFailType = kind;
    return 1;
  }
  MessageBoxWnd box(kind, static_cast<EnumLanguage>(m_CurrentLanguage.load()), extra);
  const int answer = RunMessageBox(box);
  // If a quit arrived while the box ran, the window's own loop ends now and the answer becomes 0.
  QuitIfAskedMeanwhile();
  // A box ended by a quit was answered by nobody.
  return m_bQuit ? 0 : answer;
}

int InstallUIMainWnd::RunMessageBox(MessageBoxWnd& box) { return box.ShowModal(this); }

// ---- threads

bool InstallUIMainWnd::StartThread(int preferredSlot, unsigned int (*func)(void*)) {
  // mutex_ guards the slots. The preferred slot is used if it is empty or its thread has ended,
  // else the first such slot. Example: preferred 1 busy and slot 0 free gives slot 0. With all six
  // busy, the result is false.
  std::lock_guard<std::mutex> lock(mutex_);
  int slot = -1;
  auto usable = [this](int i) { return !m_hThreads[i] || m_hThreads[i]->Ended(); };
  if (usable(preferredSlot)) slot = preferredSlot;
  for (int i = 0; slot < 0 && i < kThreadSlots; ++i)
    if (usable(i)) slot = i;
  if (slot < 0) {
    KVLOG << " No free thread slot";
    return false;
  }
  // Replacing the pointer destroys the ended thread's object. The new thread gets the window as
  // func's void* argument.
  m_hThreads[slot] = std::make_unique<CWorkerThread>([this, func] { return func(this); });
  return true;
}

bool InstallUIMainWnd::StartInstallThread() {
  if (!m_pController) return false;
  // The window's settings are copied into the controller on every run, so values set before
  // Install take effect.
  m_pController->installWaitStepMs = m_nInstallWaitStepMs;
  m_pController->downloadLimits = m_downloadLimits;
  m_pController->forceExitPauseMs = m_nForceExitPauseMs;
  m_pController->afterVerifyHook = m_afterVerifyHook;
  m_pController->SetLanguage(m_CurrentLanguage.load());
  CInstallRequest request;
  request.installDirectory = GetInstallDirectory();
  // Retry and the click tick are copied at the start of each run.
  request.retry = m_bRetry.load();
  request.installClickTick = m_dwInstallClickTick.load();
  return m_pController->Start(request);
}

bool InstallUIMainWnd::StartDownloadInfoThread() { return m_pController && m_pController->StartQuery(); }

// Without a controller, the query counts as ended.
bool InstallUIMainWnd::DownloadInfoThreadEnded() const { return !m_pController || m_pController->QueryEnded(); }

bool InstallUIMainWnd::InstallThreadEnded() const { return !m_pController || !m_pController->Running(); }

unsigned int InstallUIMainWnd::InstallThreadResult() const { return m_pController ? m_pController->Result() : 0; }

void InstallUIMainWnd::WaitForAllThreadExit(uint32_t timeoutMs) {
  KVLOG << "InstallUIMainWnd WaitForAllThreadExit";
  // The banner thread and the controller are told to stop first. The slot pointers are copied
  // under mutex_ and waited for outside it, so the wait never holds the lock that StartThread and
  // the text accessors take.
  m_bannerStop.Stop();
  if (m_pController) {
    m_pController->Stop();
    if (!m_pController->WaitForThreads(timeoutMs)) KVLOG << " The install flow did not end in time";
  }
  std::vector<CWorkerThread*> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& thread : m_hThreads)
      if (thread) threads.push_back(thread.get());
  }
  for (CWorkerThread* thread : threads) thread->Wait(timeoutMs);
}

// ---- the controller's events (install thread)

void InstallUIMainWnd::OnFlowEvent(EnumFlowEvent event, int code) {
  // This runs on the install thread. It writes only atomics and the event; everything else is
  // posted to the UI thread.
  switch (event) {
    case FLOW_DOWNLOAD_FAILED: PostMessage(WM_DOWNLOADFAIL, static_cast<uintptr_t>(code)); break;
    case FLOW_NOT_AN_INSTALLER: PostMessage(WM_NOINSTALLFINISH); break;
    case FLOW_VERIFYING:
      m_dwVerifyStartTick = platform::GetTickCount();
      m_nStopCreep = 0;
      PostMessage(WM_DOWNLOADFINISH);
      break;
    case FLOW_VERIFY_FAILED:
      m_nStopCreep = 1;
      PostMessage(WM_VERIFYFAIL);
      break;
    case FLOW_INSTALLING: m_nStopCreep = 1; break;
    case FLOW_INSTALLER_STARTED:
      m_dwInstallerStartTick = platform::GetTickCount();
      m_bInstallerDone = false;
      PostMessage(WM_INSTALLSTART);
      break;
    case FLOW_INSTALLER_TIMED_OUT:
      m_bInstallerDone = true;
      PostMessage(WM_INSTALLTIMEOUT);
      break;
    case FLOW_INSTALLER_ENDED: {
      m_bInstallerDone = true;
      const int shown = GetProgress();
      KVLOG << " install Finished, progress: " << shown;
      // At 99 or more the bar is done, and the waiting install thread is released here. Otherwise
      // the UI thread is asked to run the bar to its end.
      if (shown >= 99) m_ProgressFinish100.Set();
      else PostMessage(WM_KV_INSTALLER_ENDED);
      break;
    }
    case FLOW_INSTALLED: PostMessage(WM_INSTALLFINISH); break;
    case FLOW_START_PRODUCT: PostMessage(WM_KV_STARTCLICK); break;
  }
}

bool InstallUIMainWnd::WaitForBar(platform::CEvent& stop) {
  // The finished page comes only once the bar has run to its end.
  while (!m_ProgressFinish100.Wait(100))
    if (stop.IsSet()) return false;
  return true;
}

// ---- texts shared with the install flow

std::wstring InstallUIMainWnd::GetUrlUsed() const { return m_pController ? m_pController->UrlUsed() : std::wstring(); }

std::wstring InstallUIMainWnd::GetPackagePath() { return m_pController ? m_pController->GetPackagePath() : std::wstring(); }

void InstallUIMainWnd::ClearAPPData() {
  if (m_pController) m_pController->ClearAPPData();
}

std::wstring InstallUIMainWnd::GetInstallDirectory() const {
  // Folder and advice texts are copied under mutex_ for any thread.
  std::lock_guard<std::mutex> lock(mutex_);
  return m_strInstallDir;
}

void InstallUIMainWnd::SetInstallDirectory(const std::wstring& dir) {
  std::lock_guard<std::mutex> lock(mutex_);
  m_strInstallDir = dir;
}

std::wstring InstallUIMainWnd::GetAdviceUrl() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return m_strAdviceUrl;
}

void InstallUIMainWnd::SetAdviceUrl(const std::wstring& url) {
  std::lock_guard<std::mutex> lock(mutex_);
  m_strAdviceUrl = url;
}

// ---- small control helpers

void InstallUIMainWnd::SetHeight(int height) {
  // The width is kept and only the height changes.
  Resize(toolkit::Size{GetClientSize().width, height});
}

void InstallUIMainWnd::SelectTab(toolkit::CTabLayout* layout, int index) {
  if (layout) layout->SelectItem(index);
}

// Without a layout the result is -1, the same as no selection.
int InstallUIMainWnd::SelectedTab(toolkit::CTabLayout* layout) const { return layout ? layout->GetCurSel() : -1; }

void InstallUIMainWnd::SetControlText(toolkit::CControl* control, const std::wstring& text) {
  // A control missing from the layout is skipped, and the same holds in ShowControl.
  if (control) control->SetText(text);
}

void InstallUIMainWnd::ShowControl(toolkit::CControl* control, bool show) {
  if (control) control->SetVisible(show);
}
