// The GTK host with a real X server: a small hosted window that paints a coloured button and
// records what reaches it, driven with real X input.
#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <thread>

#include "TestSupport.h"
#include "XSession.h"
#include "platform/Encoding.h"
#include "toolkit/GtkHost.h"

using namespace toolkit;
using ::testing::ElementsAre;

namespace {

::testing::Environment* const g_xEnvironment =
    ::testing::AddGlobalTestEnvironment(new kvtest::XSessionEnvironment);

// Colours are 0xRRGGBB values, the form that kvtest::PixelAt is compared against in the screen
// checks.
constexpr uint32_t kBackground = 0x808080;
constexpr uint32_t kButton = 0x2050D0;

void SetColor(cairo_t* cr, uint32_t rgb) {
  cairo_set_source_rgb(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0);
}

// Any button other than Left or Right is recorded as "middle".
const char* ButtonName(MouseButton b) {
  return b == MouseButton::Left ? "left" : b == MouseButton::Right ? "right" : "middle";
}

// A hosted window of the test's own: a grey face with a blue button, a caption strip when asked,
// and a record of everything the host passes on.
class CTestWindow : public IHostedWindow {
 public:
  // Window-relative rectangle painted in kButton; x 100..179 and y 80..109, so the press at 140,95
  // in the first test lands on it.
  Rect button{100, 80, 80, 30};
  // IsCaptionPoint compares y against this, so with 0 no point of the window counts as caption.
  int captionHeight = 0;
  uint32_t face = kBackground;

  // Only presses, releases, wheel turns and leaves are appended; moves only overwrite lastMove.
  std::vector<std::string> mouse;  // presses, releases, wheel, leave ("down 140,95 left")
  // Stays -1,-1 until the host delivers a first move.
  Point lastMove{-1, -1};
  std::string text;
  std::vector<std::string> keys;
  // A finished or cancelled composition shows up as "|0", an empty pre-edit with cursor 0.
  std::vector<std::string> preedits;  // "text|cursor"
  std::vector<uint32_t> timerIds;
  std::vector<Rect> paintAreas;
  int wakeUps = 0;
  // Set on each wake-up so a test can check which thread ran the handler.
  std::thread::id wakeUpThread;
  int closeRequests = 0;
  int created = 0;
  // Runs after the tick is recorded, letting a test stop timers or run nested loops from inside a
  // tick.
  std::function<void(uint32_t)> onTimer;
  std::function<void()> onWakeUp;

  // The clip area is recorded but not used for drawing: every paint fills the whole face and then
  // the button. Open waits for the first recorded area to know the window has really been drawn.
  void Paint(cairo_t* cr, const Rect& area) override {
    paintAreas.push_back(area);
    SetColor(cr, face);
    cairo_paint(cr);
    SetColor(cr, kButton);
    cairo_rectangle(cr, button.x, button.y, button.width, button.height);
    cairo_fill(cr);
  }
  void OnMouseMove(int x, int y) override { lastMove = {x, y}; }
  void OnMouseLeave() override { mouse.push_back("leave"); }
  void OnMouseDown(int x, int y, MouseButton b) override { Record("down", x, y, ButtonName(b)); }
  void OnMouseUp(int x, int y, MouseButton b) override { Record("up", x, y, ButtonName(b)); }
  void OnMouseWheel(int x, int y, int notches) override { Record("wheel", x, y, std::to_string(notches)); }
  void OnKey(Key key, unsigned modifiers) override {
    std::string name = std::to_string(static_cast<int>(key));
    if (modifiers & kShift) name += "+shift";
    if (modifiers & kControl) name += "+ctrl";
    keys.push_back(name);
  }
  void OnText(const std::string& utf8) override { text += utf8; }
  void OnPreedit(const std::string& utf8, int cursor) override {
    preedits.push_back(utf8 + "|" + std::to_string(cursor));
  }
  // Always reports the same one-pixel-wide caret, so a host asking for it gets a fixed position.
  bool CaretRect(Rect& caret) const override {
    caret = {20, 20, 1, 16};
    return true;
  }
  // Only counts; the window is not hidden or destroyed, which
  // CloseRequestReachesTheWindowWhichStays relies on.
  void OnCloseRequest() override { ++closeRequests; }
  void OnTimer(uint32_t id) override {
    timerIds.push_back(id);
    if (onTimer) onTimer(id);
  }
  void OnWakeUp() override {
    ++wakeUps;
    wakeUpThread = std::this_thread::get_id();
    if (onWakeUp) onWakeUp();
  }
  // The x coordinate is ignored: the strip spans the full width, and y below captionHeight is
  // caption.
  bool IsCaptionPoint(int, int y) const override { return y < captionHeight; }
  // Counted so tests can check the host calls this once, including across Hide and Present.
  void OnHostCreated() override { ++created; }

  size_t TimerCount(uint32_t id) const { return std::count(timerIds.begin(), timerIds.end(), id); }
  // Presses, releases and wheel turns, without the leaves that grabs and crossings bring.
  std::vector<std::string> Clicks() const {
    // Leaves are dropped because pointer grabs and window crossings can add them at points a test
    // does not control.
    std::vector<std::string> clicks;
    for (const auto& m : mouse)
      if (m != "leave") clicks.push_back(m);
    return clicks;
  }

 private:
  // Produces entries such as "wheel 10,190 -1": kind, window x,y, then the button name or notch
  // count.
  void Record(const char* what, int x, int y, const std::string& detail) {
    mouse.push_back(std::string(what) + " " + std::to_string(x) + "," + std::to_string(y) + " " + detail);
  }
};

// Must build the same text as OnKey so the two compare equal; with both modifiers the order is
// "+shift" then "+ctrl".
std::string KeyName(Key key, const char* modifiers = "") {
  return std::to_string(static_cast<int>(key)) + modifiers;
}

// Each test owns one host factory, which also supplies the clock, the nested loops and the folder
// chooser.
class GtkHostTest : public ::testing::Test {
 protected:
  // Creates the host, moves and shows it, then pumps events until it has painted and sits at the
  // requested screen point. EXPECT is used instead of ASSERT because the function returns a value,
  // so a failure is reported and the host still returned.
  std::unique_ptr<IWindowHost> Open(CTestWindow& window, Point at, Size size = {300, 200}, int cornerRadius = 0,
                                    bool translucent = false, void* owner = nullptr) {
    HostWindowOptions options;
    options.className = "KvTestWnd";
    options.title = "host test";
    options.size = size;
    options.cornerRadius = cornerRadius;
    options.translucent = translucent;
    options.owner = owner;
    // The pointer waits in the far corner, away from every window the tests open.
    EXPECT_TRUE(kvtest::Xdotool({"mousemove", "1279", "799"}));
    // The window object must outlive the host returned here, since the host calls back into it.
    auto host = factory_.CreateHost(window, options);
    host->MoveTo(at);
    host->Show();
    // Both conditions are needed: a window may be painted before the window manager has placed it,
    // and screen checks and clicks rely on the exact place.
    EXPECT_TRUE(kvtest::PumpUntil([&] {
      Rect r = kvtest::ScreenRect(host->NativeHandle());
      return !window.paintAreas.empty() && r.x == at.x && r.y == at.y;
    })) << "the window was not shown where it was put";
    return host;
  }

  // Screen point of a window point.
  static std::vector<std::string> At(IWindowHost& host, int x, int y) {
    Rect r = kvtest::ScreenRect(host.NativeHandle());
    return {std::to_string(r.x + x), std::to_string(r.y + y)};
  }

  // Takes the first vector by value and appends to that copy, so the arguments passed in are left
  // alone.
  static std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  CGtkHostFactory factory_;
};

TEST_F(GtkHostTest, MouseInputArrivesInWindowCoordinates) {
  CTestWindow window;
  auto host = Open(window, {200, 150});
  EXPECT_EQ(window.created, 1);

  // xdotool button 1 is the left button; the move and the click go in one command so the press
  // happens at that point.
  ASSERT_TRUE(kvtest::Xdotool(Concat(Concat({"mousemove"}, At(*host, 140, 95)), {"click", "1"})));
  ASSERT_TRUE(kvtest::PumpUntil([&] { return window.mouse.size() >= 2; }));
  EXPECT_EQ(window.lastMove.x, 140);
  EXPECT_EQ(window.lastMove.y, 95);

  // Buttons 3, 4 and 5 are the right button, wheel up and wheel down; the wheel presses arrive as
  // one notch each, +1 then -1, at the last pointer position.
  ASSERT_TRUE(kvtest::Xdotool(Concat(Concat({"mousemove"}, At(*host, 10, 190)), {"click", "3"})));
  // Pumping between commands keeps each event's record in the order the commands were sent.
  kvtest::PumpFor(300);
  ASSERT_TRUE(kvtest::Xdotool({"click", "4"}));
  kvtest::PumpFor(300);
  ASSERT_TRUE(kvtest::Xdotool({"click", "5"}));
  kvtest::PumpFor(300);
  // Moving to the screen corner takes the pointer out of the window, which produces the final
  // "leave".
  ASSERT_TRUE(kvtest::Xdotool({"mousemove", "5", "5"}));
  ASSERT_TRUE(kvtest::PumpUntil([&] { return window.mouse.size() >= 7; })) << ::testing::PrintToString(window.mouse);
  EXPECT_THAT(window.mouse, ElementsAre("down 140,95 left", "up 140,95 left", "down 10,190 right",
                                        "up 10,190 right", "wheel 10,190 1", "wheel 10,190 -1", "leave"));

  // What was painted is what the screen shows, at the window's place.
  GdkPixbuf* screen = kvtest::GrabScreen();
  ASSERT_NE(screen, nullptr);
  EXPECT_FALSE(kvtest::SaveScreenshot(screen, "gtk_host_button").empty());
  // 340,245 is window point 140,95 inside the button; 220,170 is window point 20,20 on the face.
  EXPECT_EQ(kvtest::PixelAt(screen, 200 + 140, 150 + 95), kButton);
  EXPECT_EQ(kvtest::PixelAt(screen, 200 + 20, 150 + 20), kBackground);
  // Window x 310 lies past its 300-pixel width, so the screen there is not the window's face.
  EXPECT_NE(kvtest::PixelAt(screen, 200 + 310, 150 + 20), kBackground);
  g_object_unref(screen);
}

TEST_F(GtkHostTest, KeysAndTypedTextArrive) {
  CTestWindow window;
  auto host = Open(window, {100, 100});
  // Typed text and pre-edit only reach OnText and OnPreedit while text input is on; the window
  // also needs keyboard focus.
  host->SetTextInputActive(true);
  ASSERT_TRUE(kvtest::FocusWindow(host->NativeHandle()));

  ASSERT_TRUE(kvtest::Xdotool({"type", "--delay", "20", "Hi z"}));
  ASSERT_TRUE(kvtest::PumpUntil([&] { return window.text == "Hi z"; })) << window.text;
  // The input method composes a character by its code: pre-edit text with its cursor
  // while typing, then the character committed and the pre-edit gone.
  ASSERT_TRUE(kvtest::Xdotool({"key", "--delay", "20", "ctrl+shift+u", "f", "c", "space"}));
  // The composed character is two UTF-8 bytes, taking the text from 4 to 6 bytes.
  ASSERT_TRUE(kvtest::PumpUntil([&] { return window.text.size() >= 6; })) << window.text;
  EXPECT_EQ(window.text, "Hi z\xC3\xBC");
  EXPECT_THAT(window.preedits, ElementsAre("u|1", "uf|2", "ufc|3", "|0"));

  ASSERT_TRUE(kvtest::Xdotool({"key", "--delay", "20", "Left", "shift+Home", "ctrl+End", "BackSpace", "Delete",
                               "Return", "KP_Enter", "Tab", "shift+Tab", "Escape", "Up", "Page_Down", "a"}));
  // The trailing "a" reaches OnText, not OnKey, so 12 keys plus 7 text bytes mark the end;
  // KP_Enter is delivered as Return.
  ASSERT_TRUE(kvtest::PumpUntil([&] { return window.keys.size() >= 12 && window.text.size() >= 7; }));
  EXPECT_THAT(window.keys,
              ElementsAre(KeyName(Key::Left), KeyName(Key::Home, "+shift"), KeyName(Key::End, "+ctrl"),
                          KeyName(Key::Backspace), KeyName(Key::Delete), KeyName(Key::Return), KeyName(Key::Return),
                          KeyName(Key::Tab), KeyName(Key::Tab, "+shift"), KeyName(Key::Escape), KeyName(Key::Up),
                          KeyName(Key::PageDown)));
  EXPECT_EQ(window.text, "Hi z\xC3\xBC" "a");

  // Pasting (Ctrl+V, Shift+Insert) types the clipboard's text as one line.
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "/opt/two\nlines", -1);
  ASSERT_TRUE(kvtest::Xdotool({"key", "--delay", "20", "ctrl+v", "shift+Insert"}));
  ASSERT_TRUE(kvtest::PumpUntil([&] { return window.text.size() >= 35; })) << window.text;
  EXPECT_EQ(window.text, "Hi z\xC3\xBC" "a/opt/two lines/opt/two lines");
}

TEST_F(GtkHostTest, TimersRepeatAreReplacedAndStop) {
  CTestWindow window;
  auto host = Open(window, {100, 100});
  // Stopping a timer from its own tick must leave exactly that one tick.
  window.onTimer = [&](uint32_t id) {
    if (id == 3) host->StopTimer(3);  // a timer that stops itself from its own tick
  };
  uint64_t start = factory_.NowMs();
  // NowMs is expected to be on the monotonic clock in milliseconds, within 50 ms of GLib's.
  EXPECT_NEAR(double(start), double(g_get_monotonic_time() / 1000), 50.0);

  host->StartTimer(1, 40);
  host->StartTimer(2, 20);
  // Restarting an id replaces its interval; with 60 s the id never fires during the wait.
  host->StartTimer(2, 60000);  // replaces the quick one
  host->StartTimer(3, 10);
  ASSERT_TRUE(kvtest::PumpUntil([&] { return window.TimerCount(1) >= 3; }));
  uint64_t elapsed = factory_.NowMs() - start;
  // Three ticks of a 40 ms timer take at least 120 ms.
  EXPECT_GE(elapsed, 120u);
  EXPECT_LT(elapsed, 3000u);
  EXPECT_EQ(window.TimerCount(2), 0u);
  EXPECT_EQ(window.TimerCount(3), 1u);

  host->StopTimer(1);
  size_t ones = window.TimerCount(1);
  host->StartTimer(4, 15);
  // Four 15 ms ticks of timer 4 give timer 1 time to fire again had StopTimer not worked.
  ASSERT_TRUE(kvtest::PumpUntil([&] { return window.TimerCount(4) >= 4; }));
  EXPECT_EQ(window.TimerCount(1), ones);

  // After Destroy no timer of this host may tick, even one still running.
  host->Destroy();
  size_t fours = window.TimerCount(4);
  kvtest::PumpFor(100);
  EXPECT_EQ(window.TimerCount(4), fours);
}

TEST_F(GtkHostTest, WakeUpFromAnotherThreadRunsOnTheUiThread) {
  CTestWindow window;
  auto host = Open(window, {100, 100});
  // A message posted while the window handles the earlier ones wakes it once more.
  window.onWakeUp = [&] {
    // Posting again from inside the first wake-up must bring exactly one more call, counted by the
    // wait for two below.
    if (window.wakeUps == 1) host->WakeUp();
  };
  std::thread poster([&] {
    // Fifty posts from another thread are merged; the check for at most three allows for posts
    // that land after the first call has begun.
    for (int i = 0; i < 50; ++i) host->WakeUp();
  });
  poster.join();
  ASSERT_TRUE(kvtest::PumpUntil([&] { return window.wakeUps >= 2; }));
  EXPECT_EQ(window.wakeUpThread, std::this_thread::get_id());
  kvtest::PumpFor(100);
  EXPECT_LE(window.wakeUps, 3);

  int before = window.wakeUps;
  host->Destroy();
  // A wake-up posted after Destroy must not reach the window.
  std::thread late([&] { host->WakeUp(); });
  late.join();
  kvtest::PumpFor(100);
  EXPECT_EQ(window.wakeUps, before);
}

TEST_F(GtkHostTest, NestedLoopsEndInnermostFirst) {
  CTestWindow window;
  auto host = Open(window, {100, 100});
  // A loop that never ends would hang the test until CTest's limit.
  guint guard = g_timeout_add(20000, [](gpointer) -> gboolean {
    ADD_FAILURE() << "a loop did not end";
    std::abort();
  }, nullptr);

  std::vector<std::string> order;
  size_t depthInside = 0;
  window.onTimer = [&](uint32_t id) {
    // Timers repeat, so each is stopped first to keep it from ticking again during the nested
    // loop.
    host->StopTimer(id);
    if (id == 1) {
      order.push_back("modal starts");
      host->StartTimer(2, 20);
      // A second, nested loop runs inside the tick; timer 2 fires within it, where LoopDepth is 2,
      // and its quit ends only this inner loop.
      factory_.RunLoop();
      order.push_back("modal ended");
      // With the inner loop over, this quit ends the test's outer RunLoop.
      factory_.QuitLoop();
    } else {
      depthInside = factory_.LoopDepth();
      order.push_back("quit modal");
      factory_.QuitLoop();
    }
  };
  host->StartTimer(1, 10);
  factory_.RunLoop();
  EXPECT_THAT(order, ElementsAre("modal starts", "quit modal", "modal ended"));
  EXPECT_EQ(depthInside, 2u);
  EXPECT_EQ(factory_.LoopDepth(), 0u);

  // Two quits in one turn end the modal loop and the one around it.
  order.clear();
  window.onTimer = [&](uint32_t id) {
    host->StopTimer(id);
    if (id == 1) {
      host->StartTimer(2, 20);
      factory_.RunLoop();
      order.push_back("modal ended");
    } else {
      // Both quits are given within one turn of the inner loop; the second still ends the outer
      // loop after the inner one returns.
      factory_.QuitLoop();
      factory_.QuitLoop();
    }
  };
  host->StartTimer(1, 10);
  factory_.RunLoop();
  EXPECT_THAT(order, ElementsAre("modal ended"));
  EXPECT_EQ(factory_.LoopDepth(), 0u);

  // A quit while no loop runs is forgotten: the next loop runs until its own quit.
  factory_.QuitLoop();
  window.onTimer = [&](uint32_t id) {
    host->StopTimer(id);
    factory_.QuitLoop();
  };
  uint64_t start = factory_.NowMs();
  host->StartTimer(5, 60);
  factory_.RunLoop();
  EXPECT_EQ(window.TimerCount(5), 1u);
  EXPECT_GE(factory_.NowMs() - start, 50u);
  g_source_remove(guard);
}

TEST_F(GtkHostTest, ModalWindowKeepsInputFromItsOwner) {
  CTestWindow owner, box;
  auto ownerHost = Open(owner, {100, 100}, {500, 400});
  box.button = {20, 20, 60, 30};
  HostWindowOptions options;
  options.title = "box";
  options.size = {200, 120};
  options.owner = ownerHost->NativeHandle();
  // Setting an owner makes the box modal to it and centres it over the owner.
  auto boxHost = factory_.CreateHost(box, options);
  boxHost->Show();
  ASSERT_TRUE(kvtest::PumpUntil([&] { return !box.paintAreas.empty(); }));
  // It opens over the middle of its owner.
  Rect boxRect = kvtest::ScreenRect(boxHost->NativeHandle());
  // Centred over a 500×400 owner at 100,100: x = 100 + 150 = 250, y = 100 + 140 = 240.
  EXPECT_EQ(boxRect.x, 100 + (500 - 200) / 2);
  EXPECT_EQ(boxRect.y, 100 + (400 - 120) / 2);

  // This press on the owner must be held back while the box is up; only the box's own click is
  // recorded.
  ASSERT_TRUE(kvtest::Xdotool(Concat(Concat({"mousemove"}, At(*ownerHost, 30, 30)), {"click", "1"})));
  ASSERT_TRUE(kvtest::Xdotool(Concat(Concat({"mousemove"}, At(*boxHost, 50, 35)), {"click", "1"})));
  ASSERT_TRUE(kvtest::PumpUntil([&] { return box.Clicks().size() >= 2; }));
  // Pumping on after the box's click gives a held-back owner press time to show up in the check
  // below.
  kvtest::PumpFor(100);
  EXPECT_THAT(box.Clicks(), ElementsAre("down 50,35 left", "up 50,35 left"));
  EXPECT_THAT(owner.Clicks(), ::testing::IsEmpty());

  // Once the box is destroyed the owner takes input again.
  boxHost->Destroy();
  ASSERT_TRUE(kvtest::Xdotool(Concat(Concat({"mousemove"}, At(*ownerHost, 30, 30)), {"click", "1"})));
  ASSERT_TRUE(kvtest::PumpUntil([&] { return owner.Clicks().size() >= 2; }));
  EXPECT_THAT(owner.Clicks(), ElementsAre("down 30,30 left", "up 30,30 left"));
}

TEST_F(GtkHostTest, CloseRequestReachesTheWindowWhichStays) {
  CTestWindow window;
  auto host = Open(window, {100, 100});
  // The host forwards the request to OnCloseRequest, which leaves the window open, so it must
  // still be visible and mapped.
  kvtest::SendCloseRequest(host->NativeHandle());
  ASSERT_TRUE(kvtest::PumpUntil([&] { return window.closeRequests == 1; }));
  kvtest::PumpFor(100);
  EXPECT_TRUE(host->IsVisible());
  EXPECT_TRUE(gtk_widget_get_mapped(GTK_WIDGET(host->NativeHandle())));
}

TEST_F(GtkHostTest, CornersAreCutWhereNothingComposesWindows) {
  // Without a compositor, translucency cannot show corners, so the host cuts them from the window
  // shape; the probes depend on that.
  ASSERT_FALSE(gdk_screen_is_composited(gdk_screen_get_default())) << "these checks need a screen without compositor";
  CTestWindow window;
  window.face = 0xD02020;
  // An empty button rectangle leaves the whole face one colour for the probes.
  window.button = {};
  auto host = Open(window, {300, 300}, {200, 120}, 20, true);

  GdkPixbuf* screen = kvtest::GrabScreen();
  EXPECT_FALSE(kvtest::SaveScreenshot(screen, "gtk_host_corners").empty());
  struct Probe {
    int x, y;
    bool inside;
  } probes[] = {{1, 1, false}, {198, 1, false}, {1, 118, false}, {198, 118, false},
                {20, 20, true}, {100, 0, true},  {0, 60, true},    {199, 60, true}, {179, 119, true}};
  for (const Probe& p : probes) {
    EXPECT_EQ(kvtest::PixelAt(screen, 300 + p.x, 300 + p.y) == window.face, p.inside) << p.x << "," << p.y;
  }
  g_object_unref(screen);

  // A press in a cut corner goes past the window.
  ASSERT_TRUE(kvtest::Xdotool(Concat(Concat({"mousemove"}, At(*host, 1, 1)), {"click", "1"})));
  ASSERT_TRUE(kvtest::Xdotool(Concat(Concat({"mousemove"}, At(*host, 30, 30)), {"click", "1"})));
  ASSERT_TRUE(kvtest::PumpUntil([&] { return window.Clicks().size() >= 2; }));
  EXPECT_THAT(window.Clicks(), ElementsAre("down 30,30 left", "up 30,30 left"));

  // The cut follows a new size.
  host->Resize({260, 160});
  ASSERT_TRUE(kvtest::PumpUntil([&] { return kvtest::ScreenRect(host->NativeHandle()).width == 260; }));
  kvtest::PumpFor(100);
  screen = kvtest::GrabScreen();
  // After resizing to 260×160 the new bottom-right corner is cut while the new right and bottom
  // edges show the face, so the shape was rebuilt for the new size.
  EXPECT_NE(kvtest::PixelAt(screen, 300 + 258, 300 + 158), window.face);
  EXPECT_EQ(kvtest::PixelAt(screen, 300 + 259, 300 + 80), window.face);
  EXPECT_EQ(kvtest::PixelAt(screen, 300 + 130, 300 + 159), window.face);
  g_object_unref(screen);
}

TEST_F(GtkHostTest, CaptionPressMovesTheWindow) {
  CTestWindow window;
  window.captionHeight = 40;
  auto host = Open(window, {100, 100});

  // With the window at 100,100 this press is window point 50,15, inside the 40-pixel strip; the
  // drag then goes step by step with pumping so the move follows the pointer.
  ASSERT_TRUE(kvtest::Xdotool({"mousemove", "150", "115", "mousedown", "1"}));
  kvtest::PumpFor(150);
  ASSERT_TRUE(kvtest::Xdotool({"mousemove", "200", "145"}));
  kvtest::PumpFor(150);
  ASSERT_TRUE(kvtest::Xdotool({"mousemove", "250", "175", "mouseup", "1"}));
  // Dragging by +100,+60 moves the window from 100,100 to 200,160, and a press used for moving is
  // not passed to the window.
  ASSERT_TRUE(kvtest::PumpUntil([&] { return kvtest::ScreenRect(host->NativeHandle()).x == 200; }));
  Rect moved = kvtest::ScreenRect(host->NativeHandle());
  EXPECT_EQ(moved.x, 200);
  EXPECT_EQ(moved.y, 160);
  EXPECT_THAT(window.Clicks(), ::testing::IsEmpty());

  // Below the strip a press is the window's own.
  ASSERT_TRUE(kvtest::Xdotool(Concat(Concat({"mousemove"}, At(*host, 150, 100)), {"click", "1"})));
  ASSERT_TRUE(kvtest::PumpUntil([&] { return window.Clicks().size() >= 2; }));
  EXPECT_THAT(window.Clicks(), ElementsAre("down 150,100 left", "up 150,100 left"));
  EXPECT_EQ(kvtest::ScreenRect(host->NativeHandle()).x, 200);
}

TEST_F(GtkHostTest, PlacementSizeVisibilityAndRepaints) {
  CTestWindow window;
  auto host = Open(window, {10, 10}, {400, 300});

  host->CenterOnScreen();
  ASSERT_TRUE(kvtest::PumpUntil([&] { return kvtest::ScreenRect(host->NativeHandle()).x != 10; }));
  Rect centred = kvtest::ScreenRect(host->NativeHandle());
  // These expect a 1280×800 screen: (1280 − 400) / 2 = 440 and (800 − 300) / 2 = 250.
  EXPECT_EQ(centred.x, (1280 - 400) / 2);
  EXPECT_EQ(centred.y, (800 - 300) / 2);

  host->Resize({500, 350});
  // ClientSize reflects the new size straight away, before the window manager has applied it.
  EXPECT_EQ(host->ClientSize().width, 500);
  EXPECT_EQ(host->ClientSize().height, 350);
  ASSERT_TRUE(kvtest::PumpUntil([&] {
    Rect r = kvtest::ScreenRect(host->NativeHandle());
    return r.width == 500 && r.height == 350;
  }));

  // A repaint covers what was asked for.
  kvtest::PumpFor(100);
  window.paintAreas.clear();
  host->Invalidate({10, 20, 30, 40});
  ASSERT_TRUE(kvtest::PumpUntil([&] { return !window.paintAreas.empty(); }));
  const Rect& painted = window.paintAreas.front();
  // The rectangle 10,20 with size 30×40 ends at 39,59; the area must cover it yet be smaller than
  // the whole 500×350 client.
  EXPECT_TRUE(painted.Contains(10, 20) && painted.Contains(39, 59)) << painted.x << "," << painted.y << " "
                                                                    << painted.width << "x" << painted.height;
  EXPECT_LT(painted.width * painted.height, 500 * 350);

  host->Hide();
  // IsVisible changes at once on Hide and Present, while mapping changes only after events are
  // pumped.
  EXPECT_FALSE(host->IsVisible());
  ASSERT_TRUE(kvtest::PumpUntil([&] { return !gtk_widget_get_mapped(GTK_WIDGET(host->NativeHandle())); }));
  host->Present();
  EXPECT_TRUE(host->IsVisible());
  ASSERT_TRUE(kvtest::PumpUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(host->NativeHandle())); }));
  // Hiding and presenting do not create the hosted window again.
  EXPECT_EQ(window.created, 1);
}

// The chooser's own dialog, once it is up.
GtkWidget* FindChooserDialog() {
  // Keeps the last visible file chooser among the toplevels; null when none is up.
  GtkWidget* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l; l = l->next) {
    if (GTK_IS_FILE_CHOOSER(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
  }
  g_list_free(toplevels);
  return found;
}

TEST_F(GtkHostTest, FolderChooserIsModalAndReturnsTheChosenFolder) {
  CTestWindow window;
  auto host = Open(window, {100, 100});
  kvtest::ScopedTempDir dir;
  std::string chosen = dir / "Chosen";
  // mkdir fails if the folder exists, so the test starts from a fresh temporary folder.
  ASSERT_EQ(mkdir(chosen.c_str(), 0755), 0);

  // Answers the chooser once it is up and showing its start folder: picks `pick` (waiting until
  // the chooser shows it) or cancels when `pick` is empty.
  struct Seen {
    GtkWidget* owner = nullptr;
    GtkWidget* transientFor = nullptr;
    std::string startFolder, title;
    bool modal = false;
    std::string pick;
    int turns = 0;
    bool picking = false;
  } seen;
  seen.owner = GTK_WIDGET(host->NativeHandle());
  seen.pick = chosen;
  // Runs every 50 ms inside the modal loop of ChooseFolder. It waits for the dialog, records its
  // folder, title, owner and modality on the first turn, then either cancels or sets the pick and,
  // on later turns, accepts once the chooser shows that folder.
  auto answer = [](gpointer data) -> gboolean {
    auto* s = static_cast<Seen*>(data);
    // 400 turns of 50 ms is about 20 s before the run is aborted.
    if (++s->turns > 400) {
      ADD_FAILURE() << "the chooser did not come up or did not take the folder";
      std::abort();
    }
    GtkWidget* dialog = FindChooserDialog();
    if (!dialog) return G_SOURCE_CONTINUE;
    gchar* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
    std::string folder = current ? current : "";
    g_free(current);
    // Cancelling does not wait for a folder, but picking does, so a start folder is recorded
    // before the pick replaces it.
    if (folder.empty() && !s->pick.empty()) return G_SOURCE_CONTINUE;
    if (s->picking) {
      if (folder != s->pick) return G_SOURCE_CONTINUE;
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
      return G_SOURCE_REMOVE;
    }
    s->startFolder = folder;
    s->transientFor = GTK_WIDGET(gtk_window_get_transient_for(GTK_WINDOW(dialog)));
    s->modal = gtk_window_get_modal(GTK_WINDOW(dialog));
    s->title = gtk_window_get_title(GTK_WINDOW(dialog));
    if (GdkPixbuf* screen = kvtest::GrabScreen()) {
      kvtest::SaveScreenshot(screen, s->pick.empty() ? "gtk_folder_chooser_cancel" : "gtk_folder_chooser");
      g_object_unref(screen);
    }
    if (s->pick.empty()) {
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
      return G_SOURCE_REMOVE;
    }
    s->picking = true;
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), s->pick.c_str());
    return G_SOURCE_CONTINUE;
  };

  // The folder asked for does not exist yet: the chooser opens at the nearest one that does.
  g_timeout_add(50, answer, &seen);
  // dir/New/Sub does not exist, so the chooser is expected to open at dir, its nearest existing
  // parent.
  std::wstring result =
      factory_.FolderChooser().ChooseFolder(host->NativeHandle(), L"Pick a folder", platform::FromUtf8(dir / "New/Sub"));
  EXPECT_EQ(result, platform::FromUtf8(chosen));
  EXPECT_EQ(seen.startFolder, dir.path());
  EXPECT_EQ(seen.title, "Pick a folder");
  EXPECT_EQ(seen.transientFor, seen.owner);
  EXPECT_TRUE(seen.modal);

  GtkWidget* owner = seen.owner;
  // Resetting clears turns and picking for the second run; owner is copied back because the reset
  // clears it too.
  seen = Seen();
  seen.owner = owner;
  g_timeout_add(50, answer, &seen);
  // With an empty pick the dialog is cancelled, and a cancelled chooser returns an empty string.
  EXPECT_EQ(factory_.FolderChooser().ChooseFolder(host->NativeHandle(), L"Pick", std::wstring()), L"");
}

}  // namespace
