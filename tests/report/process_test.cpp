// The SDK as other processes see it: the installer's hidden flush copy, a program that loads the
// shared library, and what that library exports.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <random>
#include <set>
#include <sstream>

#include "ReportFixture.h"
#include "platform/SingleInstance.h"

using namespace kvreport;
using namespace kvtest;

namespace {

std::string TestWk(const std::string& hostPort, const std::string& extra = "") {
  return "[Configs]\nGa4Host=" + hostPort + "\nCollectorHost=" + hostPort + "\nCaBundle=" + PkiDir() + "/ca.pem\n" +
         extra;
}

// "tempga.wk" with n funnel and n GA4 reports addressed to hostPort.
std::string History(const std::string& hostPort, int n) {
  Json::Value root(Json::objectValue), items(Json::arrayValue);
  for (int i = 0; i < n; ++i) {
    Json::Value funnel(Json::objectValue);
    funnel["task_guid"] = "2::1700000000000::Download::Step" + std::to_string(i);
    funnel["task_status"] = 0;
    funnel["task_content"] =
        "{\"actions\":{\"event_action\":\"Step" + std::to_string(i) + "\"},\"common\":{\"cross_end_id\":\"\","
        "\"source_type\":\"downloader\"},\"ts\":1700000000000}\n";
    items.append(funnel);
    Json::Value ga4(Json::objectValue);
    ga4["task_guid"] = "1::1700000000000::Download::Step" + std::to_string(i);
    ga4["task_status"] = 0;
    ga4["task_content"] = "https://" + hostPort + "/g/collect?v=2&cid=AB&tid=G-ABCDEFGHIJ&ep.kv_category=Download"
                          "&ep.kv_action=Step" + std::to_string(i) + "&ep.kv_label=x&en=Step" + std::to_string(i);
    items.append(ga4);
  }
  root["send_count"] = 2 * n;
  root["send_item"] = items;
  return payload::StyledFile(root);
}

// A program of its own that loads the shared library, in "<scratch>/app" beside a copy of the
// library and the given "test.wk".
std::string InstallHost(const ScratchHome& home, const std::string& testWk) {
  const std::string app = home / "app";
  mkdir(app.c_str(), 0755);
  if (RunProcess({"/bin/cp", KV_REPORT_HOST, app + "/host"}).exitCode != 0 ||
      RunProcess({"/bin/cp", KV_REPORT_LIBRARY, app + "/libkvreport.so"}).exitCode != 0)
    return "";
  if (!testWk.empty()) WriteFile(app + "/test.wk", testWk);
  return app + "/host";
}

// Lists calls for "host calls": each text goes to a file of its own.
class CallList {
 public:
  explicit CallList(const ScratchHome& home) : dir_(home / "calls") { mkdir(dir_.c_str(), 0755); }
  void Add(const std::string& call, const std::string& text, int times = 1) {
    const std::string file = dir_ + "/" + std::to_string(count_++);
    WriteFile(file, text);
    manifest_ += call + " " + file + " " + std::to_string(times) + "\n";
  }
  std::string Write() const {
    WriteFile(dir_ + "/manifest", manifest_);
    return dir_ + "/manifest";
  }

 private:
  std::string dir_;
  std::string manifest_;
  int count_ = 0;
};

// "<line>=<result>" of the host's output.
std::map<int, int> CallResults(const std::string& output) {
  std::map<int, int> results;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    int index = 0, result = 0;
    if (std::sscanf(line.c_str(), "%d=%d", &index, &result) == 2) results[index] = result;
  }
  return results;
}

std::string Funnel(const std::string& actions, const std::string& more = "") {
  return "{" + more + "\"actions\":" + actions + "}";
}

std::string Actions(const std::string& category, const std::string& action) {
  return "{\"event_category\":" + category + ",\"event_action\":" + action + ",\"event_label\":\"x\"}";
}

// n objects, each the only member of the one around it.
std::string NestedObjects(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += "{\"a\":";
  text += "1";
  return text + std::string(n, '}');
}

}  // namespace

TEST(FlushCopy, SendRestLogsEmptiesTheQueueAndExitsZero) {
  CollectorServer collector;
  ASSERT_TRUE(collector.Start());
  ScratchHome home;
  std::string setup = MakeSetupCopy(home.path());
  ASSERT_FALSE(setup.empty());
  WriteFile(home / "test.wk", TestWk(collector.HostPort()));
  // The configure.xml of the copy names product 2739 and downloader 127.
  ASSERT_TRUE(WriteQueueFile(home, kMainPid, History(collector.HostPort(), 3)));
  // The installer that started the copy may still hold the single-instance lock.
  platform::CNamedMutex instance;
  bool held = false;
  ASSERT_TRUE(instance.Create(L"NRX_Downloader_127", held));

  ProcessResult r = RunProcess({setup, "-sendrestlogs"}, 60000);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(collector.Count(), 6u);
  QueueFile q = ReadQueueFile(QueueFilePath(home, kMainPid));
  EXPECT_EQ(q.sendCount, 0);
  std::string log = SdkLogText(home, kMainPid);
  EXPECT_NE(log.find("Read history: 6/6"), std::string::npos) << log;
  EXPECT_LT(log.find("Send rest logs, wait begin"), log.find("Send rest logs, wait end")) << log;
  // Only the delivery ran: no window, no instance lock.
  EXPECT_EQ(r.output.find("Wait exit"), std::string::npos) << r.output;
}

TEST(FlushCopy, GivesUpWhenTheCollectorStaysUnreachable) {
  ScratchHome home;
  std::string setup = MakeSetupCopy(home.path());
  ASSERT_FALSE(setup.empty());
  const std::string closed = "localhost:" + std::to_string(ClosedPort());
  WriteFile(home / "test.wk", TestWk(closed, "FlushTimeLimit=2\n"));
  ASSERT_TRUE(WriteQueueFile(home, kMainPid, History(closed, 2)));

  auto start = std::chrono::steady_clock::now();
  ProcessResult r = RunProcess({setup, "-sendrestlogs"}, 60000);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(ReadQueueFile(QueueFilePath(home, kMainPid)).sendCount, 4);  // kept for the next run
  std::string log = SdkLogText(home, kMainPid);
  EXPECT_NE(log.find("Send rest logs, time limit of 2000 ms reached"), std::string::npos) << log;
  EXPECT_NE(log.find("PostDataError: 7, "), std::string::npos) << log;
}

TEST(SharedLibrary, AnotherProgramPostsThroughTheExportedObject) {
  CollectorServer collector;
  ASSERT_TRUE(collector.Start());
  ScratchHome home;
  const std::string app = home / "app";
  mkdir(app.c_str(), 0755);
  ASSERT_EQ(RunProcess({"/bin/cp", KV_REPORT_HOST, app + "/host"}).exitCode, 0);
  ASSERT_EQ(RunProcess({"/bin/cp", KV_REPORT_LIBRARY, app + "/libkvreport.so"}).exitCode, 0);
  WriteFile(app + "/test.wk", TestWk(collector.HostPort()));

  ProcessResult r = RunProcess({app + "/host"}, 60000);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("funnel=0 ga4=0"), std::string::npos) << r.output;
  // The waiting funnel report arrived before the program went on; the queued GA4 report is
  // delivered by the program or by its flush copy.
  ASSERT_TRUE(collector.WaitForCount(2, 20000));
  std::vector<Received> got = collector.Requests();
  EXPECT_EQ(got[0].path, "/collect");
  Json::Value doc = got[0].Document();
  EXPECT_EQ(doc["common"]["product"], "Host Program");
  EXPECT_EQ(doc["common"]["downloader_id"], 127);
  EXPECT_EQ(doc["actions"]["event_label"], "dlopen");
  EXPECT_EQ(got[1].Param("ep.kv_action"), "Queued");
  // DestroyReportObj started the program again with "-sendrestlogs"; it ends once the queue is
  // empty.
  EXPECT_TRUE(WaitUntil(
      [&] { return SdkLogText(home, kMainPid).find("Send rest logs, wait end") != std::string::npos; }, 20000));
  EXPECT_TRUE(WaitUntil([&] { return ReadQueueFile(QueueFilePath(home, kMainPid)).sendCount == 0; }, 5000));
}

TEST(FlushCopy, EveryReportIsDeliveredOnceAcrossTheHandOver) {
  // A slow collector keeps a report on the wire while the program hands the queue to its flush copy.
  CollectorServer collector;
  collector.delayMs = 400;
  ASSERT_TRUE(collector.Start());
  ScratchHome home;
  const std::string host = InstallHost(home, TestWk(collector.HostPort()));
  ASSERT_FALSE(host.empty());

  ProcessResult r = RunProcess({host, "queue", "6"}, 60000);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  ASSERT_NE(r.output.find("accepted=6"), std::string::npos) << r.output;
  ASSERT_TRUE(WaitUntil(
      [&] { return SdkLogText(home, kMainPid).find("Send rest logs, wait end") != std::string::npos; }, 30000))
      << SdkLogText(home, kMainPid);
  EXPECT_EQ(ReadQueueFile(QueueFilePath(home, kMainPid)).sendCount, 0);

  std::vector<Received> got = collector.Requests();
  std::set<std::string> distinct, actions;
  for (const Received& req : got) {
    distinct.insert(req.path + "\n" + req.body);
    actions.insert(req.Document()["actions"]["event_action"].asString());
  }
  EXPECT_EQ(got.size(), distinct.size()) << "a report was delivered twice";
  EXPECT_EQ(actions, (std::set<std::string>{"Step0", "Step1", "Step2", "Step3", "Step4", "Step5"}));
  // The program delivered the report it had on the wire itself; its flush copy did the rest.
  std::string log = SdkLogText(home, kMainPid);
  EXPECT_NE(log.find("Read history: 5/5"), std::string::npos) << log;
}

TEST(SharedLibrary, HostileTextsGiveTheirResultsAndNeverStopTheProgram) {
  CollectorServer collector;
  ASSERT_TRUE(collector.Start());
  ScratchHome home;
  const std::string host = InstallHost(home, TestWk(collector.HostPort()));
  ASSERT_FALSE(host.empty());

  const std::string valid = Actions("\"Host\"", "\"Valid\"");
  const std::string bigText(4 << 20, 'x');
  const std::string brackets(1001, '[');
  const std::string badUtf8 = "\xff\xfe\xc3(\xed\xa0\x80";
  struct Case {
    const char* name;
    const char* call;
    std::string text;
    int expected;
    int times;
  };
  const Case cases[] = {
      {"a valid report", "funnel", Funnel(valid), 0, 1},
      {"empty", "funnel", "", 163, 1},
      {"not JSON", "funnel", "{", 163, 1},
      {"1001 brackets", "funnel", brackets, 163, 1},
      {"objects nested 5000 deep", "funnel", NestedObjects(5000), 163, 1},
      {"actions nested beyond the limit", "funnel", Funnel(NestedObjects(100)), 163, 1},
      {"nested within the limit", "funnel", Funnel(Actions("\"Host\"", "\"Deep\""), "\"is_new\":" +
                                                   NestedObjects(50) + ","), 0, 1},
      {"text after the document", "funnel", Funnel(valid) + " x", 163, 1},
      {"an array as the document", "funnel", "[" + Funnel(valid) + "]", 163, 1},
      {"actions an array", "funnel", Funnel("[" + valid + "]"), 163, 1},
      {"actions a string", "funnel", Funnel("\"Host\""), 163, 1},
      // Members of other types are read as text; only a missing or null one is refused.
      {"category an array", "funnel", Funnel(Actions("[\"Host\"]", "\"A\"")), 0, 1},
      {"category an object", "funnel", Funnel(Actions("{\"a\":\"Host\"}", "\"B\"")), 0, 1},
      {"action an object", "funnel", Funnel(Actions("\"Host\"", "{}")), 0, 1},
      {"action a number", "funnel", Funnel(Actions("\"Host\"", "5")), 0, 1},
      {"category null", "funnel", Funnel(Actions("null", "\"C\"")), 163, 1},
      {"action null", "funnel", Funnel(Actions("\"Host\"", "null")), 164, 1},
      {"objects and arrays where numbers are", "funnel",
       Funnel(Actions("\"Host\"", "\"Types\""), "\"is_new\":{},\"is_vip\":[],\"monitor_type\":{\"a\":1},"
              "\"monitor_line_id\":[[1]],\"entry\":{},"), 0, 1},
      {"invalid UTF-8 in a text", "funnel", Funnel(Actions("\"Host\"", "\"Utf8" + badUtf8 + "\"")), 0, 1},
      {"invalid UTF-8 outside texts", "funnel", "{" + badUtf8 + "}", 163, 1},
      {"a huge label", "funnel", Funnel(Actions("\"Host\"", "\"Huge\""), "\"x\":\"" + bigText + "\","), 0, 1},
      {"the twelfth equal report", "funnel", Funnel(Actions("\"Host\"", "\"Again\"")), -1, 12},
      {"a valid GA4 query", "ga4", Ga4Query("Host", "Valid"), 0, 1},
      {"a huge GA4 query", "ga4", Ga4Query("Host", "Huge", std::string(1 << 20, 'x')), 0, 1},
      {"invalid UTF-8 in a GA4 query", "ga4", Ga4Query("Host", "Utf8", badUtf8), 0, 1},
      {"a GA4 query without markers", "ga4", brackets, 0, 1},
      {"the twelfth equal GA4 query", "ga4", Ga4Query("Host", "Again"), -1, 12},
      {"extra fields: 1001 brackets", "common", brackets, 0, 1},
      {"extra fields nested 5000 deep", "common", NestedObjects(5000), 0, 1},
      {"extra fields an array", "common", "[{\"campaign\":1}]", 0, 1},
      {"extra fields of every type", "common", "{\"campaign\":[{\"a\":{}}],\"n\":null,\"uid\":[]}", 0, 1},
      {"extra fields with invalid UTF-8", "common", "{\"c" + badUtf8 + "\":\"" + badUtf8 + "\"}", 0, 1},
      {"extra fields nested within the limit", "common", NestedObjects(60), 0, 1},
      {"a report after them", "funnel", Funnel(Actions("\"Host\"", "\"AfterCommon\"")), 0, 1},
      {"other texts: huge", "texts", bigText, 0, 1},
      {"other texts: invalid UTF-8", "texts", badUtf8, 0, 1},
      {"other texts: brackets", "texts", brackets, 0, 1},
      {"Init's texts: huge", "init", bigText, 0, 1},
      {"Init's texts: invalid UTF-8", "init", badUtf8, 0, 1},
      {"a report at the end", "funnel", Funnel(Actions("\"Host\"", "\"End\"")), 0, 1},
  };
  CallList calls(home);
  for (const Case& c : cases) calls.Add(c.call, c.text, c.times);

  ProcessResult r = RunProcess({host, "calls", calls.Write()}, 120000);
  ASSERT_EQ(r.exitCode, 0) << r.output.substr(0, 4000);
  ASSERT_NE(r.output.find("done"), std::string::npos);
  std::map<int, int> results = CallResults(r.output);
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto it = results.find(static_cast<int>(i));
    ASSERT_NE(it, results.end()) << cases[i].name;
    EXPECT_EQ(it->second, cases[i].expected) << cases[i].name;
  }
  std::string log = SdkLogText(home, kMainPid);
  EXPECT_NE(log.find("Extra common parse failed: "), std::string::npos) << log.substr(0, 4000);
}

TEST(SharedLibrary, DamagedSettingsFileNeverStopsTheProgram) {
  std::mt19937 random(7);
  std::string binary(32 * 1024, '\0');
  for (char& ch : binary) ch = static_cast<char>(random());
  struct Case {
    const char* name;
    std::string testWk;  // empty: a named pipe in its place
    const char* logLine;
  };
  const Case cases[] = {
      {"binary", binary, nullptr},
      {"no sections", "TestEnv=1\nCollectorHost=\n", nullptr},
      {"a huge line", std::string(60000, 'x') + "\n[Configs]\nTestEnv=1\n", nullptr},
      {"huge", std::string(8 << 20, '['), "test.wk ignored"},
      {"a named pipe", "", "test.wk ignored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchHome home;
    const std::string host = InstallHost(home, c.testWk);
    ASSERT_FALSE(host.empty());
    if (c.testWk.empty()) {
      ASSERT_EQ(mkfifo((home / "app/test.wk").c_str(), 0644), 0);
    }
    // Nothing leaves the machine whichever collector the file names.
    WriteFile(home / "app/proxy.txt", "localhost:" + std::to_string(ClosedPort()));
    CallList calls(home);
    calls.Add("funnel", Funnel(Actions("\"Host\"", "\"Settings\"")));
    ProcessResult r = RunProcess({host, "calls", calls.Write()}, 20000);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(CallResults(r.output)[0], 0) << r.output;
    if (c.logLine) {
      EXPECT_NE(SdkLogText(home, kMainPid).find(c.logLine), std::string::npos);
    }
  }
}

TEST(SharedLibrary, ExportsExactlyTheTwoFunctionsUnderTheirPlainNames) {
  void* lib = dlopen(KV_REPORT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  EXPECT_NE(dlsym(lib, "GetReportObj"), nullptr);
  EXPECT_NE(dlsym(lib, "DestroyReportObj"), nullptr);
  dlclose(lib);

  ProcessResult r = RunProcess({"/usr/bin/nm", "-D", "--defined-only", KV_REPORT_LIBRARY});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  std::set<std::string> names;
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string address, type, name;
    if (fields >> address >> type >> name) names.insert(name);
  }
  EXPECT_EQ(names, (std::set<std::string>{"GetReportObj", "DestroyReportObj"})) << r.output;
}
