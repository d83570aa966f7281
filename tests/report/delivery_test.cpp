// The SDK against real HTTPS servers on 127.0.0.1: delivery, retention in "tempga.wk", requeueing,
// history, the repeat limit, posts that wait, the flush mode and the SDK's settings files.
#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <thread>

#include "ReportFixture.h"
#include "report_sdk/WebLog.h"
#include "platform/CurlSetup.h"
#include "util/Helpers.h"

using namespace kvreport;
using namespace kvtest;

namespace {

// Owns one SDK instance in its own scratch home. scratch is declared before management, so the
// folders exist before CManagement is built and are destroyed only after it.
struct Sdk {
  SdkScratch scratch;
  std::unique_ptr<CManagement> management;
  std::string queueFile;

  // tweak edits the settings before CManagement is built. init=false lets a test write the queue
  // file first and then call Init itself, so that file is what the SDK reads at start.
  explicit Sdk(const std::string& hostPort, bool init = true, const std::function<void(SdkSettings&)>& tweak = {}) {
    SdkSettings s = TestSettings(hostPort);
    if (tweak) tweak(s);
    management = std::make_unique<CManagement>(scratch.ExePath(), s);
    queueFile = QueueFilePath(scratch.home, kMainPid);
    if (init) management->Init(2, kMainPid, kMainPid, "", "", "Molvix Markaway", "1.0.0.0", "");
  }
  // The old instance is destroyed before the new one is created, so the two never use the queue
  // file at once. Tweaks given to the constructor are not reapplied.
  void Restart(const std::string& hostPort) {
    management.reset();
    management = std::make_unique<CManagement>(scratch.ExePath(), TestSettings(hostPort));
    management->Init(2, kMainPid, kMainPid, "", "", "Molvix Markaway", "1.0.0.0", "");
  }
  // Reads the file and journal fresh on each call, so polling with WaitUntil sees the SDK's latest
  // writes.
  QueueFile Queue() const { return ReadQueueFile(queueFile); }
  std::string Log() const { return SdkLogText(scratch.home, kMainPid); }
};

// A GA4 report as the queue file keeps it: the URL it is posted to, `base` up to the query.
std::string Ga4Entry(const std::string& base, const std::string& action) {
  // Builds the stored form of a GA4 report, a full URL with its query as the queue keeps it, so
  // address checks can be exercised by changing only base.
  return base + "?v=2&cid=AB&tid=G-ABCDEFGHIJ&ep.kv_category=Download&ep.kv_action=" + action +
         "&ep.kv_label=x&en=" + action;
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  // Counts non-overlapping matches: the search resumes after each match, so "aa" in "aaa" counts
  // once.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

}  // namespace

// One funnel post and one GA4 post without waiting must both arrive, and the queue must end empty
// once each is acknowledged; the checks then pin down the shape of each request.
TEST(Delivery, AcceptedReportsAreDeliveredAndLeaveTheFile) {
  CollectorServer collector;
  ASSERT_TRUE(collector.Start());
  Sdk sdk(collector.HostPort());
  EXPECT_EQ(sdk.management->PostFunnel(FunnelInput("Download", "Start"), false), 0);
  EXPECT_EQ(sdk.management->PostGa4(Ga4Query("Download", "7.ProgramLaunch", "a b/c"), false), 0);
  // The indexing below relies on the funnel report reaching the server before the GA4 one.
  ASSERT_TRUE(collector.WaitForCount(2, 10000));
  ASSERT_TRUE(WaitUntil([&] { return sdk.Queue().sendCount == 0; }, 5000));

  std::vector<Received> got = collector.Requests();
  ASSERT_EQ(got[0].path, "/collect");
  EXPECT_EQ(got[0].userAgent, "PostmanRuntime/7.29.2");
  EXPECT_EQ(got[0].contentType, "application/json; charset=utf-8");
  Json::Value doc = got[0].Document();
  EXPECT_EQ(doc["common"]["pid"], kMainPid);
  EXPECT_EQ(doc["common"]["product_version"], "1.0.0.0");
  // 36 characters is the length of a hyphenated textual UUID.
  EXPECT_EQ(doc["common"]["session_id"].asString().size(), 36u);
  EXPECT_EQ(doc["actions"]["event_action"], "Start");
  ASSERT_EQ(got[1].path, "/g/collect");
  EXPECT_EQ(got[1].Param("v"), "2");
  EXPECT_FALSE(got[1].Param("cid").empty());
  // The unencoded label from Ga4Query comes back equal after the server's parsing.
  EXPECT_EQ(got[1].Param("ep.kv_label"), "a b/c");
  EXPECT_EQ(got[1].Param("en"), "7.ProgramLaunch");
  // GA4 reports travel in the query, with an empty body.
  EXPECT_EQ(got[1].body, "");
}

// Each case makes the collector fail in a different way and checks that the report stays in the
// file with status 0. It then restores the server and settings and expects the queue to drain.
TEST(Delivery, FailuresStayInTheFileAndAreQueuedAgainUntilDelivered) {
  struct Case {
    const char* name;
    bool ga4;
    std::function<void(CollectorServer&)> breakIt;
    int expectedError;  // libcurl result in the PostDataError line; -1: no line
    long transferTimeoutMs;
  };
  // GA4 is expected to answer 204, so a 200 counts as a failure without a libcurl error. 600 ms of
  // delay against a 250 ms transfer timeout gives libcurl's timeout code 28. A 500 from the
  // collector still completes the transfer, so its code is 0.
  const Case cases[] = {
      {"collector answers 500", false, [](CollectorServer& c) { c.funnelStatus = 500; }, 0, 10000},
      {"GA4 answered 200", true, [](CollectorServer& c) { c.ga4Status = 200; }, -1, 10000},
      {"collector too slow", false, [](CollectorServer& c) { c.delayMs = 600; }, 28, 250},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CollectorServer collector;
    ASSERT_TRUE(collector.Start());
    // Broken before the SDK starts, so even the first attempt fails.
    k.breakIt(collector);
    Sdk sdk(collector.HostPort(), true, [&](SdkSettings& s) { s.transferTimeoutMs = k.transferTimeoutMs; });
    ASSERT_EQ(k.ga4 ? sdk.management->PostGa4(Ga4Query("Download", "Go"), false)
                    : sdk.management->PostFunnel(FunnelInput("Download", "Start"), false),
              0);
    // Three attempts, then back in the queue and tried again.
    ASSERT_TRUE(collector.WaitForCount(4, 20000));
    // After four failed attempts, the one entry is still on disk with status 0.
    QueueFile q = sdk.Queue();
    ASSERT_EQ(q.sendCount, 1);
    EXPECT_EQ(q.entries[0].status, 0);
    std::string log = sdk.Log();
    if (k.expectedError >= 0) {
      // The ", " after the number keeps code 2 from also matching 28.
      EXPECT_NE(log.find("PostDataError: " + std::to_string(k.expectedError) + ", "), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("PostDataError"), std::string::npos) << log;
    }

    // The server is restored before the settings, so the retries that follow SetSettings must
    // succeed within 15 s.
    collector.funnelStatus = 200;
    collector.ga4Status = 204;
    collector.delayMs = 0;
    SdkSettings s = sdk.management->Settings();
    s.transferTimeoutMs = 10000;
    sdk.management->SetSettings(s);
    EXPECT_TRUE(WaitUntil([&] { return sdk.Queue().sendCount == 0; }, 15000));
  }
}

// Posts to a closed port fill the queue. The instance is then torn down, the stored addresses are
// rewritten to a live server, and a new instance must load all four reports and deliver them.
TEST(Delivery, NotListeningThenRestartLoadsTheHistoryAndDeliversIt) {
  const std::string closed = "localhost:" + std::to_string(ClosedPort());
  CollectorServer collector;
  ASSERT_TRUE(collector.Start());
  Sdk sdk(closed);
  for (const char* action : {"Start", "Finish"}) {
    ASSERT_EQ(sdk.management->PostFunnel(FunnelInput("Download", action), false), 0);
    ASSERT_EQ(sdk.management->PostGa4(Ga4Query("Download", action), false), 0);
  }
  // libcurl code 7 is its connection failure, what the closed port produces.
  ASSERT_TRUE(WaitUntil([&] { return sdk.Log().find("PostDataError: 7, ") != std::string::npos; }, 5000));
  QueueFile before = sdk.Queue();
  // Two funnel reports plus two GA4 reports make 4.
  ASSERT_EQ(before.sendCount, 4);
  for (const QueueEntry& e : before.entries) EXPECT_EQ(e.status, 0);

  // The history keeps the addresses it was made with: the GA4 entries name the closed port.
  // Rewrite them as a later build would reach its endpoint again.
  sdk.management.reset();
  // Both the base file and the journal are rewritten, since either may hold the entries. The
  // instance was destroyed first so it cannot write over these edits.
  for (const std::string& file : {sdk.queueFile, sdk.queueFile + ".journal"}) {
    std::string text;
    ReadFile(file, text);
    ReplaceAll(text, closed, collector.HostPort());
    WriteFile(file, text);
  }

  sdk.Restart(collector.HostPort());
  // Checked right after Restart returns, with no wait.
  EXPECT_NE(sdk.Log().find("Read history: 4/4"), std::string::npos);
  ASSERT_TRUE(collector.WaitForCount(4, 10000));
  EXPECT_TRUE(WaitUntil([&] { return sdk.Queue().sendCount == 0; }, 5000));
  std::vector<Received> got = collector.Requests();
  // Indexes 0 and 1 assume the replay keeps the stored order, funnel first and then GA4.
  EXPECT_EQ(got[0].Document()["actions"]["event_action"], "Start");
  EXPECT_EQ(got[1].Param("ep.kv_action"), "Start");
}

// A 60 s retry pause against a closed port keeps every report in the queue, so only the repeat
// check decides what is accepted.
TEST(Delivery, TwelfthIdenticalReportWithinAMinuteIsRefused) {
  const std::string closed = "localhost:" + std::to_string(ClosedPort());
  Sdk sdk(closed, true, [](SdkSettings& s) { s.retryPauseMs = 60000; });
  // The labels differ per report, yet the reports still count as repeats, so the check ignores the
  // label.
  for (int i = 0; i < 11; ++i) ASSERT_EQ(sdk.management->PostGa4(Ga4Query("Download", "Retry", std::to_string(i)), false), 0);
  // Another kind with the same category and action does not count against these.
  EXPECT_EQ(sdk.management->PostFunnel(FunnelInput("Download", "Retry"), false), 0);
  // The twelfth matching report is refused with -1.
  EXPECT_EQ(sdk.management->PostGa4(Ga4Query("Download", "Retry", "12"), false), -1);
  EXPECT_NE(sdk.Log().find("Detect repeat 11, more than 10 within 60 seconds"), std::string::npos);
  EXPECT_EQ(sdk.management->PostGa4(Ga4Query("Download", "Retry", "13"), false), -1);
  // A different action is a different report, so it is accepted.
  EXPECT_EQ(sdk.management->PostGa4(Ga4Query("Download", "Other"), false), 0);
  // Eleven GA4 reports, the funnel one and "Other" make 13.
  EXPECT_EQ(sdk.Queue().sendCount, 13);  // refused reports are neither persisted nor queued
}

// With a 300 ms server delay and idle polling at 60 s, the time spent inside PostFunnel shows that
// the calling thread sent the report itself.
TEST(Delivery, WaitingPostsAreDeliveredBeforeTheyReturn) {
  CollectorServer collector;
  ASSERT_TRUE(collector.Start());
  collector.delayMs = 300;
  // The sender thread looks at its queue rarely here, so only the caller can have delivered.
  Sdk sdk(collector.HostPort(), true, [](SdkSettings& s) { s.idlePollMs = 60000; });
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(sdk.management->PostFunnel(FunnelInput("Install", "Done"), true), 0);
  auto waited = std::chrono::steady_clock::now() - start;
  // At least the server's 300 ms delay.
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_EQ(collector.Count(), 1u);
  EXPECT_EQ(sdk.Queue().sendCount, 0);
  // Nothing is left for the sender thread either.
  EXPECT_EQ(sdk.management->Network().QueueLength(), 0u);

  // A failed waiting post is left to the queue, like any other.
  collector.delayMs = 0;
  collector.ga4Status = 500;
  // Returns 0 although GA4 answers 500. The earlier funnel request plus three GA4 attempts give at
  // least 4, all made before the call returned.
  ASSERT_EQ(sdk.management->PostGa4(Ga4Query("Install", "Done"), true), 0);
  EXPECT_GE(collector.Count(), 4u);
  EXPECT_EQ(sdk.Queue().sendCount, 1);
}

// Two reports under one key with different content coexist. Persisting with status 2 removes only
// the one whose content matches, which leaves "second".
TEST(Delivery, ReportsSharingAKeyKeepTheirOwnEntries) {
  Sdk sdk("localhost:" + std::to_string(ClosedPort()));
  CNetworkCommunicate& net = sdk.management->Network();
  const std::string key = "2::1700000000000::Download::Error";
  net.PersistReport(key, "first", 0);
  net.PersistReport(key, "second", 0);
  net.PersistReport(key, "first", 2);
  QueueFile q = sdk.Queue();
  ASSERT_EQ(q.sendCount, 1);
  EXPECT_EQ(q.entries[0].content, "second");
}

TEST(Delivery, DamagedQueueFileCountsAsEmptyAndIsRewritten) {
  // Four kinds of damage: cut short, not text, an array instead of an object, and fields of the
  // wrong types.
  const std::string damaged[] = {
      "{\"send_count\":2,\"send_item\":[{\"task_guid\":\"1::17",  // cut short
      std::string("\x00\x01garbage", 9),
      "[1,2,3]",
      "{\"send_count\":\"two\",\"send_item\":{}}",
  };
  for (const std::string& text : damaged) {
    SCOPED_TRACE(text);
    // Init is held back so the damaged file is in place before the SDK reads it.
    Sdk sdk("localhost:" + std::to_string(ClosedPort()), false, [](SdkSettings& s) { s.retryPauseMs = 60000; });
    ASSERT_TRUE(WriteQueueFile(sdk.scratch.home, kMainPid, text));
    sdk.management->Init(2, kMainPid, kMainPid, "", "", "Molvix Markaway", "1.0.0.0", "");
    EXPECT_NE(sdk.Log().find("Read history: 0/0"), std::string::npos);
    EXPECT_EQ(sdk.Queue().sendCount, 0);  // rewritten as an empty queue
    EXPECT_EQ(sdk.management->PostGa4(Ga4Query("Download", "Go"), false), 0);
    EXPECT_EQ(sdk.Queue().sendCount, 1);
  }
  // Entries of the wrong shape are dropped, the good ones kept.
  const std::string closed = "localhost:" + std::to_string(ClosedPort());
  Sdk sdk(closed, false, [](SdkSettings& s) { s.retryPauseMs = 60000; });
  // Three items: a guid of the wrong type, one complete GA4 entry addressed to the configured
  // host, and an empty array. Only the middle one counts, which gives 1/1.
  WriteQueueFile(sdk.scratch.home, kMainPid,
                 "{\"send_count\":3,\"send_item\":[{\"task_guid\":5},{\"task_guid\":\"1::1::a::b\",\"task_status\":0,"
                 "\"task_content\":\"https://" + closed + "/g/collect?v=2&tid=G&en=b\"},[]]}");
  sdk.management->Init(2, kMainPid, kMainPid, "", "", "Molvix Markaway", "1.0.0.0", "");
  EXPECT_NE(sdk.Log().find("Read history: 1/1"), std::string::npos);
}

// Two instances each write 40 entries into one queue file at the same time; a total of 80 shows
// that neither overwrote the other's writes.
TEST(Delivery, TwoWritersOfOneQueueFileLoseNothing) {
  // Two SDK states stand for two processes sharing the file (the flush copy and a new run).
  SdkScratch scratch;
  SdkSettings s = TestSettings("localhost:" + std::to_string(ClosedPort()));
  CManagement a(scratch.ExePath(), s), b(scratch.ExePath(), s);
  auto writer = [](CManagement& m, const std::string& tag) {
    // Keys differ per writer and per index, so no entry replaces another.
    for (int i = 0; i < 40; ++i) m.Network().PersistReport(tag + std::to_string(i), "payload", 0);
  };
  // Both point at the same per-product folder ("0" before Init).
  std::thread ta(writer, std::ref(a), "a"), tb(writer, std::ref(b), "b");
  ta.join();
  tb.join();
  // ReadQueueFile replays the journal, so sendCount is the entry count, 40 + 40.
  EXPECT_EQ(ReadQueueFile(QueueFilePath(scratch.home, 0)).sendCount, 80);
}

// GA4 entries planted in the file that point elsewhere must be dropped while the history is read.
// The good GA4 entry and the funnel entry must reach only our server.
TEST(Delivery, StoredReportsAreReplayedOnlyToOurCollectors) {
  CollectorServer collector, attacker;
  ASSERT_TRUE(collector.Start());
  ASSERT_TRUE(attacker.Start());
  const std::string ours = collector.HostPort(), theirs = attacker.HostPort();
  struct Planted {
    std::string base;
    const char* why;
  };
  const Planted planted[] = {
      {"https://" + theirs + "/g/collect", "another host"},
      {"https://" + ours + "/collect", "another path"},
      {"http://" + ours + "/g/collect", "not https"},
      {"https://" + ours + "@" + theirs + "/g/collect", "user name or password in the address"},
  };
  Json::Value items(Json::arrayValue);
  auto add = [&items](const std::string& key, const std::string& content) {
    Json::Value e(Json::objectValue);
    e["task_guid"] = key;
    e["task_status"] = 0;
    e["task_content"] = content;
    items.append(e);
  };
  // Each planted entry gets its own key and action, so none replaces another.
  for (size_t i = 0; i < std::size(planted); ++i)
    add("1::1700000000000::Download::Bad" + std::to_string(i),
        Ga4Entry(planted[i].base, "Bad" + std::to_string(i)));
  add("1::1700000000000::Download::Good", Ga4Entry("https://" + ours + "/g/collect", "Good"));
  // A funnel report goes to the configured collector, whatever it holds.
  add("2::1700000000000::Download::Good",
      "{\"actions\":{\"event_action\":\"Good\"},\"common\":{\"cross_end_id\":\"\",\"source_type\":\"downloader\","
      "\"url\":\"https://" + theirs + "/collect\"},\"ts\":1700000000000}\n");
  // send_count matches the items: four planted plus two good ones make 6.
  Json::Value root(Json::objectValue);
  root["send_count"] = static_cast<int>(items.size());
  root["send_item"] = items;

  Sdk sdk(ours, false);
  // Written before Init so the SDK loads it as history.
  ASSERT_TRUE(WriteQueueFile(sdk.scratch.home, kMainPid, payload::StyledFile(root)));
  sdk.management->Init(2, kMainPid, kMainPid, "", "", "Molvix Markaway", "1.0.0.0", "");
  // The planted entries are gone from the file before anything is sent.
  std::string log = sdk.Log();
  // Six stored and two kept after the address check.
  EXPECT_NE(log.find("Read history: 2/2"), std::string::npos) << log;
  for (const Planted& p : planted)
    EXPECT_NE(log.find("Stored GA4 report dropped, its address is not our collector: " + std::string(p.why)),
              std::string::npos)
        << p.base;

  // One GA4 report and one funnel report reach our server.
  EXPECT_TRUE(collector.WaitForCount(2, 10000));
  EXPECT_TRUE(WaitUntil([&] { return sdk.Queue().sendCount == 0; }, 5000));
  // Waits for the sender to go idle, so any late post to the other server would already show in
  // its count.
  EXPECT_TRUE(sdk.management->Network().WaitUntilIdle(20, 5000));
  EXPECT_EQ(attacker.Count(), 0u);
  std::vector<Received> got = collector.Requests();
  ASSERT_EQ(got.size(), 2u);
  // The funnel report goes to /collect even though its body names the other server.
  for (const Received& r : got) {
    if (r.path == "/g/collect") EXPECT_EQ(r.Param("en"), "Good");
    else EXPECT_EQ(r.path, "/collect");
  }
}

// Submits a GA4 report addressed to the other server twice, once queued and once sent at once.
// Both must be dropped with a log line, leaving nothing in the file or the queue.
TEST(Delivery, AReportForAnotherAddressIsNeverSent) {
  // However a report reaches the sender (queued or sent at once), the address is checked there.
  CollectorServer collector, attacker;
  ASSERT_TRUE(collector.Start());
  ASSERT_TRUE(attacker.Start());
  Sdk sdk(collector.HostPort());
  for (bool wait : {false, true}) {
    SCOPED_TRACE(wait ? "sent at once" : "queued");
    const std::string action = wait ? "Waited" : "Queued";
    ASSERT_EQ(sdk.management->Network().SubmitReport("1::1700000000000::Download::" + action,
                                                     Ga4Entry("https://" + attacker.HostPort() + "/g/collect", action),
                                                     true, wait),
              0);
    EXPECT_TRUE(WaitUntil([&] { return sdk.Queue().sendCount == 0; }, 5000));
    EXPECT_TRUE(sdk.management->Network().WaitUntilIdle(20, 5000));
  }
  EXPECT_EQ(attacker.Count(), 0u);
  // One log line per round, two in all.
  EXPECT_EQ(Occurrences(sdk.Log(), "GA4 report dropped unsent, its address is not our collector: another host"), 2u);
  EXPECT_EQ(sdk.management->Network().QueueLength(), 0u);
}

// UpdateCommon keeps extra common fields but drops reserved names. A document with nothing left,
// or one that fails to parse, keeps the earlier extra fields while the other arguments are still
// applied.
TEST(Lifecycle, UpdateCommonKeepsReservedNamesOut) {
  CollectorServer collector;
  ASSERT_TRUE(collector.Start());
  Sdk sdk(collector.HostPort());
  CManagement& m = *sdk.management;
  // Site_Id is dropped; campaign is kept and stored as styled JSON text.
  m.UpdateCommon(R"({"Site_Id":5,"campaign":"spring"})", "u1", "ja", "2.0", 9);
  EXPECT_EQ(m.Snapshot().extraCommon, "{\n\t\"campaign\" : \"spring\"\n}\n");
  m.UpdateCommon(R"({"uid":"x"})", "u2", "de", "3.0", 10);  // nothing left: keeps the last one
  EXPECT_NE(m.Snapshot().extraCommon.find("spring"), std::string::npos);
  // Unparsable text logs an error but still updates the user, language, version and sub pid.
  m.UpdateCommon("{", "u3", "fr", "4.0", 11);
  EXPECT_NE(sdk.Log().find("Extra common parse failed: "), std::string::npos);
  CommonFields c = m.Snapshot();
  EXPECT_NE(c.extraCommon.find("spring"), std::string::npos);
  EXPECT_EQ(c.userId, "u3");
  EXPECT_EQ(c.toolsLang, "fr");
  EXPECT_EQ(c.productVersion, "4.0");
  EXPECT_EQ(c.subPid, 11);

  // A waiting post, so the request is already recorded when it returns and index 0 can be read at
  // once.
  ASSERT_EQ(m.PostFunnel(FunnelInput("Download", "Start"), true), 0);
  Json::Value doc = collector.Requests().at(0).Document();
  EXPECT_EQ(doc["common"]["campaign"], "spring");
  EXPECT_EQ(doc["common"]["user_id"], "u3");
  EXPECT_EQ(doc["common"]["tools_lang"], "fr");
  EXPECT_EQ(doc["common"]["product_version"], "4.0");
  EXPECT_FALSE(doc["common"].isMember("Site_Id"));
}

// Before Init, PostFunnel returns 157 instead of 0, and GetReportObj returns the same object on
// each call.
TEST(Lifecycle, PostsBeforeInitAndTheReportObject) {
  SdkScratch scratch;
  // Port 1 is never reached because the post is refused before sending.
  CManagement m(scratch.ExePath(), TestSettings("localhost:1"));
  EXPECT_EQ(m.PostFunnel(FunnelInput("Download", "Start"), false), 157);  // no session yet
  EXPECT_EQ(GetReportObj(), GetReportObj());
}

// A test.wk with TestEnv in the app folder switches funnel posts to /collector only for the exact
// value "1"; any other value keeps /collect.
TEST(Lifecycle, TestEnvSelectsTheTestCollector) {
  for (const char* value : {"1", "abc"}) {
    SCOPED_TRACE(value);
    CollectorServer collector;
    ASSERT_TRUE(collector.Start());
    SdkScratch scratch;
    WriteFile(scratch.appDir + "/test.wk", std::string("[Configs]\nTestEnv=") + value + "\n");
    CManagement m(scratch.ExePath(), TestSettings(collector.HostPort()));
    m.Init(2, kMainPid, kMainPid, "", "", "P", "1.0", "");
    ASSERT_EQ(m.PostFunnel(FunnelInput("Download", "Start"), true), 0);
    EXPECT_EQ(collector.Requests().at(0).path, std::string(value) == "1" ? "/collector" : "/collect");
  }
}

// proxy.txt in the app folder takes effect between posts. A first word naming a closed port makes
// the post fail with code 7 and status 0, and an empty file lets it go directly and get 200.
TEST(Lifecycle, ProxyFileFirstWordIsTheProxy) {
  CollectorServer collector;
  ASSERT_TRUE(collector.Start());
  Sdk sdk(collector.HostPort());
  // A proxy where nothing listens: the post cannot connect, and the words after it are ignored.
  WriteFile(sdk.scratch.appDir + "/proxy.txt", "127.0.0.1:" + std::to_string(ClosedPort()) + " other words\n");
  EXPECT_EQ(sdk.management->Network().PostData("https://" + collector.HostPort() + "/collect", "{}"), 0);
  EXPECT_NE(sdk.Log().find("PostDataError: 7, "), std::string::npos);
  WriteFile(sdk.scratch.appDir + "/proxy.txt", "");
  EXPECT_EQ(sdk.management->Network().PostData("https://" + collector.HostPort() + "/collect", "{}"), 200);
}

// With the extra CA cleared, the TLS handshake fails before any request is recorded, which gives
// libcurl code 60, its certificate verification failure.
TEST(Lifecycle, UntrustedCollectorCertificateIsRefused) {
  CollectorServer collector;
  ASSERT_TRUE(collector.Start());
  Sdk sdk(collector.HostPort());
  platform::SetExtraCaBundle("");  // the development CA no longer trusted
  EXPECT_EQ(sdk.management->Network().PostData("https://" + collector.HostPort() + "/collect", "{}"), 0);
  EXPECT_EQ(collector.Count(), 0u);
  EXPECT_NE(sdk.Log().find("PostDataError: 60, "), std::string::npos);
  TestSettings(collector.HostPort());  // trusted again for later tests
}

// Two reports are queued against a closed port with a long retry pause, and then that instance is
// destroyed. A second instance started with -sendrestlogs must send both to the live server,
// report exit code 0 and leave the queue empty, all inside Init.
TEST(FlushMode, DeliversTheRestThenEnds) {
  CollectorServer collector;
  ASSERT_TRUE(collector.Start());
  Sdk sdk("localhost:" + std::to_string(ClosedPort()), true, [](SdkSettings& s) { s.retryPauseMs = 60000; });
  ASSERT_EQ(sdk.management->PostFunnel(FunnelInput("Download", "Start"), false), 0);
  ASSERT_EQ(sdk.management->PostFunnel(FunnelInput("Download", "Finish"), false), 0);
  sdk.management.reset();

  // Built on the same scratch folder, so it finds the same queue file.
  CManagement copy(sdk.scratch.ExePath(), TestSettings(collector.HostPort()));
  int exitCode = -1;
  copy.SetCommandLine(L"-sendrestlogs");
  copy.SetExitHandler([&](int code) { exitCode = code; });
  copy.Init(2, kMainPid, kMainPid, "", "", "Molvix Markaway", "1.0.0.0", "");
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(collector.Count(), 2u);
  EXPECT_EQ(sdk.Queue().sendCount, 0);
  std::string log = sdk.Log();
  // In the combined log text, the begin line must come before the end line.
  EXPECT_LT(log.find("Send rest logs, wait begin"), log.find("Send rest logs, wait end"));
}

// A flush limited to 1000 ms against a closed port must give up after about that time, still exit
// with 0, and leave the one stored report on disk.
TEST(FlushMode, GivesUpAfterItsTimeLimitLeavingTheRestOnDisk) {
  Sdk sdk("localhost:" + std::to_string(ClosedPort()), false, [](SdkSettings& s) {
    s.flushLimitMs = 1000;
    s.retryPauseMs = 200;
  });
  int exitCode = -1;
  sdk.management->SetCommandLine(L"setup -sendrestlogs");
  sdk.management->SetExitHandler([&](int code) { exitCode = code; });
  // One funnel entry is stored before Init, so the flush has a report it can never deliver.
  WriteQueueFile(sdk.scratch.home, kMainPid,
                 "{\"send_count\":1,\"send_item\":[{\"task_guid\":\"2::1700000000000::a::b\",\"task_status\":0,"
                 "\"task_content\":\"{\\\"source_type\\\":1,\\\"cross_end_id\\\":2}\"}]}");
  auto start = std::chrono::steady_clock::now();
  sdk.management->Init(2, kMainPid, kMainPid, "", "", "Molvix Markaway", "1.0.0.0", "");
  auto took = std::chrono::steady_clock::now() - start;
  // At least the 1000 ms limit, with retries every 200 ms until then, and under a 4 s margin.
  EXPECT_GE(took, std::chrono::milliseconds(1000));
  EXPECT_LT(took, std::chrono::seconds(4));
  EXPECT_EQ(exitCode, 0);
  EXPECT_NE(sdk.Log().find("Send rest logs, time limit of 1000 ms reached, "), std::string::npos);
  EXPECT_NE(sdk.Log().find("Send rest logs, wait end"), std::string::npos);
  EXPECT_EQ(sdk.Queue().sendCount, 1);
}
