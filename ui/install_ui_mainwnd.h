#pragma once
// The installer's main window: a skinned toolkit window built from skin/InstallMainWnd.xml, with
// the setting page (licence, language, folder), the running page (bar and label), the finished
// and failure pages, and the install thread behind them. Worker threads never touch controls:
// they post the custom messages below and write a few plain fields; everything else runs on the
// UI thread.
//
// The install flow itself runs in the install controller (flow/InstallController.h); the window is
// its observer and learns of each milestone through its own window messages.
//
// The class is split by concern: install_ui_mainwnd.cpp (core, start state, messages, threads),
// install_ui_pages.cpp (clicks, links, pages, Install and Start), install_ui_progress.cpp (bar,
// timers, closing, failure page) and install_ui_language.cpp (languages and texts).
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ui/WindowMessages.h"
#include "flow/WorkerThread.h"
#include "config/Configure.h"
#include "flow/InstallChecks.h"
#include "flow/InstallController.h"
#include "flow/RunEvents.h"
#include "language/Languages.h"
#include "platform/Event.h"
#include "platform/HelperProcess.h"
#include "platform/SingleInstance.h"
#include "platform/Taskbar.h"
#include "toolkit/LayoutLabels.h"
#include "toolkit/PictureDecoder.h"
#include "toolkit/Window.h"
#include "flow/MessageTypes.h"

namespace toolkit {
class CControl;
class CTabLayout;
class CProgress;
class CCombo;
class CCheckBox;
class CEdit;
class COption;
}  // namespace toolkit

class MessageBoxWnd;
class CAlientWnd;
class CAnima;

class InstallUIMainWnd : public toolkit::CWindowBase, private IInstallObserver, private IInstallQuestions {
 public:
  // Slots of the threads the window starts itself; all of them are waited for at shutdown.
  static constexpr int kThreadSlots = 6;
  static constexpr int kSlotBanner = 1;
  // At shutdown every thread has been told to stop: a stopped stage ends within a second (only a
  // running product installer takes longer, and the controller waits for it on its own).
  static constexpr uint32_t kThreadExitWaitMs = 3000;

  // Heights of the window with the settings panel closed and open.
  static constexpr int kClosedHeight = 360;
  static constexpr int kOpenHeight = 560;
  // The pause between success and the window closing itself in background mode.
  static constexpr uint32_t kBackgroundExitMs = 3000;

  // The window class is the one start-up stored ("KV_UI_Frame" when it stored none).
  InstallUIMainWnd();
  // Leaves the global slot, unhooks the engine and analytics from the window, and hands the
  // report SDK over to its flush copy.
  ~InstallUIMainWnd() override;

  // The window every worker thread reaches; null when there is none.
  static InstallUIMainWnd* GetMainWnd();

  // ---- start state (on "windowinit")
  void InitWindow();

  // ---- pages and clicks
  void OnClick(const std::wstring& sender);
  // The Install button: reports, agreement, then BeginInstallTask.
  void ClickInstall();
  // The checks behind Install (flow/InstallChecks.h), then the running page and the install
  // thread; false when a check refused (its box shown) or no thread could start.
  bool BeginInstallTask();
  // The chosen folder + "/" + the display name.
  std::wstring GetInstallPath();
  // The desktop's folder chooser behind browser_btn: the choice, with "/Molvix" appended unless
  // it names it already, goes into the folder edit. Cancel changes nothing.
  void BrowseInstallPath();
  // The free space of the folder's volume (of its nearest existing folder) into space_free, the
  // product's size into space_need; false when the free space is unknown.
  bool UpdateFreeSpace(const std::wstring& folder);
  // The product's start from the finished page: 0, or -1 when it failed.
  int StartApp();
  std::wstring GetProductExePath();
  // The settings panel's two toggles.
  void ToggleSettings();
  void ToggleLicense();
  // The advice link of the failure page; the address opened ("" when none).
  std::wstring OpenAdviceUrl();
  // "?rnclid=<click id>&package=<program>" for a program named "<name>_<click id>.<ext>", encoded;
  // empty for any other name.
  static std::wstring AdviceQuery(const std::wstring& programName);
  // A question or error box (always on the UI thread); 1 when confirmed. In background mode no
  // box shows: the kind becomes the fail type and the answer is 1.
  int ShowMessageBox(EnumMsgType kind, const std::wstring& extra = std::wstring());

  // ---- install checks (flow/InstallChecks.h): what Install runs before the running page
  // The checks of this window's product (made by InitWindow).
  CInstallChecks& Checks() { return *m_pChecks; }
  // The window's boxes as the flow's questions.
  IInstallQuestions& Questions() { return *this; }
  // The SSD offer, the space checks, the install folder made and chosen from the folder edit
  // (which shows a folder the checks moved); false after a refusal (its box shown).
  bool IsCorrectInstallPath();

  // ---- the running page's carousel (install_ui_carousel.cpp)
  // The slide's step timer: one step of the running slide per tick.
  static constexpr uint32_t TIMER_CAROUSEL_STEP_ID = 2001;
  // The number of consecutive skin pictures "anima/1.png", "anima/2.png", ... that load.
  int CountAnimaFrames();
  // A new carousel on frame 1 (from the skin's pictures, or the banners once they arrived); the
  // frame timer runs when there are two frames or more.
  void InitCarousel();
  // The captions of the skin's frames from the labels anima_text_N / anima_text_extra_N.
  void LoadFrameTexts(CAnima& anima);
  // A carousel option was selected (or the dot shown was pressed again): the frame timer starts
  // over and the carousel slides to that frame.
  void OnSelectChanged(toolkit::CControl* option);
  void OnCarouselTimer(uint32_t id);
  // The banner pictures arrived: the carousel is built again from them.
  void OnBannerReady();
  CAnima* Anima() const { return m_pAnima.get(); }
  int CarouselIndex() const { return m_nCarouselIndex; }
  int AnimaFrameCount() const { return m_nAnimaFrames; }
  // The slide's tick (at least CAnima::kMinStepMs).
  uint32_t m_nSlideStepMs = 50;

  // ---- banners from the banner service (install_ui_banner.cpp)
  struct BannerRecord {
    std::wstring bannerUrl, jumpUrl, prompt;
    std::wstring file;  // the downloaded picture
    int sort = -1;
    // The picture as decoded, at the carousel's frame size: the carousel is built from this,
    // never by decoding the file again.
    toolkit::ImagePtr frame;
  };
  // Limits on what the banner service may send.
  static constexpr int kMaxBanners = 10;
  static constexpr int kMaxBannerSort = 99;
  // The carousel frame is 650 x 300 and the skin's pictures are drawn for up to four times the
  // window's scale: 2600 x 1200 is the largest banner anyone sees. The pixel budget is that
  // banner (3.1 million pixels, 12.5 MB as ARGB32), which the decode child holds twice.
  static constexpr int kMaxBannerWidth = 2600, kMaxBannerHeight = 1200;
  static constexpr int64_t kMaxBannerPixels = int64_t{kMaxBannerWidth} * kMaxBannerHeight;
  // How the banner pictures are decoded (toolkit/PictureDecoder.h): the sizes above, and the
  // decoder's defaults for memory (128 MiB over its start), processor time (2 s) and wall clock
  // (5 s). bench/picture measures a banner of the largest size at about a fifth of the memory
  // and a tenth of the processor time as PNG or JPEG; a GIF written for the most work (3.4 MiB,
  // more than the banner service may send) takes about half the processor time.
  toolkit::PictureLimits m_bannerPictureLimits = {kMaxBannerWidth, kMaxBannerHeight, kMaxBannerPixels};
  // Starts GetCbsBanner in the banner slot; false when no thread could start.
  bool StartBannerThread();
  static unsigned int GetCbsBannerThreadFunc(void* window);
  // The banner thread has ended (or was never started).
  bool BannerThreadEnded() const;
  unsigned int GetCbsBanner();
  // The banner request for the product and language, signed with the configured key, at the
  // current time; logged.
  std::string GetBannerPicUrl(int productId, EnumLanguage language);
  // The same from its parts: base "https://host[:port]", the signing key, a time in seconds.
  static std::string BannerRequestUrl(const std::string& base, const std::string& key, const std::string& langCode,
                                      int productId, int64_t timestamp, std::string* verify = nullptr);
  // "[b~b+3]s" with b the whole seconds rounded down to a multiple of three.
  static std::string DurationBucket(uint32_t elapsedMs);
  // The picture name for a banner: sort number and the address's extension, refused (empty)
  // unless the sort is 1 ... kMaxBannerSort and the extension is "." and 1 to 8 letters or digits.
  static std::wstring BannerFileName(int sort, const std::string& bannerUrl);
  std::map<int, BannerRecord> Banners() const;
  // Pause between attempts, and the banner thread's own time limit.
  uint32_t m_nBannerPauseMs = 100;
  uint32_t m_nBannerBudgetMs = 60000;
  // Set when the window shuts down: the banner thread stops before its next transfer, and a
  // picture being decoded is given up at once (its decode child killed).
  platform::CStopSignal m_bannerStop;

  // ---- progress, timers, closing
  // Raises the bar (UI thread); never lowers it.
  void SetProgress(int percent);
  int GetProgress() const { return m_nProgress.load(); }
  // The engine's download reports, from the install thread: the bar follows on the UI thread.
  void OnDownloadProgress(int64_t downloaded, int64_t total) override;
  // Any thread: the bar is raised on the UI thread.
  void PostProgress(int percent);
  void OnTimer(uint32_t id) override;
  // The close buttons: asks first while the close mode says so.
  void RequestClose();
  // Closes as a WM_CLOSE does (reports, then quit or background mode).
  void CloseWindow();
  // The failure page, after a failure's message box.
  void DownLoadFail();
  // What the run reports at its milestones (made by InitWindow).
  CRunEvents& Events() { return *m_pEvents; }

  // ---- languages
  void InitLanguage();
  void OnItemSelect(toolkit::CControl* sender);
  void ApplyLanguage();
  // One text of a language file; empty when the file, section or key is missing.
  static std::wstring GetLanguageText(const std::wstring& section, const std::wstring& key, int language);
  // The height of the licence panel's scrolling layout for a language.
  static int LicenseHeight(int language, int siteId);
  // The language files are built once and kept; after another archive was mounted they are
  // read again.
  static void ForgetLanguageFiles();

  // ---- threads
  // One run of the install flow in the controller, with the window's choices.
  bool StartInstallThread();
  bool StartDownloadInfoThread();
  // Shutdown: tells the controller and the banner thread to stop, then waits for them, at most
  // `timeoutMs` each (a running product installer is waited for to its end).
  void WaitForAllThreadExit(uint32_t timeoutMs = kThreadExitWaitMs);
  bool InstallThreadEnded() const;
  // Result of the last install run (0, or 1 after a package that is not a program).
  unsigned int InstallThreadResult() const;
  // The install flow; null before the window was initialised.
  CInstallController* Controller() const { return m_pController.get(); }
  // Stops the install flow and ends the window (SIGTERM, the session's end): the same reports as
  // a close, never background mode, and every nested loop (a box, the overlay) ends too.
  void Terminate();

  // Download folder + package name; empty when either is missing.
  std::wstring GetPackagePath();
  void ClearAPPData();

  // A configuration label of the layout (configure.xml in tab 2); false when there is none.
  bool FindLabelText(const std::wstring& name, std::wstring& text) const;
  CConfigure& Configure() { return *m_pConfigure; }

  std::wstring GetUrlUsed() const;
  std::wstring GetInstallDirectory() const;
  void SetInstallDirectory(const std::wstring& dir);
  std::wstring GetAdviceUrl() const;
  void SetAdviceUrl(const std::wstring& url);

  // ---- what tests and the entry sequence look at
  int CloseMode() const { return m_nCloseMode; }
  int FailType() const { return m_nFailType; }
  bool QuitRequested() const { return m_bQuit; }
  const platform::CTaskbarProgress& Taskbar() const { return m_taskbar; }
  const std::wstring& InstallLabelFormat() const { return m_strInstallLabelFormat; }

  // Fields the UI thread and the controller's events write (the events on the install thread).
  std::atomic<int> m_CurrentLanguage{LANG_ENGLISH};
  std::atomic<bool> m_bRetry{false};
  std::atomic<uint32_t> m_dwStartTick{0};
  std::atomic<uint32_t> m_dwInstallClickTick{0};
  std::atomic<uint32_t> m_dwVerifyStartTick{0};  // the download-done tick
  std::atomic<uint32_t> m_dwInstallerStartTick{0};
  std::atomic<int64_t> m_nPackageSize{0};
  std::atomic<int> m_nStopCreep{0};
  std::atomic<bool> m_bInstallerDone{false};
  std::atomic<bool> m_bLaunched{false};
  std::atomic<bool> m_bBannerReady{false};
  // Manual reset: signalled when the bar has run to its end; the install thread waits for it.
  platform::CEvent m_ProgressFinish100{true, false};

  // Product flags of the configuration labels, read by InitWindow.
  int Downloader_id = 0;
  int Site_id = 0;
  int Language_id = 0;
  int Gif_duration = 0;
  int NeedStart_flag = 0;
  int ChooseLicense = 0;
  int SuggestSSD = 0;
  int admin_flag = 0;
  int MainPid = 0;
  std::wstring m_strDisplayName;
  std::wstring m_strDefaultInstallPath;
  bool m_bTrackingFlag = true;
  // Free space of the chosen folder in GB, shown in space_free.
  float m_fFreeSpaceGB = 0;

  // Set before Create: InitWindow starts the background download-information query.
  bool m_bStartQuery = true;
  // Set before Create: the window answers a second instance's activation.
  bool m_bListenForActivation = true;
  // The controller's settings for each run. Waiting steps of the installer run (one second in the
  // product; tests shorten it).
  uint32_t m_nInstallWaitStepMs = 1000;
  // The AutoRun restart's pause before the files are deleted.
  uint32_t m_nForceExitPauseMs = 2000;
  // The download's time limits (the product's; tests shorten them).
  DownloadLimits m_downloadLimits;
  // The destructor hands the report SDK to its flush copy; a host that keeps reporting after
  // the window (tests) turns this off.
  bool m_bDestroyReportOnExit = true;
  // Called by the install thread right after the package's checks, before it runs (tests put
  // another file in the package's place here).
  std::function<void(const std::wstring& package)> m_afterVerifyHook;

  // ---- the bar as it is seen
  // Called on the UI thread with each new value the bar shows (tests follow the whole run).
  std::function<void(int percent)> m_progressShown;
  // Called on the install thread with each download report the window receives (tests).
  std::function<void(int64_t downloaded, int64_t total)> m_downloadReportSeen;

  // Messages of the window's own (not posted by other components).
  static constexpr uint32_t WM_KV_PROGRESS = WM_USER + 1940;   // the bar follows a report
  static constexpr uint32_t WM_KV_ACTIVATE = WM_USER + 1941;   // a second instance asks for us
  static constexpr uint32_t WM_KV_STARTCLICK = WM_USER + 1942; // Start, clicked for the user
  static constexpr uint32_t WM_KV_TERMINATE = WM_USER + 1943;  // asked from outside to end
  static constexpr uint32_t WM_KV_INSTALLER_ENDED = WM_USER + 1944;  // the bar runs to its end now
  // The background mode's delayed exit after success.
  static constexpr uint32_t TIMER_BGEXIT_ID = 1930;

  // The background query of the download information has ended (or was never started).
  bool DownloadInfoThreadEnded() const;
  // The product has been started (or its start tried): it is never started twice.
  bool ProductStarted() const { return m_bProductStarted.load(); }

 protected:
  void Notify(const toolkit::TNotify& msg) override;
  bool OnClose() override;
  // The desktop's close: a stop, as SIGTERM.
  void OnCloseRequest() override;
  void HandleCustomMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) override;
  // Runs a message box modally over the window (tests answer it here).
  virtual int RunMessageBox(MessageBoxWnd& box);

  // ---- product start (install_ui_pages.cpp): the launch overlay
  // Runs the overlay modally until its start thread closes it (tests drive it here).
  virtual int RunLaunchOverlay(CAlientWnd& overlay);

 private:
  bool StartThread(int preferredSlot, unsigned int (*func)(void*));
  const char* RetryLabel() const { return m_bRetry ? "Retry" : "First"; }

  // The controller's events (install thread): the window's fields and its window messages.
  void OnProgress(int percent) override { PostProgress(percent); }
  void OnFlowEvent(EnumFlowEvent event, int code) override;
  bool WaitForBar(platform::CEvent& stop) override;
  // A question of the flow: the box of its kind.
  int Ask(EnumMsgType kind, const std::wstring& extra) override { return ShowMessageBox(kind, extra); }
  // Starts the product once; false when it was started (or tried) before.
  bool ClaimProductStart();
  // After a nested loop (a box, the overlay, a chooser) has returned: a quit that arrived
  // meanwhile ended only that loop, so the window's own loop ends now.
  void QuitIfAskedMeanwhile();

  // Message handlers.
  void OnDownloadFailMessage(int code);
  void OnNoInstallFinish();
  void OnDownloadFinish();
  void OnInstallStart();
  void OnInstallTimeout();
  void OnInstallFinish();
  void OnVerifyFail();
  // What every finishing or failing message does: carousel off, tab 0, close mode 1.
  void LeaveRunningPage();
  void OnInstallProgressTick();
  // The installer has ended: whatever the estimate said, the bar runs to its end at the last
  // steps' pace.
  void OnInstallerEnded();
  void OnAtLastProgressTick();
  void ClickStartApp();
  void SetHeight(int height);
  void SelectTab(toolkit::CTabLayout* layout, int index);
  int SelectedTab(toolkit::CTabLayout* layout) const;
  void SetControlText(toolkit::CControl* control, const std::wstring& text);
  // space_free and space_need from their formats, the free space known and "ProductSize".
  void FillSpaceTexts();
  void ShowControl(toolkit::CControl* control, bool show);
  // The quit itself: the loop ends and the window closes.
  void QuitWindow();

  std::shared_ptr<const toolkit::ILabelLookup> labels_;
  std::shared_ptr<CConfigure> m_pConfigure;
  std::unique_ptr<CInstallController> m_pController;
  std::atomic<bool> m_bProductStarted{false};
  bool m_bTerminating = false;
  std::atomic<int> m_nProgress{0};
  std::atomic<int> m_nPostedProgress{0};
  platform::CTaskbarProgress m_taskbar;
  platform::CActivationListener m_activation;

  // Controls (null where the layout lacks them).
  toolkit::CControl* m_pCloseBtn = nullptr;
  toolkit::CControl* m_pMinBtn = nullptr;
  toolkit::CTabLayout* m_pMainTab = nullptr;
  toolkit::CEdit* m_pPathEdit = nullptr;
  toolkit::CProgress* m_pProgress = nullptr;
  toolkit::CControl* m_pInstallLabel = nullptr;
  toolkit::CControl* m_pSpaceFree = nullptr;
  toolkit::CControl* m_pSpaceNeed = nullptr;
  toolkit::CControl* m_pInstallSetting = nullptr;
  toolkit::CControl* m_pLicenseLink = nullptr;
  toolkit::CCheckBox* m_pLicenseCheck = nullptr;
  toolkit::CCheckBox* m_pAgreeImprovement = nullptr;
  toolkit::CTabLayout* m_pSetLayout = nullptr;
  toolkit::CTabLayout* m_pPageLayout = nullptr;
  toolkit::CControl* m_pInstallBtn = nullptr;
  toolkit::CControl* m_pLicenseText = nullptr;
  toolkit::CControl* m_pLicenseTextLayout = nullptr;
  toolkit::CCombo* m_pLanguageCombo = nullptr;
  toolkit::CControl* m_pBackground = nullptr;
  toolkit::CControl* m_pFailRetry = nullptr;
  toolkit::CControl* m_pFailAdvice = nullptr;
  toolkit::CControl* m_pWarning = nullptr;
  toolkit::CControl* m_pStartApp = nullptr;
  toolkit::CControl* m_pStartShortcut = nullptr;
  std::vector<toolkit::COption*> m_carouselOptions;

  std::unique_ptr<CInstallChecks> m_pChecks;
  std::unique_ptr<CRunEvents> m_pEvents;

  // UI-thread state.
  int m_nCloseMode = MSG_CANCEL;
  int m_nFailType = -1;
  bool m_bSettingsOpen = false;  // install_setting opened the panel
  bool m_bLicenseOpen = false;   // license_link opened the panel
  bool m_bQuit = false;
  int m_nCarouselIndex = 1;
  int m_nCarouselInterval = 7000;
  std::wstring m_strInstallLabelFormat, m_strSpaceNeedFormat, m_strSpaceFreeFormat;

  // Carousel and banners.
  std::unique_ptr<CAnima> m_pAnima;
  toolkit::CControl* m_pImagePlay = nullptr;
  int m_nAnimaFrames = 0;
  void SwitchFrame(int from, int to);
  void ShowNextSlideStep();
  mutable std::mutex m_bannerMutex;
  std::map<int, BannerRecord> m_banners;

  mutable std::mutex mutex_;  // the texts below and the thread slots
  std::wstring m_strInstallDir;
  std::wstring m_strAdviceUrl;
  std::array<std::unique_ptr<CWorkerThread>, kThreadSlots> m_hThreads;
};

// A printf format with exactly one floating-point conversion (flags, width and precision of up
// to two digits; "%%" for a percent sign) filled with `value`. A format with any other
// conversion, or more than one, is refused: the result is empty.
std::wstring FormatOneDouble(const std::wstring& format, double value);

