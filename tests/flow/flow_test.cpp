// The install thread against the dev server: configuration, address, download, checks, the
// silent installer run, the hand-shake with the window and what reaches the servers, on the
// success road and on the roads that end before anything runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "FlowFixture.h"
#include "download/DownloadTypes.h"
#include "platform/Time.h"
#include "util/Helpers.h"

using namespace kvflow;
using namespace kvtest;

namespace {
using InstallFlow = FlowTest;
}  // namespace

TEST_F(InstallFlow, DownloadsVerifiesInstallsRecordsTheLanguageAndCleansUp) {
  ScopedEnv japanese("LC_ALL", "ja_JP.UTF-8");
  Serve();
  auto window = MakeWindow();
  ASSERT_EQ(window->m_CurrentLanguage.load(), LANG_JAPANESE);
  window->m_dwInstallClickTick = platform::GetTickCount();
  window->SetInstallDirectory(window->GetInstallPath());
  ASSERT_TRUE(window->StartInstallThread());

  Received received = PlayWindow(*window);
  ASSERT_TRUE(window->InstallThreadEnded());
  EXPECT_EQ(window->InstallThreadResult(), 0u);
  EXPECT_EQ(received.Messages(), (std::vector<unsigned int>{WM_DOWNLOADFINISH, WM_INSTALLSTART, WM_INSTALLFINISH}));
  // The thread announced the end only once the bar had run to its end.
  for (const Handled& m : received.items)
    if (m.message == WM_INSTALLFINISH) {
      EXPECT_GE(m.progress, 99);
    }
  // NeedStart_flag 1: Start is clicked for the user once the installation is complete, and the
  // window closes after the product's start.
  EXPECT_TRUE(received.Has(InstallUIMainWnd::WM_KV_STARTCLICK));
  EXPECT_TRUE(received.Has(WM_CLOSE));
  EXPECT_TRUE(window->QuitRequested());
  EXPECT_FALSE(window->IsCreated());

  // Installed by the demo installer, with the language recorded for the product.
  EXPECT_EQ(access((InstallDir() + "/Markaway.exe").c_str(), X_OK), 0);
  std::wstring language;
  ASSERT_TRUE(InstalledLanguage(language));
  EXPECT_EQ(language, L"ja");
  std::string log = LogText();
  EXPECT_TRUE(Contains(log, "/LANG=ja /LOG=\"")) << log;
  // The package, its task file and its MD5 record are gone.
  for (const char* suffix : {"", ".xml", ".db"}) EXPECT_FALSE(Exists(Package() + suffix)) << suffix;
  EXPECT_EQ(WideToUtf8(window->GetUrlUsed()), Url("download.localhost") + "/markaway/MarkawaySetup.exe");
  EXPECT_EQ(window->Configure().source, CONFIG_SOURCE_SERVER);
  EXPECT_GT(window->m_nPackageSize.load(), 1048576);
  EXPECT_TRUE(Contains(log, " Tasks info, round begin, current = 1, total = 12"));
  EXPECT_FALSE(Contains(log, "The Retry Frequency is"));

  // The collector saw the milestones in order.
  const std::vector<std::string> milestones = {
      "DownloadConfigReady", "Downloading", "Use download address", "SliceDownloadStart", "DownFinsh",
      "DownloadDuration", "DownloadSuccess", "MDownSuccess", "Md5CheckStart", "Md5CheckFinsh",
      "VerificationDuration", "ProgramInstall", "ProgramFinsh", "ActualTime"};
  std::string missing;
  EXPECT_TRUE(WaitFor([&] { return InOrder(FunnelActions(), milestones, missing); })) << "missing " << missing;
  for (const char* action : {"3.Downloading...", "4.DownFinsh", "5.ProgramInstall", "6.ProgramFinsh", "InstallTime"})
    EXPECT_TRUE(WaitFor([&] { return Ga4Events(action).size() == 1; })) << action;
  EXPECT_EQ(Ga4Events("3.Downloading...")[0]["ep.kv_label"].asString(), "First");
  // A download of less than a second still gives a speed (not a division by zero).
  ASSERT_TRUE(WaitFor([&] { return Ga4Events("DownloadSpeed").size() == 1; }));
  const std::string speed = Ga4Events("DownloadSpeed")[0]["ep.kv_label"].asString();
  EXPECT_TRUE(std::regex_match(speed, std::regex(R"([0-9]+\.[0-9]{2}MB/s)"))) << speed;
  EXPECT_TRUE(FlowErrors().empty());
  EXPECT_TRUE(Records("/api/exception/send").empty());
}

TEST_F(InstallFlow, NoUsableAddressEndsAtOnce) {
  Serve();
  // Both addresses of the answer are CDN addresses, which this installer does not use.
  server().SetDownloaderValue("Extra_download_url", Url("cdn.localhost") + "/markaway/MarkawaySetup.exe");
  auto window = MakeWindow();
  ASSERT_TRUE(window->StartInstallThread());
  Received received = PlayWindow(*window);

  ASSERT_EQ(received.items.size(), 1u);
  EXPECT_EQ(received.items[0].message, WM_DOWNLOADFAIL);
  EXPECT_EQ(received.items[0].wParam, static_cast<uintptr_t>(ERR_NO_URL));
  EXPECT_EQ(window->Configure().state, CONFIG_STATE_NOT_LOADED);
  EXPECT_TRUE(Contains(LogText(), "url is empty"));
  EXPECT_TRUE(WaitFor([&] { return FlowErrors() == std::vector<std::string>{"DL023"}; }));
  EXPECT_TRUE(Records("/markaway/").empty());
}

TEST_F(InstallFlow, APackageThatIsNoProgramIsOnlyDownloaded) {
  ScopedTempDir root;
  StagePackage(root, "MarkawaySetup.apk");
  Serve(root.path(), "/markaway/MarkawaySetup.apk");
  auto window = MakeWindow({{"Extra_download_url", Url("download.localhost") + "/markaway/MarkawaySetup.apk"}});
  ASSERT_TRUE(window->StartInstallThread());
  Received received = PlayWindow(*window);

  EXPECT_EQ(received.Messages(), std::vector<unsigned int>{WM_NOINSTALLFINISH});
  EXPECT_EQ(window->InstallThreadResult(), 1u);
  EXPECT_TRUE(Contains(LogText(), "APP DownloaderSucceed"));
  EXPECT_TRUE(Exists(Package("MarkawaySetup_1.0.0.0.apk")));
  EXPECT_FALSE(Exists(InstallDir()));
  EXPECT_FALSE(Contains(LogText(), " VerifyEmbeddedSignature"));
}

TEST_F(InstallFlow, ProductNamesFromTheServerStayInsideTheInstallFolder) {
  Serve();
  auto window = MakeWindow();
  CConfigure& config = window->Configure();
  config.state = CONFIG_STATE_LOADED;
  const std::string dir = home_ / "product";
  ASSERT_EQ(RunProcess({"/bin/mkdir", "-p", dir + "/bin"}).exitCode, 0);
  ASSERT_TRUE(WriteFile(dir + "/bin/Markaway.exe", "x"));
  window->SetInstallDirectory(Utf8ToWide(dir + " "));
  config.Process_name = L"Markaway.exe";
  EXPECT_EQ(WideToUtf8(window->GetProductExePath()), dir + "/bin/Markaway.exe");
  for (const wchar_t* name : {L"../../bin/true", L"/bin/true", L"..", L""}) {
    config.Process_name = name;
    EXPECT_EQ(window->GetProductExePath(), L"") << WideToUtf8(name);
  }
  // Starting then fails like any failed start: reported, the shortcut hint, and the window
  // closes.
  window->Gif_duration = 0;
  EXPECT_EQ(window->StartApp(), -1);
  EXPECT_EQ(window->boxes, std::vector<EnumMsgType>{MSG_CLICKSHORTCUT});
  EXPECT_TRUE(WaitFor([&] { return FlowErrors() == std::vector<std::string>{"DL019"}; }));
  Pump();
  ASSERT_FALSE(window->handled.empty());
  EXPECT_EQ(window->handled.back().message, WM_CLOSE);
}
