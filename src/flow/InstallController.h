#pragma once
// The install controller: the flow behind the Install button, below any window. It owns the
// download-information query thread and the install thread, runs configuration, address,
// download attempts, verification, the silent installer and the hand-over with whoever shows
// the bar, and tells its observer what happens. One Stop() reaches every stage: the query, the
// download and the checks end within a second; a running installer is let finish (a half-done
// installation is worse), and nothing is started after it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "config/Configure.h"
#include "download/DownloadSession.h"
#include "flow/InstallObserver.h"
#include "platform/Event.h"
#include "toolkit/LayoutLabels.h"

class CWorkerThread;

// The product's own values, read from the configuration labels when the window starts.
struct CProductFlags {
  int Downloader_id = 0;
  int NeedStart_flag = 0;
  bool trackingFlag = true;
};

// What one run of the flow is started with.
struct CInstallRequest {
  std::wstring installDirectory;  // the product's folder
  bool retry = false;             // Try again rather than Install
  uint32_t installClickTick = 0;
  bool openProductPage = true;    // an unattended run opens nothing on the desktop
};

class CInstallController {
 public:
  // How long the destructor waits for the threads of a stopped controller.
  static constexpr uint32_t kStopWaitMs = 2000;

  CInstallController(std::shared_ptr<CConfigure> config, std::shared_ptr<const toolkit::ILabelLookup> labels,
                     CProductFlags flags);
  // Stops and waits for the threads (bounded).
  ~CInstallController();
  CInstallController(const CInstallController&) = delete;
  CInstallController& operator=(const CInstallController&) = delete;

  // Not owned; must outlive the threads. Set before Start.
  void SetObserver(IInstallObserver* observer) { observer_ = observer; }
  // The interface language, for analytics and the installer's command line.
  void SetLanguage(int language) {
    language_ = language;
    sharedLanguage_->store(language);
  }
  int Language() const { return language_.load(); }

  // The download information, asked in the background while the user reads the page.
  bool StartQuery();
  bool QueryEnded() const;
  // One run of the flow on the install thread; false when one is running or it was stopped.
  bool Start(const CInstallRequest& request);
  bool Running() const;
  // The last run's thread result (0, or 1 after a file that is not an installer).
  unsigned int Result() const;
  EnumFlowOutcome Outcome() const { return outcome_.load(); }

  // Any thread, any number of times. Every stage sees it within a second.
  void Stop();
  bool StopRequested() const { return stop_->Requested(); }
  // The product's installer is running now: a stop waits for its end.
  bool InstallerRunning() const { return installerRunning_.load(); }
  // Waits for the controller's threads, at most `timeoutMs` in all; true when all have ended.
  bool WaitForThreads(uint32_t timeoutMs);

  // The download address of the last run.
  std::wstring UrlUsed() const;

  // The package's files and their removal (the engine's rules with this configuration).
  std::wstring GetPackageName() const;
  std::wstring GetPackagePath() const;  // empty without a download folder
  void ClearAPPData() const;
  // Download addresses by the engine's rules; `mode` 1 runs the speed test.
  std::wstring checkRemotePath(std::vector<std::wstring> urls, int mode);

  // ---- settings (tests shorten them)
  // The download's time limits and sizes (tests shorten them).
  DownloadLimits downloadLimits;
  // The installer's waiting steps (one second in the product).
  uint32_t installWaitStepMs = 1000;
  // The AutoRun restart's pause before the files are deleted.
  uint32_t forceExitPauseMs = 2000;
  // The AutoRun restart: gives up the single-instance lock, and closes what shows the run.
  std::function<void()> releaseInstanceLock;
  std::function<void()> restartClose;
  // Called right after the package's checks, before it runs (tests swap the file here).
  std::function<void(const std::wstring& package)> afterVerifyHook;

 private:
  unsigned int Run(const CInstallRequest& request);
  unsigned int VerifyAndInstall(const CInstallRequest& request, const std::wstring& package, uint32_t downloadEndTick);
  // The configuration settled: the background answer, a query of our own, or the embedded one.
  // False when stopped first.
  bool SettleConfiguration();
  // Waits until `done` or a stop, polling both; false on a stop.
  bool WaitUnlessStopped(const std::function<bool()>& done);
  void SendErrorReport(const std::string& body, const char* logPrefix);
  std::string QueryUrl() const;
  void Emit(EnumFlowEvent event, int code = 0);
  unsigned int End(EnumFlowOutcome outcome, unsigned int result = 0);

  std::shared_ptr<CConfigure> config_;
  std::shared_ptr<const toolkit::ILabelLookup> labels_;
  const CProductFlags flags_;
  IInstallObserver* observer_ = nullptr;
  std::atomic<int> language_{0};

  // Shared with the configuration, whose query thread may outlive a stopped controller.
  std::shared_ptr<CStopToken> stop_ = std::make_shared<CStopToken>();
  // Shared with the query thread, which may outlive a stopped controller by one transfer.
  std::shared_ptr<std::atomic<bool>> installStarted_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> sharedLanguage_ = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> installerRunning_{false};
  std::atomic<EnumFlowOutcome> outcome_{FLOW_OUTCOME_NONE};
  std::atomic<int64_t> packageSize_{0};
  // Wakes the waits of the install thread at once on a stop.
  platform::CEvent stopEvent_{true, false};

  mutable std::mutex mutex_;  // the threads and the address below
  std::unique_ptr<CWorkerThread> queryThread_;
  std::unique_ptr<CWorkerThread> installThread_;
  std::wstring urlUsed_;
};
