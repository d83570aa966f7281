// Unattended runs (AutoRun): the window presses Install by itself, and a failure page presses
// Try again by itself a second later. The switch lives in kv_downloader.cfg next to this
// program, so this program has a folder of its own.
#include <gtest/gtest.h>

#include <cstdio>

#include "FlowFixture.h"
#include "config/LocalSettings.h"
#include "toolkit/Containers.h"
#include "util/Helpers.h"

using namespace kvflow;
using namespace kvtest;

namespace {

class AutoRunWindow : public FlowTest {
 protected:
  void SetUp() override {
    FlowTest::SetUp();
    ASSERT_TRUE(WriteFile(switch_, "[Settings]\nAutoRun=1\n"));
  }
  void TearDown() override {
    std::remove(switch_.c_str());
    FlowTest::TearDown();
  }
  void SwitchOff() { std::remove(switch_.c_str()); }
  int Tab(InstallUIMainWnd& w, const wchar_t* name) { return w.FindControl<toolkit::CTabLayout>(name)->GetCurSel(); }

  const std::string switch_ = WideToUtf8(LocalSettingsPath());
};

}  // namespace

TEST_F(AutoRunWindow, InstallAndTryAgainPressThemselves) {
  Serve();
  // Only CDN addresses are offered: each install thread fails at once with no usable address.
  server().SetDownloaderValue("Extra_download_url", Url("cdn.localhost") + "/markaway/MarkawaySetup.exe");
  auto window = MakeWindow({{"Extra_download_url", Url("cdn.localhost") + "/markaway/MarkawaySetup.exe"},
                            {"Download_url", Url("cdn.localhost") + "/markaway/MarkawaySetup.exe"}});
  CTestMainWnd& w = *window;
  ASSERT_TRUE(IsAutoRun());
  factory_.AdvanceMs(1999);
  EXPECT_EQ(Tab(w, L"main_tablayout"), 0);
  factory_.AdvanceMs(1);
  EXPECT_EQ(Tab(w, L"main_tablayout"), 1);  // Install, pressed two seconds after the start

  Received first = PlayWindow(w);
  ASSERT_EQ(first.Messages(), std::vector<unsigned int>{WM_DOWNLOADFAIL});
  // The failure page, and no retry yet.
  EXPECT_EQ(Tab(w, L"main_tablayout"), 0);
  EXPECT_EQ(Tab(w, L"page_layout"), 1);
  EXPECT_TRUE(w.FindControl(L"text_fail_retry")->IsVisible());
  EXPECT_FALSE(w.m_bRetry.load());
  // A second after the failure page, Try again: the running page with a new install thread.
  factory_.AdvanceMs(1000);
  EXPECT_TRUE(w.m_bRetry.load());
  EXPECT_EQ(Tab(w, L"main_tablayout"), 1);
  EXPECT_TRUE(Contains(LogText(), " User click try again button to retry"));

  // Attended again: the next failure page waits for the person.
  SwitchOff();
  Received second = PlayWindow(w);
  EXPECT_EQ(second.Messages(), std::vector<unsigned int>{WM_DOWNLOADFAIL});
  factory_.AdvanceMs(5000);
  EXPECT_EQ(Tab(w, L"main_tablayout"), 0);
  EXPECT_EQ(Count(LogText(), " User click try again button to retry"), 1u);
}
