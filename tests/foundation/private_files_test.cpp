// Other users of the machine: the folders we keep what we run in are ours alone, and no file we
// write is reached through a symbolic link someone put in its place.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "TestSupport.h"
#include "log/Log.h"
#include "log/Logging.h"
#include "platform/Encoding.h"
#include "platform/FileLock.h"
#include "platform/FileSystem.h"
#include "platform/Registry.h"
#include "platform/Time.h"
#include "platform/Volumes.h"
#include "report_sdk/SdkLog.h"

using namespace kvtest;

namespace {

constexpr uid_t kNobody = 65534;

// The machine as the volume code sees it: the home folder on a removable disk mounted at "/",
// and one fixed disk mounted at `shared`, the only candidate for the roomiest fixed volume.
class SharedVolume {
 public:
  explicit SharedVolume(const std::string& shared) {
    const std::string sys = dir_ / "sys";
    for (const char* d : {"/devices/pci/sda/sda1", "/devices/pci/nvme/nvme0n1", "/dev/block"})
      RunProcess({"/bin/mkdir", "-p", sys + d});
    WriteFile(sys + "/devices/pci/sda/removable", "1\n");
    WriteFile(sys + "/devices/pci/nvme/nvme0n1/removable", "0\n");
    symlink((sys + "/devices/pci/sda/sda1").c_str(), (sys + "/dev/block/8:1").c_str());
    symlink((sys + "/devices/pci/nvme/nvme0n1").c_str(), (sys + "/dev/block/259:0").c_str());
    WriteFile(dir_ / "mountinfo", "27 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                  "30 27 259:0 / " + shared + " rw - ext4 /dev/nvme0n1 rw\n");
    platform::VolumeSources sources;
    sources.mountinfo = dir_ / "mountinfo";
    sources.sysfs = sys;
    platform::SetDefaultVolumeSources(&sources);
  }
  ~SharedVolume() { platform::SetDefaultVolumeSources(nullptr); }

 private:
  ScopedTempDir dir_;
};

::testing::AssertionResult OursAlone(const std::wstring& folder) {
  struct stat st {};
  if (lstat(platform::ToUtf8(folder).c_str(), &st) != 0) return ::testing::AssertionFailure() << "missing";
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 07777) != 0700)
    return ::testing::AssertionFailure() << std::oct << "mode " << st.st_mode << " uid " << std::dec << st.st_uid;
  return ::testing::AssertionSuccess();
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

TEST(PrivateFolders, DownloadFolderOnASharedVolumeIsOursAloneOrNotUsed) {
  struct Case {
    const char* what;
    mode_t mountMode;
    std::function<void(const std::string& shared, const std::string& elsewhere)> plant;
    bool onShared;
    const char* leftEmpty;  // a folder, under the scratch home, that must get nothing
    const char* setAside = nullptr;  // a stray file's new name, under the scratch home
    const char* keptFile = nullptr;  // a stray file that must stay as it is
    const char* earlier = nullptr;   // where a copy set aside before must be found afterwards
  } cases[] = {
      {"a file of ours where the vendor folder belongs", 01777,
       [](const std::string& shared, const std::string&) { WriteFile(shared + "/ZOZozeviveri", "stray"); }, true,
       "elsewhere", "shared/ZOZozeviveri.corrupt"},
      {"a file of ours where the download folder belongs", 01777,
       [](const std::string& shared, const std::string&) {
         mkdir((shared + "/ZOZozeviveri").c_str(), 0700);
         WriteFile(shared + "/ZOZozeviveri/Markaway_setup", "stray");
         WriteFile(shared + "/ZOZozeviveri/Markaway_setup.corrupt", "set aside before");
       },
       true, "elsewhere", "shared/ZOZozeviveri/Markaway_setup.corrupt", nullptr,
       "shared/ZOZozeviveri/Markaway_setup.corrupt.1"},
      {"a file of another user where the vendor folder belongs", 01777,
       [](const std::string& shared, const std::string&) {
         WriteFile(shared + "/ZOZozeviveri", "stray");
         chown((shared + "/ZOZozeviveri").c_str(), kNobody, kNobody);
       },
       false, "elsewhere", nullptr, "shared/ZOZozeviveri"},
      {"a file where the download folder belongs that cannot be set aside", 01777,
       [](const std::string& shared, const std::string&) {
         mkdir((shared + "/ZOZozeviveri").c_str(), 0700);
         WriteFile(shared + "/ZOZozeviveri/Markaway_setup", "stray");
         BlockSetAside(shared + "/ZOZozeviveri/Markaway_setup");  // and it cannot be set aside
       },
       false, "elsewhere", nullptr, "shared/ZOZozeviveri/Markaway_setup"},
      {"nothing there yet", 01777, [](const std::string&, const std::string&) {}, true, "elsewhere"},
      {"vendor folder of another user", 01777,
       [](const std::string& shared, const std::string&) {
         mkdir((shared + "/ZOZozeviveri").c_str(), 0755);
         chown((shared + "/ZOZozeviveri").c_str(), kNobody, kNobody);
       },
       false, "shared/ZOZozeviveri"},
      {"our folder open to everyone", 01777,
       [](const std::string& shared, const std::string&) {
         RunProcess({"/bin/mkdir", "-p", "-m", "0700", shared + "/ZOZozeviveri/Markaway_setup"});
         chmod((shared + "/ZOZozeviveri/Markaway_setup").c_str(), 0777);
       },
       false, "shared/ZOZozeviveri/Markaway_setup"},
      {"vendor folder is a link to a folder of ours", 01777,
       [](const std::string& shared, const std::string& elsewhere) {
         symlink(elsewhere.c_str(), (shared + "/ZOZozeviveri").c_str());
       },
       false, "elsewhere"},
      {"mount point open to all but not sticky", 0777, [](const std::string&, const std::string&) {}, false, "shared"},
  };
  for (const auto& c : cases) {
    ScratchHome home;
    const std::string shared = home / "shared", elsewhere = home / "elsewhere";
    mkdir(shared.c_str(), 0700);
    chmod(shared.c_str(), c.mountMode);
    mkdir(elsewhere.c_str(), 0700);
    c.plant(shared, elsewhere);
    SharedVolume volume(shared);

    LogPaths paths;
    EXPECT_EQ(PrepareLogPaths(L"Markaway_setup", paths), 1);
    const std::string base = c.onShared ? shared : home / "home/.cache";
    EXPECT_EQ(paths.downloadDir, platform::FromUtf8(base + "/ZOZozeviveri/Markaway_setup")) << c.what;
    EXPECT_TRUE(OursAlone(paths.downloadDir)) << c.what;
    EXPECT_TRUE(OursAlone(platform::DirName(paths.downloadDir))) << c.what;
    EXPECT_TRUE(OursAlone(paths.logDir)) << c.what;
    EXPECT_TRUE(ListFiles(home / c.leftEmpty).empty()) << c.what;  // what was refused got nothing
    std::string text;
    if (c.setAside) EXPECT_TRUE(ReadFile(home / c.setAside, text) && text == "stray") << c.what;
    // What was set aside before moved up, never overwritten.
    if (c.earlier) EXPECT_TRUE(ReadFile(home / c.earlier, text) && text == "set aside before") << c.what;
    if (c.keptFile) EXPECT_TRUE(IsRegularFile(home / c.keptFile) && ReadFile(home / c.keptFile, text) && text == "stray")
        << c.what;
  }
}

TEST(PrivateFolders, LogAndDownloadFoldersThatAreNotOursAreLeftEmpty) {
  ScratchHome home;
  SharedVolume volume(home / "no-such-mount");  // no writable base besides the cache
  // Our vendor folders in the data and cache folders belong to another user.
  for (const char* d : {"home/.local/share/ZOZozeviveri", "home/.cache/ZOZozeviveri"}) {
    mkdir((home / d).c_str(), 0755);
    chown((home / d).c_str(), kNobody, kNobody);
  }
  LogPaths paths;
  EXPECT_EQ(PrepareLogPaths(L"Markaway_setup", paths), 1);
  EXPECT_EQ(paths.logDir, L"");
  EXPECT_EQ(paths.logFile, L"");
  EXPECT_EQ(paths.downloadDir, L"");
  EXPECT_TRUE(ListFiles(home / "home/.local/share/ZOZozeviveri").empty());
  EXPECT_TRUE(ListFiles(home / "home/.cache/ZOZozeviveri").empty());
}

// Every writer of ours, given a path where a symbolic link waits: the link's target is left as it
// was (or not created), and a real file of ours takes the link's place.
TEST(NoFollow, WritersReplaceALinkAndLeaveItsTargetAlone) {
  ScratchHome home;
  ScopedTempDir dir, victims;
  ASSERT_TRUE(WriteFile(dir / "source", "copied bytes"));
  const platform::SystemTime today = platform::GetLocalTime();
  char sdkLogName[32];
  std::snprintf(sdkLogName, sizeof sdkLogName, "%4d%02d%02d.log", today.year, today.month, today.day);
  struct Writer {
    const char* what;
    std::string path;
    std::function<void(const std::string& path)> write;
    const char* written;  // what the real file holds afterwards, or null when not checked
  } writers[] = {
      {"copy of a file", dir / "copy",
       [&](const std::string& p) { EXPECT_TRUE(platform::CopyFileTo(platform::FromUtf8(dir / "source"), platform::FromUtf8(p))); },
       "copied bytes"},
      {"whole file", dir / "record.db",
       [](const std::string& p) { EXPECT_TRUE(platform::WriteWholeFile(platform::FromUtf8(p), "1.0###abc")); },
       "1.0###abc"},
      {"lock file", dir / "queue.lock",
       [](const std::string& p) { EXPECT_TRUE(platform::CFileLock(platform::FromUtf8(p)).IsHeld()); }, ""},
      {"registry lock", home / "registry/HKCU.lock",
       [](const std::string&) {
         EXPECT_TRUE(platform::RegSetValue(platform::RegHive::CurrentUser, L"Software\\Molvix", L"v",
                                           platform::RegValue::String(L"1")));
       },
       ""},
      {"report log", dir / sdkLogName,
       [&](const std::string&) {
         CSdkLog log;
         EXPECT_TRUE(log.Open(platform::FromUtf8(dir.path())));
         log.Write("a line");
       },
       nullptr},
      {"application log", dir / "setup.log",
       [](const std::string& p) {
         ConfigureLogger(platform::FromUtf8(p));
         KVLOG << " a line of the log";
         el::Loggers::getLogger("default")->flush();
       },
       nullptr},
  };
  for (const auto& w : writers) {
    for (bool dangling : {false, true}) {
      const std::string target = victims / (std::string(dangling ? "missing-" : "kept-") + std::to_string(&w - writers));
      unlink(w.path.c_str());
      if (!dangling) {
        ASSERT_TRUE(WriteFile(target, "precious"));
      }
      ASSERT_EQ(symlink(target.c_str(), w.path.c_str()), 0) << w.what;
      w.write(w.path);
      std::string data;
      if (dangling) {
        EXPECT_FALSE(platform::PathExists(platform::FromUtf8(target))) << w.what;
      } else {
        EXPECT_TRUE(ReadFile(target, data) && data == "precious") << w.what << ": " << data;
      }
      EXPECT_TRUE(IsRegularFile(w.path)) << w.what;
      if (w.written) {
        EXPECT_TRUE(ReadFile(w.path, data) && data == w.written) << w.what << ": " << data;
      }
    }
  }
  ConfigureLogger(L"");
}
