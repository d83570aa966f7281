// The product's start from the finished page: the launch overlay's frame animation, its start
// thread (the start at once, the stay after a success, the shortcut hint after a failure), and
// StartApp with and without the overlay, on the headless host over the built archive.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "FlowFixture.h"
#include "ui/AlientWnd.h"
#include "util/Helpers.h"

using namespace kvflow;
using namespace kvtest;

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string Frame(unsigned int counter) {
  char name[32];
  std::snprintf(name, sizeof name, "gif/bg%02u.png", counter % 21);
  return name;
}

// The overlay with a stand-in for the product's start; it answers the shortcut hint by clicking
// its button and records what the hint said.
class CTestOverlay : public CAlientWnd {
 public:
  CTestOverlay(toolkit::CHeadlessHostFactory& factory, int startResult, EnumLanguage language = LANG_ENGLISH)
      : CAlientWnd(1, L"\"/opt/markaway/Markaway\"", L"Markaway Pro", 3, language), factory_(factory) {
    m_startProduct = [this, startResult](const std::wstring& path, int mode) {
      std::lock_guard<std::mutex> lock(mutex_);
      starts.push_back(path + L" " + std::to_wstring(mode));
      startedAt = Clock::now();
      return startResult;
    };
  }
  size_t Starts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return starts.size();
  }
  std::vector<std::wstring> starts;
  Clock::time_point startedAt;
  std::vector<EnumMsgType> boxes;
  std::vector<std::wstring> boxTexts;

 protected:
  int RunMessageBox(MessageBoxWnd& box) override {
    boxes.push_back(box.GetType());
    factory_.Post([this, &box] {
      toolkit::CHeadlessHost* host = factory_.HostOf(box);
      ASSERT_NE(host, nullptr);
      host->Render();
      const toolkit::CControl* text = box.FindControl(L"msg_describe");
      boxTexts.push_back(text ? text->GetText() : std::wstring());
      const toolkit::Rect& r = box.FindControl(L"btn_yes")->GetPos();
      host->Click(r.x + r.width / 2, r.y + r.height / 2);
    });
    return CAlientWnd::RunMessageBox(box);
  }

 private:
  toolkit::CHeadlessHostFactory& factory_;
  std::mutex mutex_;
};

class LaunchOverlay : public FlowTest {};

}  // namespace

TEST_F(LaunchOverlay, FramesFollowTheProcessCounterOnFiftyMillisecondTicksAndTheProductStartsAtOnce) {
  auto window = MakeWindow();
  const uint64_t t0 = factory_.NowMs();
  auto overlay = std::make_unique<CTestOverlay>(factory_, 0);
  overlay->m_nStayMs = 600000;
  ASSERT_TRUE(overlay->Create());
  // The product starts without any tick of the clock.
  ASSERT_TRUE(WaitFor([&] { return overlay->Starts() == 1; }, 5000));
  EXPECT_EQ(factory_.NowMs(), t0);
  EXPECT_EQ(overlay->starts[0], L"\"/opt/markaway/Markaway\" 1");
  toolkit::CHeadlessHost* host = factory_.HostOf(*overlay);
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->Options().className, "CALIENTWND_UI_Frame");
  EXPECT_EQ(host->Options().size.width, 320);
  EXPECT_EQ(host->Options().size.height, 320);
  EXPECT_TRUE(host->Options().translucent);
  EXPECT_EQ(overlay->FindControl(L"version")->GetText(), L"Markaway Pro");

  toolkit::CControl* fore = overlay->FindControl(L"foreImage");
  ASSERT_NE(fore, nullptr);
  EXPECT_EQ(fore->GetBkImage(), "gif/bg00.png");
  const unsigned int start = CAlientWnd::FrameCounter();
  factory_.AdvanceMs(49);
  EXPECT_EQ(CAlientWnd::FrameCounter(), start);
  // Each tick shows the counter's frame, then counts on; past 21 frames the loop starts over.
  for (unsigned int tick = 0; tick < 45; ++tick) {
    factory_.AdvanceMs(tick == 0 ? 1 : 50);
    EXPECT_EQ(fore->GetBkImage(), Frame(start + tick)) << tick;
    EXPECT_EQ(CAlientWnd::FrameCounter(), start + tick + 1);
  }
  // The window ends: the start thread's long stay is cut short and the thread joined.
  const Clock::time_point closing = Clock::now();
  overlay.reset();
  EXPECT_LT(MsSince(closing), 2000);

  // The counter is the process's: the next overlay goes on where this one stopped.
  CTestOverlay next(factory_, 0);
  next.m_nStayMs = 600000;
  ASSERT_TRUE(next.Create());
  // The stand-in start writes into this test window's members: let it run before they go.
  ASSERT_TRUE(WaitFor([&] { return next.Starts() == 1; }, 5000));
  factory_.AdvanceMs(50);
  EXPECT_EQ(next.FindControl(L"foreImage")->GetBkImage(), Frame(start + 45));
}

TEST_F(LaunchOverlay, StaysItsDurationAfterASuccessfulStartThenCloses) {
  factory_.SetRealTime(true);
  auto window = MakeWindow();
  CTestOverlay overlay(factory_, 0);
  overlay.m_nStayMs = 700;
  const unsigned int frames = CAlientWnd::FrameCounter();
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(overlay.DoModal(), 0);
  const long long shown = MsSince(start);
  ASSERT_EQ(overlay.Starts(), 1u);
  EXPECT_EQ(overlay.StartResult(), 0);
  // Closed the stay after the start, not before and not much later.
  const long long afterStart = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - overlay.startedAt).count();
  EXPECT_GE(afterStart, 700);
  EXPECT_LT(shown, 3000);
  EXPECT_TRUE(overlay.boxes.empty());
  EXPECT_FALSE(overlay.IsCreated());
  // The animation ran meanwhile, one frame per 50 ms.
  EXPECT_GE(CAlientWnd::FrameCounter() - frames, 7u);
  EXPECT_LE(CAlientWnd::FrameCounter() - frames, static_cast<unsigned int>(shown / 50 + 1));
  EXPECT_TRUE(FlowErrors().empty());
}

TEST_F(LaunchOverlay, FailedStartShowsTheShortcutHintOnceInItsLanguageAndClosesWithoutTheWait) {
  factory_.SetRealTime(true);
  auto window = MakeWindow();
  CTestOverlay overlay(factory_, -1, LANG_JAPANESE);
  overlay.m_nStayMs = 60000;
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(overlay.DoModal(), 0);
  EXPECT_LT(MsSince(start), 10000);
  EXPECT_EQ(overlay.Starts(), 1u);
  EXPECT_EQ(overlay.StartResult(), -1);
  EXPECT_EQ(overlay.boxes, std::vector<EnumMsgType>{MSG_CLICKSHORTCUT});
  ASSERT_EQ(overlay.boxTexts.size(), 1u);
  EXPECT_EQ(overlay.boxTexts[0], LanguageText(LANG_JAPANESE, "message_page", "ClickShortcutToLaunchText"));
  EXPECT_TRUE(WaitFor([&] { return FlowErrors() == std::vector<std::string>{"DL019"}; }));
}

namespace {

// An installed product whose program leaves a mark when it runs; the window's download
// information names it.
std::string InstallMarkingProduct(CTestMainWnd& window, const std::string& home) {
  const std::string dir = home + "/product";
  const std::string mark = home + "/product-ran";
  EXPECT_EQ(RunProcess({"/bin/mkdir", "-p", dir}).exitCode, 0);
  EXPECT_TRUE(WriteFile(dir + "/Markaway.exe", "#!/bin/sh\ntouch '" + mark + "'\n"));
  EXPECT_EQ(chmod((dir + "/Markaway.exe").c_str(), 0700), 0);
  CConfigure& config = window.Configure();
  config.state = CONFIG_STATE_LOADED;
  config.Process_name = L"Markaway.exe";
  window.SetInstallDirectory(Utf8ToWide(dir));
  window.admin_flag = 1;
  return mark;
}

bool HostOfClassShown(toolkit::CHeadlessHostFactory& factory, const std::string& className) {
  for (toolkit::CHeadlessHost* host : factory.Hosts())
    if (host->Options().className == className && host->IsVisible()) return true;
  return false;
}

}  // namespace

TEST_F(LaunchOverlay, StartAppHidesTheWindowShowsTheOverlayForItsDurationAndStartsTheProduct) {
  factory_.SetRealTime(true);
  auto window = MakeWindow();
  const std::string mark = InstallMarkingProduct(*window, home_.path());
  window->Gif_duration = 1;
  bool overlayShown = false, mainShown = true;
  // Runs in the overlay's modal loop.
  factory_.Post([&] {
    overlayShown = HostOfClassShown(factory_, "CALIENTWND_UI_Frame");
    mainShown = window->IsVisible();
  });
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(window->StartApp(), 0);
  EXPECT_GE(MsSince(start), 1000);
  EXPECT_TRUE(overlayShown);
  EXPECT_FALSE(mainShown);
  EXPECT_FALSE(HostOfClassShown(factory_, "CALIENTWND_UI_Frame"));
  EXPECT_TRUE(WaitFor([&] { return Exists(mark); }, 5000));
  EXPECT_TRUE(window->boxes.empty());
  Pump();
  ASSERT_FALSE(window->handled.empty());
  EXPECT_EQ(window->handled.back().message, WM_CLOSE);
}

TEST_F(LaunchOverlay, StartAppWithoutDurationStartsTheProductDirectly) {
  auto window = MakeWindow();
  const std::string mark = InstallMarkingProduct(*window, home_.path());
  window->Gif_duration = 0;
  EXPECT_EQ(window->StartApp(), 0);
  EXPECT_FALSE(window->IsVisible());
  EXPECT_TRUE(WaitFor([&] { return Exists(mark); }, 5000));
  EXPECT_FALSE(Contains(LogText(), "CAlientWnd"));
  EXPECT_TRUE(window->boxes.empty());
  Pump();
  ASSERT_FALSE(window->handled.empty());
  EXPECT_EQ(window->handled.back().message, WM_CLOSE);
}
