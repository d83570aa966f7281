// The download-information query against a loopback update server over verified TLS.
#include <gtest/gtest.h>

#include <thread>

#include "TestSupport.h"
#include "config/Configure.h"
#include "config/Deployment.h"
#include "flow/DownloadInfo.h"
#include "config/LocalSettings.h"
#include "download/LibcurlTool.h"
#include "platform/CurlSetup.h"
#include "platform/FileSystem.h"
#include "report/SingleUserLog.h"
#include "util/Helpers.h"

using namespace kvtest;

namespace {

class DownloadInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = CDeployment::Instance().Hosts();
    server_.server().Get("/queryDownloaderV2", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex_);
      const std::string host = req.get_header_value("Host");
      hosts_.push_back(host);
      queries_.push_back(req.target);
      const std::string& body = host.compare(0, 9, "127.0.0.1") == 0 ? cnBody_ : body_;
      res.status = status_;
      res.set_content(body, "text/xml");
    });
    ASSERT_TRUE(server_.Start());
    ServerHosts h = saved_;
    // The development certificate's "*.localhost" is not taken by libcurl for a single-label
    // parent, so the two servers are told apart by name and address.
    h.update = server_.HostPort("localhost");
    h.updateCn = server_.HostPort("127.0.0.1");
    h.updateTest = "update-test.localhost:1";
    CDeployment::Instance().SetHosts(h);
    CDeployment::Instance().SetCaBundle(PkiDir() + "/ca.pem");
  }
  void TearDown() override {
    server_.Stop();
    CDeployment::Instance().SetHosts(saved_);
    CDeployment::Instance().SetCaBundle("");
    // Parsing writes into the report singleton, so it is reset here to keep one test from leaking
    // into the next.
    CSingleUserLog::GetInstance().Slice_num = 0;
  }
  void Answer(const std::string& body, const std::string& cnBody = "", int status = 200) {
    std::lock_guard<std::mutex> lock(mutex_);
    body_ = body;
    cnBody_ = cnBody;
    status_ = status;
  }
  std::unique_ptr<CConfigure> Config() {
    // The three numbers come back in the query as SoftWareID=127, LanguageId=1033 and SiteID=61.
    // The preset MD5 values show which fields the answer keeps and which it empties.
    auto c = std::make_unique<CConfigure>(127, 1033, 61);
    c->Md5 = L"from-file";
    c->Md5_extra = L"extra-from-file";
    return c;
  }

  ScratchHome home_;
  LoopbackServer server_{true};
  ServerHosts saved_;
  std::mutex mutex_;
  std::string body_, cnBody_;
  int status_ = 200;
  std::vector<std::string> hosts_, queries_;
};

// The answer has text around the Downloader element, a CRLF inside an address, a non-numeric
// Site_id, a size above 32 bits, an unknown element and a "dl." extra address. The name is UTF-8
// and is compared as wide text.
const char kAnswer[] =
    "<?xml version=\"1.0\"?>\n<Result>junk before <Downloader>"
    "<Software_name>M\xC3\xB6lvix Markaway</Software_name>"
    "<Software_version>2.0.1</Software_version>"
    "<Md5_extra></Md5_extra>"
    "<Download_url>https://download.localhost/a\r\n/MarkawaySetup.exe</Download_url>"
    "<Extra_download_url>https://dl.localhost/MarkawaySetup.exe</Extra_download_url>"
    "<Site_id>not a number</Site_id>"
    "<Filesize>5368709120</Filesize>"
    "<Slice_num>3</Slice_num>"
    "<Unknown>ignored</Unknown>"
    "</Downloader> and after</Result>";

}  // namespace

TEST_F(DownloadInfo, AnswerOverridesTheEmbeddedValues) {
  Answer(kAnswer);
  auto owned = Config();
    CConfigure& c = *owned;
  ASSERT_EQ(c.getDownloadInfoXml(true, false), 1);
  EXPECT_EQ(c.queryUrl, "https://" + server_.HostPort("localhost") +
                            "/queryDownloaderV2?LanguageId=1033&SoftWareID=127&SiteID=61");
  // Only the Downloader element is kept from the body; the text around it is dropped.
  EXPECT_EQ(c.response.compare(0, 12, "<Downloader>"), 0);
  EXPECT_EQ(c.response.substr(c.response.size() - 13), "</Downloader>");
  // An answer is held: no second request.
  EXPECT_EQ(c.getDownloadInfoXml(true, true), 0);
  EXPECT_EQ(queries_.size(), 1u);

  ASSERT_TRUE(c.parseDownloadInfoXml());
  EXPECT_EQ(c.state, CONFIG_STATE_LOADED);
  EXPECT_EQ(c.source, CONFIG_SOURCE_SERVER);
  EXPECT_EQ(c.Software_name, L"M\u00f6lvix Markaway");
  EXPECT_EQ(c.Software_version, L"2.0.1");
  EXPECT_EQ(c.Md5, L"from-file");  // absent: kept
  EXPECT_EQ(c.Md5_extra, L"");      // empty: emptied
  // The CRLF inside the served address is removed.
  EXPECT_EQ(c.Download_url, L"https://download.localhost/a/MarkawaySetup.exe");
  EXPECT_EQ(c.Site_id, 61);  // not a number: unchanged
  EXPECT_EQ(c.Filesize, 5368709120LL);
  EXPECT_EQ(c.Slice_num, 3);
  EXPECT_EQ(CSingleUserLog::GetInstance().Slice_num.load(), 3);
  // The "dl." address is not a usable candidate; a second parse adds nothing twice.
  EXPECT_EQ(c.urls, std::vector<std::wstring>{c.Download_url});
  ASSERT_TRUE(c.parseDownloadInfoXml());
  EXPECT_EQ(c.urls.size(), 1u);
}

// "99999999999" fits Filesize (64 bits) but not Slice_size (32 bits). Surrounding whitespace and a
// minus sign are accepted. Trailing text, decimals, hex, empty text and two numbers leave both
// values as they were.
TEST_F(DownloadInfo, WholeNumbersAreTakenOnlyWhenTheWholeTextIsOneInRange) {
  struct Case {
    const char* text;
    int sliceSize;      // expected, from 7
    int64_t fileSize;   // expected, from 9
  } cases[] = {
      {"12abc", 7, 9},
      {"99999999999", 7, 99999999999LL},
      {"99999999999999999999", 7, 9},
      {"4.5", 7, 9},
      {"0x10", 7, 9},
      {"", 7, 9},
      {"1 2", 7, 9},
      {" 42\n", 42, 42},
      {"2147483647", 2147483647, 2147483647LL},
      {"-3", -3, -3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string("\"") + k.text + "\"");
    auto owned = Config();
    CConfigure& c = *owned;
    c.Slice_size = 7;
    c.Filesize = 9;
    CSingleUserLog::GetInstance().Slice_size = 7;
    c.response = std::string("<Downloader><Slice_size>") + k.text + "</Slice_size><Filesize>" + k.text +
                 "</Filesize></Downloader>";
    ASSERT_TRUE(c.parseDownloadInfoXml());
    EXPECT_EQ(c.Slice_size, k.sliceSize);
    EXPECT_EQ(CSingleUserLog::GetInstance().Slice_size.load(), k.sliceSize);
    EXPECT_EQ(c.Filesize, k.fileSize);
  }
  CSingleUserLog::GetInstance().Slice_size = 0;
}

// Seconds added to the installer's estimate: the bar creeps one step per (estimate + these) tenths
// of a second, so a day's worth would freeze it; the server's value is held to ten minutes.
TEST_F(DownloadInfo, AdditionalTimeIsHeldToTenMinutes) {
  // Values above 600 are held at 600, and a negative value becomes 0.
  for (const auto& [text, held] : std::vector<std::pair<std::string, int>>{
           {"30", 30}, {"600", 600}, {"3600", 600}, {"2147483647", 600}, {"-5", 0}}) {
    SCOPED_TRACE(text);
    auto owned = Config();
    owned->response = "<Downloader><Additional_time>" + text + "</Additional_time></Downloader>";
    ASSERT_TRUE(owned->parseDownloadInfoXml());
    EXPECT_EQ(owned->Additional_time, held);
    EXPECT_EQ(CSingleUserLog::GetInstance().Additional_time.load(), held);
  }
  CSingleUserLog::GetInstance().Additional_time = 0;
}

TEST_F(DownloadInfo, UnusableAnswersAreNotHeld) {
  struct Case {
    const char* what;
    std::string body;
    int status;
    int got;
    bool parsed;
  } cases[] = {
      {"no closing tag", "<Downloader><Md5>x</Md5>", 200, 0, false},
      {"no element", "<html>maintenance</html>", 200, 0, false},
      {"oversized", std::string(kMaxBodyBytes + 10, ' ') + kAnswer, 200, 0, false},
      {"not well-formed inside", "<Downloader><a></Downloader>", 200, 1, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Answer(k.body, "", k.status);
    auto owned = Config();
    CConfigure& c = *owned;
    EXPECT_EQ(c.getDownloadInfoXml(true, false), k.got);
    EXPECT_EQ(c.parseDownloadInfoXml(), k.parsed);
    EXPECT_EQ(c.state, CONFIG_STATE_NOT_LOADED);
  }
}

TEST_F(DownloadInfo, UntrustedCertificateFailsTheQuery) {
  Answer(kAnswer);
  // Without the test CA, the development certificate fails verification, so the request never
  // reaches the handler.
  CDeployment::Instance().SetCaBundle("");
  auto owned = Config();
    CConfigure& c = *owned;
  EXPECT_EQ(c.getDownloadInfoXml(true, false), 0);
  EXPECT_TRUE(queries_.empty());
}

TEST_F(DownloadInfo, BackgroundQueryTriesChinaAndRespectsTheInstallFlag) {
  // The main update host answers with no Downloader element, so the background query moves on to
  // the China host, loads from it and calls the update callback once.
  Answer("<html/>", kAnswer);
  {
    auto owned = Config();
    CConfigure& c = *owned;
    std::atomic<bool> started{false};
    int updates = 0;
    EXPECT_EQ(AsyncGetCbsInfoThreadFunc(c, started, [&updates] { ++updates; }), 0);
    EXPECT_EQ(c.state, CONFIG_STATE_LOADED);
    EXPECT_EQ(updates, 1);
    ASSERT_EQ(hosts_.size(), 2u);
    EXPECT_EQ(hosts_[0], server_.HostPort("localhost"));
    EXPECT_EQ(hosts_[1], server_.HostPort("127.0.0.1"));
  }
  {
    auto owned = Config();
    CConfigure& c = *owned;
    // With the install flag already set, the background query gives up without loading and without
    // calling back.
    std::atomic<bool> started{true};
    int updates = 0;
    AsyncGetCbsInfoThreadFunc(c, started, [&updates] { ++updates; });
    EXPECT_EQ(c.state, CONFIG_STATE_NOT_LOADED);
    EXPECT_EQ(updates, 0);
  }
  {
    // The install thread's query and the background one on the same object do not interleave.
    auto owned = Config();
    CConfigure& c = *owned;
    std::atomic<bool> started{false};
    std::thread background([&] { AsyncGetCbsInfoThreadFunc(c, started, nullptr); });
    // The flag is set right after the background thread starts, so that thread may or may not
    // query first. Either way the state ends up loaded with one address.
    started = true;
    {
      // The install thread's steps run under the configuration's recursive lock, which keeps them
      // from interleaving with the background query on the same object.
      std::lock_guard<std::recursive_mutex> guard(c.lock);
      if (c.state != CONFIG_STATE_LOADED) {
        if (c.getDownloadInfoXml(true, false) != 1) c.getDownloadInfoXml(true, true);
        c.parseDownloadInfoXml();
      }
    }
    background.join();
    EXPECT_EQ(c.state, CONFIG_STATE_LOADED);
    EXPECT_EQ(c.urls.size(), 1u);
  }
}

TEST_F(DownloadInfo, TestEnvironmentUsesPlainHttpOnlyToATestHostOnThisMachine) {
  const std::wstring cfg = LocalSettingsPath();
  // The test writes and then deletes this file, so a developer's own settings file would be
  // destroyed.
  ASSERT_FALSE(platform::PathExists(cfg)) << "a developer settings file is in the way";
  ASSERT_TRUE(WriteFile(WideToAnsi(cfg), "[Settings]\nTestEnv=1\n"));
  const char* label = nullptr;
  std::string url = BuildDownloadInfoUrl(1033, 127, 61, true, &label);
  ServerHosts h = CDeployment::Instance().Hosts();
  h.updateTest = "update-test.example:1";  // elsewhere the path is not ours: TLS all the same
  CDeployment::Instance().SetHosts(h);
  const std::string remote = BuildDownloadInfoUrl(1033, 127, 61, true, &label);
  // The file is deleted before the checks, so a failed expectation does not leave test mode on for
  // later tests.
  platform::DeleteFilePath(cfg);
  EXPECT_EQ(url, "http://update-test.localhost:1/queryDownloaderV2?LanguageId=1033&SoftWareID=127&SiteID=61");
  EXPECT_EQ(remote, "https://update-test.example:1/queryDownloaderV2?LanguageId=1033&SoftWareID=127&SiteID=61");
  // The label checked here comes from the second, remote build: the "test" label stays even when
  // the address falls back to TLS.
  EXPECT_STREQ(label, "test");
  url = BuildDownloadInfoUrl(1033, 127, 61, true, &label);
  EXPECT_STREQ(label, "cn");
}
