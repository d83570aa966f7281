#pragma once
// Mounted volumes: what the installer calls drives. A path's "drive root" is the base folder of
// the volume holding it.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace platform {

struct Volume {
  std::wstring mountPoint;
  // Where we may create our folders: $XDG_CACHE_HOME on the volume that holds $HOME, the mount
  // point elsewhere when we can write to it, empty otherwise.
  std::wstring base;
  std::string device;      // "MAJ:MIN" of the block device
  uint64_t freeBytes = 0;  // available to this user
  bool freeKnown = false;  // the free space could be measured
  bool fixed = false;      // not a removable medium
  bool usb = false;        // attached through USB
  bool ssd = false;        // no seek penalty
};

// Where the volume facts are read from; tests point these at fixtures.
struct VolumeSources {
  std::string mountinfo = "/proc/self/mountinfo";
  std::string sysfs = "/sys";
  std::wstring home;      // empty: HomeDir()
  std::wstring cacheDir;  // empty: CacheDir()
  // Tests: free bytes by device ("MAJ:MIN") instead of measuring; a negative figure stands for a
  // measurement that fails.
  std::map<std::string, int64_t> freeBytes;
};

// The sources read when a caller names none: the system's, unless a test put others in place.
VolumeSources DefaultVolumeSources();
// Puts fixture sources in place of the system's for the whole process (tests); null restores the
// system's.
void SetDefaultVolumeSources(const VolumeSources* sources);

// Real block-device volumes, one per device, in mount-table order. Pseudo and network file
// systems are skipped.
std::vector<Volume> EnumerateVolumes(const VolumeSources& sources = DefaultVolumeSources());

// The volume holding the path (the mount with the longest matching mount point).
bool VolumeOfPath(const std::wstring& path, Volume& out, const VolumeSources& sources = DefaultVolumeSources());

// The fixed, non-USB volume with a writable base and the most free space; ties go to the volume
// listed first.
bool RoomiestFixedVolume(Volume& out, const VolumeSources& sources = DefaultVolumeSources());
bool RoomiestFixedVolume(const std::vector<Volume>& volumes, Volume& out);

}  // namespace platform
