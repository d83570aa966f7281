// The real setup --quiet, run to the end over damaged and hostile files in every place it reads
// stored state from: the registry hive, the date file, the task file, the developer settings, the
// report queue and the SDK's test settings. Each kind of damage is planted in all of them at once;
// the product must be installed, the run must end with 0, and every stored document that cannot be
// read must be set aside as "<name>.corrupt". Also: a download address whose file name holds "%".
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "Common/QuietMode.h"
#include "FlowFixture.h"
#include "TestSupport.h"
#include "log/Logging.h"
#include "platform/Encoding.h"

using namespace kvtest;
using kvflow::Contains;
using kvflow::Exists;

namespace {

constexpr int kRunLimitMs = 180000;
const char kPackageName[] = "MarkawaySetup_1.0.0.0.exe";
const char kOwnProcessName[] = "MarkawayDamagedFilesRun.exe";

// What is planted in one place; `setAside`: the reader must move it to "<name>.corrupt".
struct Plant {
  std::string content;
  bool setAside = false;
  bool fifo = false;  // a named pipe instead of a file
};

// One kind of damage, as it looks in each place.
struct Damage {
  const char* name;
  Plant hive, galog, taskFile, settings, queue;
  // Lines put before the SDK's own test settings (which must still reach the dev server).
  std::string testWkPrefix;
};

std::string Deep(const std::string& open, int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += open;
  return s;
}

std::string Binary(size_t size) {
  std::string s(size, '\0');
  uint32_t x = 2463534242u;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Over the stored-document size limit.
std::string Huge(char fill) { return std::string(33u << 20, fill); }

const std::string kUninstallKeyAsArray =
    R"({"keys":{"SOFTWARE":{"keys":{"WOW6432Node":{"keys":{"Microsoft":{"keys":{"Windows":{"keys":)"
    R"({"CurrentVersion":{"keys":{"Uninstall":{"keys":{"{Molvix Markaway}_is1":[1,2]}}}}}}}}}}}}}})";

const Damage kDamages[] = {
    {"NotItsFormat",
     {"{ \"keys\": { trunc", true},
     {"year=2026", true},
     {"<TaskInfo><Task><StartPos>0</Sta", true},
     {"this is { not [ an ini file"},
     {"{\"queue\": [ trunc"},
     "{ not ini\n"},
    {"Nested1001Deep",
     {Deep("[", 1001), true},
     {Deep("[", 1001), true},
     {Deep("<a>", 1001), true},
     {Deep("[", 1001) + "\n"},
     {Deep("[", 1001)},
     Deep("[", 1001) + "\n"},
    {"WrongTypes",
     {R"({"keys":{"SOFTWARE":"oops","SoftWare":1}})"},
     {R"({"year":"2026","month":[],"day":{},"version":7})"},
     // Its numbers are checked where they are read: no number where one belongs is damage.
     {"<TaskInfo><TasksCount>x</TasksCount><ContentLength>-5</ContentLength>"
      "<Task><StartPos>9</StartPos><EndPos>abc</EndPos><TaskStatus>[]</TaskStatus></Task></TaskInfo>",
      true},
     {"[Settings]\nAutoRun=yes\nTestEnv=[]\nCrashTest=-1\n"},
     {R"({"entries":"oops","count":[]})"},
     "[Configs]\nFlushTimeLimit=abc\nTestEnv={}\n"},
    {"AKeyWhereAnArrayIs",
     {kUninstallKeyAsArray},
     {"[2026, 12, 13]", true},  // its root must be an object
     {"<TaskInfo><Task/><Task><Task/></Task></TaskInfo>"},
     {"[Settings]\n[Settings]\nAutoRun\n=1\n"},
     {"[1, \"a\", {}, []]"},
     ""},
    {"Binary",
     {Binary(4096), true},
     {Binary(4096), true},
     {Binary(4096), true},
     {Binary(4096)},
     {Binary(4096)},
     Binary(512) + "\n"},
    {"EmptyOrNoFile",
     {""},
     {""},
     {""},
     {"", false, true},  // a pipe in place of the settings file is never waited on
     {""},
     ""},
    {"Huge",
     {Huge(' '), true},
     {Huge('['), true},
     {Huge('<'), true},  // far larger than any task file: set aside unread, the download starts over
     {"[Settings]\nAutoRun=1\n" + std::string(8u << 20, ';')},
     {"[" + std::string(9u << 20, '1') + "]"},
     ""},
};

// Folders as setup makes its own: each one ours alone.
bool MakeFolders(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i)
    if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0700);
  return std::filesystem::is_directory(path);
}

bool PlantAt(const std::string& path, const Plant& plant) {
  if (!MakeFolders(std::filesystem::path(path).parent_path().string())) return false;
  unlink(path.c_str());  // in place of what the fixture put there
  if (plant.fifo) return mkfifo(path.c_str(), 0600) == 0;
  return WriteFile(path, plant.content);
}

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class DamagedFiles : public ::testing::TestWithParam<Damage> {};

}  // namespace

TEST_P(DamagedFiles, TheInstallerRunsToTheEnd) {
  const Damage& d = GetParam();
  kvflow::CHeadlessSetupRun run;
  ASSERT_TRUE(run.started);
  // The running-product check looks at every process of the machine: the product another test
  // runs at the same time must not count, so this run knows its product by a name of its own.
  run.server->SetDownloaderValue("Process_name", kOwnProcessName);
  const std::string setup = run.SetupCopy({{"Process_name", kOwnProcessName}});
  ASSERT_FALSE(setup.empty());

  // The folders setup will use, made as setup makes them (same environment, same volumes).
  LogPaths paths;
  PrepareLogPaths(L"MarkawaySetup", paths);
  ASSERT_FALSE(paths.downloadDir.empty());
  const std::string logDir = run.LogFolder();
  ASSERT_EQ(platform::ToUtf8(paths.logDir), logDir);
  const std::string package = platform::ToUtf8(paths.downloadDir) + "/" + kPackageName;

  const struct {
    const char* what;
    std::string path;
    const Plant& plant;
  } places[] = {
      {"registry hive", run.home / "registry/HKLM.json", d.hive},
      {"date file", logDir + "/galog.json", d.galog},
      {"task file", package + ".xml", d.taskFile},
      {"developer settings", run.home / "kv_downloader.cfg", d.settings},
      {"report queue", run.home / "home/.local/share/ZEDariZiradeVIR/2739/backup/tempga.wk", d.queue},
  };
  for (const auto& p : places) ASSERT_TRUE(PlantAt(p.path, p.plant)) << p.what;
  std::string testWk;
  ASSERT_TRUE(ReadFile(run.home / "test.wk", testWk));
  ASSERT_TRUE(WriteFile(run.home / "test.wk", d.testWkPrefix + testWk));

  ProcessResult r = RunProcess({setup, "--quiet"}, kRunLimitMs);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, QUIET_EXIT_SUCCESS) << r.output;
  EXPECT_EQ(access((run.home / "home/.local/opt/Molvix/Molvix Markaway/Markaway.exe").c_str(), X_OK), 0);
  // The task file was planted where this run downloads.
  EXPECT_TRUE(Contains(r.output, " [Download File Path]: " + package)) << r.output;

  for (const auto& p : places) {
    if (p.plant.fifo) continue;
    std::string kept;
    const bool setAside = ReadFile(p.path + ".corrupt", kept);
    if (p.plant.setAside) {
      EXPECT_TRUE(setAside) << p.what << " was not set aside";
      EXPECT_TRUE(kept == p.plant.content) << p.what << " set aside with other content";
    } else if (p.what != std::string("report queue")) {
      EXPECT_FALSE(setAside) << p.what << " was set aside";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, DamagedFiles, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

// A download address whose file name holds "%": the log, the download folder and the install work
// under the name as the address shows it.
TEST(LogNames, APercentInTheDownloadFileNameGivesAWorkingRun) {
  ScopedTempDir root;
  MakeFolders(root / "markaway");
  for (const char* name : {"MarkawaySetup.exe", "Markaway Setup.exe"})
    ASSERT_EQ(RunProcess({"/bin/cp", kvflow::SignedPackage(), root / (std::string("markaway/") + name)}).exitCode, 0);
  kvflow::CHeadlessSetupRun run(root.path());
  ASSERT_TRUE(run.started);
  run.server->SetDownloaderValue("Process_name", kOwnProcessName);
  const std::string url = run.server->Url("download.localhost") + "/markaway/Markaway%20Setup.exe";
  run.server->SetDownloaderValue("Download_url", url);
  run.server->SetDownloaderValue("Extra_download_url", url);
  const std::string setup = run.SetupCopy({{"Extra_download_url", url}, {"Process_name", kOwnProcessName}});

  ProcessResult r = RunProcess({setup, "--quiet"}, kRunLimitMs);
  EXPECT_EQ(r.exitCode, QUIET_EXIT_SUCCESS) << r.output;
  EXPECT_EQ(access((run.home / "home/.local/opt/Molvix/Molvix Markaway/Markaway.exe").c_str(), X_OK), 0);
  EXPECT_FALSE(Contains(r.output, "Log name refused")) << r.output;
  const std::string logDir = run.home / "home/.local/share/ZOZozeviveri/logs/Markaway%20Setup";
  std::vector<std::string> logs = ListFiles(logDir);
  std::sort(logs.begin(), logs.end());
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs[0].rfind("Markaway%20Setup_", 0), 0u) << logs[0];
  std::string text;
  ASSERT_TRUE(ReadFile(logDir + "/" + logs[0], text));
  EXPECT_TRUE(Contains(text, " Quiet: installed")) << text;
}
