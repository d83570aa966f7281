// The built `setup`, run as a process against a dev server: it installs the demo product and
// starts it, with nothing but its embedded configuration pointed at the server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "DevServer.h"
#include "FlowFixture.h"
#include "SetupRunFixture.h"
#include "TestSupport.h"
#include "XSession.h"
#include "flow/MessageTypes.h"
#include "platform/Registry.h"

using namespace kvtest;

namespace {

::testing::Environment* const g_xEnvironment =
    ::testing::AddGlobalTestEnvironment(new kvtest::XSessionEnvironment);

using kvflow::Contains;
using kvflow::Count;

using kvflow::WaitFor;

using SetupRun = kvflow::SetupRunFixture<::testing::Test>;

}  // namespace

TEST_F(SetupRun, InstallsTheProductFromTheDevServerAndStartsIt) {
  CChildProcess setup;
  ASSERT_TRUE(setup.Start({SetupCopy()}));
  XWindow main;
  ASSERT_TRUE(WaitForWindow(setup.Pid(), kMainWidth, main)) << setup.Output();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // its first frame
  Screenshot("setup_run_start");
  ASSERT_TRUE(ClickWindowAt(main.id, kMainButton.x, kMainButton.y));  // Install now
  // The product starts by itself once it is installed, and the installer ends.
  ProcessResult r = setup.Wait(90000);
  ASSERT_EQ(r.exitCode, 0) << r.output;

  const std::string product = home / kProductFolder;
  EXPECT_EQ(access((product + "/Markaway.exe").c_str(), X_OK), 0);
  std::string starts;
  EXPECT_TRUE(WaitFor([&] { return ReadFile(product + "/markaway-starts.log", starts) && Contains(starts, "\n"); }, 5000));
  EXPECT_TRUE(Contains(starts, "cwd=" + product)) << starts;
  platform::RegValue language;
  EXPECT_TRUE(platform::RegGetValue(platform::RegHive::LocalMachine,
                                    L"SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
                                    L"{Molvix Markaway}_is1",
                                    L"Inno Setup: Language", language));
  EXPECT_TRUE(ListFiles(home / "home/.cache/ZOZozeviveri/MarkawaySetup").empty());

  auto logs = RunLogs();
  ASSERT_EQ(logs.size(), 1u);
  const std::string& log = logs[0];
  for (const char* line : {"GetCbsInfo New interface V2(", " Click install button",
                           " HandleCustomMessage: WM_DOWNLOADFINISH", " HandleCustomMessage: WM_INSTALLSTART",
                           " HandleCustomMessage: WM_INSTALLFINISH", "InstallUIMainWnd WaitForAllThreadExit"})
    EXPECT_TRUE(Contains(log, line)) << line;
  EXPECT_FALSE(Contains(log, " ShowMsgBox: "));
  EXPECT_LT(log.find(" Wait exit 1"), log.find("InstallUIMainWnd WaitForAllThreadExit"));
  EXPECT_LT(log.find("InstallUIMainWnd WaitForAllThreadExit"), log.find(" Wait exit 2"));

  // Reports sent while the run waited for them, and the update query, reached the dev server.
  EXPECT_FALSE(server->Records("/queryDownloaderV2").empty());
  bool startReported = false;
  for (const auto& e : server->Records("/g/collect")) startReported |= e["query"]["ep.kv_action"] == "9.StartWindow";
  EXPECT_TRUE(startReported);
}

TEST_F(SetupRun, APersonRefusesTheLicenceThenTicksItInstallsAndStartsTheProduct) {
  CChildProcess setup;
  ASSERT_TRUE(setup.Start({SetupCopy({{"ChooseLicense", "0"}, {"NeedStart_flag", "0"}})}));
  XWindow main, box;
  ASSERT_TRUE(WaitForWindow(setup.Pid(), kMainWidth, main)) << setup.Output();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // its first frame
  Screenshot("setup_person_1_setting");
  // Install with the licence not ticked: the agreement box; "Disagree" leaves the page as it was.
  ASSERT_TRUE(ClickWindowAt(main.id, kMainButton.x, kMainButton.y));
  ASSERT_TRUE(WaitForWindow(setup.Pid(), kBoxWidth, box)) << setup.Output();
  Screenshot("setup_person_2_agreement");
  ASSERT_TRUE(ClickWindowAt(box.id, kDisagreeButton.x, kDisagreeButton.y));
  ASSERT_TRUE(WaitFor([&] {
    for (const XWindow& w : WindowsOfProcess(setup.Pid()))
      if (w.rect.width == kBoxWidth) return false;
    return true;
  }, 10000));
  // The licence ticked, Install goes straight on.
  ASSERT_TRUE(ClickWindowAt(main.id, kLicenceBox.x, kLicenceBox.y));
  ASSERT_TRUE(ClickWindowAt(main.id, kMainButton.x, kMainButton.y));
  ASSERT_TRUE(WaitFor([&] { return !RunLogs().empty() && Contains(RunLogs()[0], " HandleCustomMessage: WM_DOWNLOADFINISH"); },
                      60000));
  Screenshot("setup_person_3_running");

  // Installed, the finished page waits for the person.
  const std::string product = home / kProductFolder;
  ASSERT_TRUE(WaitFor([&] { return !RunLogs().empty() && Contains(RunLogs()[0], " HandleCustomMessage: WM_INSTALLFINISH"); },
                      90000));
  EXPECT_EQ(access((product + "/Markaway.exe").c_str(), X_OK), 0);
  EXPECT_FALSE(setup.Ended());
  std::string starts;
  EXPECT_FALSE(ReadFile(product + "/markaway-starts.log", starts));
  Screenshot("setup_person_4_finished");
  ASSERT_TRUE(ClickWindowAt(main.id, kMainButton.x, kMainButton.y));  // Start now
  ProcessResult r = setup.Wait(60000);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(WaitFor([&] { return ReadFile(product + "/markaway-starts.log", starts) && Contains(starts, "\n"); }, 5000));
  // One agreement box only: the second Install found the licence ticked.
  const std::string log = RunLogs()[0];
  EXPECT_EQ(Count(log, " ShowMsgBox: "), 1u) << log;
  EXPECT_TRUE(Contains(log, " ShowMsgBox: " + std::to_string(MSG_AGREE))) << log;
  // Start read the installed product's note of the .NET Framework it needs; none is recorded here.
  EXPECT_TRUE(Contains(log, " LocalNetFrame: , NeedNetFrame: 4.8")) << log;
  // Start-up asked the firewall before the window, and went on without it.
  for (const char* line : {"CoCreateInstance failed: 0x80040154\n", "WindowsFirewallInitialize failed: 0x80040154\n"})
    EXPECT_TRUE(Contains(r.output, line)) << line << r.output;
  EXPECT_EQ(Count(log, " Click install button"), 2u);
  // The refusal reached the funnel collector.
  EXPECT_TRUE(WaitFor([&] {
    for (const auto& r : server->Records("/collect"))
      if (r["json"]["actions"]["event_action"] == "LicenseDisagree") return true;
    return false;
  }, 20000));
}

TEST_F(SetupRun, AutoRunRestartsItselfAfterASuccessfulInstallation) {
  const std::string setup = SetupCopy();
  ASSERT_TRUE(WriteFile(home / "kv_downloader.cfg", kvflow::DevSettings(home.path(), "AutoRun=1\n")));
  // Once the first run has its package, the next run is offered no usable address, so the
  // cycle stops after one restart.
  std::thread offerNoMore([this] {
    WaitFor([this] { return !server->Records("/markaway/").empty(); }, 30000);
    server->SetDownloaderValue("Extra_download_url", server->Url("cdn.localhost") + kPackage);
  });
  ProcessResult r = RunProcess({setup}, 60000);
  offerNoMore.join();
  ASSERT_EQ(r.exitCode, 0) << r.output;

  // The restarted copy runs detached and finds no usable address; unattended, it would try again
  // for ever: it is asked to end, and its log ends with the shutdown.
  ASSERT_TRUE(WaitFor([this] {
    auto logs = RunLogs();
    return logs.size() == 2 && Contains(logs[1], "url is empty");
  }, 30000));
  const std::string second = RunLogs()[1];
  const size_t id = second.find("proc_id=");
  ASSERT_NE(id, std::string::npos);
  ASSERT_EQ(kill(std::atoi(second.c_str() + id + 8), SIGTERM), 0);
  ASSERT_TRUE(WaitFor([this] {
    auto logs = RunLogs();
    return logs.size() == 2 && Contains(logs[1], " Wait exit 3");
  }, 30000)) << RunLogs().back();
  auto logs = RunLogs();
  std::string first = logs[0];
  size_t pos = 0;
  for (int i = 1; i <= 8; ++i) {
    pos = first.find(" Force Exit " + std::to_string(i), pos);
    ASSERT_NE(pos, std::string::npos) << i;
  }
  EXPECT_TRUE(Contains(first, " Force Exit 7 error code =1, 0"));
  EXPECT_TRUE(Contains(first, " HandleCustomMessage: WM_CLOSE"));
  EXPECT_TRUE(Contains(logs[1], "url is empty"));
  EXPECT_EQ(access((home / kProductFolder + "/Markaway.exe").c_str(), X_OK), 0);
}

TEST_F(SetupRun, ClosedDuringTheDownloadItFinishesHiddenAndEndsByItself) {
  // The download information allows background running; the download trickles, the installer
  // takes a moment.
  server->SetDownloaderValue("Back_running", "1");
  devserver::FaultRule trickle;
  trickle.path = "/markaway/";
  trickle.method = "GET";
  trickle.bytesPerSecond = 40000;
  server->AddFault(trickle);
  CChildProcess setup;
  ASSERT_TRUE(setup.Start({SetupCopy({{"NeedStart_flag", "0"}})}, {{"KV_DEMO_INSTALL_MS", "1000"}}));
  XWindow main, box;
  ASSERT_TRUE(WaitForWindow(setup.Pid(), kMainWidth, main)) << setup.Output();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // its first frame
  ASSERT_TRUE(ClickWindowAt(main.id, kMainButton.x, kMainButton.y));  // Install now
  // The package is on its way.
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& r : server->Records("/markaway/"))
      if (r["method"] == "GET") return true;
    return false;
  }, 30000));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Screenshot("setup_background_1_downloading");

  // The person closes the window and confirms the question.
  ASSERT_TRUE(ClickWindowAt(main.id, kRunningCloseButton.x, kRunningCloseButton.y));
  ASSERT_TRUE(WaitForWindow(setup.Pid(), kBoxWidth, box)) << setup.Output();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // its first frame
  Screenshot("setup_background_2_cancel_box");
  ASSERT_TRUE(ClickWindowAt(box.id, kYesButton.x, kYesButton.y));

  // No window is left, the program goes on.
  EXPECT_TRUE(WaitFor([&] { return WindowsOfProcess(setup.Pid()).empty(); }, 10000));
  EXPECT_FALSE(setup.Ended());
  ASSERT_FALSE(RunLogs().empty());
  EXPECT_FALSE(Contains(RunLogs()[0], " HandleCustomMessage: WM_DOWNLOADFINISH"))
      << "the download ended before the window was closed: too fast to test closing during it";

  // It installs the product and ends by itself, about three seconds after success.
  ProcessResult r = setup.Wait(120000);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(access((home / kProductFolder + "/Markaway.exe").c_str(), X_OK), 0);
  const std::string log = RunLogs()[0];
  EXPECT_TRUE(Contains(log, " ShowMsgBox: " + std::to_string(MSG_CANCEL))) << log;
  EXPECT_TRUE(Contains(log, " Close and run background at: ")) << log;
  EXPECT_TRUE(Contains(log, " BgMode will auto exit when success")) << log;
  // "YYYY-MM-DD HH:MM:SS,mmm" of the first line holding `text`, in ms of the day.
  auto at = [&](const std::string& text) -> long {
    const size_t pos = log.find(text);
    if (pos == std::string::npos) return -1;
    const size_t line = log.rfind('\n', pos) == std::string::npos ? 0 : log.rfind('\n', pos) + 1;
    int h = 0, m = 0, sec = 0, ms = 0;
    if (std::sscanf(log.c_str() + line + 11, "%d:%d:%d,%d", &h, &m, &sec, &ms) != 4) return -1;
    return ((h * 60L + m) * 60 + sec) * 1000 + ms;
  };
  const long success = at(" HandleCustomMessage: WM_INSTALLFINISH");
  const long end = at("InstallUIMainWnd WaitForAllThreadExit");
  ASSERT_GE(success, 0);
  ASSERT_GE(end, 0);
  EXPECT_GE(end - success, 2900);
  EXPECT_LE(end - success, 4500);
  EXPECT_LT(log.find(" Close and run background at: "), log.find(" HandleCustomMessage: WM_DOWNLOADFINISH"));
}

TEST_F(SetupRun, StartShowsTheLaunchOverlayThenTheProductRunsAndSetupEnds) {
  // The demo product notes that it needs the .NET Framework 4.8; with no version recorded the
  // installer would leave the start to the product's own check and show no overlay. This
  // machine's store records one.
  platform::RegValue net;
  net.sz = L"4.8.09032";
  ASSERT_TRUE(platform::RegSetValue(platform::RegHive::LocalMachine,
                                    L"SOFTWARE\\WOW6432Node\\Microsoft\\NET Framework Setup\\NDP\\v4\\Client",
                                    L"Version", net));
  CChildProcess setup;
  ASSERT_TRUE(setup.Start({SetupCopy({{"NeedStart_flag", "0"}})}));
  XWindow main, overlay;
  ASSERT_TRUE(WaitForWindow(setup.Pid(), kMainWidth, main)) << setup.Output();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // its first frame
  ASSERT_TRUE(ClickWindowAt(main.id, kMainButton.x, kMainButton.y));  // Install now
  ASSERT_TRUE(WaitFor([&] { return !RunLogs().empty() && Contains(RunLogs()[0], " HandleCustomMessage: WM_INSTALLFINISH"); },
                      90000));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(ClickWindowAt(main.id, kMainButton.x, kMainButton.y));  // Start now

  // The overlay (320 x 320) shows while the product starts; the main window is gone.
  ASSERT_TRUE(WaitForWindow(setup.Pid(), 320, overlay)) << setup.Output();
  const auto shown = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // a few frames of its animation
  Screenshot("setup_launch_overlay");
  EXPECT_EQ(overlay.rect.height, 320);
  for (const XWindow& w : WindowsOfProcess(setup.Pid())) EXPECT_NE(w.rect.width, kMainWidth) << "main window shown";

  const std::string product = home / kProductFolder;
  std::string starts;
  EXPECT_TRUE(WaitFor([&] { return ReadFile(product + "/markaway-starts.log", starts) && Contains(starts, "\n"); }, 5000));
  ProcessResult r = setup.Wait(60000);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  // It stayed the configuration's 3 seconds after the start.
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - shown).count(), 2500);
  const std::string log = RunLogs()[0];
  EXPECT_TRUE(Contains(log, " LocalNetFrame: 4.8.09032, NeedNetFrame: 4.8")) << log;
  EXPECT_TRUE(Contains(log, " CAlientWnd: starting")) << log;
  EXPECT_TRUE(Contains(log, " CAlientWnd: closed with 0")) << log;
  EXPECT_FALSE(Contains(log, " ShowMsgBox: ")) << log;
}

TEST_F(SetupRun, TheRunningPageShowsTheBannerServicesPictures) {
  // The download trickles so that the running page stays up; the banner service is the dev
  // server, whose pictures are one colour with a light band (the skin's are pale drawings).
  devserver::FaultRule trickle;
  trickle.path = "/markaway/";
  trickle.method = "GET";
  trickle.bytesPerSecond = 100000;
  server->AddFault(trickle);
  CChildProcess setup;
  ASSERT_TRUE(setup.Start({SetupCopy({{"Banner_host", HostPort("banner.localhost")}})}));
  XWindow main;
  ASSERT_TRUE(WaitForWindow(setup.Pid(), kMainWidth, main)) << setup.Output();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // its first frame
  ASSERT_TRUE(ClickWindowAt(main.id, kMainButton.x, kMainButton.y));  // Install now
  ASSERT_TRUE(WaitFor([&] { return !RunLogs().empty() && Contains(RunLogs()[0], " HandleCustomMessage: WM_BANNERREADY"); },
                      30000))
      << (RunLogs().empty() ? std::string() : RunLogs()[0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the rebuilt frame painted
  ASSERT_FALSE(Contains(RunLogs()[0], " HandleCustomMessage: WM_DOWNLOADFINISH"))
      << "the download ended before the banners came: too fast to see the running page";
  GdkPixbuf* screen = GrabScreen();
  ASSERT_NE(screen, nullptr);
  SaveScreenshot(screen, "setup_banner_running");
  // Banner 1 (sort 1) fills the carousel, which lies 1 pixel inside the window.
  EXPECT_EQ(PixelAt(screen, main.rect.x + 1 + 20, main.rect.y + 1 + 60), 0x2B6CB0u);
  EXPECT_EQ(PixelAt(screen, main.rect.x + 1 + 600, main.rect.y + 1 + 150), 0xF0F0F0u);
  g_object_unref(screen);

  const std::string log = RunLogs()[0];
  EXPECT_TRUE(Contains(log, " BAN: lang_code=")) << log;
  EXPECT_TRUE(Contains(log, "&parent_pid=2739&timestamp=")) << log;
  EXPECT_TRUE(Contains(log, " Get Banner success")) << log;
  EXPECT_EQ(server->Records("/banners/").size(), 3u);
  ProcessResult r = setup.Wait(120000);
  EXPECT_EQ(r.exitCode, 0) << r.output;
}
