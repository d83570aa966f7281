#pragma once
// What the install controller tells whoever shows the run: the main window (which turns each
// event into its window message) or the unattended run (which turns it into an exit code).
#include <cstdint>

#include "platform/Event.h"

// The milestones of one run of the install flow.
enum EnumFlowEvent : int {
  FLOW_DOWNLOAD_FAILED,       // code: the EnumErrorCode of the last attempt (ERR_NO_URL without an address)
  FLOW_NOT_AN_INSTALLER,      // the file is downloaded; there is nothing to verify or run
  FLOW_VERIFYING,             // the download is complete; its checks begin
  FLOW_VERIFY_FAILED,         // the package did not verify: it is not run
  FLOW_INSTALLING,            // the package verified; its installer is about to run
  FLOW_INSTALLER_STARTED,     // the product's installer runs
  FLOW_INSTALLER_TIMED_OUT,   // it outran its time limit (and is left running)
  FLOW_INSTALLER_ENDED,       // it ended within its limit
  FLOW_INSTALLED,             // ... and whoever shows the run has shown its end
  FLOW_START_PRODUCT,         // the product asks to be started for the user
};

// How a run of the flow ended.
enum EnumFlowOutcome : int {
  FLOW_OUTCOME_NONE,               // not ended (or never started)
  FLOW_OUTCOME_INSTALLED,
  FLOW_OUTCOME_NOT_AN_INSTALLER,   // downloaded; nothing to install
  FLOW_OUTCOME_DOWNLOAD_FAILED,
  FLOW_OUTCOME_VERIFY_FAILED,
  FLOW_OUTCOME_INSTALLER_TIMED_OUT,
  FLOW_OUTCOME_STOPPED,            // stopped before the installer ran: nothing installed
  FLOW_OUTCOME_STOPPED_INSTALLED,  // stopped while the installer ran; it was let finish
};

class IInstallObserver {
 public:
  virtual ~IInstallObserver() = default;
  // Install thread (and the engine's threads): bytes of the package so far and its size.
  virtual void OnDownloadProgress(int64_t downloaded, int64_t total) = 0;
  // Install thread: the bar's value while the download address is chosen.
  virtual void OnProgress(int percent) = 0;
  // Install thread: a milestone; `code` only for FLOW_DOWNLOAD_FAILED.
  virtual void OnFlowEvent(EnumFlowEvent event, int code) = 0;
  // Install thread, after FLOW_INSTALLER_ENDED: returns once the end may be announced (a bar
  // has run to its end), or false as soon as `stop` is set.
  virtual bool WaitForBar(platform::CEvent& stop) = 0;
};
