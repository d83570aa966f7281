// The analytics front end over a real SDK state and a collector on 127.0.0.1: what the collector
// receives for the installer's reports, the funnel flows, the date file and the shared members.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "platform/StoredDocument.h"
#include "ReportFixture.h"
#include "report/SingleUserLog.h"
#include "report_sdk/ReportBuildConfig.h"
#include "report_sdk/WebLog.h"
#include "util/Helpers.h"

using namespace kvreport;
using namespace kvtest;

namespace {

// Builds the base class's Environment from the SDK object, an auto-run predicate and SetupPath
// converted to a wide string. Tests can therefore hand in a recording SDK or nullptr, and decide
// auto-run at each call.
class TestUserLog : public CSingleUserLog {
 public:
  TestUserLog(IWebLog* report, std::function<bool()> autoRun)
      : CSingleUserLog(Environment{report, std::move(autoRun), Utf8ToWide(SetupPath())}) {}
};

// Members are destroyed in reverse order of declaration. So the front end goes first, then the
// WebLog it points at, then the CManagement that WebLog was built over, then the scratch SDK home
// and the collector.
struct FrontEnd {
  CollectorServer collector;
  SdkScratch scratch;
  std::unique_ptr<CManagement> management;
  std::unique_ptr<WebLog> report;
  std::unique_ptr<TestUserLog> log;
  // Read through the lambda that captures this on every call, so flipping it changes how the
  // existing front end behaves without reopening it.
  bool autoRun = false;
  std::string logDir;

  // The defaults are site 61 and a non-toolkit build. The collector is started first because
  // CManagement is built with its HostPort. mkdir's result is ignored, so a log folder that
  // already exists is fine.
  explicit FrontEnd(int siteId = 61, bool toolkitBuild = false) {
    EXPECT_TRUE(collector.Start());
    management = std::make_unique<CManagement>(scratch.ExePath(), TestSettings(collector.HostPort()));
    report = std::make_unique<WebLog>(*management);
    logDir = scratch.home / "logs";
    mkdir(logDir.c_str(), 0755);
    Open(siteId, toolkitBuild);
  }
  // A run of the installer: a fresh front end over the same SDK and log folder.
  void Open(int siteId, bool toolkitBuild) {
    // Reassigning the unique_ptr destroys the previous front end only after the new one is built.
    // The log folder is set before InitReport, and the date file galog.json read by GaLog lives in
    // that folder. That is how tests that write the file and then call Open get their contents
    // seen.
    log = std::make_unique<TestUserLog>(report.get(), [this] { return autoRun; });
    LogPaths paths;
    paths.logDir = Utf8ToWide(logDir);
    log->SetLogPaths(paths);
    log->InitReport(127, siteId, "1.0.0.0", "Molvix Markaway", "https://download.localhost/markaway/Setup_bing.exe",
                    toolkitBuild, kMainPid);
  }
  // Returns every request received so far, not only the new ones, so tests index cumulatively. For
  // example, after Wait(4) a later Wait(7) reads its new posts at 4 to 6. On a timeout the message
  // shows how many arrived.
  std::vector<Received> Wait(size_t count) {
    EXPECT_TRUE(collector.WaitForCount(count, 10000)) << collector.Count() << " of " << count;
    return collector.Requests();
  }
  // The parse result is not checked; callers probe the fields they need, such as isInt on "day".
  Json::Value GaLog() {
    std::string text;
    ReadFile(logDir + "/galog.json", text);
    Json::Value v;
    platform::ParseJsonText(text, v);
    return v;
  }
};

// Checks one post of the FlowError funnel sequence: it must go to /collect, its actions must carry
// the fixed type, name and category, the label must be the literal text "null", and it must have
// the given action and func_step. An ASSERT here only leaves this helper.
void ExpectStep(const Received& r, const char* action, int step) {
  ASSERT_EQ(r.path, "/collect");
  Json::Value a = r.Document()["actions"];
  EXPECT_EQ(a["event_type"], "CoreFuncEvent");
  EXPECT_EQ(a["core_func_name"], "FlowError");
  EXPECT_EQ(a["event_category"], "Download");
  EXPECT_EQ(a["event_action"], action);
  EXPECT_EQ(a["event_label"], "null");
  EXPECT_EQ(a["func_step"], step);
}

// Checks the ErrorReporting/Error post that precedes a FlowError sequence, carrying the error code
// as MainErrorType.
void ExpectPair(const Received& r, const char* code) {
  ASSERT_EQ(r.path, "/collect");
  Json::Value a = r.Document()["actions"];
  EXPECT_EQ(a["event_type"], "event");
  EXPECT_EQ(a["event_category"], "ErrorReporting");
  EXPECT_EQ(a["event_action"], "Error");
  EXPECT_EQ(a["MainErrorType"], code);
}

}  // namespace

// The first FlowError yields four posts in order: the pair, CoreFuncStart at step 0, the code at
// step 1, then the GA4 event on /g/collect. A second error while the sequence is open adds three
// more: the pair, the code at step 2 with no new start, and the GA4 event.
TEST(FrontEnd, FlowErrorSendsThePairTheStepsAndTheGa4Event) {
  FrontEnd f;
  ASSERT_EQ(f.log->AddUserEvent("Other", "FlowError", "DL003", kNoWait), 0);
  std::vector<Received> got = f.Wait(4);
  ExpectPair(got[0], "DL003");
  ExpectStep(got[1], "CoreFuncStart", 0);
  ExpectStep(got[2], "DL003", 1);
  ASSERT_EQ(got[3].path, "/g/collect");
  EXPECT_EQ(got[3].Param("tid"), MEASUREMENT_ID);
  EXPECT_EQ(got[3].Param("ep.kv_category"), "Other");
  EXPECT_EQ(got[3].Param("ep.kv_action"), "FlowError");
  EXPECT_EQ(got[3].Param("ep.kv_label"), "DL003");
  EXPECT_EQ(got[3].Param("en"), "FlowError");

  ASSERT_EQ(f.log->AddUserEvent("Other", "FlowError", "DL010", kNoWait), 0);
  got = f.Wait(7);
  ASSERT_EQ(got.size(), 7u);
  ExpectPair(got[4], "DL010");
  ExpectStep(got[5], "DL010", 2);
  EXPECT_EQ(got[6].Param("ep.kv_label"), "DL010");

  // Closing the window ends the sequence that was opened.
  ASSERT_EQ(f.log->AddUserEvent("CrashRate", "Close", "", kNoWait), 0);
  // Close adds two posts: CoreFuncEnd at step 0, which ends the open sequence, and its own GA4
  // event, bringing the total to 9.
  got = f.Wait(9);
  ExpectStep(got[7], "CoreFuncEnd", 0);
  EXPECT_EQ(got[8].Param("ep.kv_action"), "Close");
}

// With kWait the count is already 1 when the call returns, and with no sequence open Close sends
// only the GA4 event. The toolkit action opens a sequence named FlowIsChToolKitError whose first
// code step is 1.
TEST(FrontEnd, CloseWithoutAnErrorSendsOnlyTheGa4EventAndToolkitErrorsHaveTheirOwnSequence) {
  FrontEnd f;
  ASSERT_EQ(f.log->AddUserEvent("CrashRate", "Close", "", kWait), 0);
  ASSERT_EQ(f.collector.Count(), 1u);
  EXPECT_EQ(f.collector.Requests()[0].path, "/g/collect");

  ASSERT_EQ(f.log->AddUserEvent("Download", "FlowErrorIsChToolKitErrorCode", "TK7", kWait), 0);
  std::vector<Received> got = f.Wait(4);
  Json::Value start = got[1].Document(), step = got[2].Document();
  EXPECT_EQ(start["actions"]["core_func_name"], "FlowIsChToolKitError");
  EXPECT_EQ(start["actions"]["event_action"], "CoreFuncStart");
  EXPECT_EQ(step["actions"]["event_action"], "TK7");
  EXPECT_EQ(step["actions"]["func_step"], 1);
  EXPECT_EQ(got[3].path, "/g/collect");
}

// What the front end hands the SDK: the wait flag as given, the kit flag as the document's
// "kit_type" (2, else the build's: 0 here). Bare flags, as callers not yet on the names pass them,
// mean the same.
TEST(FrontEnd, TheFlagsReachTheSdk) {
  struct Post {
    std::string document;
    bool wait;
  };
  // Posts go nowhere: Init and the update calls return 0, and both PostFunnel and PostGa4 append
  // to one list, so the order across the two kinds is kept.
  class CRecordingSdk : public IWebLog {
   public:
    int Init(int, int, int, const char*, const char*, const char*, const char*, const char*) override { return 0; }
    int SetDownloaderInfo(int, int, const char*, const char*) override { return 0; }
    int UpdateCommon(const char*, const char*, const char*, const char*, int) override { return 0; }
    int PostFunnel(const char* document, bool wait) override {
      posts.push_back({document, wait});
      return 0;
    }
    int PostGa4(const char* query, bool wait) override {
      posts.push_back({query, wait});
      return 0;
    }
    std::vector<Post> posts;
  } sdk;
  TestUserLog log(&sdk, [] { return false; });

  // Each row gives a send call with the wait flag it should pass and the kit_type the posted
  // document should carry.
  struct Case {
    std::function<int()> send;
    bool wait;
    int kitType;
  } cases[] = {
      {[&] { return log.AddUserLog_funnelPair("Download", "A", "k", "v", kWait, kKit); }, true, 2},
      {[&] { return log.AddUserLog_funnelPair("Download", "A", "k", "v", kNoWait, kNoKit); }, false, 0},
      {[&] { return log.AddUserLog_funnel("E", "", 0, "Download", "A", "", kWait, kNoKit); }, true, 0},
      {[&] { return log.AddUserLog_funnelEx("Download", "A", {{"k", "v"}}, kNoWait, kKit); }, false, 2},
      {[&] { return log.AddUserLog_funnelPair("Download", "A", "k", "v", kWait, kKit); }, true, 2},
      {[&] { return log.AddUserLog_funnel("E", "", 0, "Download", "A", "", kNoWait, kKit); }, false, 2},
      {[&] { return log.AddUserLog_funnelEx("Download", "A", {{"k", "v"}}, kWait, kNoKit); }, true, 0},
  };
  // posts is cleared before each row, so index 0 is that row's only post; the streamed i names the
  // failing row.
  for (size_t i = 0; i < std::size(cases); ++i) {
    sdk.posts.clear();
    ASSERT_EQ(cases[i].send(), 0);
    ASSERT_EQ(sdk.posts.size(), 1u);
    EXPECT_EQ(sdk.posts[0].wait, cases[i].wait) << i;
    Json::Value doc;
    ASSERT_TRUE(platform::ParseJsonText(sdk.posts[0].document, doc));
    EXPECT_EQ(doc["kit_type"], cases[i].kitType) << i;
  }

  // An event's wait flag reaches the pair, the sequence and the GA4 event alike; toolkit errors
  // are typed as such, the other sequences by the build.
  for (EnumReportWait wait : {kNoWait, kWait}) {
    sdk.posts.clear();
    ASSERT_EQ(log.AddUserEvent("Other", "FlowError", "DL003", wait), 0);
    // Three or more posts, because the first pass opens the sequence (pair, start, step, GA4) and
    // the second finds it open (pair, step, GA4). So posts[1] is the start the first time and the
    // step the second time, and both carry the build's kit_type 0.
    ASSERT_GE(sdk.posts.size(), 3u);
    for (const Post& p : sdk.posts) EXPECT_EQ(p.wait, wait == kWait);
    Json::Value step;
    ASSERT_TRUE(platform::ParseJsonText(sdk.posts[1].document, step));
    EXPECT_EQ(step["kit_type"], 0);
  }
  sdk.posts.clear();
  // Unlike FlowError, the toolkit event sends no pair. Its start and step carry kit_type 2 even
  // though this build's kit type is 0.
  ASSERT_EQ(log.AddUserEvent("Download", "FlowErrorIsChToolKitErrorCode", "TK7", kNoWait), 0);
  ASSERT_EQ(sdk.posts.size(), 3u);  // the sequence's start, its step, the GA4 event
  for (int i : {0, 1}) {
    Json::Value doc;
    ASSERT_TRUE(platform::ParseJsonText(sdk.posts[i].document, doc));
    EXPECT_EQ(doc["kit_type"], 2);
  }
}

// With auto-run on, each sender returns -99 and nothing reaches the collector, the network queue
// or the queue file. Once auto-run is off, the next FlowError still opens at CoreFuncStart 0 and
// step 1, so the refused event neither opened nor advanced a sequence.
TEST(FrontEnd, AutoRunSendsNothingAndLeavesTheSequencesAlone) {
  FrontEnd f;
  f.autoRun = true;
  EXPECT_EQ(f.log->AddUserEvent("Other", "FlowError", "DL003", kWait), -99);
  EXPECT_EQ(f.log->AddUserLog_funnel("E", "", 0, "Download", "Start", "", kWait, kNoKit), -99);
  EXPECT_EQ(f.log->AddUserLog_funnelPair("Download", "Speed", "k", "v", kWait, kNoKit), -99);
  EXPECT_EQ(f.collector.Count(), 0u);
  EXPECT_EQ(f.management->Network().QueueLength(), 0u);
  EXPECT_EQ(ReadQueueFile(QueueFilePath(f.scratch.home, kMainPid)).sendCount, -1);  // never written

  f.autoRun = false;
  ASSERT_EQ(f.log->AddUserEvent("Other", "FlowError", "DL003", kWait), 0);
  std::vector<Received> got = f.Wait(4);
  ExpectStep(got[1], "CoreFuncStart", 0);
  ExpectStep(got[2], "DL003", 1);
}

// With no SDK object, both the event path and the funnel path return -1.
TEST(FrontEnd, WithoutAReportObjectSendsFail) {
  TestUserLog log(nullptr, [] { return false; });
  EXPECT_EQ(log.AddUserEvent("Other", "FlowError", "DL003", kNoWait), -1);
  EXPECT_EQ(log.AddUserLog_funnelPair("Download", "Speed", "k", "v", kNoWait, kNoKit), -1);
}

// Each row builds its own front end, so Wait(1)[0] is that row's event. The rows fix cd2 and cd8:
// site 290 non-toolkit gives CN and "1", site 84 toolkit gives PPC and "0", and site 61
// non-toolkit gives SEO and "1".
TEST(FrontEnd, CustomDimensionsCarryTheChannelAndTheRun) {
  struct Case {
    int siteId;
    bool toolkit;
    const char* kind;
    const char* cd8;
  };
  for (const Case& c : {Case{290, false, "CN", "1"}, Case{84, true, "PPC", "0"}, Case{61, false, "SEO", "1"}}) {
    FrontEnd f(c.siteId, c.toolkit);
    ASSERT_EQ(f.log->AddUserEvent("Download", "Start", "a b", kWait), 0);
    Received r = f.Wait(1)[0];
    EXPECT_EQ(r.Param("ep.cd2"), c.kind);
    EXPECT_EQ(r.Param("ep.cd8"), c.cd8);
    EXPECT_EQ(r.Param("ep.cd1"), f.log->GetToolsVersion());
    EXPECT_EQ(r.Param("ep.cd4"), "Molvix Markaway");
    EXPECT_EQ(r.Param("ep.cd7"), f.log->GetOsLabel());
    EXPECT_FALSE(r.Param("ep.cd3").empty());
    EXPECT_FALSE(r.Param("ep.cd5").empty());
    EXPECT_EQ(r.Param("ep.kv_productname"), "Downloader");
    EXPECT_EQ(r.Param("ep.kv_productversion"), f.log->GetToolsVersion());
  }
}

// A toolkit build shows up in the snapshot as type 2 and kitType 1, with language "en".
// UpdateLanguageAndVersion with LANG_CHINESE turns the language into "zh-cn", replaces
// productVersion and sets subPid to 0.
TEST(FrontEnd, InitReportStartsTheSdkAndUpdatesReachIt) {
  FrontEnd f(61, true);
  CommonFields c = f.management->Snapshot();
  EXPECT_EQ(c.type, 2);
  EXPECT_EQ(c.mainPid, kMainPid);
  EXPECT_EQ(c.subPid, kMainPid);
  EXPECT_EQ(c.product, "Molvix Markaway");
  EXPECT_EQ(c.productVersion, "1.0.0.0");
  EXPECT_EQ(c.downloaderId, 127);
  EXPECT_EQ(c.kitType, 1);
  EXPECT_EQ(c.toolsLang, "en");
  EXPECT_EQ(c.toolsVersion, f.log->GetToolsVersion());
  EXPECT_FALSE(c.toolsVersion.empty());

  f.log->UpdateLanguageAndVersion(LANG_CHINESE, "5.0.1.2");
  c = f.management->Snapshot();
  EXPECT_EQ(c.toolsLang, "zh-cn");
  EXPECT_EQ(c.productVersion, "5.0.1.2");
  EXPECT_EQ(c.subPid, 0);
}

// The first funnel post after a fresh date file has is_new 1, and galog.json gets an integer year
// and the tools version. A second Open on the same day gives is_new 0.
TEST(FrontEnd, NewDayAndToolsVersionInTheDateFile) {
  FrontEnd f;
  ASSERT_EQ(f.log->AddUserLog_funnelPair("Download", "Speed", "speed", "1MB/s", kWait, kNoKit), 0);
  EXPECT_EQ(f.Wait(1)[0].Document()["common"]["is_new"], 1);
  Json::Value galog = f.GaLog();
  EXPECT_TRUE(galog["year"].isInt());
  EXPECT_EQ(galog["version"], f.log->GetToolsVersion());

  f.Open(61, false);  // a second run the same day
  ASSERT_EQ(f.log->AddUserLog_funnelPair("Download", "Speed2", "speed", "2MB/s", kWait, kNoKit), 0);
  EXPECT_EQ(f.Wait(2)[1].Document()["common"]["is_new"], 0);

  // Flipping to 2 when the stored day is 1, and to 1 otherwise, makes the stored day differ from
  // the one just written, whatever today is.
  galog["day"] = galog["day"].asInt() == 1 ? 2 : 1;  // the last first run was another day
  WriteFile(f.logDir + "/galog.json", payload::StyledFile(galog));
  f.Open(61, false);
  ASSERT_EQ(f.log->AddUserLog_funnelPair("Download", "Speed3", "speed", "3MB/s", kWait, kNoKit), 0);
  EXPECT_EQ(f.Wait(3)[2].Document()["common"]["is_new"], 1);
  EXPECT_EQ(f.GaLog()["version"], f.log->GetToolsVersion());  // kept while the date changed

  // A truncated object, an array and wrongly typed fields each count as a new day once. The date
  // is then rewritten with an integer day, so the very next check is false.
  for (const char* broken : {"{\"year\":", "[]", "{\"year\":\"2024\",\"month\":{},\"day\":[]}"}) {
    WriteFile(f.logDir + "/galog.json", broken);
    EXPECT_TRUE(f.log->CheckNewDay()) << broken;
    EXPECT_TRUE(f.GaLog()["day"].isInt()) << broken;
    EXPECT_FALSE(f.log->CheckNewDay()) << broken;
  }
}

// A file of 1001 opening brackets is unreadable as the date file. On Open it is moved byte for
// byte to ".corrupt", a fresh date is written, and the leftover ".tmp-" file is removed.
TEST(FrontEnd, ADamagedDateFileIsSetAsideAndLeftoversGoAtStart) {
  FrontEnd f;
  const std::string galog = f.logDir + "/galog.json";
  const std::string deep(1001, '[');
  WriteFile(galog, deep);
  WriteFile(galog + ".tmp-Xy12ab", "{\"year\":");
  f.Open(61, false);
  std::string kept;
  EXPECT_TRUE(ReadFile(galog + ".corrupt", kept));
  EXPECT_EQ(kept, deep);
  EXPECT_TRUE(f.GaLog()["day"].isInt());
  EXPECT_NE(access((galog + ".tmp-Xy12ab").c_str(), F_OK), 0);
}

// Every set-aside name taken: the damaged date file stays as it is. Each run counts as the
// day's first, and neither the date nor the tools version is written over it.
TEST(FrontEnd, ADamagedDateFileThatCannotBeSetAsideIsNotWrittenOver) {
  FrontEnd f;
  const std::string galog = f.logDir + "/galog.json";
  const std::string deep(1001, '[');
  ASSERT_TRUE(WriteFile(galog, deep));
  ASSERT_TRUE(BlockSetAside(galog));
  f.Open(61, false);
  EXPECT_TRUE(f.log->CheckNewDay());
  EXPECT_TRUE(f.log->CheckNewDay());
  // RecordToolsVersion reports false because it does not write over the damaged file.
  EXPECT_FALSE(f.log->RecordToolsVersion("9.9.9.9"));
  std::string kept;
  EXPECT_TRUE(ReadFile(galog, kept) && kept == deep);
  EXPECT_TRUE(SetAsideNamesUntouched(galog));
}

// Each pair becomes a key in actions, and a pair may set event_label. A pair with an empty key is
// dropped, and event_type stays "event".
TEST(FrontEnd, FunnelExPairsJoinTheActions) {
  FrontEnd f;
  ASSERT_EQ(f.log->AddUserLog_funnelEx("Download", "Info", {{"", "dropped"}, {"speed", "1MB/s"}, {"event_label", "x"}},
                                       kWait, kNoKit),
            0);
  Json::Value a = f.Wait(1)[0].Document()["actions"];
  EXPECT_EQ(a["speed"], "1MB/s");
  EXPECT_EQ(a["event_label"], "x");
  EXPECT_EQ(a["event_type"], "event");
  EXPECT_FALSE(a.isMember(""));
}

TEST(FrontEnd, AReportSentButNotStoredIsPostedOnce) {
  FrontEnd f;
  // A file where the queue's folder belongs: the SDK sends its reports but cannot keep them.
  const std::string backup = f.scratch.home / ("home/.local/share/ZEDariZiradeVIR/" + std::to_string(kMainPid) + "/backup");
  ASSERT_EQ(RunProcess({"/bin/rm", "-rf", backup}).exitCode, 0);
  ASSERT_TRUE(WriteFile(backup, "in the way"));
  // Waiting for the network to go idle first keeps earlier startup posts out of the count. Both
  // calls return -2 (sent but not stored), and the collector gets exactly two more requests, one
  // for each call, not retried.
  ASSERT_TRUE(f.management->Network().WaitUntilIdle(20, 10000));
  const size_t before = f.collector.Count();
  EXPECT_EQ(f.log->AddUserLog_funnelPair("Download", "Once", "k", "v", kWait, kNoKit), -2);
  EXPECT_EQ(f.log->AddUserEvent("Download", "Once", "x", kNoWait), -2);
  ASSERT_TRUE(f.management->Network().WaitUntilIdle(20, 10000));
  EXPECT_EQ(f.collector.Count(), before + 2);
}

// A 5000-character label makes the GA4 query too long: the call returns -1 and nothing is queued,
// so the query is refused rather than cut.
TEST(FrontEnd, OversizedGa4QueryIsRefusedWhole) {
  FrontEnd f;
  EXPECT_EQ(f.log->AddUserEvent("Download", "Start", std::string(5000, 'x').c_str(), kNoWait), -1);
  EXPECT_EQ(f.management->Network().QueueLength(), 0u);
}

TEST(FrontEnd, WindowValuesAndTheirCaches) {
  TestUserLog log(nullptr, [] { return false; });
  EXPECT_EQ(log.GetProductVersion(), "");  // no window yet
  EXPECT_EQ(log.GetToolsLang(), "");
  std::string version;
  int language = LANG_JAPANESE;
  log.SetWindowProviders([&] { return version; }, [&] { return language; });
  EXPECT_EQ(log.GetProductVersion(), "");
  version = "3.1.0.0";
  EXPECT_EQ(log.GetProductVersion(), "3.1.0.0");  // an empty value is looked up again
  version = "4.0.0.0";
  EXPECT_EQ(log.GetProductVersion(), "3.1.0.0");
  EXPECT_EQ(log.GetToolsLang(), "ja");
  language = LANG_GERMAN;
  EXPECT_EQ(log.GetToolsLang(), "de");
  log.languageLocked = true;
  language = LANG_FRENCH;
  EXPECT_EQ(log.GetToolsLang(), "de");
}

// A size of 0 and an empty URL are not stored, and a later 0 for a known URL keeps 1234. Unknown
// URLs give 0. With no log folder, CheckNewDay is always true and RecordToolsVersion writes
// nothing.
TEST(FrontEnd, SharedMembers) {
  TestUserLog log(nullptr, [] { return false; });
  log.RememberContentLength("https://cdn.localhost/a.exe", 1234);
  log.RememberContentLength("https://cdn.localhost/a.exe", 0);  // size 0 is not stored
  log.RememberContentLength("", 99);
  EXPECT_EQ(log.LookUpContentLength("https://cdn.localhost/a.exe"), 1234);
  EXPECT_EQ(log.LookUpContentLength("https://cdn.localhost/b.exe"), 0);
  EXPECT_EQ(log.LookUpContentLength(""), 0);
  EXPECT_TRUE(log.WaitThreadForExit());
  // Without a log folder there is no date file, and every run counts as a day's first.
  EXPECT_TRUE(log.CheckNewDay());
  EXPECT_FALSE(log.RecordToolsVersion("1.2.3.4"));

  // The click id is the digits after the last "_". "Installer_2739_12345.exe" gives 12345. No "_"
  // gives "", and "setup_777" with no "." at all also gives "".
  EXPECT_EQ(CSingleUserLog::ClickIdFromFileName("Installer_12345.exe"), "12345");
  EXPECT_EQ(CSingleUserLog::ClickIdFromFileName("Installer_2739_12345.exe"), "12345");
  EXPECT_EQ(CSingleUserLog::ClickIdFromFileName("Installer.exe"), "");
  EXPECT_EQ(CSingleUserLog::ClickIdFromFileName("my.app_777"), "777");  // the "." before the "_"
  EXPECT_EQ(CSingleUserLog::ClickIdFromFileName("setup_777"), "");
}
