#pragma once
// The checks behind Install, for whoever drives the run (the main window, the unattended run):
// the running product, the SSD offer, room on the download and install volumes, the install
// folder made under the private-folder rule, a folder in use, and the maker's service. Questions
// and refusals go to the person through IInstallQuestions; the analytics events go out here.
//
// Drives are mounted volumes (platform/Volumes.h). Moving a folder onto another volume keeps the
// part of the path below the old volume's base folder (below its mount point when the path lies
// outside the base) and puts it below the new volume's base folder, the place where we may
// create folders there: "/mnt/slow/apps/Molvix" goes to "/mnt/fast/apps/Molvix".
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "flow/MessageTypes.h"
#include "platform/ProcessList.h"

class CConfigure;

class IInstallQuestions {
 public:
  virtual ~IInstallQuestions() = default;
  // A question or an error put to the person: 1 confirmed, 2 declined, 0 nobody answered.
  virtual int Ask(EnumMsgType kind, const std::wstring& extra) = 0;
};

class CInstallChecks {
 public:
  // `displayName` names the product's folder when the configuration does not; `processLabel` is
  // the product's program when the configuration names none.
  CInstallChecks(std::shared_ptr<CConfigure> config, std::wstring displayName, std::wstring processLabel);

  // True when no process of the product runs (compared as SameProgramName does); otherwise, or
  // when the process list cannot be read, false (asking MSG_APPEXIST for a running one).
  bool ProductNotRunning(IInstallQuestions& ask);
  // The SSD offer, the space checks, the install folder made and chosen. `folder` is the folder
  // the person chose; the offer or the room rule may move it. On success `installDirectory` is
  // the product's folder. False after a refusal (asked).
  bool ChooseInstallFolder(IInstallQuestions& ask, std::wstring& folder, std::wstring& installDirectory);
  // 1 enough room; -1 the download folder's volume has no more than `size` bytes; -2 the install
  // folder's volume (of `folder`) has no more than 3 x `size` (on the download folder's volume) or
  // 2 x `size` (elsewhere). `freeOut` gets the failing volume's free bytes. A volume whose free
  // space cannot be measured counts as roomy enough.
  int EnoughFreeSpace(int64_t size, const std::wstring& folder, uint64_t& freeOut);
  // Whether to offer an SSD volume for `folder`; the first roomy one, in mount order, is kept as
  // the SSD letter (its mount point).
  bool NeedSuggestSSD(int64_t size, const std::wstring& folder);
  // `folder` moved onto the SSD volume kept by NeedSuggestSSD (unchanged without one).
  std::wstring SwitchToSuggestedSSD(const std::wstring& folder) const;
  // The path moved onto the fixed, non-USB volume with a writable base and the most free space
  // (the first listed among equals); unchanged when that is the path's own volume.
  static void SwitchToRoomiestDrive(std::wstring& path);
  // Mount points of the fixed, non-USB SSD volumes with a writable base, in mount order.
  static std::vector<std::wstring> GetSsdDriveLetters();
  // A running process holds something under the folder, so the folder cannot be replaced now.
  static bool IsPendingRename(const std::wstring& folder);
  // Stops the maker's service of this product (by Software_id); the platform's service status.
  int StopMakerServices();
  // The chosen folder (blanks and trailing slashes trimmed) + "/" + the display name, unless the
  // folder names the product already.
  std::wstring ProductFolderIn(const std::wstring& folder) const;
  // The mount point NeedSuggestSSD chose; empty when none.
  const std::wstring& SsdLetter() const { return ssdLetter_; }

  // ---- settings
  // Fills in the machine's processes; false when they cannot be read (tests give their own). The
  // developer setting "ProductsUnder" narrows them to the programs below its folder.
  using ProcessLister = std::function<bool(std::vector<platform::ProcessEntry>&)>;
  ProcessLister listProcesses;
  // The user's own live processes; with a folder, only those whose program lies below it.
  static ProcessLister ProcessesUnder(const std::wstring& folder);
  // How long StopMakerServices waits for the service to stop (tests shorten it).
  uint32_t serviceStopWaitMs = 30000;
  // The folder was named on purpose (setup --quiet --dir): a full volume is a refusal, never a
  // move to the roomiest one.
  bool keepInstallVolume = false;
  // How many numbered folders are tried beside a folder in use.
  int pendingRenameTries = 100;
  // The product's SuggestSSD flag: 0 never offers an SSD.
  int suggestSsd = 0;

 private:
  // Makes the install folder with its missing parents; false when refused or failed.
  static bool CreateInstallFolder(const std::wstring& path);

  std::shared_ptr<CConfigure> config_;
  std::wstring displayName_;
  std::wstring processLabel_;
  std::wstring ssdLetter_;
};

// A running program's file name against the product's process name, ignoring case and one
// trailing ".exe" on either side ("Markaway.exe" names the program "Markaway").
bool SameProgramName(const std::wstring& running, const std::wstring& product);
