/*
 * Reads the facts that identify a machine from the files named in IdentitySources and from system
 * calls; each reader parses its own source and gives an empty result, or false, when that source
 * is missing or malformed. The root file-system UUID joins three sources: the mount table gives
 * the root's device numbers, sysfs turns them into the kernel's device name, and the udev UUID
 * links are matched against that name. No reader keeps state, so they can be called in any order.
 */
#include "MachineIdentity.h"

#include <sys/random.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "Encoding.h"
#include "FileSystem.h"
#include "Text.h"

namespace platform {

namespace {

std::string ReadTrimmed(const std::string& path) {
  std::string text;
  if (!ReadWholeFile(FromUtf8(path), text)) return std::string();
  return Trim(text);
}

// Gives the last path component of the link's target, so a target ending in "/sda2" yields "sda2";
// empty when the path is not a link or cannot be read. One byte is held back for the terminator.
std::string LinkTargetName(const std::string& link) {
  char buf[PATH_MAX];
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  buf[n] = 0;
  std::string target = buf;
  size_t slash = target.find_last_of('/');
  return slash == std::string::npos ? target : target.substr(slash + 1);
}

// "MAJ:MIN" and the source device of the mount at "/" (fields 3 and 10 of mountinfo).
bool RootMount(const std::string& mountinfo, std::string& device, std::string& source) {
  std::ifstream in(mountinfo);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, majmin, root, mountPoint;
    // Lines whose fifth field is not "/" are skipped; each match overwrites the earlier results,
    // so the last line naming "/" wins.
    if (!(fields >> id >> parent >> majmin >> root >> mountPoint) || mountPoint != "/") continue;
    std::string word;
    // The optional fields end at a lone "-"; the file-system type and the mount source follow it.
    while (fields >> word && word != "-") {
    }
    std::string fsType;
    fields >> fsType >> source;
    device = majmin;
  }
  return !device.empty();
}

}  // namespace

// Loops because the kernel may return fewer bytes than asked; an interrupted call is retried, and
// any other error gives false with the buffer partly filled.
bool RandomBytes(unsigned char* out, size_t count) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = getrandom(out + done, count - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string RootFileSystemUuid(const IdentitySources& sources) {
  std::string device, source;
  if (!RootMount(sources.mountinfo, device, source)) return std::string();
  // The block device's kernel name ("sda2"), which the udev links point at.
  std::string name = LinkTargetName(sources.sysfs + "/dev/block/" + device);
  // Without the sysfs link, a source such as "/dev/sda2" gives its last component; any other
  // source leaves the name empty.
  if (name.empty() && source.rfind("/dev/", 0) == 0) name = source.substr(source.find_last_of('/') + 1);
  if (name.empty()) return std::string();
  std::vector<std::string> uuids;
  for (const DirEntry& e : ListDirectory(FromUtf8(sources.diskByUuid))) {
    std::string uuid = ToUtf8(e.name);
    if (LinkTargetName(sources.diskByUuid + "/" + uuid) == name) uuids.push_back(uuid);
  }
  if (uuids.empty()) return std::string();
  // Several UUID links can point at one device; sorting makes every call pick the same one.
  std::sort(uuids.begin(), uuids.end());
  return Lower(uuids.front());
}

std::string MachineId(const IdentitySources& sources) {
  std::string id = ReadTrimmed(sources.machineId);
  if (id.size() != 32 || !std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isxdigit(c); }))
    return std::string();
  return Lower(id);
}

bool FileSystemId(const std::wstring& path, uint64_t& id) {
  struct statvfs st {};
  if (statvfs(ToUtf8(path).c_str(), &st) != 0) return false;
  id = static_cast<uint64_t>(st.f_fsid);
  return true;
}

std::vector<unsigned char> FirstHardwareAddress(const IdentitySources& sources) {
  const std::string net = sources.sysfs + "/class/net";
  std::vector<std::string> names;
  for (const DirEntry& e : ListDirectory(FromUtf8(net))) names.push_back(ToUtf8(e.name));
  // Sorted so the same interface is picked whatever order the directory lists them in.
  std::sort(names.begin(), names.end());
  std::vector<unsigned char> fallback;
  for (const std::string& name : names) {
    const std::string dir = net + "/" + name;
    // Interface type 772 is loopback.
    if (name == "lo" || ReadTrimmed(dir + "/type") == "772") continue;
    std::vector<unsigned char> bytes;
    std::istringstream in(ReadTrimmed(dir + "/address"));
    std::string part;
    bool ok = true;
    // Each colon-separated part must be one or two hexadecimal digits: "00:1a:2b:3c:4d:5e" gives
    // six bytes, while a part like "123" rejects the whole interface.
    while (ok && std::getline(in, part, ':')) {
      char* end = nullptr;
      long v = std::strtol(part.c_str(), &end, 16);
      ok = !part.empty() && part.size() <= 2 && *end == 0 && v >= 0;
      if (ok) bytes.push_back(static_cast<unsigned char>(v));
    }
    if (!ok || bytes.empty() || std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == 0; }))
      continue;
    // A "device" entry marks an interface backed by hardware, returned at once; the first valid
    // virtual one is only kept as the fallback.
    if (PathExists(FromUtf8(dir + "/device"))) return bytes;
    if (fallback.empty()) fallback = bytes;
  }
  return fallback;
}

std::string BoardVendor(const IdentitySources& sources) {
  return ReadTrimmed(sources.sysfs + "/class/dmi/id/board_vendor");
}

std::string BoardName(const IdentitySources& sources) {
  return ReadTrimmed(sources.sysfs + "/class/dmi/id/board_name");
}

std::string OsReleaseField(const std::string& key, const IdentitySources& sources) {
  std::ifstream in(sources.osRelease);
  std::string line;
  const std::string prefix = key + "=";
  while (std::getline(in, line)) {
    // Only lines starting with the key and "=" match, so "ID" does not match "VERSION_ID"; the
    // first match is used.
    if (line.rfind(prefix, 0) != 0) continue;
    std::string v = Trim(line.substr(prefix.size()));
    // One pair of matching outer quotes, double or single, is removed: VERSION_ID="12" gives 12,
    // while an unmatched quote is kept.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    return v;
  }
  return std::string();
}

std::string KernelRelease() {
  utsname u{};
  if (uname(&u) != 0) return std::string();
  return u.release;
}

}  // namespace platform
