// The window base class on the headless host: creation, timers, posted messages, modal loops,
// closing, the paint hooks, the loop's bounds and a rendered fixture window.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "ToolkitFixture.h"
#include "toolkit/Controls.h"
#include "toolkit/ImageCache.h"

using namespace toolkit;
using namespace toolkit_test;

class ToolkitWindow : public ToolkitTest {};

TEST_F(ToolkitWindow, CreateAsksTheHostForTheLayoutsWindowAndSendsWindowInit) {
  auto window = OpenWindow(R"(<Window size="420,260" caption="50" roundcorner="8" transparent="true">
      <VerticalLayout name="root"/></Window>)");
  CHeadlessHost& host = HostOf(*window);
  EXPECT_EQ(host.Options().className, "TestWnd");
  EXPECT_EQ(host.Options().size.width, 420);
  EXPECT_EQ(host.Options().size.height, 260);
  EXPECT_EQ(host.Options().cornerRadius, 8);
  EXPECT_TRUE(host.Options().translucent);
  ASSERT_EQ(window->notes.size(), 1u);
  EXPECT_EQ(window->notes[0].type, "windowinit");
  EXPECT_EQ(window->notes[0].sender, L"root");
  EXPECT_TRUE(host.IsVisible());

  window->CenterWindow();
  EXPECT_EQ(host.Position().x, (1920 - 420) / 2);
  window->Minimize();
  EXPECT_TRUE(host.IsMinimized());
  window->Present();
  EXPECT_FALSE(host.IsMinimized());
  window->Resize(Size{500, 300});
  EXPECT_EQ(host.ClientSize().width, 500);
  EXPECT_EQ(window->GetRoot()->GetPos().width, 0);  // laid out on the next paint
  host.Render();
  EXPECT_EQ(window->GetRoot()->GetPos().width, 500);

  // Corners of a round window stay clear.
  cairo_surface_t* frame = host.Render();
  EXPECT_EQ(PixelAt(frame, 0, 0) >> 24, 0u);

  CRecordingWindow missing("Missing", "absent.xml");
  EXPECT_FALSE(missing.Create());
  EXPECT_FALSE(missing.IsCreated());
}

TEST_F(ToolkitWindow, TimersFireByIdInOrderOfTheFakeClock) {
  auto window = OpenWindow(R"(<Window size="10,10"><Control/></Window>)");
  std::vector<std::pair<uint32_t, uint64_t>> fired;
  window->onTimer = [&](uint32_t id) { fired.emplace_back(id, factory_.NowMs()); };
  window->SetTimer(1, 30);
  window->SetTimer(2, 20);
  factory_.AdvanceMs(60);
  using Fired = std::vector<std::pair<uint32_t, uint64_t>>;
  EXPECT_EQ(fired, (Fired{{2, 20}, {1, 30}, {2, 40}, {1, 60}, {2, 60}}));
  EXPECT_EQ(factory_.NowMs(), 60u);

  // Killed, a timer stops; started again with the same id, it replaces the old period.
  fired.clear();
  window->KillTimer(2);
  window->SetTimer(1, 5);
  factory_.AdvanceMs(12);
  EXPECT_EQ(fired, (Fired{{1, 65}, {1, 70}}));

  // A timer that kills itself fires once.
  fired.clear();
  window->onTimer = [&](uint32_t id) {
    fired.emplace_back(id, factory_.NowMs());
    window->KillTimer(id);
  };
  factory_.AdvanceMs(100);
  EXPECT_EQ(fired, (Fired{{1, 75}}));

  // A closed window gets no more ticks.
  fired.clear();
  window->SetTimer(3, 10);
  window->Close();
  factory_.AdvanceMs(100);
  EXPECT_TRUE(fired.empty());
}

TEST_F(ToolkitWindow, MessagesPostedFromSeveralThreadsArriveInOrderOnTheUiThread) {
  auto window = OpenWindow(R"(<Window size="10,10"><Control/></Window>)");
  constexpr int kThreads = 4, kEach = 250;
  const std::thread::id ui = std::this_thread::get_id();
  std::vector<int> next(kThreads, 0);
  int handled = 0;
  bool offThread = false, outOfOrder = false;
  window->onMessage = [&](uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    offThread |= std::this_thread::get_id() != ui;
    outOfOrder |= msg != 0x400u || lParam != next[wParam]++;
    if (++handled == kThreads * kEach) factory_.QuitLoop();
  };
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) window->PostMessage(0x400, static_cast<uintptr_t>(t), i);
    });
  }
  go = true;
  factory_.RunLoop();
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(factory_.TakeGaveUp());
  EXPECT_EQ(handled, kThreads * kEach);
  EXPECT_FALSE(offThread);
  EXPECT_FALSE(outOfOrder);

  // A message posted before the window exists waits for it.
  Mount({{"skin/late.xml", R"(<Window size="10,10"><Control/></Window>)"}});
  CRecordingWindow late("Late", "late.xml");
  std::vector<uint32_t> got;
  late.onMessage = [&](uint32_t msg, uintptr_t, intptr_t) { got.push_back(msg); };
  late.PostMessage(7);
  factory_.RunPosted();
  EXPECT_TRUE(got.empty());
  ASSERT_TRUE(late.Create());
  late.PostMessage(8);
  factory_.RunPosted();
  EXPECT_EQ(got, (std::vector<uint32_t>{7, 8}));
}

TEST_F(ToolkitWindow, ModalWindowReturnsTheCodeItWasClosedWith) {
  Mount({{"skin/main.xml", R"(<Window size="400,300"><Control/></Window>)"},
         {"skin/box.xml", R"(<Window size="200,100"><VerticalLayout><Control/>
             <Button name="ok" height="30" text="OK"/></VerticalLayout></Window>)"}});
  CRecordingWindow main("MainWnd", "main.xml"), box("BoxWnd", "box.xml");
  ASSERT_TRUE(main.Create());
  main.ShowWindow();
  box.onNotify = [&](const TNotify& msg) {
    if (msg.type == "click" && msg.sender->GetName() == L"ok") box.Close(1);
  };
  ASSERT_TRUE(box.Create(&main));
  EXPECT_EQ(HostOf(box).Options().owner, HostOf(main).NativeHandle());

  int depthInside = 0;
  factory_.Post([&] {
    depthInside = factory_.LoopDepth();
    CHeadlessHost* host = factory_.HostOf(box);
    ASSERT_NE(host, nullptr);
    EXPECT_TRUE(host->IsVisible());
    host->Render();
    const Point ok = Center(box.FindControl(L"ok"));
    host->Click(ok.x, ok.y);
  });
  EXPECT_EQ(box.ShowModal(), 1);
  EXPECT_EQ(depthInside, 1);
  EXPECT_EQ(factory_.LoopDepth(), 0);
  EXPECT_FALSE(box.IsCreated());
  EXPECT_FALSE(factory_.TakeGaveUp());
  EXPECT_TRUE(main.IsVisible());

  // Shown again, it is built anew; closed by the user, it answers the close request's code.
  factory_.Post([&] { factory_.HostOf(box)->RequestClose(); });
  EXPECT_EQ(box.ShowModal(), 0);

  // A box that closes itself while it is being built, inside a running loop, answers its code at
  // once and leaves that loop running.
  box.onNotify = [&](const TNotify& msg) {
    if (msg.type == "windowinit") box.Close(5);
  };
  int code = 0, depthAfter = -1;
  factory_.Post([&] {
    code = box.ShowModal();
    depthAfter = factory_.LoopDepth();
    factory_.Post([&] { main.Close(0); });
  });
  main.onNotify = nullptr;
  EXPECT_EQ(main.ShowModal(), 0);
  EXPECT_EQ(code, 5);
  EXPECT_EQ(depthAfter, 1);
}

TEST_F(ToolkitWindow, CloseRequestMayBeRefusedAndTheWindowLivesOn) {
  auto window = OpenWindow(R"(<Window size="100,100"><Control/></Window>)");
  CHeadlessHost& host = HostOf(*window);
  window->allowClose = false;
  window->onNotify = nullptr;
  host.RequestClose();
  EXPECT_TRUE(window->IsCreated());
  // Hidden in the background, it still handles its timers and messages.
  window->Hide();
  std::vector<uint32_t> got;
  window->onMessage = [&](uint32_t msg, uintptr_t, intptr_t) { got.push_back(msg); };
  window->SetTimer(4, 10);
  window->PostMessage(9);
  factory_.RunPosted();
  factory_.AdvanceMs(10);
  EXPECT_EQ(got, std::vector<uint32_t>{9});
  EXPECT_EQ(window->timers, std::vector<uint32_t>{4});

  window->allowClose = true;
  host.RequestClose();
  EXPECT_FALSE(window->IsCreated());
  EXPECT_TRUE(host.IsDestroyed());
}

namespace {

// Draws run-time image "frame" into the rectangle of "banner" before the banner paints, and a
// green square on the background before any control.
class CHookWindow : public CRecordingWindow {
 public:
  using CRecordingWindow::CRecordingWindow;
  void OnPaintBackground(cairo_t* cr, const Rect& client) override {
    cairo_set_source_rgb(cr, 0, 1, 0);
    cairo_rectangle(cr, 0, 0, 10, 10);
    cairo_fill(cr);
  }
  void OnPaintControl(cairo_t* cr, CControl& control) override {
    if (control.GetName() == L"banner") DrawImage(cr, "frame", control.GetPos());
  }
};

}  // namespace

TEST_F(ToolkitWindow, PaintHooksDrawUnderTheControls) {
  Mount({{"skin/hook.xml", R"(<Window size="100,100" bkcolor="#FFFFFFFF"><VerticalLayout inset="20,20,20,20">
      <Control name="banner" bordercolor="#FFFF0000" bordersize="2"/><Control name="cover" float="true" pos="0,0,20,5" bkcolor="#FF000000"/>
    </VerticalLayout></Window>)"}});
  const std::vector<uint32_t> blue(4 * 4, 0xFF0000FF);
  ASSERT_TRUE(CImageCache::Instance().AddRuntimeImage("frame", 4, 4, blue.data()));
  CHookWindow window("HookWnd", "hook.xml");
  ASSERT_TRUE(window.Create());
  cairo_surface_t* frame = HostOf(window).Render();
  EXPECT_EQ(PixelAt(frame, 50, 50), 0xFF0000FFu);  // the run-time image in the banner's rectangle
  EXPECT_EQ(PixelAt(frame, 20, 50), 0xFFFF0000u);  // the banner's own border over it
  EXPECT_EQ(PixelAt(frame, 15, 50), 0xFFFFFFFFu);  // outside the banner: the background
  EXPECT_EQ(PixelAt(frame, 5, 8), 0xFF00FF00u);    // the background hook
  EXPECT_EQ(PixelAt(frame, 5, 2), 0xFF000000u);    // a control over the background hook

  // Without the run-time image the banner shows what is under it.
  CImageCache::Instance().RemoveRuntimeImages();
  frame = HostOf(window).Render();
  EXPECT_EQ(PixelAt(frame, 50, 50), 0xFFFFFFFFu);
}

TEST_F(ToolkitWindow, LoopsGiveUpInsteadOfHanging) {
  // Nothing to do and nobody to wake it: the loop ends after the idle limit.
  factory_.SetIdleLimitMs(50);
  const auto start = std::chrono::steady_clock::now();
  factory_.RunLoop();
  EXPECT_TRUE(factory_.TakeGaveUp());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // A repeating timer that never ends the loop: the fake clock runs to its limit.
  auto window = OpenWindow(R"(<Window size="10,10"><Control/></Window>)");
  window->SetTimer(1, 100);
  factory_.SetFakeTimeLimitMs(1000);
  factory_.RunLoop();
  EXPECT_TRUE(factory_.TakeGaveUp());
  EXPECT_GE(window->timers.size(), 10u);
  EXPECT_LE(window->timers.size(), 12u);

  // With nothing else pending the loop jumps to the next timer, and QuitLoop ends it.
  window->timers.clear();
  const uint64_t begin = factory_.NowMs();
  window->onTimer = [&](uint32_t) {
    if (window->timers.size() == 3) factory_.QuitLoop();
  };
  factory_.RunLoop();
  EXPECT_FALSE(factory_.TakeGaveUp());
  EXPECT_EQ(factory_.NowMs() - begin, 300u);
}

TEST_F(ToolkitWindow, RealTimeLoopsKeepTheClockAndWaitForWorkWithoutGivingUp) {
  factory_.SetRealTime(true);
  factory_.SetIdleLimitMs(50);
  auto window = OpenWindow(R"(<Window size="10,10"><Control/></Window>)");
  // A timer falls due on the monotonic clock, not at once; a wake-up from another thread comes
  // long after the idle limit of the fake-clock loop, and the loop is still there for it.
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::chrono::steady_clock::duration> ticks;
  window->onTimer = [&](uint32_t id) {
    ticks.push_back(std::chrono::steady_clock::now() - start);
    if (ticks.size() == 2) window->KillTimer(id);
  };
  window->SetTimer(1, 150);
  std::thread late([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    factory_.Post([this] { factory_.QuitLoop(); });
  });
  factory_.RunLoop();
  late.join();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(factory_.TakeGaveUp());
  EXPECT_GE(elapsed, std::chrono::milliseconds(600));
  ASSERT_EQ(ticks.size(), 2u);
  EXPECT_GE(ticks[0], std::chrono::milliseconds(150));
  EXPECT_GE(ticks[1], std::chrono::milliseconds(300));
}

TEST_F(ToolkitWindow, FixtureWindowRendersToPng) {
  Mount({{"skin/shot.xml",
          R"(<Window size="360,220" caption="40" roundcorner="6" bkcolor="#FFF4F6F8">
      <VerticalLayout inset="16,0,16,12" childpadding="8">
        <HorizontalLayout height="40">
          <Label text="{f 1}Setup{/f}" textcolor="#FF222222" valign="center"/>
          <Button name="close" width="24" height="24" padding="0,8,0,0" text="x" bkcolor="#FFDDDDDD" borderround="4"/>
        </HorizontalLayout>
        <Text height="36" text="Read the {a https://example.invalid}licence{/a} before you go on. {c #FFCC3300}Привет, مرحبا, 你好{/c}"/>
        <HorizontalLayout height="22" childpadding="12">
          <Option name="a" width="80" group="g" selected="true" text="Option A" bkcolor="#FFE0E8FF"/>
          <Option name="b" width="80" group="g" text="Option B"/>
          <CheckBox name="c" text="Check" bordercolor="#FF888888"/>
        </HorizontalLayout>
        <Edit name="path" height="24" text="/home/user/.local/opt" bkcolor="#FFFFFFFF" bordercolor="#FFAAAAAA"/>
        <Progress name="bar" height="8" value="60" bkcolor="#FFDDDDDD" forecolor="#FF2F80ED"/>
        <Combo name="lang" height="24" bkcolor="#FFFFFFFF" bordercolor="#FFAAAAAA" selectedid="0"><Item text="English"/><Item text="Deutsch"/></Combo>
      </VerticalLayout></Window>)"}});
  CRecordingWindow window("ShotWnd", "shot.xml");
  ASSERT_TRUE(window.Create());
  const std::string path = std::string(KV_SCREENS_DIR) + "/toolkit_fixture.png";
  std::filesystem::remove(path);
  ASSERT_TRUE(HostOf(window).SavePng(path));
  EXPECT_GT(std::filesystem::file_size(path), 1000u);
  cairo_surface_t* frame = HostOf(window).Render();
  auto* bar = window.FindControl<CProgress>(L"bar");
  const Rect& r = bar->GetPos();
  EXPECT_EQ(PixelAt(frame, r.x + r.width / 2, r.y + 4), 0xFF2F80EDu);      // filled to 60 %
  EXPECT_EQ(PixelAt(frame, r.x + r.width * 3 / 4, r.y + 4), 0xFFDDDDDDu);  // empty beyond
}

// A translucent window on a composited desktop keeps the picture's clear parts clear and draws no
// backdrop; without a compositor the same window is opaque: the picture lies on the backdrop
// colour, and only the round corners stay cut.
TEST_F(ToolkitWindow, TranslucentBackgroundFallsBackToThePictureOnItsBackdropWithoutCompositor) {
  const std::string layout =
      R"(<Window size="40,40" roundcorner="8" bktrans="true" bkcolor="#FF2040C0" bkimage="card.png">
         <Control/></Window>)";
  for (bool composited : {true, false}) {
    SCOPED_TRACE(composited ? "composited" : "not composited");
    factory_.SetComposited(composited);
    // A half-transparent red card: its pixels alone show how it was laid on the surface.
    Mount({{"skin/trans.xml", layout}, {"skin/card.png", MakePng(40, 40, 0x80FF0000)}});
    CRecordingWindow window("TransWnd", "trans.xml");
    ASSERT_TRUE(window.Create());
    CHeadlessHost& host = HostOf(window);
    EXPECT_TRUE(host.Options().translucent);
    EXPECT_EQ(host.IsTranslucent(), composited);
    cairo_surface_t* frame = host.Render();
    EXPECT_EQ(PixelAt(frame, 0, 0) >> 24, 0u);  // a cut corner
    const uint32_t middle = PixelAt(frame, 20, 20);
    if (composited) {
      EXPECT_EQ(middle >> 24, 0x80u);
      EXPECT_EQ(middle & 0xFF, 0u);  // no blue backdrop under the card
    } else {
      EXPECT_EQ(middle >> 24, 0xFFu);
      EXPECT_GT((middle >> 16) & 0xFF, 0x70u);  // the red card ...
      EXPECT_GT(middle & 0xFF, 0x50u);          // ... on the blue backdrop
    }
  }
}
