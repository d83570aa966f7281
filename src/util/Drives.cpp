/*
 * Finds volume base folders through the platform volume queries, falling back to the cache folder
 * when a path's volume or base cannot be told.
 */
#include "Drives.h"

#include "platform/FileSystem.h"
#include "platform/Volumes.h"

std::wstring DriveBaseOf(const std::wstring& path) {
  platform::Volume v;
  if (platform::VolumeOfPath(path, v) && !v.base.empty()) return v.base;
  return platform::CacheDir();
}

bool RoomiestDriveBase(std::wstring& base) {
  platform::Volume best;
  if (!platform::RoomiestFixedVolume(best)) return false;
  base = best.base;
  return true;
}
