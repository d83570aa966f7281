/*
 * Lists the mounted block-device volumes from a mountinfo file and describes each one from sysfs:
 * USB or not, removable, rotational, a base folder to write under, and free space. VolumeSources
 * names what is read and can supply free-space figures. A process-wide copy of it is kept behind a
 * mutex.
 */
#include "Volumes.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "Encoding.h"
#include "FileSystem.h"

namespace platform {

namespace {

// One mountinfo entry cut down to its device number "major:minor", mount point, file system type
// and source.
struct MountLine {
  std::string majmin;
  std::string mountPoint;
  std::string fsType;
  std::string source;
};

// mountinfo escapes blanks and a few other bytes as \ooo.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Only a backslash followed by three octal digits is decoded; "\040" gives 4*8 = 32, a space.
    // Any other backslash is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size()) {
      int v = 0;
      bool ok = true;
      for (int k = 1; k <= 3; ++k) {
        char c = s[i + k];
        if (c < '0' || c > '7') { ok = false; break; }
        v = v * 8 + (c - '0');
      }
      if (ok) {
        out += static_cast<char>(v);
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::vector<MountLine> ReadMountInfo(const std::string& path) {
  std::vector<MountLine> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    std::string id, parent, majmin, root, mountPoint, options, field;
    // Six fixed fields come first, then optional fields up to a lone "-", then the type and
    // source. A line lacking the type or source is dropped.
    if (!(ss >> id >> parent >> majmin >> root >> mountPoint >> options)) continue;
    while (ss >> field && field != "-") {
    }
    MountLine m;
    m.majmin = majmin;
    m.mountPoint = Unescape(mountPoint);
    if (!(ss >> m.fsType >> m.source)) continue;
    m.source = Unescape(m.source);
    lines.push_back(m);
  }
  return lines;
}

bool IsNetworkFs(const std::string& type) {
  static const char* kTypes[] = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "9p", "afs", "ceph", "glusterfs", "fuse.sshfs"};
  for (const char* t : kTypes)
    if (type == t) return true;
  return false;
}

// The block device of a mount: the mount table's number, or the source node's when the file
// system reports an anonymous device (btrfs).
std::string BlockDevice(const MountLine& m) {
  // Only mounts of /dev nodes count, and network file systems give no device, so EnumerateVolumes
  // skips them.
  if (m.source.rfind("/dev/", 0) != 0 || IsNetworkFs(m.fsType)) return std::string();
  // Major number 0 marks an anonymous device, so the number is taken from the source node's
  // st_rdev instead.
  if (m.majmin.rfind("0:", 0) != 0) return m.majmin;
  struct stat st {};
  if (stat(m.source.c_str(), &st) == 0 && S_ISBLK(st.st_mode))
    return std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
  return std::string();
}

std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Attribute of the whole disk: partitions keep removable/queue in their parent's folder.
std::string DiskAttribute(const std::string& devDir, const std::string& name) {
  std::ifstream direct(devDir + "/" + name);
  // A whole disk has the attribute in its own folder; a partition lacks it, so its parent disk's
  // folder is read.
  if (direct) return ReadFirstLine(devDir + "/" + name);
  return ReadFirstLine(devDir + "/../" + name);
}

bool PathIsUnder(const std::string& path, const std::string& mount) {
  // Every absolute path lies under "/". For any other mount, the path must equal the mount point
  // or go on with a slash, so /mnt/data2 is not under /mnt/data.
  if (mount == "/") return !path.empty() && path[0] == '/';
  return path == mount || (path.size() > mount.size() && path.compare(0, mount.size(), mount) == 0 &&
                           path[mount.size()] == '/');
}

const MountLine* MountOf(const std::vector<MountLine>& lines, const std::string& path) {
  const MountLine* best = nullptr;
  for (const auto& m : lines) {
    // Later mounts over the same point hide earlier ones, so ">=" keeps the last.
    if (PathIsUnder(path, m.mountPoint) && (!best || m.mountPoint.size() >= best->mountPoint.size())) best = &m;
  }
  return best;
}

std::mutex g_sourcesMutex;
std::unique_ptr<VolumeSources> g_sources;

}  // namespace

VolumeSources DefaultVolumeSources() {
  std::lock_guard<std::mutex> lock(g_sourcesMutex);
  return g_sources ? *g_sources : VolumeSources();
}

void SetDefaultVolumeSources(const VolumeSources* sources) {
  std::lock_guard<std::mutex> lock(g_sourcesMutex);
  g_sources = sources ? std::make_unique<VolumeSources>(*sources) : nullptr;
}

std::vector<Volume> EnumerateVolumes(const VolumeSources& sources) {
  std::vector<Volume> volumes;
  auto lines = ReadMountInfo(sources.mountinfo);
  std::string home = ToUtf8(sources.home.empty() ? HomeDir() : sources.home);
  std::wstring cache = sources.cacheDir.empty() ? CacheDir() : sources.cacheDir;
  const MountLine* homeMount = MountOf(lines, home);
  std::string homeDevice = homeMount ? BlockDevice(*homeMount) : std::string();

  for (const auto& m : lines) {
    std::string dev = BlockDevice(m);
    if (dev.empty()) continue;
    bool seen = false;
    // Several mounts of the same device yield one volume, taken from the first line that names it.
    for (const auto& v : volumes) seen = seen || v.device == dev;
    if (seen) continue;

    Volume v;
    v.device = dev;
    v.mountPoint = FromUtf8(m.mountPoint);
    std::string sysDir = sources.sysfs + "/dev/block/" + dev;
    char resolved[PATH_MAX];
    // realpath follows the sysfs link into the device tree, whose path holds "/usb" for a disk on
    // a USB bus. When it fails, the unresolved path is used.
    std::string real = realpath(sysDir.c_str(), resolved) ? std::string(resolved) : sysDir;
    v.usb = real.find("/usb") != std::string::npos;
    v.fixed = DiskAttribute(real, "removable") != "1";
    v.ssd = DiskAttribute(real, "queue/rotational") == "0";

    // The home disk's base is the cache folder. Any other volume's base is its mount point only
    // when that is writable, else it stays empty.
    if (dev == homeDevice) {
      v.base = cache;
    } else if (access(m.mountPoint.c_str(), W_OK) == 0) {
      v.base = v.mountPoint;
    }
    auto figure = sources.freeBytes.find(dev);
    if (figure != sources.freeBytes.end()) {
      // A supplied negative figure means the free space is unknown: it is reported as 0 with
      // freeKnown false.
      v.freeKnown = figure->second >= 0;
      v.freeBytes = v.freeKnown ? static_cast<uint64_t>(figure->second) : 0;
    } else {
      struct statvfs sv {};
      std::string measured = v.base.empty() ? m.mountPoint : ToUtf8(v.base);
      // Free space is measured at the base when there is one, else at the mount point, with the
      // mount point as a second try. f_bavail counts blocks free to unprivileged users, in units
      // of f_frsize.
      v.freeKnown = statvfs(measured.c_str(), &sv) == 0 || statvfs(m.mountPoint.c_str(), &sv) == 0;
      v.freeBytes = static_cast<uint64_t>(sv.f_bavail) * static_cast<uint64_t>(sv.f_frsize);
    }
    volumes.push_back(v);
  }
  return volumes;
}

bool VolumeOfPath(const std::wstring& path, Volume& out, const VolumeSources& sources) {
  auto lines = ReadMountInfo(sources.mountinfo);
  const MountLine* m = MountOf(lines, ToUtf8(path));
  if (!m) return false;
  std::string dev = BlockDevice(*m);
  if (dev.empty()) return false;
  // A full enumeration rebuilds the matching volume, so it carries the same fields as in
  // EnumerateVolumes.
  for (const auto& v : EnumerateVolumes(sources)) {
    if (v.device == dev) {
      out = v;
      return true;
    }
  }
  return false;
}

bool RoomiestFixedVolume(Volume& out, const VolumeSources& sources) {
  return RoomiestFixedVolume(EnumerateVolumes(sources), out);
}

bool RoomiestFixedVolume(const std::vector<Volume>& volumes, Volume& out) {
  bool found = false;
  for (const auto& v : volumes) {
    // Only fixed, non-USB volumes with a base qualify. Because the comparison is strict, the first
    // of equally roomy volumes is kept.
    if (!v.fixed || v.usb || v.base.empty()) continue;
    if (!found || v.freeBytes > out.freeBytes) {
      out = v;
      found = true;
    }
  }
  return found;
}

}  // namespace platform
