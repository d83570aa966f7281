#include "Drives.h"

#include "platform/FileSystem.h"
#include "platform/Volumes.h"

std::wstring DriveBaseOf(const std::wstring& path) {
  platform::Volume v;
  if (platform::VolumeOfPath(path, v) && !v.base.empty()) return v.base;
  return platform::CacheDir();
}

bool SwitchToRoomiestDrive(std::wstring& path) {
  platform::Volume best;
  if (!platform::RoomiestFixedVolume(best)) return false;
  std::wstring base = DriveBaseOf(path);
  if (path.compare(0, base.size(), base) != 0 || (path.size() > base.size() && path[base.size()] != L'/'))
    return false;
  path = best.base + path.substr(base.size());
  return true;
}
