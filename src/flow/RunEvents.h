#pragma once
// What every run of the installer reports at its milestones, whoever drives it (the main window,
// the unattended run): the launch, the Install click, a failed download, the installer's
// estimate, and the close at the point it happens. Also the run's own records that go with
// them (the machine facts once per machine, the failure counter of the product).
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "flow/MessageTypes.h"

class CConfigure;

// Where a run is when it closes.
enum class EnumClosePoint {
  BeforeDownload,  // the setting page, before Install
  Running,         // the running page: downloading, verifying or installing (by the bar)
  FailurePage,
  Started,         // the finished page after the product's start
  FinishedPage,
};

struct CCloseFacts {
  EnumClosePoint point = EnumClosePoint::BeforeDownload;
  int bar = 0;  // the bar's percent (Running: 0..84 download, 85..90 checks, above installing)
  // Ticks of the run's start, the Install click, the download's end and the installer's start.
  uint32_t startTick = 0, installClickTick = 0, verifyStartTick = 0, installerStartTick = 0;
  // Stopped from outside (SIGTERM, the desktop, an unattended run): never background mode.
  bool terminating = false;
};

class CRunEvents {
 public:
  explicit CRunEvents(std::shared_ptr<CConfigure> config) : config_(std::move(config)) {}

  // Start-up: what runs where, the product's ids, the start events and the machine facts.
  void Launched(int downloaderId, int siteId, int languageId);
  // The first page shows, `startTick` after the start.
  void Shown(uint32_t startTick);
  // The Install click, before the agreement is looked at. The crash test crashes here.
  void InstallClicked(uint32_t startTick);
  // The agreement was declined.
  void LicenceDeclined();
  // The agreement holds: the click's date (once per run), the language, a folder of one's own.
  void InstallConfirmed(int language, bool folderChanged);
  // The package's size, the first time the download tells it.
  void PackageSizeKnown(int64_t bytes);
  // The box for a failed download (EnumErrorCode); a CDN failure counts against the product.
  EnumMsgType DownloadFailed(int code);
  // After the failed download's box: the failure event.
  void DownloadFailReported(bool retry);
  // The installer's run estimate in whole seconds for a package of `packageSize` bytes, reported.
  int64_t InstallerStarted(int64_t packageSize);
  // The close reports; true when the run goes on in the background (hidden), false when it ends.
  bool Closed(const CCloseFacts& facts);

  // The "RequestTooMuchTimes" counter of the product.
  void IncreaseRequestCount();

 private:
  std::shared_ptr<CConfigure> config_;
  std::atomic<bool> startTimeSent_{false};
};
