// The checks behind Install (see InstallChecks.h for the volume rule).
#include "flow/InstallChecks.h"

#include <unistd.h>

#include <algorithm>

#include "config/Configure.h"
#include "config/LocalSettings.h"
#include "log/Log.h"
#include "platform/FileSystem.h"
#include "platform/Services.h"
#include "platform/Text.h"
#include "platform/Volumes.h"
#include "report/SingleUserLog.h"
#include "util/Helpers.h"

namespace {

// Strips one trailing ".exe" only when something precedes it: "app.exe" gives "app", while ".exe"
// alone stays as it is. The comparison is case-sensitive, so callers pass lowered text.
std::wstring WithoutExe(const std::wstring& lowered) {
  const std::wstring exe = L".exe";
  if (lowered.size() > exe.size() && lowered.compare(lowered.size() - exe.size(), exe.size(), exe) == 0)
    return lowered.substr(0, lowered.size() - exe.size());
  return lowered;
}

// Matches on whole path components: "/home/a" is under "/home" but "/homework" is not. "/"
// contains every absolute path, and an empty folder contains nothing.
bool IsUnder(const std::wstring& path, const std::wstring& folder) {
  if (folder.empty()) return false;
  if (folder == L"/") return !path.empty() && path[0] == L'/';
  return path.compare(0, folder.size(), folder) == 0 && (path.size() == folder.size() || path[folder.size()] == L'/');
}

// The part of the path below the folder, without a leading "/".
std::wstring Below(const std::wstring& path, const std::wstring& folder) {
  // The path "/mnt/fast/apps" below "/mnt/fast" gives "apps"; below "/", only the leading slashes
  // are removed.
  std::wstring rest = folder == L"/" ? path : path.substr(folder.size());
  while (!rest.empty() && rest[0] == L'/') rest.erase(0, 1);
  return rest;
}

// The path moved from one volume onto another (see the top of the file).
std::wstring MovedOnto(const std::wstring& path, const platform::Volume* from, const platform::Volume& to) {
  // The base folder is tried before the mount point, and a path on no known volume keeps
  // everything below the root.
  std::wstring rest;
  if (from && IsUnder(path, from->base)) rest = Below(path, from->base);
  else if (from && IsUnder(path, from->mountPoint)) rest = Below(path, from->mountPoint);
  else rest = Below(path, L"/");
  // A path that is the old base itself lands on the new base.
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
  // An empty path leaves found and known both false, which the space checks treat as enough room.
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
  // The loop above climbs to the nearest existing ancestor and stops at a one-character path such
  // as "/". A negative result from FreeBytesAt means the space could not be measured.
  const int64_t bytes = platform::FreeBytesAt(WideToUtf8(existing));
  room.known = bytes >= 0;
  room.freeBytes = room.known ? static_cast<uint64_t>(bytes) : 0;
  return room;
}

// A volume qualifies only when it is fixed, not on USB, and has a base folder to create folders
// in.
bool Eligible(const platform::Volume& v) { return v.fixed && !v.usb && !v.base.empty(); }

std::vector<platform::Volume> SsdVolumes() {
  std::vector<platform::Volume> ssds;
  for (const auto& v : platform::EnumerateVolumes())
    if (Eligible(v) && v.ssd) ssds.push_back(v);
  return ssds;
}

}  // namespace

bool SameProgramName(const std::wstring& running, const std::wstring& product) {
  // An empty name on either side never matches, so a product with no process name is never found
  // running.
  if (running.empty() || product.empty()) return false;
  return WithoutExe(platform::Lower(running)) == WithoutExe(platform::Lower(product));
}

CInstallChecks::CInstallChecks(std::shared_ptr<CConfigure> config, std::wstring displayName, std::wstring processLabel)
    : config_(std::move(config)), displayName_(std::move(displayName)), processLabel_(std::move(processLabel)) {
  // The process lister is set up once here; tests may replace it afterwards through the public
  // field.
  listProcesses = ProcessesUnder(ProductsUnderSetting());
}

CInstallChecks::ProcessLister CInstallChecks::ProcessesUnder(const std::wstring& folder) {
  // folder is captured by value, so the lister does not depend on the string it was built from.
  return [folder](std::vector<platform::ProcessEntry>& out) {
    out = platform::ListProcesses();
    if (out.empty()) return false;  // not even our own: /proc cannot be read
    // Only the user's own running programs: another user's product, or one that has ended and
    // waits to be collected, holds nothing of this user's installation.
    const long self = static_cast<long>(getuid());
    out.erase(std::remove_if(out.begin(), out.end(),
                             [&](const auto& p) {
                               return p.uid != self || p.zombie || (!folder.empty() && !IsUnder(p.exePath, folder));
                             }),
              out.end());
    return true;
  };
}

bool CInstallChecks::ProductNotRunning(IInstallQuestions& ask) {
  std::wstring product;
  {
    std::lock_guard<std::recursive_mutex> lock(config_->lock);
    product = config_->Process_name;
  }
  // The configured process name wins; processLabel_ is used only when the configuration names
  // none.
  if (product.empty()) product = processLabel_;
  std::vector<platform::ProcessEntry> processes;
  bool running = false;
  // A missing lister or an unreadable list counts as running. The install then stops without
  // asking MSG_APPEXIST, and DL024 is still reported.
  if (!listProcesses || !listProcesses(processes)) {
    KVLOG << " Process list unreadable";
    running = true;  // nobody can tell: the installation is not risked
  }
  // Only the first matching process is logged and asked about.
  for (const auto& p : processes) {
    if (!SameProgramName(p.exeName, product)) continue;
    KVLOG << " " << WideToAnsi(p.exeName) << "," << WideToAnsi(product) << "ID:" << p.pid;
    ask.Ask(MSG_APPEXIST, std::wstring());
    running = true;
    break;
  }
  if (!running) return true;
  CSingleUserLog::GetInstance().AddUserEvent("Other", "FlowError", "DL024", kNoWait);
  KVLOG << "app is running";
  return false;
}

std::wstring CInstallChecks::ProductFolderIn(const std::wstring& chosen) const {
  // " /opt/ " with the display name "App" gives "/opt/App", while "/opt/App2" already contains the
  // name and is returned unchanged. A lone "/" is kept as it is.
  std::wstring folder = platform::Trim(chosen, L" \t");
  while (folder.size() > 1 && folder.back() == L'/') folder.pop_back();
  // A folder that names the product already is the product's folder.
  if (displayName_.empty() || folder.find(displayName_) != std::wstring::npos) return folder;
  return platform::JoinPath(folder, displayName_);
}

bool CInstallChecks::ChooseInstallFolder(IInstallQuestions& ask, std::wstring& folder, std::wstring& installDirectory) {
  CSingleUserLog& report = CSingleUserLog::GetInstance();
  int64_t size = 0;
  bool fromServer = false;
  std::wstring productFolder = displayName_;
  {
    std::lock_guard<std::recursive_mutex> lock(config_->lock);
    // The SSD offer and the space checks below run only for a configuration loaded from the
    // server; an embedded one goes straight to making the folder.
    fromServer = config_->state == CONFIG_STATE_LOADED && config_->source == CONFIG_SOURCE_SERVER;
    size = config_->Filesize;
    // Software_name replaces the display name whenever the configuration is loaded, whatever its
    // source.
    if (config_->state == CONFIG_STATE_LOADED && !config_->Software_name.empty()) productFolder = config_->Software_name;
  }
  // The server's name becomes one folder below the chosen one, never a way out of it.
  if (productFolder != displayName_ && !platform::IsSafeComponent(productFolder)) {
    KVLOG << " Product folder name refused: " << WideToAnsi(productFolder).substr(0, 200);
    productFolder = displayName_;
  }

  if (fromServer) {
    // 2. The SSD offer; declining it is no refusal.
    if (NeedSuggestSSD(size, folder) && !ssdLetter_.empty() && ask.Ask(MSG_SUGGESTSSD, ssdLetter_) == 1) {
      KVLOG << " user choose ok to switch ssd: " << WideToAnsi(ssdLetter_);
      folder = SwitchToSuggestedSSD(folder);
    }
    // 3. Room for the download and the installation.
    uint64_t freeBytes = 0;
    // On -2, a move to the roomiest volume is tried once unless the folder was named on purpose.
    // -1 is not retried, since the download volume does not change.
    int rc = EnoughFreeSpace(size, folder, freeBytes);
    if (rc == -2 && !keepInstallVolume) {
      std::wstring moved = platform::Trim(folder, L" \t");
      SwitchToRoomiestDrive(moved);
      folder = moved;
      rc = EnoughFreeSpace(size, folder, freeBytes);
    }
    // EnoughFreeSpace already reported DL008 for -1, so only -2 reports it here.
    if (rc == -2) {
      report.AddUserEvent("Other", "FlowError", "DL008", kNoWait);
      report.AddUserEvent("Other", "NoEnoughSpace", ("install_" + std::to_string(freeBytes)).c_str(), kNoWait);
    }
    if (rc != 1) {
      ask.Ask(MSG_NOENOUGHSPACE, std::wstring());
      return false;
    }
  }

  // 4. The folder.
  std::wstring path = ProductFolderIn(folder);
  // Creation must succeed and the result must be a directory; either failure reports DL009 and
  // asks MSG_PATHERROR.
  if (!CreateInstallFolder(path) || !platform::IsDirectory(path)) {
    report.AddUserEvent("Other", "FlowError", "DL009", kNoWait);
    ask.Ask(MSG_PATHERROR, std::wstring());
    return false;
  }
  // 5.
  report.AddUserLog_funnelPair("Download", "DownloadEnvReady", "", "", kNoWait, kNoKit);

  // 6. A folder in use goes to the first numbered one beside it that is free.
  if (IsPendingRename(path)) {
    report.AddUserEvent("Other", "ProcessNeedRestartSign", "", kNoWait);
    std::wstring free;
    // With 100 tries, "/opt/App" becomes the first of "/opt/App 1" to "/opt/App 100" that no
    // process holds. If none is free, the result is a path error.
    for (int n = 1; n <= pendingRenameTries && free.empty(); ++n) {
      const std::wstring candidate = path + L" " + std::to_wstring(n);
      if (!IsPendingRename(candidate)) free = candidate;
    }
    KVLOG << " Install folder in use: " << WideToAnsi(path) << ", instead: " << WideToAnsi(free);
    if (free.empty() || !CreateInstallFolder(free) || !platform::IsDirectory(free)) {
      ask.Ask(MSG_PATHERROR, std::wstring());
      return false;
    }
    path = free;
  }

  // 7.
  if (!productFolder.empty() && path.find(productFolder) == std::wstring::npos)
    path = platform::JoinPath(path, productFolder);
  // A server name that differs from the display name and is missing from the path was appended one
  // level deeper above, and that level is not created here. "/opt/App" with "App Pro" becomes
  // "/opt/App/App Pro".
  installDirectory = path;
  KVLOG << " Install directory: " << WideToAnsi(path);
  return true;
}

bool CInstallChecks::CreateInstallFolder(const std::wstring& path) {
  // One rule on every volume: every folder below the user's home folder, or else below the
  // volume's mount point (the root for a path on no listed volume), must be ours alone, so that
  // no one else can swap what the product runs. The home volume is no exception: it often holds
  // /tmp and other users' folders too.
  const std::wstring home = platform::HomeDir();
  platform::Volume target;
  std::wstring base;
  // A home folder of "/" is never used as the base, so every path then falls to the volume rule.
  if (!home.empty() && home != L"/" && IsUnder(path, home)) base = home;
  else base = platform::VolumeOfPath(path, target) ? target.mountPoint : std::wstring(L"/");
  // A path that is the base itself, or lies outside it, is refused.
  if (!IsUnder(path, base) || Below(path, base).empty()) {
    KVLOG << " Install folder refused, it is a mount point: " << WideToAnsi(path);
    return false;
  }
  // Only the part below the base is passed on, so the folders made start one level below the home
  // folder or the mount point.
  return platform::MakePrivateFolder(base, Below(path, base)) == platform::kErrorSuccess;
}

int CInstallChecks::EnoughFreeSpace(int64_t size, const std::wstring& folder, uint64_t& freeOut) {
  // A size of zero or less, as when the configuration gives none, skips both checks.
  if (size <= 0) return 1;
  const uint64_t need = static_cast<uint64_t>(size);
  CSingleUserLog& report = CSingleUserLog::GetInstance();
  const Room download = RoomOf(CSingleUserLog::GetInstance().GetDownloadDirectory());
  // The download volume needs strictly more than size: with exactly size bytes free, the check
  // still fails.
  if (download.known && download.freeBytes <= need) {
    freeOut = download.freeBytes;
    KVLOG << " PC space not enough1: " << download.freeBytes << "<=" << need;
    report.AddUserEvent("Other", "FlowError", "DL008", kNoWait);
    report.AddUserEvent("Other", "NoEnoughSpace", ("download_" + std::to_string(download.freeBytes)).c_str(), kNoWait);
    return -1;
  }
  const Room install = RoomOf(ProductFolderIn(folder));
  // For a 1 GB size with download and install on one device, more than 3 GB must be free there, so
  // 2.5 GB returns -2. On separate devices the same 2.5 GB passes.
  const uint64_t factor = download.found && install.found && download.device == install.device ? 3 : 2;
  if (install.known && install.freeBytes <= factor * need) {
    freeOut = install.freeBytes;
    KVLOG << " PC space not enough2: " << install.freeBytes << "<=" << factor * need;
    return -2;
  }
  return 1;
}

bool CInstallChecks::NeedSuggestSSD(int64_t size, const std::wstring& folder) {
  KVLOG << " custom suggest ssd: " << suggestSsd;
  // suggestSsd 0 disables the offer. ssdLetter_ changes only when an SSD is found, so a failed
  // call keeps an earlier letter.
  if (suggestSsd == 0) return false;
  const std::wstring text = platform::Trim(folder, L" \t");
  if (text.empty()) return false;
  platform::Volume current;
  // A folder whose volume cannot be found is not taken as an SSD and still gets the offer.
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
  // A size of zero or less needs 0 bytes, so any SSD whose known free space is above zero
  // qualifies.
  const uint64_t need = size > 0 ? static_cast<uint64_t>(size) : 0;
  for (const auto& v : ssds) {
    const uint64_t factor = download.found && download.device == v.device ? 3 : 2;
    KVLOG << " Judge space: " << v.freeBytes << ", " << need << "*" << factor;
    // The first SSD in enumeration order with enough known room wins, not the roomiest.
    if (v.freeKnown && v.freeBytes > factor * need) {
      ssdLetter_ = v.mountPoint;
      KVLOG << " Judge space ok, can use ssd: " << WideToAnsi(v.mountPoint);
      return true;
    }
  }
  return false;
}

std::wstring CInstallChecks::SwitchToSuggestedSSD(const std::wstring& folder) const {
  if (ssdLetter_.empty()) return folder;
  // Volumes are enumerated again, so an SSD that is no longer listed leaves the folder unchanged.
  // A match returns the trimmed folder moved onto it.
  for (const auto& ssd : SsdVolumes()) {
    if (ssd.mountPoint != ssdLetter_) continue;
    const std::wstring text = platform::Trim(folder, L" \t");
    platform::Volume current;
    const bool found = platform::VolumeOfPath(text, current);
    return MovedOnto(text, found ? &current : nullptr, ssd);
  }
  return folder;
}

void CInstallChecks::SwitchToRoomiestDrive(std::wstring& path) {
  platform::Volume current;
  const bool found = platform::VolumeOfPath(path, current);
  const platform::Volume* best = nullptr;
  uint64_t bestFree = 0;
  const std::vector<platform::Volume> volumes = platform::EnumerateVolumes();
  for (const auto& v : volumes) {
    // Strictly greater keeps the first among equals, and since bestFree starts at 0, a volume with
    // zero free bytes is never chosen.
    if (!Eligible(v) || !v.freeKnown || v.freeBytes <= bestFree) continue;
    // best points into volumes, which lives until the function returns.
    best = &v;
    bestFree = v.freeBytes;
  }
  // If no volume is eligible, or the roomiest one already holds the path, the path is left
  // unchanged.
  if (!best || (found && best->device == current.device)) return;
  const std::wstring moved = MovedOnto(path, found ? &current : nullptr, *best);
  KVLOG << " Install folder moved to the roomiest volume: " << WideToAnsi(path) << " -> " << WideToAnsi(moved);
  path = moved;
}

std::vector<std::wstring> CInstallChecks::GetSsdDriveLetters() {
  std::vector<std::wstring> mounts;
  for (const auto& v : SsdVolumes()) mounts.push_back(v.mountPoint);
  return mounts;
}

bool CInstallChecks::IsPendingRename(const std::wstring& folder) { return platform::FolderInUse(folder); }

int CInstallChecks::StopMakerServices() {
  int softwareId = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(config_->lock);
    // Read under the configuration lock because the background query may rewrite it.
    softwareId = config_->Software_id;
  }
  // Only two Software_id values name a service; any other id returns kServiceStopped without
  // stopping anything.
  const char* service = softwareId == 6     ? "CalderwiseWinAdService"
                        : softwareId == 105 ? "CalderwiseDataRecoveryService"
                                            : nullptr;
  if (!service) return platform::kServiceStopped;
  // The unit name gets a ".service" suffix, and the call waits up to serviceStopWaitMs, which is
  // 30000 ms unless changed.
  const int status = platform::StopServiceUnit(std::string(service) + ".service", serviceStopWaitMs);
  KVLOG << " Stop service " << service << ": " << status;
  return status;
}
