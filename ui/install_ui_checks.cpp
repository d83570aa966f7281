// The main window's checks behind Install: the running product, the install folder, free space
// and the SSD offer, the maker's services, and then the start of the running page.
//
// Drives are mounted volumes (platform/Volumes.h). Moving a folder onto another volume keeps the
// part of the path below the old volume's base folder (below its mount point when the path lies
// outside the base) and puts it below the new volume's base folder, the place where we may
// create folders there: "/mnt/slow/apps/Molvix" goes to "/mnt/fast/apps/Molvix".
#include <cwctype>
#include <filesystem>
#include <system_error>

#include "ui/install_ui_mainwnd.h"
#include "log/Log.h"
#include "platform/FileSystem.h"
#include "platform/ProcessList.h"
#include "platform/Services.h"
#include "platform/Volumes.h"
#include "report/SingleUserLog.h"
#include "toolkit/Containers.h"
#include "toolkit/Edit.h"
#include "util/Helpers.h"

namespace {

std::wstring Lowered(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return text;
}

std::wstring WithoutExe(const std::wstring& lowered) {
  const std::wstring exe = L".exe";
  if (lowered.size() > exe.size() && lowered.compare(lowered.size() - exe.size(), exe.size(), exe) == 0)
    return lowered.substr(0, lowered.size() - exe.size());
  return lowered;
}


bool IsUnder(const std::wstring& path, const std::wstring& folder) {
  if (folder.empty()) return false;
  if (folder == L"/") return !path.empty() && path[0] == L'/';
  return path.compare(0, folder.size(), folder) == 0 && (path.size() == folder.size() || path[folder.size()] == L'/');
}

// The part of the path below the folder, without a leading "/".
std::wstring Below(const std::wstring& path, const std::wstring& folder) {
  std::wstring rest = folder == L"/" ? path : path.substr(folder.size());
  while (!rest.empty() && rest[0] == L'/') rest.erase(0, 1);
  return rest;
}

// The path moved from one volume onto another (see the top of the file).
std::wstring MovedOnto(const std::wstring& path, const platform::Volume* from, const platform::Volume& to) {
  std::wstring rest;
  if (from && IsUnder(path, from->base)) rest = Below(path, from->base);
  else if (from && IsUnder(path, from->mountPoint)) rest = Below(path, from->mountPoint);
  else rest = Below(path, L"/");
  return rest.empty() ? to.base : platform::JoinPath(to.base, rest);
}

// What a space check knows of the volume holding a path.
struct Room {
  bool found = false;  // the path lies on a listed volume
  std::string device;
  bool known = false;  // its free space could be measured
  uint64_t freeBytes = 0;
};

Room RoomOf(const std::wstring& path) {
  Room room;
  platform::Volume v;
  if (path.empty()) return room;
  if (platform::VolumeOfPath(path, v)) {
    room.found = true;
    room.device = v.device;
    room.known = v.freeKnown;
    room.freeBytes = v.freeBytes;
    return room;
  }
  // Not on a block device (a memory file system, for one): measured where the path begins to exist.
  std::wstring existing = path;
  while (existing.size() > 1 && !platform::PathExists(existing)) existing = platform::DirName(existing);
  const int64_t bytes = platform::FreeBytesAt(WideToUtf8(existing));
  room.known = bytes >= 0;
  room.freeBytes = room.known ? static_cast<uint64_t>(bytes) : 0;
  return room;
}

bool Eligible(const platform::Volume& v) { return v.fixed && !v.usb && !v.base.empty(); }

std::vector<platform::Volume> SsdVolumes() {
  std::vector<platform::Volume> ssds;
  for (const auto& v : platform::EnumerateVolumes())
    if (Eligible(v) && v.ssd) ssds.push_back(v);
  return ssds;
}

}  // namespace

bool SameProgramName(const std::wstring& running, const std::wstring& product) {
  if (running.empty() || product.empty()) return false;
  return WithoutExe(Lowered(running)) == WithoutExe(Lowered(product));
}

bool InstallUIMainWnd::BeginInstallTask() {
  CSingleUserLog& report = CSingleUserLog::GetInstance();
  // 1. The product must not run.
  if (!AppIsRunning()) {
    report.AddUserEvent("Other", "FlowError", "DL024", false);
    KVLOG << "app is running";
    return false;
  }
  // 2. The folder and the disks; a refusal has shown its box.
  if (!IsCorrectInstallPath()) return false;
  // 3. The status does not stop the installation.
  StopMakerServices();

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

bool InstallUIMainWnd::AppIsRunning() {
  std::wstring product;
  {
    std::lock_guard<std::recursive_mutex> lock(m_pConfigure->lock);
    product = m_pConfigure->Process_name;
  }
  if (product.empty()) FindLabelText(L"Process_name", product);
  const std::vector<platform::ProcessEntry> processes = platform::ListProcesses();
  if (processes.empty()) {
    KVLOG << " Process list unreadable";
    return false;
  }
  for (const auto& p : processes) {
    if (!SameProgramName(p.exeName, product)) continue;
    KVLOG << " " << WideToAnsi(p.exeName) << "," << WideToAnsi(product) << "ID:" << p.pid;
    ShowMessageBox(MSG_APPEXIST);
    return false;
  }
  return true;
}

bool InstallUIMainWnd::IsCorrectInstallPath() {
  CSingleUserLog& report = CSingleUserLog::GetInstance();
  int64_t size = 0;
  bool fromServer = false;
  std::wstring productFolder = m_strDisplayName;
  {
    std::lock_guard<std::recursive_mutex> lock(m_pConfigure->lock);
    fromServer = m_pConfigure->state == CONFIG_STATE_LOADED && m_pConfigure->source == CONFIG_SOURCE_SERVER;
    size = m_pConfigure->Filesize;
    if (m_pConfigure->state == CONFIG_STATE_LOADED && !m_pConfigure->Software_name.empty()) productFolder = m_pConfigure->Software_name;
  }

  if (fromServer) {
    // 2. The SSD offer; declining it is no refusal.
    if (NeedSuggestSSD(size) && !m_strSsdLetter.empty() &&
        ShowMessageBox(MSG_SUGGESTSSD, m_strSsdLetter) == 1) {
      KVLOG << " user choose ok to switch ssd: " << WideToAnsi(m_strSsdLetter);
      SwitchToSuggestedSSD();
    }
    // 3. Room for the download and the installation.
    uint64_t freeBytes = 0;
    int rc = EnoughFreeSpace(size, freeBytes);
    if (rc == -2 && m_pPathEdit && !m_bKeepInstallVolume) {
      std::wstring text = TrimBlanks(Utf8ToWide(m_pPathEdit->GetUtf8()));
      SwitchToRoomiestDrive(text);
      m_pPathEdit->SetText(text);
      rc = EnoughFreeSpace(size, freeBytes);
    }
    if (rc == -2) {
      report.AddUserEvent("Other", "FlowError", "DL008", false);
      report.AddUserEvent("Other", "NoEnoughSpace", ("install_" + std::to_string(freeBytes)).c_str(), false);
    }
    if (rc != 1) {
      ShowMessageBox(MSG_NOENOUGHSPACE);
      return false;
    }
  }

  // 4. The folder.
  std::wstring path = GetInstallPath();
  if (!CreateInstallFolder(path) || !platform::IsDirectory(path)) {
    report.AddUserEvent("Other", "FlowError", "DL009", false);
    ShowMessageBox(MSG_PATHERROR);
    return false;
  }
  // 5.
  report.AddUserLog_funnelPair("Download", "DownloadEnvReady", "", "", false, false);

  // 6. A folder in use goes to the first numbered one beside it that is free.
  if (IsPendingRename(path)) {
    report.AddUserEvent("Other", "ProcessNeedRestartSign", "", false);
    std::wstring free;
    for (int n = 1; n <= m_nPendingRenameTries && free.empty(); ++n) {
      const std::wstring candidate = path + L" " + std::to_wstring(n);
      if (!IsPendingRename(candidate)) free = candidate;
    }
    KVLOG << " Install folder in use: " << WideToAnsi(path) << ", instead: " << WideToAnsi(free);
    if (free.empty() || !CreateInstallFolder(free) || !platform::IsDirectory(free)) {
      ShowMessageBox(MSG_PATHERROR);
      return false;
    }
    path = free;
  }

  // 7.
  if (!productFolder.empty() && path.find(productFolder) == std::wstring::npos)
    path = platform::JoinPath(path, productFolder);
  SetInstallDirectory(path);
  KVLOG << " Install directory: " << WideToAnsi(path);

  // 8. The running page; the finished page waits behind it on the setting tab.
  SelectTab(m_pMainTab, 1);
  SelectTab(m_pPageLayout, 1);
  return true;
}

bool InstallUIMainWnd::CreateInstallFolder(const std::wstring& path) {
  platform::Volume target, home;
  const bool onTarget = platform::VolumeOfPath(path, target);
  // A home on a file system that is no listed volume (ZFS, an overlay) is still the user's own.
  const bool onHome = onTarget ? platform::VolumeOfPath(platform::HomeDir(), home) && home.device == target.device
                               : IsUnder(path, platform::HomeDir());
  if (onHome) {
    std::error_code error;
    std::filesystem::create_directories(WideToUtf8(path), error);
    if (error) KVLOG << " Install folder " << WideToAnsi(path) << " not made: " << error.message();
    return !error;
  }
  // Elsewhere others may share the volume: every folder from its mount point down must be ours
  // alone. A path on no listed volume is held to the same rule from the root down.
  const std::wstring base = onTarget ? target.mountPoint : std::wstring(L"/");
  if (!IsUnder(path, base) || Below(path, base).empty()) {
    KVLOG << " Install folder refused, it is a mount point: " << WideToAnsi(path);
    return false;
  }
  return platform::MakePrivateFolder(base, Below(path, base)) == platform::kErrorSuccess;
}

int InstallUIMainWnd::EnoughFreeSpace(bool, int64_t size, uint64_t& freeOut) {
  if (size <= 0) return 1;
  const uint64_t need = static_cast<uint64_t>(size);
  CSingleUserLog& report = CSingleUserLog::GetInstance();
  const Room download = RoomOf(CSingleUserLog::GetInstance().GetDownloadDirectory());
  if (download.known && download.freeBytes <= need) {
    freeOut = download.freeBytes;
    KVLOG << " PC space not enough1: " << download.freeBytes << "<=" << need;
    report.AddUserEvent("Other", "FlowError", "DL008", false);
    report.AddUserEvent("Other", "NoEnoughSpace", ("download_" + std::to_string(download.freeBytes)).c_str(), false);
    return -1;
  }
  const Room install = RoomOf(GetInstallPath());
  const uint64_t factor = download.found && install.found && download.device == install.device ? 3 : 2;
  if (install.known && install.freeBytes <= factor * need) {
    freeOut = install.freeBytes;
    KVLOG << " PC space not enough2: " << install.freeBytes << "<=" << factor * need;
    return -2;
  }
  return 1;
}

bool InstallUIMainWnd::NeedSuggestSSD(int64_t size) {
  KVLOG << " custom suggest ssd: " << SuggestSSD;
  if (SuggestSSD == 0) return false;
  const std::wstring text = m_pPathEdit ? TrimBlanks(Utf8ToWide(m_pPathEdit->GetUtf8())) : std::wstring();
  if (text.empty()) return false;
  platform::Volume current;
  if (platform::VolumeOfPath(text, current) && current.ssd) {
    KVLOG << " CurInstallPath is ssd";
    return false;
  }
  const std::vector<platform::Volume> ssds = SsdVolumes();
  std::wstring listed;
  for (const auto& v : ssds) listed += (listed.empty() ? L"" : L", ") + v.mountPoint;
  KVLOG << " CurInstallPath is not ssd, get ssd: " << WideToAnsi(listed);
  if (ssds.empty()) return false;
  const Room download = RoomOf(CSingleUserLog::GetInstance().GetDownloadDirectory());
  const uint64_t need = size > 0 ? static_cast<uint64_t>(size) : 0;
  for (const auto& v : ssds) {
    const uint64_t factor = download.found && download.device == v.device ? 3 : 2;
    KVLOG << " Judge space: " << v.freeBytes << ", " << need << "*" << factor;
    if (v.freeKnown && v.freeBytes > factor * need) {
      m_strSsdLetter = v.mountPoint;
      KVLOG << " Judge space ok, can use ssd: " << WideToAnsi(v.mountPoint);
      return true;
    }
  }
  return false;
}

void InstallUIMainWnd::SwitchToSuggestedSSD() {
  if (!m_pPathEdit || m_strSsdLetter.empty()) return;
  for (const auto& ssd : SsdVolumes()) {
    if (ssd.mountPoint != m_strSsdLetter) continue;
    const std::wstring text = TrimBlanks(Utf8ToWide(m_pPathEdit->GetUtf8()));
    platform::Volume current;
    const bool found = platform::VolumeOfPath(text, current);
    m_pPathEdit->SetText(MovedOnto(text, found ? &current : nullptr, ssd));
    return;
  }
}

void InstallUIMainWnd::SwitchToRoomiestDrive(std::wstring& path) {
  platform::Volume current;
  const bool found = platform::VolumeOfPath(path, current);
  const platform::Volume* best = nullptr;
  uint64_t bestFree = 0;
  const std::vector<platform::Volume> volumes = platform::EnumerateVolumes();
  for (const auto& v : volumes) {
    if (!Eligible(v) || !v.freeKnown || v.freeBytes <= bestFree) continue;
    best = &v;
    bestFree = v.freeBytes;
  }
  if (!best || (found && best->device == current.device)) return;
  const std::wstring moved = MovedOnto(path, found ? &current : nullptr, *best);
  KVLOG << " Install folder moved to the roomiest volume: " << WideToAnsi(path) << " -> " << WideToAnsi(moved);
  path = moved;
}

std::vector<std::wstring> InstallUIMainWnd::GetSsdDriveLetters() {
  std::vector<std::wstring> mounts;
  for (const auto& v : SsdVolumes()) mounts.push_back(v.mountPoint);
  return mounts;
}

bool InstallUIMainWnd::IsPendingRename(const std::wstring& folder) { return platform::FolderInUse(folder); }

int InstallUIMainWnd::StopMakerServices() {
  int softwareId = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(m_pConfigure->lock);
    softwareId = m_pConfigure->Software_id;
  }
  const char* service = softwareId == 6     ? "CalderwiseWinAdService"
                        : softwareId == 105 ? "CalderwiseDataRecoveryService"
                                            : nullptr;
  if (!service) return platform::kServiceStopped;
  const int status = platform::StopServiceUnit(std::string(service) + ".service", m_nServiceStopWaitMs);
  KVLOG << " Stop service " << service << ": " << status;
  return status;
}
