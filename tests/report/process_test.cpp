// The SDK as other processes see it: the installer's hidden flush copy, a program that loads the
// shared library, and what that library exports.
#include <gtest/gtest.h>
#include <sys/stat.h>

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

TEST(SharedLibrary, ExportsExactlyTheTwoFunctions) {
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
  EXPECT_EQ(names, (std::set<std::string>{"_Z12GetReportObjv", "_Z16DestroyReportObjv"})) << r.output;
}
