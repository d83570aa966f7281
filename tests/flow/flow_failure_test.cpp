// The install thread against the dev server on its failure roads (failed download attempts,
// checks that fail, an installer that outruns its limit, an unusable server answer) and with the
// files an earlier run left behind or without a download folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/cms.h>
#include <openssl/objects.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <thread>

#include "FlowFixture.h"
#include "InstallTestSupport.h"
#include "download/DownLoadImpl.h"
#include "download/DownloadSession.h"
#include "download/DownloadTypes.h"
#include "install/CodeSignature.h"
#include "install/FuntionImpl.h"
#include "log/Logging.h"
#include "report/SingleUserLog.h"
#include "util/Helpers.h"

using namespace kvflow;
using namespace kvtest;

namespace {
using InstallFlow = FlowTest;
}  // namespace

TEST_F(InstallFlow, TwelveFailedAttemptsReportEachAndFail) {
  // Every slice stalls: each attempt ends for lack of progress, after a short stall limit.
  DownloadLimits limits;
  limits.stallTimeoutMs = 300;
  limits.sliceTimeoutSec = 1;
  limits.threadStopWaitMs = 2000;
  Serve();
  devserver::FaultRule stall;
  stall.path = "/markaway/";
  stall.method = "GET";
  stall.stallAfter = 0;
  stall.stallMs = 100;
  server().AddFault(stall);
  auto window = MakeWindow();
  window->m_downloadLimits = limits;
  ASSERT_TRUE(window->StartInstallThread());
  Received received = PlayWindow(*window);

  ASSERT_EQ(received.items.size(), 1u);
  EXPECT_EQ(received.items[0].message, WM_DOWNLOADFAIL);
  EXPECT_EQ(received.items[0].wParam, static_cast<uintptr_t>(ERR_NO_SPEED));
  EXPECT_TRUE(WaitFor([&] { return FlowErrors().size() == 12; })) << FlowErrors().size();
  EXPECT_EQ(FlowErrors(), std::vector<std::string>(12, "DL011"));
  EXPECT_TRUE(WaitFor([&] { return Ga4Events("DownErrorCode").size() == 1; }));
  EXPECT_EQ(Ga4Events("DownErrorCode")[0]["ep.kv_label"].asString(), "error_10");
  const std::string log = LogText();
  EXPECT_EQ(Count(log, " Tasks info, round end, current = "), 12u);
  for (int i = 0; i <= 10; ++i) EXPECT_TRUE(Contains(log, " The Retry Frequency is: " + std::to_string(i) + "\n")) << i;
  EXPECT_EQ(Count(log, " The Retry Frequency is: 11\n"), 1u);
  EXPECT_TRUE(Records("/api/exception/send").empty());
}

TEST_F(InstallFlow, ARedirectLoopIsReportedAndEndsTheDownload) {
  Serve();
  // The size probe (it follows up to 5 redirects) runs into a redirect loop: no later attempt
  // or probe can mend that, so the download ends after that one probe.
  devserver::FaultRule loop;
  loop.path = "/markaway/";
  loop.method = "HEAD";
  loop.redirect = "self";
  loop.times = 60;
  server().AddFault(loop);
  auto window = MakeWindow();
  ASSERT_TRUE(window->StartInstallThread());
  Received received = PlayWindow(*window);

  ASSERT_EQ(received.Messages(), std::vector<unsigned int>{WM_DOWNLOADFAIL});
  EXPECT_EQ(received.items[0].wParam, static_cast<uintptr_t>(ERR_TOO_MANY_REDIRECTS));
  EXPECT_TRUE(WaitFor([&] { return FlowErrors() == std::vector<std::string>{"DL022"}; }))
      << ::testing::PrintToString(FlowErrors());
  Json::Value form;
  ASSERT_TRUE(AlertReceived("Url_Too_Many_Redirects", form));
  EXPECT_EQ(form["pid"].asString(), "127");
  const std::string log = LogText();
  EXPECT_TRUE(Contains(log, " Send error report1, response is {\"code\":200,\"msg\":\"received\"}, return 0"));
  EXPECT_EQ(Count(log, " Tasks info, round end, current = "), 1u);
  EXPECT_TRUE(Contains(log, " GetSize: Download, error:47/Null/"));
}

// Anyone on the path could hand a plain-HTTP download another (older, still signed) package: the
// package is fetched over HTTPS only, and a redirect to plain HTTP ends the download.
TEST_F(InstallFlow, ThePackageIsNeverFetchedOverPlainHttp) {
  const struct {
    const char* what;
    bool httpAddress;  // the server names the package over http://
  } cases[] = {{"an http:// address", true}, {"a redirect to http://", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Serve();
    const std::string plain = "http://127.0.0.1:" + std::to_string(server().httpsPort()) + "/markaway/MarkawaySetup.exe";
    std::map<std::string, std::string> labels;
    if (c.httpAddress) {
      for (const char* key : {"Download_url", "Extra_download_url"}) {
        server().SetDownloaderValue(key, plain);
        labels[key] = plain;
      }
    } else {
      devserver::FaultRule r;
      r.path = "/markaway/";
      r.redirect = plain;
      server().AddFault(r);
    }
    auto window = MakeWindow(labels);
    ASSERT_TRUE(window->StartInstallThread());
    Received received = PlayWindow(*window);
    ASSERT_EQ(received.Messages(), std::vector<unsigned int>{WM_DOWNLOADFAIL});
    EXPECT_EQ(received.items[0].wParam, static_cast<uintptr_t>(ERR_BAD_URL));
    for (const auto& r : Records("/markaway/")) EXPECT_NE(r["method"].asString(), "GET");
    EXPECT_FALSE(Exists(InstallDir() + "/Markaway.exe"));
  }
}

TEST_F(InstallFlow, WrongMd5WithAValidSignatureIsReportedAndInstalled) {
  Serve();
  server().SetDownloaderValue("Md5", "0123456789abcdef0123456789abcdef");
  auto window = MakeWindow();
  ASSERT_TRUE(window->StartInstallThread());
  Received received = PlayWindow(*window);

  EXPECT_EQ(received.Messages(), (std::vector<unsigned int>{WM_DOWNLOADFINISH, WM_INSTALLSTART, WM_INSTALLFINISH}));
  EXPECT_EQ(access((InstallDir() + "/Markaway.exe").c_str(), X_OK), 0);
  EXPECT_TRUE(WaitFor([&] { return FlowErrors() == std::vector<std::string>{"DL013"}; }));
  Json::Value form;
  ASSERT_TRUE(AlertReceived("MD5_Check_Fail_Cfg1", form));
  EXPECT_EQ(form["pid"].asString(), "127");
  EXPECT_EQ(form["type"].asString(), "2");
  // The query address and the package address arrive whole, their own "&" and "=" included.
  const std::string queryUrl = window->Configure().queryUrl;
  ASSERT_NE(queryUrl.find("&SiteID="), std::string::npos);
  EXPECT_EQ(form["other"].asString(), queryUrl + "," + WideToAnsi(window->GetUrlUsed()));
  EXPECT_EQ(form.getMemberNames(), (std::vector<std::string>{"exception_code", "other", "pid", "type"}));
  EXPECT_TRUE(Contains(LogText(), " Send error report2, response is {\"code\":200,\"msg\":\"received\"}, return 0"));
}

TEST_F(InstallFlow, PackagesThatDoNotVerifyAreNeverRun) {
  const auto tamper = [](const std::string& f) { return FlipByte(f, 4096); };
  const auto unsign = [](const std::string& f) { return truncate(f.c_str(), codesign::AppendedSignatureStart(f)) == 0; };
  // Its signature still verifies: the added attribute is one that nothing signs.
  const auto slack = [](const std::string& f) {
    return EditAppendedSignature(f, [](CMS_ContentInfo* cms) {
      const std::string blob(150 * 1024, 'S');
      ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.4.1.55555.1", 1);
      const bool ok = CMS_unsigned_add1_attr_by_OBJ(sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0), oid,
                                                    V_ASN1_OCTET_STRING, blob.data(), static_cast<int>(blob.size())) == 1;
      ASN1_OBJECT_free(oid);
      return ok;
    });
  };
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> damage;
    const char* md5;       // the answer's checksum; empty: the served file's own
    const char* code;
    const char* exception;
    const char* refusal;   // the rule the log names, "" for none
  } cases[] = {
      {"tampered, checksum of what is served", tamper, "", "DL014", "Hash_Check_Fail_Cfg1", ""},
      {"unsigned, wrong checksum", unsign, "0123456789abcdef0123456789abcdef", "DL015", "MD5_Hash_Check_Fail_Cfg1", ""},
      {"150 KiB unsigned attribute in the signature, checksum of what is served", slack, "", "DL014",
       "Hash_Check_Fail_Cfg1", "unsigned attributes other than one time-stamp: 1.3.6.1.4.1.55555.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir root;
    const std::string served = StagePackage(root, "MarkawaySetup.exe");
    ASSERT_TRUE(c.damage(served));
    Serve(root.path());
    if (*c.md5) server().SetDownloaderValue("Md5", c.md5);
    auto window = MakeWindow();
    ASSERT_TRUE(window->StartInstallThread());
    Received received = PlayWindow(*window);

    // The failure box discards the downloaded data.
    EXPECT_EQ(received.Messages(), (std::vector<unsigned int>{WM_DOWNLOADFINISH, WM_VERIFYFAIL, WM_CLEARAPPDATA}));
    EXPECT_EQ(window->m_nStopCreep.load(), 1);
    // Never started: nothing installed, no temporary copy, no uninstall key, and the package is gone.
    EXPECT_FALSE(Exists(InstallDir()));
    for (const auto& f : ListFiles(home_.path())) EXPECT_NE(f.rfind("is-", 0), 0u) << f;
    std::wstring language;
    EXPECT_FALSE(InstalledLanguage(language));
    EXPECT_FALSE(Exists(Package()));
    EXPECT_FALSE(Contains(LogText(), " [Start Install CmdLine]"));
    if (*c.refusal) {
      EXPECT_TRUE(Contains(LogText(), std::string(" VerifyEmbeddedSignature refused: ") + c.refusal));
    }
    EXPECT_TRUE(WaitFor([&] { return FlowErrors() == std::vector<std::string>{c.code}; }))
        << ::testing::PrintToString(FlowErrors());
    Json::Value form;
    EXPECT_TRUE(AlertReceived(c.exception, form));

    window->ClearAPPData();
    window.reset();
    DrainReports();
    server().Stop();
  }
}

TEST_F(InstallFlow, AnInstallerThatOutrunsTheLimitIsLeftRunning) {
  ScopedEnv slow("KV_DEMO_INSTALL_MS", "2500");
  Serve();
  auto window = MakeWindow({{"InstallTimeout", "1"}});
  window->m_nInstallWaitStepMs = 100;
  ASSERT_TRUE(window->StartInstallThread());
  Received received = PlayWindow(*window);
  // The thread has given up while the installer still works; the time-out box discards the
  // download, which does not stop the installer.
  EXPECT_FALSE(Exists(InstallDir() + "/Markaway.exe"));
  EXPECT_EQ(received.Messages(),
            (std::vector<unsigned int>{WM_DOWNLOADFINISH, WM_INSTALLSTART, WM_INSTALLTIMEOUT, WM_CLEARAPPDATA}));
  EXPECT_TRUE(window->m_bInstallerDone.load());
  EXPECT_TRUE(Contains(LogText(), " Cmd nWaitSeconds timed out: 1"));
  EXPECT_TRUE(WaitFor([&] { return FlowErrors() == std::vector<std::string>{"DL016"}; }));
  // It finishes its work on its own.
  EXPECT_TRUE(WaitFor([&] { return Exists(InstallDir() + "/Markaway.exe"); }, 20000));
}

TEST_F(InstallFlow, UnusableServerAnswerFallsBackToTheEmbeddedConfiguration) {
  struct Answer {
    const char* name;
    devserver::FaultRule fault;
    size_t queries;  // an answer holding the element is not asked of the China server
  } answers[] = {
      {"server error", [] { devserver::FaultRule r; r.path = "/queryDownloaderV2"; r.status = 500; return r; }(), 2},
      {"not well-formed", [] {
         devserver::FaultRule r;
         r.path = "/queryDownloaderV2";
         r.hasBody = true;
         r.body = "<Result><Downloader><Md5>x</Downloader></Result>";
         return r;
       }(), 1}};
  for (const auto& [name, fault, queries] : answers) {
    SCOPED_TRACE(name);
    Serve();
    server().AddFault(fault);
    // The embedded checksum is wrong on purpose: with the embedded configuration only the
    // signature is checked.
    auto window = MakeWindow({{"Md5", "0123456789abcdef0123456789abcdef"}});
    ASSERT_TRUE(window->StartInstallThread());
    Received received = PlayWindow(*window);

    EXPECT_EQ(received.Messages(),
              (std::vector<unsigned int>{WM_DOWNLOADFINISH, WM_INSTALLSTART, WM_INSTALLFINISH}));
    EXPECT_EQ(window->Configure().source, CONFIG_SOURCE_EMBEDDED);
    EXPECT_EQ(Records("/queryDownloaderV2").size(), queries);
    const std::string log = LogText();
    EXPECT_TRUE(Contains(log, " Configure Load From File, clearAppData Before Download! "));
    EXPECT_FALSE(Contains(log, " MD5 of file"));
    EXPECT_TRUE(Contains(log, " after md5"));
    EXPECT_EQ(access((InstallDir() + "/Markaway.exe").c_str(), X_OK), 0);
    EXPECT_TRUE(WaitFor([&] {
      for (const auto& r : Records("/collect"))
        if (r["json"]["actions"]["event_action"] == "DownloadConfigReady")
          return r["json"]["actions"]["default_config"] == "1";
      return false;
    }));
    EXPECT_TRUE(FlowErrors().empty());

    window.reset();
    DrainReports();
    server().Stop();
    RunProcess({"/bin/rm", "-rf", InstallDir()});
  }
}

TEST_F(InstallFlow, AnEarlierDownloadIsKeptOnlyWhenItsRecordMatches) {
  Serve();
  std::string md5 = MD5OfFile(SignedPackage());
  std::string upper = md5;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const struct {
    const char* name;
    std::string record;
    bool downloadsAgain;
  } cases[] = {{"same version and checksum", "1.0.0.0###" + upper + "\n", false},
               {"another version", "0.9.0.0###" + md5 + "\n", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // What an earlier run left: the complete package, its task file and its MD5 record.
    ASSERT_EQ(CDownLoadImpl::Download(Utf8ToWide(Url("download.localhost") + "/markaway/MarkawaySetup.exe"),
                                      Utf8ToWide(Package()), DownloadSession())
                  .code,
              ERR_SUCCESS);
    ASSERT_TRUE(Exists(Package() + ".xml"));
    ASSERT_TRUE(WriteFile(Package() + ".db", c.record));
    server().ClearRecords();

    auto window = MakeWindow();
    ASSERT_TRUE(window->StartInstallThread());
    Received received = PlayWindow(*window);
    EXPECT_EQ(received.Messages(),
              (std::vector<unsigned int>{WM_DOWNLOADFINISH, WM_INSTALLSTART, WM_INSTALLFINISH}));
    size_t gets = 0;
    for (const auto& r : Records("/markaway/")) gets += r["method"] == "GET";
    EXPECT_EQ(gets > 0, c.downloadsAgain) << gets;
    EXPECT_TRUE(FlowErrors().empty());
    RunProcess({"/bin/rm", "-rf", InstallDir()});
  }
}

TEST_F(InstallFlow, WithoutADownloadFolderNothingIsWrittenElsewhere) {
  Serve();
  // A log name could not be derived at start-up: no folders were prepared.
  LogPaths none;
  CSingleUserLog::GetInstance().SetLogPaths(none);
  ScopedTempDir cwd;
  ASSERT_EQ(chdir(cwd.path().c_str()), 0);
  auto window = MakeWindow();
  EXPECT_EQ(window->GetPackagePath(), L"");
  ASSERT_TRUE(window->StartInstallThread());
  Received received = PlayWindow(*window);
  ASSERT_EQ(chdir(home_.path().c_str()), 0);

  ASSERT_EQ(received.items.size(), 1u);
  EXPECT_EQ(received.items[0].message, WM_DOWNLOADFAIL);
  EXPECT_EQ(received.items[0].wParam, static_cast<uintptr_t>(ERR_OPEN_FILE));
  EXPECT_TRUE(ListFiles(cwd.path()).empty());
  EXPECT_TRUE(Records("/markaway/").empty());
  EXPECT_TRUE(WaitFor([&] { return FlowErrors() == std::vector<std::string>(12, "DL027"); }))
      << ::testing::PrintToString(FlowErrors());
}

TEST_F(InstallFlow, AFileSwappedInAfterTheChecksIsNeverRun) {
  // Right after the checks, another program takes the package's name; the one that runs must be
  // the signed package that was checked.
  Serve();
  const std::string marker = home_ / "impostor-ran";
  const std::string impostor = home_ / "impostor.exe";
  ASSERT_TRUE(WriteFile(impostor, "#!/bin/sh\ntouch '" + marker + "'\n"));
  ASSERT_EQ(chmod(impostor.c_str(), 0755), 0);
  auto window = MakeWindow();
  bool swapped = false;
  window->m_afterVerifyHook = [&](const std::wstring& package) {
    swapped = rename(impostor.c_str(), WideToUtf8(package).c_str()) == 0;
  };
  ASSERT_TRUE(window->StartInstallThread());
  Received received = PlayWindow(*window);

  EXPECT_TRUE(swapped);
  EXPECT_EQ(received.Messages(), (std::vector<unsigned int>{WM_DOWNLOADFINISH, WM_INSTALLSTART, WM_INSTALLFINISH}));
  EXPECT_EQ(access((InstallDir() + "/Markaway.exe").c_str(), X_OK), 0);
  EXPECT_FALSE(Exists(marker));
}
