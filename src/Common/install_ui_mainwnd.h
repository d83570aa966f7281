#pragma once
// The installer's main window, as far as the install flow needs it: the state the install
// thread reads and writes, the custom messages it posts, the "ProgressFinish100" hand-shake, the
// threads the window starts, and the install thread itself. Worker threads never touch controls:
// they post to the window's queue, which the UI thread drains, and write a few plain fields.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Common/WindowMessages.h"
#include "Common/WorkerThread.h"
#include "config/Configure.h"
#include "language/Languages.h"
#include "platform/Event.h"
#include "toolkit/LayoutLabels.h"

class InstallUIMainWnd {
 public:
  // Slots of the threads the window starts; all of them are waited for at shutdown.
  static constexpr int kThreadSlots = 6;
  static constexpr int kSlotDownloadInfo = 0;
  static constexpr int kSlotBanner = 1;
  static constexpr int kSlotInstall = 2;
  static constexpr uint32_t kThreadExitWaitMs = 600000;

  // `layout` answers the window's label lookups; the configuration labels of configure.xml are
  // among them.
  explicit InstallUIMainWnd(std::unique_ptr<toolkit::ILabelLookup> layout);
  // Leaves the global slot, unhooks the engine and analytics from the window, and hands the
  // report SDK over to its flush copy.
  ~InstallUIMainWnd();
  InstallUIMainWnd(const InstallUIMainWnd&) = delete;
  InstallUIMainWnd& operator=(const InstallUIMainWnd&) = delete;

  // The window every worker thread reaches; null when there is none.
  static InstallUIMainWnd* GetMainWnd();

  // Start state: global slot, product flags from the labels, the configuration object, the
  // start language, the hand-shake event, the engine's and analytics' hooks. `startQuery`
  // starts the background download-information thread.
  void InitWindow(bool startQuery = true);

  // What an Install click does once the window's own checks have passed: the click is recorded
  // and reported, and the install thread is started. False when no thread could be started.
  bool ClickInstall();
  bool StartInstallThread();
  bool StartDownloadInfoThread();
  // A "click" from a control, as the toolkit delivers it on the UI thread.
  void OnClick(const std::wstring& sender);
  // The product's start from the finished page: 0, or -1 when it failed.
  int StartApp();
  std::wstring GetProductExePath();

  // Waits for each started worker thread, at most `timeoutMs` each.
  void WaitForAllThreadExit(uint32_t timeoutMs = kThreadExitWaitMs);
  bool InstallThreadEnded() const;
  // Result of the last install thread (0, or 1 after a package that is not a program).
  unsigned int InstallThreadResult() const;

  static unsigned int AsyncGetCbsInfoThreadFunc(void* window);
  static unsigned int InstallThreadFunc(void* window);

  // Download addresses and package files (the engine's rules with this window's configuration).
  std::wstring checkRemotePath(std::vector<std::wstring> urls, int mode);
  bool IsForbidCDN();
  std::wstring GetPackageName();
  // Download folder + package name; empty when either is missing.
  std::wstring GetPackagePath();
  void ClearAPPData();
  int GetIEProxyConfig();

  // Messages to the window.
  CWindowMessageQueue& MessageQueue() { return queue_; }
  bool PostMessage(unsigned int message, uintptr_t wParam = 0, intptr_t lParam = 0) {
    return queue_.PostMessage(message, wParam, lParam);
  }

  // Progress bar (0 ... 100, never lowered) and the engine's download reports.
  void SetProgress(int percent);
  int GetProgress() const { return m_nProgress.load(); }
  void OnDownloadProgress(int64_t downloaded, int64_t total);

  // Label text of the window's layout; false when there is no such label.
  bool FindLabelText(const std::wstring& name, std::wstring& text) const;
  const toolkit::ILabelLookup& Layout() const { return *layout_; }
  CConfigure& Configure() { return *m_pConfigure; }

  std::wstring GetUrlUsed() const;
  void SetUrlUsed(const std::wstring& url);
  std::wstring GetInstallDirectory() const;
  void SetInstallDirectory(const std::wstring& dir);

  // Fields the install thread reads and writes (the UI thread writes the first group before it
  // starts the thread, the install thread the rest).
  std::atomic<bool> m_bInstallStarted{false};
  std::atomic<int> m_nProgressCounter1{0};  // the progress estimate's two counters
  std::atomic<int> m_nProgressCounter2{0};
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
  // Manual reset: signalled when the bar has run to its end; the install thread waits for it.
  platform::CEvent m_ProgressFinish100{true, false};

  // Product flags of the configuration labels, read by InitWindow.
  int Downloader_id = 0;
  int Site_id = 0;
  int Language_id = 0;
  int Gif_duration = 0;
  int NeedStart_flag = 0;
  int admin_flag = 0;
  int MainPid = 0;
  std::wstring m_strDisplayName;
  bool m_bTrackingFlag = true;

  // Waiting steps of the installer run (one second in the product; tests shorten it).
  uint32_t m_nInstallWaitStepMs = 1000;
  // The AutoRun restart's pause before the files are deleted.
  uint32_t m_nForceExitPauseMs = 2000;
  // The destructor hands the report SDK to its flush copy; a host that keeps reporting after
  // the window (tests) turns this off.
  bool m_bDestroyReportOnExit = true;
  // Called by the install thread right after the package's checks, before it runs (tests put
  // another file in the package's place here).
  std::function<void(const std::wstring& package)> m_afterVerifyHook;

 private:
  bool StartThread(int preferredSlot, unsigned int (*func)(void*));
  // Error report to the alert server (the update server with TestEnv); logs the answer.
  void SendErrorReport(const std::string& body, const char* logPrefix);
  // The install thread after the download (verification and installation).
  unsigned int VerifyAndInstall(const std::wstring& package, uint32_t downloadEndTick);
  std::string QueryUrl();
  const char* RetryLabel() const { return m_bRetry ? "Retry" : "First"; }

  std::unique_ptr<toolkit::ILabelLookup> layout_;
  std::unique_ptr<CConfigure> m_pConfigure;
  CWindowMessageQueue queue_;
  std::atomic<int> m_nProgress{0};

  mutable std::mutex mutex_;  // the texts below and the thread slots
  std::wstring m_strUrlUsed;
  std::wstring m_strInstallDir;
  std::array<std::unique_ptr<CWorkerThread>, kThreadSlots> m_hThreads;
  int m_nInstallSlot = -1;
};
