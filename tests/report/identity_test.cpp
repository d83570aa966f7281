// Machine and run identity, read from fixture trees shaped like /proc, /sys and /dev.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "TestSupport.h"
#include "platform/MachineIdentity.h"
#include "report_sdk/Identity.h"

using namespace kvtest;

namespace {

// Calls mkdir on every prefix ending before a '/' and on the whole path, like mkdir -p. Starting
// at 1 skips the empty prefix of an absolute path, and failures for folders that already exist are
// ignored.
void MakeDirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i)
    if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
}

// Points the identity sources at a temporary tree and creates the block-device, network-class and
// by-uuid folders the readers look in. Readers that take no sources still read the running
// machine.
struct Fixture {
  ScopedTempDir dir;
  platform::IdentitySources sources;
  Fixture() {
    sources.mountinfo = dir / "mountinfo";
    sources.sysfs = dir / "sys";
    sources.diskByUuid = dir / "by-uuid";
    sources.machineId = dir / "machine-id";
    sources.osRelease = dir / "os-release";
    MakeDirs(sources.diskByUuid);
    MakeDirs(sources.sysfs + "/dev/block");
    MakeDirs(sources.sysfs + "/class/net");
  }
  void Link(const std::string& target, const std::string& link) { ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0); }
  // Writes address and type with a trailing newline, as sysfs shows them. A "device" folder is
  // what makes an adapter count as real.
  void Interface(const std::string& name, const std::string& address, const std::string& type, bool device) {
    std::string d = sources.sysfs + "/class/net/" + name;
    MakeDirs(d);
    WriteFile(d + "/address", address + "\n");
    WriteFile(d + "/type", type + "\n");
    if (device) MakeDirs(d + "/device");
  }
};

// The root "/" is on device 259:2 and /boot/efi is on 259:1, with a proc line ahead of both.
const char* kMountinfo =
    "22 28 0:21 / /proc rw - proc proc rw\n"
    "28 1 259:2 / / rw,relatime - ext4 /dev/nvme0n1p2 rw\n"
    "29 28 259:1 / /boot/efi rw - vfat /dev/nvme0n1p1 rw\n";

}  // namespace

// The root's device 259:2 resolves through sysfs to a link ending in nvme0n1p2. The by-uuid entry
// linking to nvme0n1p2 supplies the UUID, lowercased, and the ABCD-1234 entry for p1 is passed
// over.
TEST(DeviceUid, RootFileSystemUuidElseMachineIdElseEmpty) {
  Fixture f;
  WriteFile(f.sources.mountinfo, kMountinfo);
  f.Link("../../devices/pci0000:00/nvme/nvme0n1/nvme0n1p2", f.sources.sysfs + "/dev/block/259:2");
  f.Link("../../nvme0n1p1", f.sources.diskByUuid + "/ABCD-1234");
  f.Link("../../nvme0n1p2", f.sources.diskByUuid + "/6D3A0B4E-8F21-4C0D-A7B5-1E9F2C3D4A5B");
  WriteFile(f.sources.machineId, "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
  EXPECT_EQ(identity::ReadDeviceUid(f.sources), "6d3a0b4e-8f21-4c0d-a7b5-1e9f2c3d4a5b");

  // An overlay root has no UUID: the machine id stands in, in the same form.
  WriteFile(f.sources.mountinfo, "28 1 0:50 / / rw - overlay overlay rw\n");
  // The 32 hex digits of the machine id come back lowercased and grouped 8-4-4-4-12.
  EXPECT_EQ(identity::ReadDeviceUid(f.sources), "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4");

  WriteFile(f.sources.machineId, "not-an-id\n");
  EXPECT_EQ(identity::ReadDeviceUid(f.sources), "");
}

// lo and dummy0, with all-zero addresses and no device, are never chosen. docker0 is returned only
// while no adapter has a device. Once enp3s0 and wlp2s0 exist, enp3s0 wins, and the address comes
// back uppercased.
TEST(MacAddress, FirstRealAdapterByName) {
  Fixture f;
  EXPECT_EQ(identity::ReadMacAddress(f.sources), "");  // no adapters
  f.Interface("lo", "00:00:00:00:00:00", "772", false);
  f.Interface("dummy0", "00:00:00:00:00:00", "1", false);
  f.Interface("docker0", "02:42:ac:11:00:01", "1", false);
  EXPECT_EQ(identity::ReadMacAddress(f.sources), "02:42:AC:11:00:01");  // only a virtual one
  f.Interface("enp3s0", "0a:1b:2c:3d:4e:5f", "1", true);
  f.Interface("wlp2s0", "1c:2d:3e:4f:50:61", "1", true);
  EXPECT_EQ(identity::ReadMacAddress(f.sources), "0A:1B:2C:3D:4E:5F");
}

// A missing board_name leaves the product empty while the vendor is still read. The OS version is
// VERSION_ID followed by the running kernel release in parentheses, or just the parenthesised
// release when there is no VERSION_ID.
TEST(SystemFacts, BoardAndVersionForms) {
  Fixture f;
  MakeDirs(f.sources.sysfs + "/class/dmi/id");
  WriteFile(f.sources.sysfs + "/class/dmi/id/board_vendor", "ASUSTeK COMPUTER INC.\n");
  std::string maker, product;
  identity::ReadBoardInfo(maker, product, f.sources);
  EXPECT_EQ(maker, "ASUSTeK COMPUTER INC.");
  EXPECT_EQ(product, "");

  const std::string kernel = platform::KernelRelease();
  ASSERT_FALSE(kernel.empty());
  WriteFile(f.sources.osRelease, "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
  EXPECT_EQ(identity::ReadOsVersion(f.sources), "12(" + kernel + ")");
  WriteFile(f.sources.osRelease, "NAME=Arch\n");  // rolling releases carry no version
  EXPECT_EQ(identity::ReadOsVersion(f.sources), "(" + kernel + ")");

  // The OS name ends in -64 or -32, and the volume serial is uppercase hex with no leading zero.
  // GUIDs are uppercase version-4 text, two calls differ, and NowMillis has 13 digits.
  EXPECT_TRUE(std::regex_match(identity::ReadOsName(), std::regex(".+-(64|32)")));
  EXPECT_TRUE(std::regex_match(identity::ReadVolumeSerial(), std::regex("[1-9A-F][0-9A-F]*")));
  const std::regex guid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::string a = identity::NewGuidText(), b = identity::NewGuidText();
  EXPECT_TRUE(std::regex_match(a, guid)) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(std::to_string(identity::NowMillis()).size(), 13u);
}

TEST(ClickId, FromTheFileNameOrSpDat) {
  EXPECT_EQ(identity::ClickIdFromFileName("Installer_2739_12345.exe"), "12345");
  EXPECT_EQ(identity::ClickIdFromFileName("Installer.exe"), "");
  EXPECT_EQ(identity::ClickIdFromFileName("setup"), "");
  EXPECT_EQ(identity::ClickIdFromFileName("my.setup_1"), "");  // "." before the last "_"

  // The first line that yields an id wins: channel_987654321.dat gives 987654321, and the later
  // other_1.dat is ignored.
  EXPECT_EQ(identity::ClickIdFromSpDat("a_b\nx.y_z\nchannel_987654321.dat\nother_1.dat\n"), "987654321");
  EXPECT_EQ(identity::ClickIdFromSpDat("\xEF\xBB\xBF_1.\r\nk_55.d\r\n"), "55");  // BOM; short line skipped
  EXPECT_EQ(identity::ClickIdFromSpDat(""), "");

  ScopedTempDir dir;
  WriteFile(dir / "SP.dat", "id_123456789012345678.txt\n");
  std::string exe = dir / "Product_1.bin";
  std::wstring wexe(exe.begin(), exe.end());
  // Mode 1 gives the id found in the SP.dat next to the executable, mode 2 the one from the
  // executable's name ("Product_1.bin" gives "1"), and mode 3 none.
  EXPECT_EQ(identity::ReadClickId(1, wexe), "123456789012345678");
  EXPECT_EQ(identity::ReadClickId(2, wexe), "1");
  EXPECT_EQ(identity::ReadClickId(3, wexe), "");
}
