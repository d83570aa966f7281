// A crashing setup as a process: the crash test's dump, log lines and upload, a crash sent from
// outside in the middle of a download, and what a debugger makes of the dumps.
#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iomanip>
#include <sstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "DevServer.h"
#include "FlowFixture.h"
#include "TestSupport.h"
#include "platform/ElfSection.h"
#include "platform/Encoding.h"

using namespace kvtest;
using kvflow::Contains;

namespace {

constexpr int kRunLimitMs = 120000;

// The streams of a minidump this test reads.
struct Dump {
  bool valid = false;
  struct Thread {
    uint32_t tid = 0;
    uint64_t stackStart = 0;
    uint32_t stackSize = 0;
    uint64_t rip = 0, rsp = 0;
  };
  std::vector<Thread> threads;
  uint32_t exceptionThread = 0, exceptionCode = 0;
  std::map<std::string, std::string> modules;  // path -> build id bytes
  std::set<uint64_t> memoryStarts;
  std::string maps;
};

template <typename T>
T At(const std::string& d, size_t offset) {
  T v{};
  if (offset + sizeof v <= d.size()) std::memcpy(&v, d.data() + offset, sizeof v);
  return v;
}

std::string NameAt(const std::string& d, uint32_t rva) {
  const uint32_t bytes = At<uint32_t>(d, rva);
  std::wstring name;
  for (uint32_t i = 0; i < bytes / 2; ++i) name += static_cast<wchar_t>(At<uint16_t>(d, rva + 4 + 2 * i));
  return platform::ToUtf8(name);
}

Dump ParseDump(const std::string& d) {
  Dump dump;
  if (d.size() < 32 || At<uint32_t>(d, 0) != 0x504d444d) return dump;
  const uint32_t count = At<uint32_t>(d, 8), dir = At<uint32_t>(d, 12);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t type = At<uint32_t>(d, dir + 12 * i), size = At<uint32_t>(d, dir + 12 * i + 4);
    const uint32_t rva = At<uint32_t>(d, dir + 12 * i + 8);
    if (type == 3) {
      for (uint32_t t = 0; t < At<uint32_t>(d, rva); ++t) {
        const size_t e = rva + 4 + 48 * t;
        Dump::Thread th;
        th.tid = At<uint32_t>(d, e);
        th.stackStart = At<uint64_t>(d, e + 24);
        th.stackSize = At<uint32_t>(d, e + 32);
        const uint32_t context = At<uint32_t>(d, e + 44);
        th.rsp = At<uint64_t>(d, context + 152);
        th.rip = At<uint64_t>(d, context + 248);
        dump.threads.push_back(th);
      }
    } else if (type == 6) {
      dump.exceptionThread = At<uint32_t>(d, rva);
      dump.exceptionCode = At<uint32_t>(d, rva + 8);
    } else if (type == 4) {
      for (uint32_t m = 0; m < At<uint32_t>(d, rva); ++m) {
        const size_t e = rva + 4 + 108 * m;
        const uint32_t cvSize = At<uint32_t>(d, e + 76), cv = At<uint32_t>(d, e + 80);
        std::string id;
        if (cvSize > 4 && At<uint32_t>(d, cv) == 0x4270454c) id = d.substr(cv + 4, cvSize - 4);
        dump.modules[NameAt(d, At<uint32_t>(d, e + 20))] = id;
      }
    } else if (type == 5) {
      for (uint32_t m = 0; m < At<uint32_t>(d, rva); ++m) dump.memoryStarts.insert(At<uint64_t>(d, rva + 4 + 16 * m));
    } else if (type == 0x47670009) {
      dump.maps = d.substr(rva, size);
    }
  }
  dump.valid = true;
  return dump;
}

// The build id of an ELF file, from its note section.
std::string FileBuildId(const std::string& path) {
  std::string note;
  if (!platform::ReadElfSection(platform::FromUtf8(path), ".note.gnu.build-id", note) || note.size() < 16) return "";
  return note.substr(16);
}

// A log line's local time stamp as seconds.
long long LocalSeconds(const std::string& stamp) {
  std::tm tm{};
  std::istringstream in(stamp);
  in >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
  tm.tm_isdst = -1;
  return static_cast<long long>(std::mktime(&tm));
}

std::map<std::string, std::string> ZipEntries(const std::string& path) {
  std::map<std::string, std::string> entries;
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (!z) return entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, i, 0, &st);
    std::string content(st.size, '\0');
    if (zip_file_t* f = zip_fopen_index(z, i, 0)) {
      zip_fread(f, &content[0], st.size);
      zip_fclose(f);
    }
    entries[st.name] = content;
  }
  zip_discard(z);
  return entries;
}

std::string Lldb(const std::vector<std::string>& commands, const std::string& dump, const std::string& program) {
  std::vector<std::string> argv = {"/usr/bin/lldb", "--batch", "-c", dump, program};
  for (const auto& c : commands) {
    argv.push_back("-o");
    argv.push_back(c);
  }
  return RunProcess(argv, 120000).output;
}

// A scratch home, a dev server and a copy of setup pointed at it (logs included); no display.
class CrashRun : public kvflow::CHeadlessSetupRun {
 public:
  explicit CrashRun(std::vector<devserver::FaultRule> faults = {})
      : CHeadlessSetupRun(BuildDir() + "/www", std::move(faults), true) {}
  std::string SetupCopy() {
    return CHeadlessSetupRun::SetupCopy({{"LogUpload_host", "logs.localhost:" + std::to_string(server->httpsPort())}});
  }
  // The crashed run's log: the oldest one (the hidden copies' logs come later).
  std::string LogPath() const {
    std::vector<std::string> names = ListFiles(LogFolder());
    std::sort(names.begin(), names.end());
    for (const auto& f : names)
      if (f.size() > 4 && f.compare(f.size() - 4, 4, ".log") == 0 && f.find("_copy") == std::string::npos)
        return LogFolder() + "/" + f;
    return "";
  }
  std::vector<Json::Value> Uploads() const { return server->Records("/v1/productLogUpload"); }
};

}  // namespace

// A second fault while the handler runs ends the process with a crash status at once, rather than
// leaving it waiting for good: SIGBUS is sent every two milliseconds from the crash on.
TEST(CrashHandling, ASecondFaultDuringTheHandlerEndsTheProcess) {
  CrashRun run;
  ASSERT_TRUE(run.started);
  const std::string setup = run.SetupCopy();
  ASSERT_TRUE(WriteFile(std::filesystem::path(setup).parent_path().string() + "/kv_downloader.cfg",
                        "[Settings]\nCrashTest=1\n"));
  CChildProcess child;
  ASSERT_TRUE(child.Start({setup, "--quiet", "--dir", run.home / "home/apps"}));
  auto crashing = [&] {
    std::string log;
    return !run.LogPath().empty() && ReadFile(run.LogPath(), log) && Contains(log, " CrashTest: raising");
  };
  ASSERT_TRUE(kvflow::WaitFor(crashing, 60000)) << child.Output();
  const std::string stat = "/proc/" + std::to_string(child.Pid()) + "/stat";
  for (int i = 0; i < 5000; ++i) {
    std::string text;
    if (!ReadFile(stat, text) || Contains(text, ") Z ")) break;  // ended
    kill(child.Pid(), SIGBUS);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ProcessResult r = child.Wait(20000);
  EXPECT_FALSE(r.timedOut) << "the process waits for good";
  EXPECT_TRUE(r.termSignal == SIGSEGV || r.termSignal == SIGBUS) << r.termSignal << "\n" << r.output;
}

TEST(CrashHandling, CrashTestLeavesADumpBesideTheLogAndTheHiddenCopyUploadsBoth) {
  CrashRun run;
  ASSERT_TRUE(run.started);
  run.server->SetDownloaderValue("Downloader_config", 2);
  const std::string setup = run.SetupCopy();
  ASSERT_TRUE(WriteFile(std::filesystem::path(setup).parent_path().string() + "/kv_downloader.cfg",
                        "[Settings]\nCrashTest=1\n"));

  ProcessResult r = RunProcess({setup, "--quiet", "--dir", run.home / "home/apps"}, kRunLimitMs);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.termSignal, SIGSEGV) << r.output;

  const std::string logPath = run.LogPath();
  ASSERT_FALSE(logPath.empty());
  std::string log, dumpBytes;
  ASSERT_TRUE(ReadFile(logPath, log));
  ASSERT_TRUE(ReadFile(logPath + ".dmp", dumpBytes)) << log;

  // The handler's lines, in order, in the log's own format and with the crashing thread's id.
  const std::vector<std::string> expected = {" CrashTest: raising an access violation", " Exception handler entered.",
                                             " Release mutex: 1, 0, 1, 0", " Create dmp file: 1, 0",
                                             " Write dmp file: 1, 0"};
  const std::regex format(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3}--\[Thread\]\((\d+)\) .*)");
  size_t at = 0;
  std::string thread, previousStamp;
  for (const std::string& text : expected) {
    const size_t found = log.find(text, at);
    ASSERT_NE(found, std::string::npos) << text << "\n" << log;
    const size_t lineStart = log.rfind('\n', found) + 1;
    const std::string line = log.substr(lineStart, log.find('\n', found) - lineStart);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, format)) << line;
    if (thread.empty()) thread = m[1];
    EXPECT_EQ(m[1], thread) << line;
    // The handler's clock agrees with the library's: local time, never earlier than the line before.
    const std::string stamp = line.substr(0, 23);
    EXPECT_GE(stamp, previousStamp) << line;
    if (!previousStamp.empty()) {
      EXPECT_LT(LocalSeconds(stamp) - LocalSeconds(previousStamp), 60) << line;
    }
    previousStamp = stamp;
    at = found + text.size();
  }

  // A dump a debugger reads: the crash in the crash test's own function.
  const Dump dump = ParseDump(dumpBytes);
  ASSERT_TRUE(dump.valid);
  EXPECT_EQ(dump.exceptionCode, static_cast<uint32_t>(SIGSEGV));
  const std::string bt = Lldb({"bt"}, logPath + ".dmp", setup);
  EXPECT_TRUE(Contains(bt, "CrashTestInvalidAccess")) << bt;
  EXPECT_TRUE(Contains(bt, "InstallClicked")) << bt;

  // The hidden copy packs the log and the dump and uploads them as "CrashDmp".
  ASSERT_TRUE(kvflow::WaitFor([&] { return !run.Uploads().empty(); }, 60000)) << log;
  const Json::Value upload = run.Uploads().front();
  const std::string logName = std::filesystem::path(logPath).filename().string();
  std::string catalogue, saved;
  for (const auto& p : upload["parts"]) {
    if (p["name"].asString() == "catalogue") catalogue = p["value"].asString();
    if (p["name"].asString() == "file") saved = p["saved"].asString();
  }
  EXPECT_EQ(catalogue, "CrashDmp");
  const auto entries = ZipEntries(saved);
  ASSERT_EQ(entries.count(logName), 1u) << upload.toStyledString();
  ASSERT_EQ(entries.count(logName + ".dmp"), 1u) << saved;
  EXPECT_EQ(entries.at(logName + ".dmp"), dumpBytes);
  EXPECT_TRUE(Contains(entries.at(logName), " Write dmp file: 1, 0"));
}

TEST(CrashHandling, ACrashDuringADownloadDumpsEveryThreadWithItsStackAndNoUploadUnlessAsked) {
  // The package stalls after a first part: the download threads stay where they are.
  devserver::FaultRule stall;
  stall.path = "/markaway/MarkawaySetup.exe";
  stall.method = "GET";
  stall.stallAfter = 64 * 1024;
  stall.stallMs = 120000;
  CrashRun run({stall});
  ASSERT_TRUE(run.started);
  const std::string setup = run.SetupCopy();

  CChildProcess child;
  ASSERT_TRUE(child.Start({setup, "--quiet", "--dir", run.home / "home/apps"}));
  const std::string task = "/proc/" + std::to_string(child.Pid()) + "/task";
  auto packageRequests = [&] {
    size_t n = 0;
    for (const auto& e : run.server->Records("/markaway/MarkawaySetup.exe")) n += e["method"] == "GET" ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(kvflow::WaitFor([&] { return packageRequests() > 0; }, 60000)) << child.Output();
  // The thread count settles once every slice is waiting on the stalled server.
  std::vector<std::string> threads;
  for (int stableFor = 0, i = 0; stableFor < 10 && i < 200; ++i) {
    std::vector<std::string> now = ListFiles(task);
    std::sort(now.begin(), now.end());
    stableFor = now == threads ? stableFor + 1 : 0;
    threads = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_GT(threads.size(), 2u);
  ASSERT_TRUE(child.Signal(SIGSEGV));
  ProcessResult r = child.Wait(kRunLimitMs);
  EXPECT_EQ(r.termSignal, SIGSEGV) << r.output;

  const std::string logPath = run.LogPath();
  std::string log, dumpBytes;
  ASSERT_TRUE(ReadFile(logPath, log));
  ASSERT_TRUE(ReadFile(logPath + ".dmp", dumpBytes)) << log;
  EXPECT_TRUE(Contains(log, " Write dmp file: 1, 0")) << log;
  const Dump dump = ParseDump(dumpBytes);
  ASSERT_TRUE(dump.valid);
  EXPECT_EQ(dump.exceptionCode, static_cast<uint32_t>(SIGSEGV));

  // Every thread, with registers and a stack window that holds its stack pointer.
  std::set<uint32_t> dumped;
  for (const Dump::Thread& t : dump.threads) {
    dumped.insert(t.tid);
    EXPECT_GT(t.stackSize, 0u) << t.tid;
    EXPECT_NE(t.rip, 0u) << t.tid;
    EXPECT_GE(t.rsp + 128, t.stackStart) << t.tid;
    EXPECT_LT(t.rsp, t.stackStart + t.stackSize) << t.tid;
    EXPECT_EQ(dump.memoryStarts.count(t.stackStart), 1u) << t.tid;
  }
  for (const std::string& tid : threads) EXPECT_EQ(dumped.count(std::stoul(tid)), 1u) << tid;
  EXPECT_EQ(dump.threads.size(), threads.size());
  EXPECT_EQ(dumped.count(dump.exceptionThread), 1u);

  // Modules carry the build ids of their files, so a debugger finds their symbols.
  ASSERT_EQ(dump.modules.count(setup), 1u) << dump.maps;
  EXPECT_FALSE(dump.modules.at(setup).empty());
  EXPECT_EQ(dump.modules.at(setup), FileBuildId(setup));
  bool libc = false;
  for (const auto& [path, id] : dump.modules)
    if (path.find("/libc.so") != std::string::npos) libc = !id.empty() && id == FileBuildId(path);
  EXPECT_TRUE(libc);
  EXPECT_TRUE(Contains(dump.maps, setup));

  const std::string list = Lldb({"thread list"}, logPath + ".dmp", setup);
  for (const std::string& tid : threads) EXPECT_TRUE(Contains(list, "tid = " + tid)) << list;

  // Downloader_config 0: no hidden copy uploads anything.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_TRUE(run.Uploads().empty());
}
