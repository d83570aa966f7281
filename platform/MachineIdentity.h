#pragma once
// Where a machine's identity comes from: file-system and machine ids, the network hardware
// address, the board, the release. Each reader gives an empty result when the system keeps the
// information to itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Where the facts are read from; tests point these at fixtures.
struct IdentitySources {
  std::string mountinfo = "/proc/self/mountinfo";
  std::string sysfs = "/sys";
  std::string diskByUuid = "/dev/disk/by-uuid";
  std::string machineId = "/etc/machine-id";
  std::string osRelease = "/etc/os-release";
};

// Random bytes from the kernel; false when it gave none.
bool RandomBytes(unsigned char* out, size_t count);

// The UUID of the file system mounted at "/", as udev lists it (lower-case); empty when the root
// file system has none (overlay and network roots, systems without udev's disk links).
std::string RootFileSystemUuid(const IdentitySources& sources = IdentitySources());

// The 32 lower-case hexadecimal digits of the machine id; empty when missing or malformed.
std::string MachineId(const IdentitySources& sources = IdentitySources());

// The file-system id of the volume holding the path (statvfs); false when it cannot be read.
bool FileSystemId(const std::wstring& path, uint64_t& id);

// The hardware address of the first network interface, by name, that is not loopback and has a
// non-zero address; interfaces backed by a device come before virtual ones. Empty when none.
std::vector<unsigned char> FirstHardwareAddress(const IdentitySources& sources = IdentitySources());

// The board's maker and product name as the firmware tables give them, trimmed.
std::string BoardVendor(const IdentitySources& sources = IdentitySources());
std::string BoardName(const IdentitySources& sources = IdentitySources());

// A value of os-release, unquoted; empty when missing.
std::string OsReleaseField(const std::string& key, const IdentitySources& sources = IdentitySources());

// The running kernel's release ("6.1.0-18-amd64").
std::string KernelRelease();

}  // namespace platform
