// The main window on the headless host with the built archive: its start state, the settings
// panel, the Install sequence and its reports, the agreement box, every message of the install
// thread, the bar and its timers, closing at each stage, the failure page and the hand-over from
// a second instance. Reports go to the dev server's collectors.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include "FlowFixture.h"
#include "install/FuntionImpl.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/Time.h"
#include "platform/SingleInstance.h"
#include "platform/SystemInfo.h"
#include "report/SingleUserLog.h"
#include "toolkit/Buttons.h"
#include "toolkit/Containers.h"
#include "toolkit/Edit.h"
#include "toolkit/Progress.h"
#include "util/Helpers.h"

using namespace kvflow;
using namespace kvtest;

namespace {

class MainWindow : public FlowTest {
 public:
  int Tab(InstallUIMainWnd& w, const wchar_t* name) {
    auto* tab = w.FindControl<toolkit::CTabLayout>(name);
    return tab ? tab->GetCurSel() : -2;
  }
  bool Visible(InstallUIMainWnd& w, const wchar_t* name) {
    toolkit::CControl* c = w.FindControl(name);
    return c && c->IsVisible();
  }
  std::wstring Text(InstallUIMainWnd& w, const wchar_t* name) {
    toolkit::CControl* c = w.FindControl(name);
    return c ? c->GetText() : L"<none>";
  }
  int Height(InstallUIMainWnd& w) { return w.GetClientSize().height; }
  // The running page as BeginInstallTask shows it, without an install thread.
  void EnterRunningPage(InstallUIMainWnd& w) {
    w.FindControl<toolkit::CTabLayout>(L"main_tablayout")->SelectItem(1);
    w.FindControl<toolkit::CTabLayout>(L"page_layout")->SelectItem(1);
  }
  void Post(InstallUIMainWnd& w, unsigned int message, uintptr_t wParam = 0) {
    w.PostMessage(message, wParam);
    Pump();
  }
  // Labels of the GA4 events with this action, as the collector received them so far.
  std::vector<std::string> Labels(const std::string& action) {
    std::vector<std::string> labels;
    for (const auto& e : Ga4Events(action)) labels.push_back(e["ep.kv_label"].asString());
    return labels;
  }
  bool FunnelHas(const std::string& action) {
    for (const auto& a : FunnelActions())
      if (a == action) return true;
    return false;
  }
};

}  // namespace

TEST_F(MainWindow, StartStateAndTheMachineFactsOnce) {
  Serve();
  auto window = MakeWindow();
  CTestMainWnd& w = *window;
  EXPECT_EQ(InstallUIMainWnd::GetMainWnd(), &w);
  EXPECT_EQ(w.Downloader_id, 127);
  EXPECT_EQ(w.NeedStart_flag, 1);
  EXPECT_EQ(w.m_strDisplayName, L"Molvix Markaway");
  // The folder in the edit is the vendor's; the product goes into a folder of its name in it.
  const std::wstring folder = Utf8ToWide(home_ / "home/.local/opt/Molvix");
  EXPECT_EQ(Utf8ToWide(w.FindControl<toolkit::CEdit>(L"install_file_path_edit")->GetUtf8()), folder);
  EXPECT_EQ(w.GetInstallPath(), folder + L"/Molvix Markaway");
  EXPECT_EQ(w.GetInstallDirectory(), folder + L"/Molvix Markaway");
  // A folder that names the product already gets no second folder of its name.
  auto* edit = w.FindControl<toolkit::CEdit>(L"install_file_path_edit");
  edit->SetText(folder + L"/Molvix Markaway/");
  EXPECT_EQ(w.GetInstallPath(), folder + L"/Molvix Markaway");
  edit->SetText(folder);
  EXPECT_EQ(Height(w), InstallUIMainWnd::kClosedHeight);
  EXPECT_EQ(Tab(w, L"main_tablayout"), 0);
  EXPECT_EQ(Tab(w, L"page_layout"), 0);
  for (const wchar_t* hidden : {L"text_fail_retry", L"text_fail_advice", L"img_warning"})
    EXPECT_FALSE(Visible(w, hidden)) << WideToUtf8(hidden);
  EXPECT_TRUE(w.FindControl<toolkit::CCheckBox>(L"license_checkbox")->IsChecked());
  EXPECT_EQ(w.CloseMode(), MSG_CANCEL);
  EXPECT_EQ(w.FailType(), -1);
  EXPECT_EQ(Text(w, L"install_btn"), LanguageText(LANG_ENGLISH, "install_page", "install_btn"));
  EXPECT_FALSE(Text(w, L"install_btn").empty());

  for (const char* action : {"Start", "1.Launch", "ClickToShowTime", "SysOS", "SysLanguage", "SysScreenResolution"})
    EXPECT_TRUE(WaitFor([&] { return Ga4Events(action).size() == 1; })) << action;
  platform::RegValue facts;
  ASSERT_TRUE(platform::RegGetValue(platform::RegHive::LocalMachine, L"SOFTWARE\\Calderwise\\Downloader2.5.0", L"GA_PC",
                                    facts));
  EXPECT_EQ(facts.sz, L"1");

  // A later window on the same machine sends the start events again, the machine facts not.
  window.reset();
  window = MakeWindow({{"ChooseLicense", "0"}});
  EXPECT_TRUE(WaitFor([&] { return Ga4Events("1.Launch").size() == 2; }));
  DrainReports();
  EXPECT_EQ(Ga4Events("SysOS").size(), 1u);
  EXPECT_FALSE(window->FindControl<toolkit::CCheckBox>(L"license_checkbox")->IsChecked());
}

TEST_F(MainWindow, BrowseAppendsTheMakersFolderAndShowsTheFreeSpace) {
  const std::string home = home_ / "home";
  const struct {
    std::string chosen, edit;  // "" chosen: the person cancelled
  } cases[] = {
      {home, home + "/Molvix"},
      {home + "/", home + "/Molvix"},
      {home + "/Apps/Molvix Tools", home + "/Apps/Molvix Tools"},
      {"", "unchanged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen);
    auto window = MakeWindow();
    const std::wstring before = Text(*window, L"install_file_path_edit");
    Click(*window, L"install_setting");
    factory_.SetChosenFolder(Utf8ToWide(c.chosen));
    const int calls = factory_.ChooserCalls();
    Click(*window, L"browser_btn");
    EXPECT_EQ(factory_.ChooserCalls(), calls + 1);
    EXPECT_EQ(Text(*window, L"install_file_path_edit"), c.chosen.empty() ? before : Utf8ToWide(c.edit));
  }

  // The free space of the volume the choice lies on, though the folder itself does not exist yet.
  auto window = MakeWindow({{"ProductSize", "356 MB"}});
  factory_.SetChosenFolder(Utf8ToWide(home + "/not/made/yet"));
  Click(*window, L"install_setting");
  Click(*window, L"browser_btn");
  struct statvfs volume {};
  ASSERT_EQ(statvfs(home.c_str(), &volume), 0);
  const double gb = static_cast<double>(volume.f_bavail) * volume.f_frsize / 1024 / 1024 / 1024;
  const std::string free = WideToUtf8(Text(*window, L"space_free"));
  double shown = -1;
  ASSERT_EQ(std::sscanf(free.c_str(), "Available: %lfGB", &shown), 1) << free;
  EXPECT_NEAR(shown, gb, 0.2) << free;
  EXPECT_EQ(Text(*window, L"space_need"), L"Required space: 356 MB");
}

TEST_F(MainWindow, TheTwoTogglesOpenAndCloseThePanel) {
  struct Step {
    const wchar_t* click;
    int tab;  // of set_layout when the panel is open
    int height;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"licence twice opens and closes", {{L"license_link", 0, 560}, {L"license_link", 0, 360}}},
      {"settings twice opens and closes", {{L"install_setting", 1, 560}, {L"install_setting", 1, 360}}},
      {"settings while the licence is open switches", {{L"license_link", 0, 560}, {L"install_setting", 1, 560},
                                                       {L"install_setting", 1, 360}}},
      {"the licence toggle remembers it opened the panel",
       {{L"license_link", 0, 560}, {L"install_setting", 1, 560}, {L"license_link", 0, 560},
        {L"license_link", 0, 360}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto window = MakeWindow();
    int i = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(i++);
      Click(*window, step.click);
      EXPECT_EQ(Height(*window), step.height);
      if (step.height == 560) {
        EXPECT_EQ(Tab(*window, L"set_layout"), step.tab);
      }
      EXPECT_EQ(Host(*window).ClientSize().height, step.height);
    }
  }
}

TEST_F(MainWindow, InstallReportsInOrderAndFailsOverToTheFailurePageAndTryAgain) {
  Serve();
  // Only CDN addresses are offered: the install thread ends at once with no usable address.
  server().SetDownloaderValue("Extra_download_url", Url("cdn.localhost") + "/markaway/MarkawaySetup.exe");
  auto window = MakeWindow({{"Extra_download_url", Url("cdn.localhost") + "/markaway/MarkawaySetup.exe"},
                            {"Download_url", Url("cdn.localhost") + "/markaway/MarkawaySetup.exe"}});
  CTestMainWnd& w = *window;
  // A folder of the user's own choosing is reported.
  w.FindControl<toolkit::CEdit>(L"install_file_path_edit")->SetText(Utf8ToWide(home_ / "home/apps"));
  Click(w, L"install_btn");
  EXPECT_EQ(Tab(w, L"main_tablayout"), 1);
  EXPECT_EQ(w.GetInstallDirectory(), Utf8ToWide(home_ / "home/apps/Molvix Markaway"));
  factory_.AdvanceMs(1000);
  EXPECT_EQ(w.GetProgress(), 1);  // the first step of the bar

  Received first = PlayWindow(w);
  ASSERT_EQ(first.Messages(), std::vector<unsigned int>{WM_DOWNLOADFAIL});
  EXPECT_EQ(w.boxes, std::vector<EnumMsgType>{MSG_URLFAIL});
  // The failure page: tab 0 showing the finished page with the failure texts, Try again.
  EXPECT_EQ(Tab(w, L"main_tablayout"), 0);
  EXPECT_EQ(Tab(w, L"page_layout"), 1);
  for (const wchar_t* shown : {L"text_fail_retry", L"text_fail_advice", L"img_warning", L"start_app"})
    EXPECT_TRUE(Visible(w, shown)) << WideToUtf8(shown);
  EXPECT_EQ(Text(w, L"start_app"), LanguageText(LANG_ENGLISH, "install_page", "retry_btn"));
  EXPECT_EQ(w.CloseMode(), MSG_PLAIN);
  EXPECT_EQ(w.Taskbar().State(), platform::TaskbarState::Error);

  Click(w, L"start_app");  // Try again
  EXPECT_EQ(Tab(w, L"main_tablayout"), 1);
  EXPECT_EQ(w.GetProgress(), 0);
  Received second = PlayWindow(w);
  EXPECT_EQ(second.Messages(), std::vector<unsigned int>{WM_DOWNLOADFAIL});

  EXPECT_TRUE(WaitFor([&] { return Labels("8.DownFail") == std::vector<std::string>{"First", "Retry"}; }))
      << ::testing::PrintToString(Labels("8.DownFail"));
  EXPECT_EQ(Labels("8-1.ClickTryAgain"), std::vector<std::string>{"First"});
  EXPECT_EQ(Labels("2.DownStart").size(), 1u);
  EXPECT_EQ(Labels("SetLanguage"), std::vector<std::string>{"English"});
  EXPECT_EQ(Labels("SetPath").size(), 1u);
  // The start time is sent at the first press of the process only.
  EXPECT_EQ(Labels("StartTimeDate").size(), 1u);
  EXPECT_EQ(Labels("StartTimeHour").size(), 1u);
  w.ClickInstall();
  PlayWindow(w);
  EXPECT_TRUE(WaitFor([&] { return Labels("2.DownStart").size() == 2; }));
  DrainReports();
  EXPECT_EQ(Labels("StartTimeDate").size(), 1u);
  std::string missing;
  EXPECT_TRUE(InOrder(FunnelActions(), {"DurationFordownLoading", "DownStart", "DurationFordownLoading", "DownStart"},
                      missing))
      << missing << ": " << ::testing::PrintToString(FunnelActions());
  const std::string log = LogText();
  EXPECT_LT(log.find(" Click install button"), log.find(" ShowMsgBox: 8"));
  EXPECT_TRUE(Contains(log, " Enter fail page "));
  EXPECT_TRUE(Contains(log, " User click try again button to retry"));
}

TEST_F(MainWindow, TheAgreementBoxWhenTheLicenceIsNotTicked) {
  Serve();
  server().SetDownloaderValue("Extra_download_url", Url("cdn.localhost") + "/markaway/MarkawaySetup.exe");
  auto window = MakeWindow({{"ChooseLicense", "0"},
                            {"Extra_download_url", Url("cdn.localhost") + "/markaway/MarkawaySetup.exe"},
                            {"Download_url", Url("cdn.localhost") + "/markaway/MarkawaySetup.exe"}});
  CTestMainWnd& w = *window;
  w.answers = {2};  // Disagree
  Click(w, L"install_btn");
  EXPECT_EQ(w.boxes, std::vector<EnumMsgType>{MSG_AGREE});
  // The setting page as it was; nothing started.
  EXPECT_EQ(Tab(w, L"main_tablayout"), 0);
  EXPECT_EQ(Tab(w, L"page_layout"), 0);
  EXPECT_FALSE(w.FindControl<toolkit::CCheckBox>(L"license_checkbox")->IsChecked());
  EXPECT_TRUE(w.InstallThreadEnded());
  EXPECT_TRUE(WaitFor([&] { return FunnelHas("LicenseDisagree"); }));
  DrainReports();
  EXPECT_EQ(Labels("2.DownStart").size(), 1u);
  EXPECT_TRUE(FunnelHas("DurationFordownLoading"));
  for (const char* never : {"StartTimeDate", "StartTimeHour", "SetLanguage"})
    EXPECT_TRUE(Ga4Events(never).empty()) << never;

  // Agree and Install ticks the box and goes on.
  w.answers = {1};
  Click(w, L"install_btn");
  EXPECT_EQ(w.boxes.size(), 2u);
  EXPECT_TRUE(w.FindControl<toolkit::CCheckBox>(L"license_checkbox")->IsChecked());
  EXPECT_EQ(Tab(w, L"main_tablayout"), 1);
  PlayWindow(w);
  EXPECT_TRUE(WaitFor([&] { return Labels("StartTimeDate").size() == 1; }));
}

TEST_F(MainWindow, EachMessageOfTheInstallThread) {
  const struct {
    const char* name;
    unsigned int message;
    uintptr_t wParam;
    std::vector<EnumMsgType> boxes;
    bool failurePage;
  } cases[] = {
      {"network down", WM_DOWNLOADFAIL, 9, {MSG_INTERNETFAIL}, true},
      {"no speed", WM_DOWNLOADFAIL, 10, {MSG_INTERNETTIMEOUT}, true},
      {"CDN failures", WM_DOWNLOADFAIL, 11, {MSG_INTERNETTIMEOUT}, true},
      {"no address", WM_DOWNLOADFAIL, 14, {MSG_URLFAIL}, true},
      {"disk full", WM_DOWNLOADFAIL, 16, {MSG_NOENOUGHSPACE}, true},
      {"file refused by the server", WM_DOWNLOADFAIL, 17, {MSG_URLFAIL}, true},
      {"certificate does not verify", WM_DOWNLOADFAIL, 18, {MSG_URLFAIL}, true},
      {"installer timed out", WM_INSTALLTIMEOUT, 0, {MSG_INSTALLTIMEOUT}, true},
      {"verification failed", WM_VERIFYFAIL, 0, {MSG_MD5FAIL}, true},
      {"installed", WM_INSTALLFINISH, 0, {}, false},
      {"downloaded, nothing to install", WM_NOINSTALLFINISH, 0, {}, false},
  };
  const std::wstring counterKey = L"SoftWare\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Molvix Markaway";
  // Where the product's language goes: the uninstall keys of a 64-bit system.
  ASSERT_TRUE(platform::RegSetValue(platform::RegHive::LocalMachine,
                                    L"SoftWare\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall", L"x",
                                    platform::RegValue::String(L"")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto window = MakeWindow();
    CTestMainWnd& w = *window;
    EnterRunningPage(w);
    Post(w, c.message, c.wParam);
    EXPECT_EQ(w.boxes, c.boxes);
    EXPECT_EQ(Tab(w, L"main_tablayout"), 0);
    EXPECT_EQ(Tab(w, L"page_layout"), 1);
    EXPECT_EQ(w.CloseMode(), MSG_PLAIN);
    for (const wchar_t* failure : {L"text_fail_retry", L"text_fail_advice", L"img_warning"})
      EXPECT_EQ(Visible(w, failure), c.failurePage) << WideToUtf8(failure);
    const std::wstring start = LanguageText(LANG_ENGLISH, "install_page", c.failurePage ? "retry_btn" : "start_app");
    EXPECT_EQ(Text(w, L"start_app"), start);
    if (!c.failurePage) {
      EXPECT_EQ(w.FindControl(L"backgroudlayout")->GetBkImage(), "backgroud_complete.png");
    }
    // The two failure boxes about the package discard it when confirmed.
    const bool clears = c.message == WM_INSTALLTIMEOUT || c.message == WM_VERIFYFAIL;
    EXPECT_EQ(w.handled.back().message == WM_CLEARAPPDATA, clears);
  }
  // The request counter counts the CDN failures.
  platform::RegValue counter;
  ASSERT_TRUE(platform::RegGetValue(platform::RegHive::LocalMachine, counterKey, L"RequestTooMuchTimes", counter));
  EXPECT_EQ(counter.sz, L"1");
  auto window = MakeWindow();
  window->Events().IncreaseRequestCount();
  ASSERT_TRUE(platform::RegGetValue(platform::RegHive::LocalMachine, counterKey, L"RequestTooMuchTimes", counter));
  EXPECT_EQ(counter.sz, L"2");
  ASSERT_TRUE(platform::RegSetValue(platform::RegHive::LocalMachine, counterKey, L"RequestTooMuchTimes",
                                    platform::RegValue::String(L"x")));
  window->Events().IncreaseRequestCount();
  ASSERT_TRUE(platform::RegGetValue(platform::RegHive::LocalMachine, counterKey, L"RequestTooMuchTimes", counter));
  EXPECT_EQ(counter.sz, L"1");
  // Nothing to install: the product's language is recorded all the same.
  std::wstring language;
  EXPECT_TRUE(InstalledLanguage(language));
  EXPECT_EQ(language, L"en");
}

TEST_F(MainWindow, TheRequestCounterCountsInDecimalText) {
  const std::wstring key = L"SoftWare\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Molvix Markaway";
  auto stored = [&] {
    platform::RegValue v;
    return platform::RegGetValue(platform::RegHive::LocalMachine, key, L"RequestTooMuchTimes", v) ? v.sz
                                                                                                  : L"<none>";
  };
  auto window = MakeWindow();
  // From nothing, one by one past the first two-digit count.
  for (int n = 1; n <= 11; ++n) {
    window->Events().IncreaseRequestCount();
    EXPECT_EQ(stored(), std::to_wstring(n));
  }
  const struct {
    const wchar_t* before;
    const wchar_t* after;
  } cases[] = {
      {L"9", L"10"},           {L"99", L"100"},         {L"0", L"1"},         {L"-4", L"1"},
      {L"3x", L"1"},           {L" 5", L"1"},           {L"+5", L"1"},        {L":", L"1"},
      {L"", L"1"},             {L"99999999999", L"1"},  {L"2147483647", L"2147483647"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.before));
    ASSERT_TRUE(platform::RegSetValue(platform::RegHive::LocalMachine, key, L"RequestTooMuchTimes",
                                      platform::RegValue::String(c.before)));
    window->Events().IncreaseRequestCount();
    EXPECT_EQ(stored(), c.after);
  }
}

TEST_F(MainWindow, TheBarThroughDownloadVerificationAndInstallation) {
  CSingleUserLog::GetInstance().Additional_time = 30;
  auto window = MakeWindow();
  CTestMainWnd& w = *window;
  EnterRunningPage(w);
  // Download reports from another thread: proportional to 85, never lowered, the size kept once.
  std::thread([&] {
    w.OnDownloadProgress(0, 0);
    w.OnDownloadProgress(52428800, 104857600);
    w.OnDownloadProgress(1, 209715200);
  }).join();
  Pump();
  EXPECT_EQ(w.GetProgress(), 42);
  EXPECT_EQ(w.m_nPackageSize.load(), 104857600);
  EXPECT_EQ(w.FindControl<toolkit::CProgress>(L"install_progress")->GetValue(), 42);
  EXPECT_EQ(Text(w, L"install_label"), FormatOneDouble(w.InstallLabelFormat(), 42));
  EXPECT_NE(Text(w, L"install_label").find(L"42%"), std::wstring::npos) << WideToUtf8(Text(w, L"install_label"));

  // Verification creeps from 85 by one every two seconds up to 90.
  Post(w, WM_DOWNLOADFINISH);
  EXPECT_EQ(w.GetProgress(), 85);
  factory_.AdvanceMs(1999);
  EXPECT_EQ(w.GetProgress(), 85);
  factory_.AdvanceMs(1);
  EXPECT_EQ(w.GetProgress(), 86);
  factory_.AdvanceMs(20000);
  EXPECT_EQ(w.GetProgress(), 90);

  // 100 MiB: five seconds, thirty more: a step every 3500 ms.
  Post(w, WM_INSTALLSTART);
  EXPECT_TRUE(Contains(LogText(), " Estimate install time is 5, extra install time is 30, timer elapse is 3500"));
  factory_.AdvanceMs(3500 * 3);
  EXPECT_EQ(w.GetProgress(), 93);
  // The installer ends at 93: the bar hurries on at 500 ms a step and then lets the thread go.
  w.m_bInstallerDone = true;
  factory_.AdvanceMs(3500);
  EXPECT_EQ(w.GetProgress(), 93);
  for (int expected = 94; expected <= 99; ++expected) {
    factory_.AdvanceMs(500);
    EXPECT_EQ(w.GetProgress(), expected);
    EXPECT_FALSE(w.m_ProgressFinish100.IsSet());
  }
  factory_.AdvanceMs(500);
  EXPECT_TRUE(w.m_ProgressFinish100.IsSet());

  // A report of more bytes than the total stops at the download's share.
  auto over = MakeWindow();
  EnterRunningPage(*over);
  over->OnDownloadProgress(3 * 104857600LL, 104857600);
  Pump();
  EXPECT_EQ(over->GetProgress(), 85);

  // An installer that outlasts the estimate holds the bar at 99 until it ends.
  auto slow = MakeWindow();
  EnterRunningPage(*slow);
  slow->m_nPackageSize = 104857600;
  Post(*slow, WM_INSTALLSTART);
  factory_.AdvanceMs(3500 * 20);
  EXPECT_EQ(slow->GetProgress(), 99);
  EXPECT_FALSE(slow->m_ProgressFinish100.IsSet());
}

// Closing at each page and bar value: the position, the funnel's key point, the bar in the
// close pair, the time spent in the stage from its own tick (a clock of the test's), and the
// hidden copy that uploads the log when the download information asks for it.
TEST_F(MainWindow, ClosingAtEachStage) {
  Serve();
  CSingleUserLog& report = CSingleUserLog::GetInstance();
  report.Downloader_config = 2;
  std::vector<std::vector<std::wstring>> restarts;
  platform::SetStartSelfDetachedHook([&](const std::vector<std::wstring>& args) {
    restarts.push_back(args);
    return true;
  });
  // Each stage's tick lies a different number of seconds back; the clock has wrapped since.
  const uint32_t now = 20000;
  platform::SetTickCountSource([now] { return now; });
  // The hooks go with the test, however it ends.
  struct Restore {
    ~Restore() {
      platform::SetTickCountSource(nullptr);
      platform::SetStartSelfDetachedHook(nullptr);
    }
  } restore;
  struct Expected {
    const char* position;
    const char* step;
    const char* durationName;  // nullptr: no duration is sent
    const char* action;
    const char* seconds;
    const char* bar;  // the close pair's value; nullptr: none (not on the running page)
  };
  const struct {
    const char* name;
    std::function<void(MainWindow&, CTestMainWnd&)> arrange;
    const char* button;  // clicked; "request": RequestClose; nullptr: the desktop asks the window to close
    std::vector<EnumMsgType> boxes;
    Expected expected;
  } cases[] = {
      {"setting page", [](MainWindow&, CTestMainWnd&) {}, "closebtn", {MSG_CANCEL},
       {"close01", "BeforeDownload", "DurationFordownLoading", "UserCloses", "41", nullptr}},
      {"Install just pressed", [](MainWindow& t, CTestMainWnd& w) { t.EnterRunningPage(w); }, "request",
       {MSG_CANCEL}, {"close02", "Downloading", "DownloadDuration", "UserCloses", "31", "0%"}},
      {"downloading", [](MainWindow& t, CTestMainWnd& w) { t.EnterRunningPage(w); w.SetProgress(84); }, "request",
       {MSG_CANCEL}, {"close02", "Downloading", "DownloadDuration", "UserCloses", "31", "84%"}},
      {"verifying", [](MainWindow& t, CTestMainWnd& w) { t.EnterRunningPage(w); w.SetProgress(85); }, nullptr, {},
       {"close04", "Md5Check", "VerificationDuration", "UserVerificationUserCloses", "21", "85%"}},
      {"verified, the installer about to start",
       [](MainWindow& t, CTestMainWnd& w) { t.EnterRunningPage(w); w.SetProgress(90); }, nullptr, {},
       {"close04", "Md5Check", "VerificationDuration", "UserVerificationUserCloses", "21", "90%"}},
      {"installing", [](MainWindow& t, CTestMainWnd& w) { t.EnterRunningPage(w); w.SetProgress(91); }, nullptr, {},
       {"close03", "Installing", "ActualTime", "UserCloses", "11", "91%"}},
      {"failure page", [](MainWindow& t, CTestMainWnd& w) { t.EnterRunningPage(w); t.Post(w, WM_DOWNLOADFAIL, 14); },
       "closebtn", {MSG_URLFAIL}, {"close05", "Installing", nullptr, nullptr, nullptr, nullptr}},
      {"finished page", [](MainWindow& t, CTestMainWnd& w) { t.EnterRunningPage(w); t.Post(w, WM_INSTALLFINISH); },
       "closebtn", {}, {"close06", "Installing", nullptr, nullptr, nullptr, nullptr}},
      {"the product was started",
       [](MainWindow& t, CTestMainWnd& w) {
         t.EnterRunningPage(w);
         t.Post(w, WM_INSTALLFINISH);
         w.m_bLaunched = true;
       },
       nullptr, {}, {"close07", "Starting", nullptr, nullptr, nullptr, nullptr}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Expected& e = c.expected;
    auto window = MakeWindow();
    CTestMainWnd& w = *window;
    w.m_dwStartTick = now - 41900;
    w.m_dwInstallClickTick = now - 31500;
    w.m_dwVerifyStartTick = now - 21999;
    w.m_dwInstallerStartTick = now - 11000;
    c.arrange(*this, w);
    DrainReports();
    server().ClearRecords();
    restarts.clear();
    if (c.button && std::string(c.button) == "request") {
      // What a close button of the running page does.
      w.RequestClose();
    } else if (c.button) {
      Click(w, Utf8ToWide(c.button));
    } else {
      Host(w).RequestClose();
    }
    EXPECT_EQ(w.boxes, c.boxes);
    EXPECT_TRUE(w.QuitRequested());
    EXPECT_FALSE(w.IsCreated());

    // One hidden copy, handed exactly the position and this run's log file.
    ASSERT_EQ(restarts.size(), 1u);
    ASSERT_EQ(restarts[0].size(), 2u) << ::testing::PrintToString(restarts[0].size());
    EXPECT_EQ(WideToUtf8(restarts[0][0]), std::string("-") + e.position);
    const std::string logName = WideToUtf8(restarts[0][1]);
    EXPECT_EQ(logName.find('/'), std::string::npos) << logName;
    EXPECT_EQ(logName.substr(logName.size() > 4 ? logName.size() - 4 : 0), ".log") << logName;
    EXPECT_TRUE(Exists(WideToUtf8(LogDir()) + "/" + logName)) << logName;

    EXPECT_TRUE(WaitFor([&] { return Labels("Close").size() == 1 && FunnelHas("Close"); }));
    DrainReports();
    EXPECT_EQ(Labels("Close"), std::vector<std::string>{e.position});
    std::vector<std::string> keypoints, closePairs, durations;
    for (const auto& r : Records("/collect")) {
      const Json::Value& a = r["json"]["actions"];
      if (a["event_type"] == "Keypoint" && a["event_action"] == "Close") {
        EXPECT_EQ(a["event_category"], "CorePublicModule");
        keypoints.push_back(a["core_func_name"].asString());
      }
      if (a["event_category"] == "CloseDownloader" && a["event_action"] == "Close")
        closePairs.push_back(a["ClosePosition"].asString());
      if (a["event_category"] == "RunningTime")
        durations.push_back(a["event_action"].asString() + "/" + (e.action ? a[e.action].asString() : "?"));
    }
    EXPECT_EQ(keypoints, std::vector<std::string>{e.step});
    EXPECT_EQ(closePairs, e.bar ? std::vector<std::string>{e.bar} : std::vector<std::string>{});
    EXPECT_EQ(durations, e.durationName ? std::vector<std::string>{std::string(e.durationName) + "/" + e.seconds}
                                        : std::vector<std::string>{});
  }

  // Without the upload setting nobody is started.
  report.Downloader_config = 0;
  restarts.clear();
  auto plain = MakeWindow();
  Host(*plain).RequestClose();
  EXPECT_TRUE(plain->QuitRequested());
  EXPECT_TRUE(restarts.empty());
  // "No" in the cancel box leaves everything as it was.
  auto window = MakeWindow();
  window->answers = {2};
  Click(*window, L"closebtn");
  EXPECT_FALSE(window->QuitRequested());
  ASSERT_EQ(window->boxTexts.size(), 1u);
  EXPECT_NE(window->boxTexts[0].find(L"nothing will be installed"), std::wstring::npos);
  EXPECT_TRUE(window->IsCreated());
  EXPECT_TRUE(window->IsVisible());
}

TEST_F(MainWindow, BackgroundModeHidesAndEndsByItself) {
  Serve();
  CSingleUserLog& report = CSingleUserLog::GetInstance();
  report.Back_running = 1;
  // Closing on the running page, confirmed: the window hides and lives on.
  auto window = MakeWindow();
  CTestMainWnd& w = *window;
  EnterRunningPage(w);
  w.SetProgress(50);
  w.RequestClose();
  EXPECT_EQ(w.boxes, std::vector<EnumMsgType>{MSG_CANCEL});
  // The question says the installation goes on, not that nothing will be installed.
  ASSERT_EQ(w.boxTexts.size(), 1u);
  EXPECT_NE(w.boxTexts[0].find(L"will finish in the background"), std::wstring::npos) << WideToUtf8(w.boxTexts[0]);
  EXPECT_TRUE(report.backgroundMode);
  EXPECT_TRUE(w.IsCreated());
  EXPECT_FALSE(w.IsVisible());
  EXPECT_FALSE(w.QuitRequested());
  EXPECT_TRUE(Contains(LogText(), " Close and run background at: 50"));
  EXPECT_TRUE(WaitFor([&] { return FunnelHas("Close"); }));
  // Success: three seconds later the window closes by itself.
  Post(w, WM_INSTALLFINISH);
  factory_.AdvanceMs(2999);
  EXPECT_FALSE(w.QuitRequested());
  factory_.AdvanceMs(1);
  EXPECT_TRUE(w.QuitRequested());

  // A failure: no box; its kind is recorded and the window quits at once.
  auto failing = MakeWindow();
  EnterRunningPage(*failing);
  Post(*failing, WM_DOWNLOADFAIL, 10);
  EXPECT_TRUE(failing->boxes.empty());
  EXPECT_EQ(failing->FailType(), MSG_INTERNETTIMEOUT);
  EXPECT_TRUE(failing->QuitRequested());
  EXPECT_TRUE(WaitFor([&] {
    for (const auto& r : Records("/collect"))
      if (r["json"]["actions"]["event_action"] == "DownFailReason")
        return r["json"]["actions"]["DownFailError"] == "error_page_10";
    return false;
  }));
  // And a cancel question counts as "yes" without a box.
  auto asking = MakeWindow();
  EXPECT_EQ(asking->ShowMessageBox(MSG_CANCEL), 1);
  EXPECT_TRUE(asking->boxes.empty());
  report.backgroundMode = false;
}

TEST_F(MainWindow, TheAdviceLinkCarriesTheProgramsClickId) {
  auto window = MakeWindow();
  CTestMainWnd& w = *window;
  EnterRunningPage(w);
  Post(w, WM_DOWNLOADFAIL, 14);
  w.SetAdviceUrl(L"http://127.0.0.1:9/MarkawaySetup.exe");
  Click(w, L"text_fail_advice");
  // This test program's name is "mainwnd_tests": its click id is the part after the "_".
  EXPECT_TRUE(Contains(LogText(), " Open Advice Url: http://127.0.0.1:9/MarkawaySetup.exe?rnclid=tests&package=mainwnd_tests"))
      << LogText();
}

TEST(AdviceLink, TheClickIdAndProgramNameArriveWholeInTheQuery) {
  const struct {
    std::wstring program;
    std::wstring query;
  } cases[] = {
      {L"MarkawaySetup.exe", L""},
      {L"MarkawaySetup_8812.exe", L"?rnclid=8812&package=MarkawaySetup_8812.exe"},
      {L"Markaway Setup_a&b=c#d.exe", L"?rnclid=a%26b%3Dc%23d&package=Markaway%20Setup_a%26b%3Dc%23d.exe"},
      {L"Setup_x.y_z", L"?rnclid=z&package=Setup_x.y_z"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(InstallUIMainWnd::AdviceQuery(c.program), c.query) << WideToUtf8(c.program);
}

TEST_F(MainWindow, ASecondInstanceBringsTheWindowForward) {
  Serve();
  auto window = std::make_unique<CTestMainWnd>(factory_);
  MountArchive();
  window->m_bDestroyReportOnExit = false;
  window->m_bStartQuery = false;
  ASSERT_TRUE(window->Create());
  window->ShowWindow();
  ASSERT_TRUE(platform::ActivateExistingInstance(L"KV_UI_Frame"));
  EXPECT_TRUE(WaitFor([&] {
    Pump();
    return Host(*window).PresentCount() == 1;
  }, 5000));
}

TEST(NetFrameCheck, NeededVersionAgainstTheRecordedOne) {
  // The 32-bit view of the store, where the runtime's setup records itself.
  const std::wstring key32 = platform::IsOs64Bit()
                                 ? L"SOFTWARE\\WOW6432Node\\Microsoft\\NET Framework Setup\\NDP\\v4\\Client"
                                 : L"SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v4\\Client";
  // A line longer than a read: its rest is read as a line of its own.
  const std::string longLine = "[Settings]\n" + std::string(1023, 'x') + "NetFrameworkVersion=4.8\n";
  const struct {
    const char* name;
    std::string file;       // NetFrameCheck.db; empty: none
    const char* installed;  // the recorded version, or none
    std::wstring needed;
    bool shows;
  } cases[] = {
      {"no settings file", "", "4.0", L"", false},
      {"needed 4.6.2, installed 4.8.04084", "[Settings]\nNetFrameworkVersion=4.6.2\n", "4.8.04084", L"4.6.2\n", false},
      {"needed 4.8, installed 4.6.01590", "[Settings]\nNetFrameworkVersion=4.8\n", "4.6.01590", L"4.8\n", true},
      {"needed 4.8, none recorded", "[Settings]\nNetFrameworkVersion=4.8\n", nullptr, L"4.8\n", true},
      {"the same version", "[Settings]\r\nNetFrameworkVersion=4.8\r\n", "4.8.0.0", L"4.8\n", false},
      {"a fourth part decides", "[Settings]\nNetFrameworkVersion=4.7.2.3", "4.7.2.1.9", L"4.7.2.3", true},
      {"outside the section", "NetFrameworkVersion=4.8\n[Other]\n", "4.0", L"", false},
      {"after [Text]", "[Settings]\nx=1\n[Text]\nNetFrameworkVersion=4.8\n", "4.0", L"", false},
      {"another key", "[Settings]\n NetFrameworkVersion=4.8\nNetFrameworkVersion2=4.8\n", "4.0", L"", false},
      {"long line", longLine, "4.0", L"4.8\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchHome home;
    const std::string dir = home / "product";
    ASSERT_EQ(RunProcess({"/bin/mkdir", "-p", dir}).exitCode, 0);
    if (!c.file.empty()) {
      ASSERT_TRUE(WriteFile(dir + "/NetFrameCheck.db", c.file));
    }
    if (c.installed) {
      ASSERT_TRUE(platform::RegSetValue(platform::RegHive::LocalMachine, key32, L"Version",
                                        platform::RegValue::String(Utf8ToWide(c.installed))));
    }
    const std::wstring wdir = Utf8ToWide(dir);
    EXPECT_EQ(FuntionImpl::ReadNeededNetVersion(wdir), c.needed);
    EXPECT_EQ(FuntionImpl::WillShowNetFrameCheck(wdir), c.shows);
  }
  // Only the 32-bit view counts: a version recorded in the other one is not seen.
  if (platform::IsOs64Bit()) {
    ScratchHome home;
    ASSERT_TRUE(platform::RegSetValue(platform::RegHive::LocalMachine,
                                      L"SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v4\\Client", L"Version",
                                      platform::RegValue::String(L"4.8")));
    EXPECT_EQ(FuntionImpl::GetNet4ClientVersion(), L"");
  }
  EXPECT_EQ(FuntionImpl::CompareVersions(L"4.6.2", L"4.8.04084"), -1);
  EXPECT_EQ(FuntionImpl::CompareVersions(L"4.8x.1", L"4.8.1.0.7"), 0);
}
