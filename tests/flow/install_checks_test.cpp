// The checks behind Install on the headless main window: the running product, free space on
// fixture volumes (the download folder's and the install folder's), the move to the roomiest
// volume, the SSD offer, the install folder made under the private-folder rule, folders in use,
// the maker's service, and the running page Install then shows.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <csignal>

#include "FakeServiceManager.h"
#include "FlowFixture.h"
#include "platform/FileSystem.h"
#include "platform/Volumes.h"
#include "report/SingleUserLog.h"
#include "toolkit/Containers.h"
#include "toolkit/Edit.h"
#include "util/Helpers.h"

using namespace kvflow;
using namespace kvtest;

namespace {

constexpr uid_t kNobody = 65534;  // another user of the machine

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The machine as the volume code sees it: "/" (the home folder's, a hard disk), a second hard
// disk at VOL/slow, two SSDs at VOL/fast and VOL/fast2, and an SSD on USB at VOL/usbssd; free
// bytes as each test gives them.
class InstallChecks : public FlowTest {
 protected:
  void SetUp() override {
    FlowTest::SetUp();
    Serve();
    const std::string sys = vol_ / "sys";
    struct Disk {
      const char* device;
      const char* sysPath;
      const char* rotational;
    };
    const Disk disks[] = {{"8:1", "/devices/pci/sda/sda1", "1"},
                          {"8:17", "/devices/pci/sdb/sdb1", "1"},
                          {"259:0", "/devices/pci/nvme0n1/nvme0n1p1", "0"},
                          {"259:1", "/devices/pci/nvme1n1/nvme1n1p1", "0"},
                          {"8:33", "/devices/pci/usb2/sdc/sdc1", "0"}};
    RunProcess({"/bin/mkdir", "-p", sys + "/dev/block"});
    for (const Disk& d : disks) {
      const std::string partition = sys + d.sysPath;
      const std::string disk = partition.substr(0, partition.rfind('/'));
      RunProcess({"/bin/mkdir", "-p", partition, disk + "/queue"});
      WriteFile(disk + "/removable", "0\n");
      WriteFile(disk + "/queue/rotational", std::string(d.rotational) + "\n");
      symlink(partition.c_str(), (sys + "/dev/block/" + d.device).c_str());
    }
    for (const char* m : {"slow", "fast", "fast2", "usbssd"}) RunProcess({"/bin/mkdir", "-p", vol_ / m});
    original_.stamp = CSingleUserLog::GetInstance().GetRunTimeStamp();
    original_.logDir = CSingleUserLog::GetInstance().GetLogDirectory();
    original_.logFile = CSingleUserLog::GetInstance().GetLogFilePath();
    original_.downloadDir = CSingleUserLog::GetInstance().GetDownloadDirectory();
  }
  void TearDown() override {
    platform::SetDefaultVolumeSources(nullptr);
    CSingleUserLog::GetInstance().SetLogPaths(original_);
    FlowTest::TearDown();
  }

  // Puts the fixture in place with these free bytes by mount ("/", "slow", "fast", "fast2",
  // "usbssd"; -1: not measurable). Volumes left out are not mounted; "/" always is.
  void UseVolumes(const std::map<std::string, int64_t>& freeBytes) {
    const std::map<std::string, std::pair<std::string, std::string>> mounts = {
        {"slow", {"8:17", "/dev/sdb1"}},
        {"fast", {"259:0", "/dev/nvme0n1p1"}},
        {"fast2", {"259:1", "/dev/nvme1n1p1"}},
        {"usbssd", {"8:33", "/dev/sdc1"}}};
    std::string info = "27 1 8:1 / / rw - ext4 /dev/sda1 rw\n";
    platform::VolumeSources sources;
    sources.freeBytes["8:1"] = freeBytes.count("/") ? freeBytes.at("/") : int64_t(1) << 40;
    // Mount order is the order listed here, whatever the map's order.
    for (const char* name : {"slow", "fast", "fast2", "usbssd"}) {
      auto it = freeBytes.find(name);
      if (it == freeBytes.end()) continue;
      const auto& m = mounts.at(name);
      info += "30 27 " + m.first + " / " + vol_ / name + " rw - ext4 " + m.second + " rw\n";
      sources.freeBytes[m.first] = it->second;
    }
    WriteFile(vol_ / "mountinfo", info);
    sources.mountinfo = vol_ / "mountinfo";
    sources.sysfs = vol_ / "sys";
    platform::SetDefaultVolumeSources(&sources);
  }
  // The download folder moved (for the engine's view of it) onto another volume.
  void SetDownloadDir(const std::string& dir) {
    RunProcess({"/bin/mkdir", "-p", dir});
    LogPaths paths = original_;
    paths.downloadDir = Utf8ToWide(dir);
    CSingleUserLog::GetInstance().SetLogPaths(paths);
  }
  // The window with download information that came from the server, for a package of `size`.
  std::unique_ptr<CTestMainWnd> Window(int64_t size, int source = CONFIG_SOURCE_SERVER) {
    auto w = CdnOnlyWindow();
    std::lock_guard<std::recursive_mutex> lock(w->Configure().lock);
    w->Configure().state = CONFIG_STATE_LOADED;
    w->Configure().source = source;
    w->Configure().Filesize = size;
    return w;
  }
  // Only CDN addresses: an install thread, once started, ends at once.
  std::unique_ptr<CTestMainWnd> CdnOnlyWindow() {
    const std::string cdn = Url("cdn.localhost") + "/markaway/MarkawaySetup.exe";
    server().SetDownloaderValue("Extra_download_url", cdn);
    return MakeWindow({{"Extra_download_url", cdn}, {"Download_url", cdn}});
  }
  static void SetFolder(InstallUIMainWnd& w, const std::string& folder) {
    w.FindControl<toolkit::CEdit>(L"install_file_path_edit")->SetText(Utf8ToWide(folder));
  }
  static std::string Folder(InstallUIMainWnd& w) {
    return w.FindControl<toolkit::CEdit>(L"install_file_path_edit")->GetUtf8();
  }
  static int Tab(InstallUIMainWnd& w, const wchar_t* name) {
    auto* tab = w.FindControl<toolkit::CTabLayout>(name);
    return tab ? tab->GetCurSel() : -2;
  }
  std::vector<std::string> Labels(const std::string& action) {
    std::vector<std::string> labels;
    for (const auto& e : Ga4Events(action)) labels.push_back(e["ep.kv_label"].asString());
    return labels;
  }
  static int Mode(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  }
  std::string HomeFolder() const { return home_ / "home/.local/opt/Molvix"; }

  ScopedTempDir vol_;
  LogPaths original_;
};

TEST(SameProgramName, CaseAndOneExeEndingAreIgnored) {
  const struct {
    const wchar_t* running;
    const wchar_t* product;
    bool same;
  } cases[] = {
      {L"Markaway", L"Markaway.exe", true},      {L"markaway", L"MARKAWAY.EXE", true},
      {L"Markaway.exe", L"Markaway.exe", true}, {L"Markaway.EXE", L"markaway", true},
      {L"Markaway2", L"Markaway.exe", false},   {L"Markaway.exe.exe", L"Markaway.exe", false},
      {L"Markaway.sh", L"Markaway.exe", false}, {L"", L"", false},
      {L"Markaway", L"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SameProgramName(c.running, c.product), c.same) << WideToUtf8(c.running) << " / " << WideToUtf8(c.product);
}

TEST_F(InstallChecks, ARunningProductStopsInstallWithItsBox) {
  // A program of the product's name runs; the configuration names it in other case with ".exe".
  // The checks see only the programs below this test's home (as the developer setting
  // "ProductsUnder" makes the shipped program do): the same program elsewhere is another
  // test's product and does not count.
  const std::string name = "KvCheckProbe";
  ScopedTempDir elsewhere;
  RunProcess({"/bin/mkdir", "-p", home_ / "bin"});
  CChildProcess other, product;
  for (auto [dir, process] : {std::pair{elsewhere.path(), &other}, std::pair{home_ / "bin", &product}}) {
    ASSERT_TRUE(platform::CopyFileTo(L"/bin/sleep", Utf8ToWide(dir + "/" + name)));
    chmod((dir + "/" + name).c_str(), 0755);
    ASSERT_TRUE(process->Start({dir + "/" + name, "30"}));
    ASSERT_TRUE(WaitFor([&] { return access(("/proc/" + std::to_string(process->Pid()) + "/exe").c_str(), F_OK) == 0; }));
  }

  auto window = CdnOnlyWindow();
  CTestMainWnd& w = *window;
  {
    std::lock_guard<std::recursive_mutex> lock(w.Configure().lock);
    w.Configure().Process_name = Utf8ToWide(Upper(name) + ".EXE");
  }
  Click(w, L"install_btn");
  EXPECT_EQ(w.boxes, std::vector<EnumMsgType>{MSG_APPEXIST});
  EXPECT_EQ(Tab(w, L"main_tablayout"), 0);
  EXPECT_TRUE(w.InstallThreadEnded());
  EXPECT_FALSE(Exists(HomeFolder()));  // the folder checks did not run
  EXPECT_TRUE(Contains(LogText(), " " + name + "," + Upper(name) + ".EXEID:" + std::to_string(product.Pid())));
  EXPECT_FALSE(Contains(LogText(), "ID:" + std::to_string(other.Pid())));
  EXPECT_TRUE(Contains(LogText(), "app is running"));
  DrainReports();
  EXPECT_EQ(FlowErrors(), std::vector<std::string>{"DL024"});

  product.Signal(SIGKILL);
  product.Wait(5000);
  EXPECT_TRUE(w.Checks().ProductNotRunning(w.Questions()));
  other.Signal(SIGKILL);
  other.Wait(5000);
}

TEST_F(InstallChecks, FreeSpaceOfTheDownloadAndTheInstallVolume) {
  const int64_t size = 1000;
  const struct {
    const char* name;
    std::map<std::string, int64_t> free;
    const char* folder;  // below VOL, or "" for the default folder on the home volume
    int rc;
    uint64_t freeOut;
  } cases[] = {
      {"download volume exactly the size", {{"/", 1000}}, "", -1, 1000},
      {"download volume unmeasurable, install on it too", {{"/", -1}}, "", 1, 0},
      {"same volume needs more than 3x", {{"/", 3000}}, "", -2, 3000},
      {"same volume, 3x + 1", {{"/", 3001}}, "", 1, 0},
      {"other volume needs more than 2x", {{"/", 5000}, {"slow", 2000}}, "slow/apps", -2, 2000},
      {"other volume, 2x + 1", {{"/", 5000}, {"slow", 2001}}, "slow/apps", 1, 0},
      {"install volume unmeasurable", {{"/", 5000}, {"slow", -1}}, "slow/apps", 1, 0},
  };
  auto window = Window(size);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UseVolumes(c.free);
    SetFolder(*window, *c.folder ? vol_ / c.folder : HomeFolder());
    uint64_t freeOut = 0;
    EXPECT_EQ(window->Checks().EnoughFreeSpace(size, Utf8ToWide(Folder(*window)), freeOut), c.rc);
    EXPECT_EQ(freeOut, c.freeOut);
  }
  uint64_t freeOut = 0;
  EXPECT_EQ(window->Checks().EnoughFreeSpace(0, Utf8ToWide(Folder(*window)), freeOut), 1);  // no size known, nothing to check
  // Only the download volume's shortage is reported from here.
  DrainReports();
  EXPECT_EQ(FlowErrors(), std::vector<std::string>{"DL008"});
  EXPECT_EQ(Labels("NoEnoughSpace"), std::vector<std::string>{"download_1000"});
  const std::string log = LogText();
  EXPECT_TRUE(Contains(log, " PC space not enough1: 1000<=1000"));
  EXPECT_TRUE(Contains(log, " PC space not enough2: 3000<=3000"));
  EXPECT_TRUE(Contains(log, " PC space not enough2: 2000<=2000"));
}

TEST_F(InstallChecks, ATooSmallInstallVolumeMovesToTheRoomiestFixedOne) {
  // The USB SSD is the roomiest but never chosen; fast and fast2 tie and the first listed wins.
  UseVolumes({{"/", 4000}, {"slow", 1500}, {"fast", 5000}, {"fast2", 5000}, {"usbssd", 99999}});
  auto window = Window(1000);
  SetFolder(*window, vol_ / "slow/apps/Molvix");
  ASSERT_TRUE(window->IsCorrectInstallPath());
  EXPECT_TRUE(window->boxes.empty());
  EXPECT_EQ(Folder(*window), vol_ / "fast/apps/Molvix");
  EXPECT_EQ(WideToUtf8(window->GetInstallDirectory()), vol_ / "fast/apps/Molvix/Molvix Markaway");
  // Made under the private-folder rule, away from the home volume; nothing on the first volume.
  EXPECT_EQ(Mode(vol_ / "fast/apps"), 0700);
  EXPECT_EQ(Mode(vol_ / "fast/apps/Molvix/Molvix Markaway"), 0700);
  EXPECT_FALSE(Exists(vol_ / "slow/apps"));
  EXPECT_EQ(Tab(*window, L"main_tablayout"), 1);
  EXPECT_EQ(Tab(*window, L"page_layout"), 1);
}

TEST_F(InstallChecks, NotEnoughSpaceAnywhereRefusesWithItsBoxAndReports) {
  const struct {
    const char* name;
    std::map<std::string, int64_t> free;
    std::vector<std::string> flowErrors, noEnoughSpace;
  } cases[] = {
      // The roomiest is the home volume, which also holds the download: 2500 <= 3 x 1000.
      {"install volume", {{"/", 2500}, {"slow", 1500}}, {"DL008"}, {"install_2500"}},
      {"download volume", {{"/", 900}, {"slow", 1500}}, {"DL008"}, {"download_900"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UseVolumes(c.free);
    auto window = Window(1000);
    SetFolder(*window, vol_ / "slow/apps");
    Click(*window, L"install_btn");
    EXPECT_EQ(window->boxes, std::vector<EnumMsgType>{MSG_NOENOUGHSPACE});
    EXPECT_EQ(Tab(*window, L"main_tablayout"), 0);
    EXPECT_TRUE(window->InstallThreadEnded());
    EXPECT_FALSE(Exists(vol_ / "slow/apps"));
    DrainReports();
    EXPECT_EQ(FlowErrors(), c.flowErrors);
    EXPECT_EQ(Labels("NoEnoughSpace"), c.noEnoughSpace);
    server().ClearRecords();
  }
}

TEST_F(InstallChecks, WithoutServerInformationTheSpaceChecksAreSkipped) {
  UseVolumes({{"/", 10}, {"fast", 1 << 30}});
  auto window = Window(1000, CONFIG_SOURCE_EMBEDDED);
  window->Checks().suggestSsd = 1;
  ASSERT_TRUE(window->IsCorrectInstallPath());
  EXPECT_TRUE(window->boxes.empty());
  // On the home volume the folder is made with all its parents.
  EXPECT_TRUE(platform::IsDirectory(Utf8ToWide(HomeFolder() + "/Molvix Markaway")));
  EXPECT_EQ(WideToUtf8(window->GetInstallDirectory()), HomeFolder() + "/Molvix Markaway");
  DrainReports();
  std::string missing;
  EXPECT_TRUE(InOrder(FunnelActions(), {"DownloadEnvReady"}, missing)) << ::testing::PrintToString(FunnelActions());
}

TEST_F(InstallChecks, WhichSsdIsOffered) {
  const int64_t size = 1000;
  const struct {
    const char* name;
    int suggest;
    std::map<std::string, int64_t> free;
    const char* folder;    // below VOL, or "" for the default folder
    const char* download;  // below VOL, or "" for the home volume
    bool offer;
    const char* ssd;
  } cases[] = {
      {"offer switched off", 0, {{"fast", 9000}}, "", "", false, ""},
      {"already on an SSD", 1, {{"fast", 9000}, {"fast2", 9000}}, "fast/apps", "", false, ""},
      {"no SSD", 1, {{"slow", 9000}}, "", "", false, ""},
      {"an SSD on USB only", 1, {{"usbssd", 9000}}, "", "", false, ""},
      {"first roomy SSD wins", 1, {{"fast", 9000}, {"fast2", 9000}}, "", "", true, "fast"},
      {"the first is too small (2x)", 1, {{"fast", 2000}, {"fast2", 2001}}, "", "", true, "fast2"},
      {"an SSD holding the download needs 3x", 1, {{"fast", 2500}, {"fast2", 2500}}, "", "fast/dl", true, "fast2"},
      {"none roomy enough", 1, {{"fast", 2000}, {"fast2", -1}}, "", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UseVolumes(c.free);
    if (*c.download) SetDownloadDir(vol_ / c.download);
    else CSingleUserLog::GetInstance().SetLogPaths(original_);
    auto window = Window(size);
    window->Checks().suggestSsd = c.suggest;
    SetFolder(*window, *c.folder ? vol_ / c.folder : HomeFolder());
    EXPECT_EQ(window->Checks().NeedSuggestSSD(size, Utf8ToWide(Folder(*window))), c.offer);
    EXPECT_EQ(WideToUtf8(window->Checks().SsdLetter()), *c.ssd ? vol_ / c.ssd : "");
  }
  const std::string log = LogText();
  for (const char* line : {" custom suggest ssd: 0", " CurInstallPath is ssd", " CurInstallPath is not ssd, get ssd: ",
                           " Judge space: 2000, 1000*2", " Judge space: 2500, 1000*3"})
    EXPECT_TRUE(Contains(log, line)) << line;
  EXPECT_TRUE(Contains(log, " Judge space ok, can use ssd: " + vol_ / "fast2"));
}

TEST_F(InstallChecks, TheSsdOfferAcceptedOrDeclined) {
  for (int answer : {1, 2}) {
    SCOPED_TRACE(answer);
    UseVolumes({{"slow", 1 << 30}, {"fast", 1 << 30}});
    auto window = Window(1000);
    window->Checks().suggestSsd = 1;
    window->answers = {answer};
    SetFolder(*window, vol_ / "slow/apps");
    ASSERT_TRUE(window->IsCorrectInstallPath());
    EXPECT_EQ(window->boxes, std::vector<EnumMsgType>{MSG_SUGGESTSSD});
    // Accepted: the part below the old volume goes below the SSD's mount point.
    const std::string folder = vol_ / (answer == 1 ? "fast/apps" : "slow/apps");
    EXPECT_EQ(Folder(*window), folder);
    EXPECT_EQ(WideToUtf8(window->GetInstallDirectory()), folder + "/Molvix Markaway");
    EXPECT_TRUE(platform::IsDirectory(Utf8ToWide(folder + "/Molvix Markaway")));
  }
  EXPECT_EQ(Count(LogText(), " user choose ok to switch ssd: " + vol_ / "fast"), 1u);  // the accepted one only
}

TEST_F(InstallChecks, AFolderOthersMayWriteIsRefusedOnEveryVolume) {
  UseVolumes({{"slow", 1 << 30}});
  // Everyone may write into it: someone else could swap what lies below. The home volume is no
  // exception (it often holds /tmp); nor is a folder of another user's in the home folder.
  const std::string home = WideToUtf8(platform::HomeDir());
  const struct {
    const char* what;
    std::string shared;
    uid_t owner;
  } cases[] = {{"another volume", vol_ / "slow/shared", 0},
               {"the home volume, outside the home folder", vol_.path() + "-open", 0},
               {"another user's folder in the home folder", home + "/shared", kNobody}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunProcess({"/bin/mkdir", "-p", c.shared});
    ASSERT_EQ(chmod(c.shared.c_str(), 0777), 0);
    ASSERT_EQ(chown(c.shared.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    auto window = CdnOnlyWindow();
    SetFolder(*window, c.shared + "/Molvix");
    Click(*window, L"install_btn");
    EXPECT_EQ(window->boxes, std::vector<EnumMsgType>{MSG_PATHERROR});
    EXPECT_EQ(Tab(*window, L"main_tablayout"), 0);
    EXPECT_TRUE(window->InstallThreadEnded());
    EXPECT_FALSE(Exists(c.shared + "/Molvix"));
    DrainReports();
    EXPECT_EQ(FlowErrors(), std::vector<std::string>{"DL009"});
    const std::vector<std::string> funnel = FunnelActions();
    EXPECT_EQ(std::count(funnel.begin(), funnel.end(), "DownloadEnvReady"), 0);
    server().ClearRecords();
  }
  RunProcess({"/bin/rm", "-rf", vol_.path() + "-open"});
}

// The product runs only when this user runs it: another user's program of that name, or one that
// has ended and waits to be collected, keeps no one from installing.
TEST_F(InstallChecks, OnlyTheUsersOwnLiveProgramsAreTheRunningProduct) {
  const std::string name = "KvOwn" + std::to_string(getpid());
  ScopedTempDir bin;
  ASSERT_EQ(chmod(bin.path().c_str(), 0755), 0);
  const std::string path = bin / name;
  ASSERT_TRUE(platform::CopyFileTo(L"/bin/sleep", Utf8ToWide(path)));
  ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  auto started = [](pid_t pid) {
    return WaitFor([pid] { return access(("/proc/" + std::to_string(pid) + "/exe").c_str(), F_OK) == 0; });
  };

  auto window = CdnOnlyWindow();
  CTestMainWnd& w = *window;
  {
    std::lock_guard<std::recursive_mutex> lock(w.Configure().lock);
    w.Configure().Process_name = Utf8ToWide(name);
  }
  w.Checks().listProcesses = CInstallChecks::ProcessesUnder(L"");  // the whole machine

  const pid_t other = fork();
  if (other == 0) {
    if (setgid(kNobody) == 0 && setuid(kNobody) == 0) execl(path.c_str(), path.c_str(), "30", nullptr);
    _exit(127);
  }
  ASSERT_GT(other, 0);
  CChildProcess ended, live;
  ASSERT_TRUE(ended.Start({path, "30"}));
  ASSERT_TRUE(started(ended.Pid()));
  ASSERT_EQ(kill(ended.Pid(), SIGKILL), 0);  // not collected: a zombie
  ASSERT_TRUE(WaitFor([&] {
    std::string stat;
    return ReadFile("/proc/" + std::to_string(ended.Pid()) + "/stat", stat) && Contains(stat, ") Z ");
  }));
  EXPECT_TRUE(WaitFor([&] {
    std::string status;
    return ReadFile("/proc/" + std::to_string(other) + "/status", status) && Contains(status, "Uid:\t65534");
  }));
  EXPECT_TRUE(w.Checks().ProductNotRunning(w.Questions()));
  EXPECT_TRUE(w.boxes.empty());

  ASSERT_TRUE(live.Start({path, "30"}));
  ASSERT_TRUE(started(live.Pid()));
  EXPECT_FALSE(w.Checks().ProductNotRunning(w.Questions()));
  EXPECT_EQ(w.boxes, std::vector<EnumMsgType>{MSG_APPEXIST});

  live.Signal(SIGKILL);
  live.Wait(5000);
  ended.Wait(5000);
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
}

// The server's product name is one folder below the chosen one, never a way out of it.
TEST_F(InstallChecks, TheServersProductNameIsOnlyEverOneFolder) {
  for (const wchar_t* name : {L"../../../../PWNED", L"a/b", L"..", L"."}) {
    SCOPED_TRACE(WideToUtf8(name));
    auto window = Window(0, CONFIG_SOURCE_SERVER);
    {
      std::lock_guard<std::recursive_mutex> lock(window->Configure().lock);
      window->Configure().Software_name = name;
    }
    ASSERT_TRUE(window->IsCorrectInstallPath());
    EXPECT_EQ(WideToUtf8(window->GetInstallDirectory()), HomeFolder() + "/Molvix Markaway");
    EXPECT_FALSE(Exists(home_ / "home/PWNED"));
  }
}

TEST_F(InstallChecks, AFolderInUseGivesWayToTheFirstNumberedOneThatIsFree) {
  auto window = MakeWindow();
  const std::string path = HomeFolder() + "/Molvix Markaway";
  RunProcess({"/bin/mkdir", "-p", path, path + " 1"});
  WriteFile(path + "/a", "x");
  WriteFile(path + " 1/b", "x");
  const int held = open((path + "/a").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_TRUE(window->IsCorrectInstallPath());
  EXPECT_EQ(WideToUtf8(window->GetInstallDirectory()), path + " 1");

  const int alsoHeld = open((path + " 1/b").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(alsoHeld, 0);
  ASSERT_TRUE(window->IsCorrectInstallPath());
  EXPECT_EQ(WideToUtf8(window->GetInstallDirectory()), path + " 2");
  EXPECT_TRUE(platform::IsDirectory(Utf8ToWide(path + " 2")));
  close(held);
  close(alsoHeld);
  DrainReports();
  EXPECT_EQ(Ga4Events("ProcessNeedRestartSign").size(), 2u);
}

TEST_F(InstallChecks, InstallStopsTheMakersServiceAndShowsTheRunningPage) {
  ScopedTempDir busDir;
  CFakeServiceManager manager(busDir.path(), true);
  ASSERT_TRUE(manager.Ready());
  manager.SetUnit("CalderwiseWinAdService.service", FakeUnit());
  manager.SetUnit("CalderwiseDataRecoveryService.service", FakeUnit());
  ScopedEnv userBus("DBUS_SESSION_BUS_ADDRESS", manager.Address().c_str());
  ScopedEnv systemBus("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + busDir / "none").c_str());
  auto window = CdnOnlyWindow();
  CTestMainWnd& w = *window;
  {
    std::lock_guard<std::recursive_mutex> lock(w.Configure().lock);
    w.Configure().Software_id = 6;
  }
  w.FindControl(L"install_label")->SetText(L"stale");
  Click(w, L"install_btn");
  EXPECT_EQ(manager.StopCalls(), std::vector<std::string>{"CalderwiseWinAdService.service replace"});
  EXPECT_EQ(w.GetClientSize().width, 650);
  EXPECT_EQ(w.GetClientSize().height, 360);
  EXPECT_EQ(Tab(w, L"main_tablayout"), 1);
  EXPECT_EQ(w.FindControl(L"install_label")->GetText(), FormatOneDouble(w.InstallLabelFormat(), 0));
  EXPECT_EQ(w.FindControl(L"start_app")->GetText(), LanguageText(LANG_ENGLISH, "install_page", "start_app"));
  for (const wchar_t* hidden : {L"text_fail_retry", L"text_fail_advice", L"img_warning"})
    EXPECT_FALSE(w.FindControl(hidden)->IsVisible()) << WideToUtf8(hidden);
  PlayWindow(w);

  // Products without a service of the maker's leave the manager alone.
  {
    std::lock_guard<std::recursive_mutex> lock(w.Configure().lock);
    w.Configure().Software_id = 7;
  }
  EXPECT_EQ(w.Checks().StopMakerServices(), 0);
  {
    std::lock_guard<std::recursive_mutex> lock(w.Configure().lock);
    w.Configure().Software_id = 105;
  }
  EXPECT_EQ(w.Checks().StopMakerServices(), 0);
  EXPECT_EQ(manager.StopCalls(), (std::vector<std::string>{"CalderwiseWinAdService.service replace",
                                                           "CalderwiseDataRecoveryService.service replace"}));
}

}  // namespace
