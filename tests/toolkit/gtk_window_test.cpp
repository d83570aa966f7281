// Skinned windows from layout files on the GTK host under Xvfb: the layout's button clicked with
// real X input where the layout puts it, typing into the layout's edit, a modal box over its
// owner, and screenshots of what the X server shows.
#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <gtk/gtk.h>

#include <cstdlib>

#include "ToolkitFixture.h"
#include "XSession.h"
#include "platform/Encoding.h"
#include "toolkit/Controls.h"
#include "toolkit/GtkHost.h"
#include "toolkit/ImageCache.h"
#include "toolkit/ResourceArchive.h"
#include "toolkit/TextLayout.h"

using namespace toolkit;
using namespace toolkit_test;
using ::testing::ElementsAre;

namespace {

::testing::Environment* const g_xEnvironment =
    ::testing::AddGlobalTestEnvironment(new kvtest::XSessionEnvironment);

constexpr uint32_t kOkNormal = 0x2F80ED, kOkHot = 0x1C6FD8, kOkPushed = 0x0F4FA0;
constexpr uint32_t kFace = 0xF4F6F8;
// Where the OK button's picture shows, clear of its text.
constexpr Point kOkPicture{256, 204};

// The main window: a caption strip with a title, an edit, and the OK button floating at
// (250,200) 120x36.
const char kMainLayout[] = R"(<Window size="400,260" caption="40" roundcorner="10" bkcolor="#FFF4F6F8">
  <VerticalLayout>
    <HorizontalLayout height="40" inset="16,0,16,0">
      <Label name="title" text="{f 1}Fixture{/f}" textcolor="#FF222222" valign="center"/>
    </HorizontalLayout>
    <Edit name="path" height="28" padding="16,10,16,0" bkcolor="#FFFFFFFF" bordercolor="#FFAAAAAA"/>
    <Control/>
    <Button name="okbtn" float="true" pos="250,200,120,36" text="OK" textcolor="#FFFFFFFF" align="center"
            valign="center" normalimage="ok_normal.png" hotimage="ok_hot.png" pushedimage="ok_pushed.png"/>
  </VerticalLayout>
</Window>)";

// A message box with its own button at (110,70) 80x30.
const char kBoxLayout[] = R"(<Window size="300,120" roundcorner="4" bkcolor="#FFFFFFFF">
  <VerticalLayout inset="16,16,16,0">
    <Label name="message" text="Are you sure?" textcolor="#FF222222" height="30"/>
    <Button name="yesbtn" float="true" pos="110,70,80,30" text="Yes" normalimage="ok_normal.png"
            hotimage="ok_hot.png" pushedimage="ok_pushed.png"/>
  </VerticalLayout>
</Window>)";

const char kFonts[] = R"(<Fonts>
  <Face name="Sans" families="Noto Sans,DejaVu Sans"/>
  <Font id="0" face="Sans" size="12" default="true"/>
  <Font id="1" face="Sans" size="16" bold="true"/>
</Fonts>)";

class GtkWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetHostFactory(&factory_);
    CImageCache::Instance().Clear();
    ASSERT_TRUE(CFontTable::Instance().Parse(kFonts));
    ASSERT_TRUE(CResourceArchive::Instance().Mount(MakeZip({
        {"skin/main.xml", kMainLayout},
        {"skin/box.xml", kBoxLayout},
        {"skin/font.xml", kFonts},
        {"skin/ok_normal.png", MakePng(120, 36, 0xFF000000 | kOkNormal)},
        {"skin/ok_hot.png", MakePng(120, 36, 0xFF000000 | kOkHot)},
        {"skin/ok_pushed.png", MakePng(120, 36, 0xFF000000 | kOkPushed)},
    })));
    // The pointer waits in the far corner, away from every window.
    ASSERT_TRUE(kvtest::Xdotool({"mousemove", "1279", "799"}));
  }
  void TearDown() override {
    SetHostFactory(nullptr);
    CImageCache::Instance().Clear();
    CResourceArchive::Instance().Unmount();
  }

  // The screen's pixel at a point of the window, once it shows `rgb` there (false after the wait).
  static bool ScreenShows(const CWindowBase& window, Point at, uint32_t rgb) {
    uint32_t seen = 0;
    bool shows = kvtest::PumpUntil([&] {
      Rect r = kvtest::ScreenRect(window.GetHost()->NativeHandle());
      GdkPixbuf* screen = kvtest::GrabScreen();
      seen = kvtest::PixelAt(screen, r.x + at.x, r.y + at.y);
      g_object_unref(screen);
      return seen == rgb;
    });
    if (!shows) {
      GdkPixbuf* screen = kvtest::GrabScreen();
      std::string path = kvtest::SaveScreenshot(screen, "gtk_window_unexpected");
      g_object_unref(screen);
      ADD_FAILURE() << std::hex << "the screen shows " << seen << " where " << rgb << " was awaited; see " << path;
    }
    return shows;
  }

  static std::vector<std::string> Screen(const CWindowBase& window, Point at) {
    Rect r = kvtest::ScreenRect(window.GetHost()->NativeHandle());
    return {std::to_string(r.x + at.x), std::to_string(r.y + at.y)};
  }

  static bool Click(const CWindowBase& window, Point at) {
    std::vector<std::string> args = {"mousemove"};
    for (const auto& s : Screen(window, at)) args.push_back(s);
    args.insert(args.end(), {"click", "1"});
    return kvtest::Xdotool(args);
  }

  CGtkHostFactory factory_;
};

TEST_F(GtkWindowTest, LayoutButtonTakesARealClickAndTheEditRealTyping) {
  CRecordingWindow window("KvMainWnd", "main.xml");
  ASSERT_TRUE(window.Create());
  window.CenterWindow();
  window.ShowWindow();
  const Point ok{250 + 60, 200 + 18};  // the middle of the button, from the layout
  ASSERT_TRUE(ScreenShows(window, kOkPicture, kOkNormal));
  Rect placed = kvtest::ScreenRect(window.GetHost()->NativeHandle());
  EXPECT_EQ(placed.x, (1280 - 400) / 2);
  EXPECT_EQ(placed.y, (800 - 260) / 2);

  // Hovering shows the hot picture, pressing the pushed one; the release makes the click.
  std::vector<std::string> move = {"mousemove"};
  for (const auto& s : Screen(window, ok)) move.push_back(s);
  ASSERT_TRUE(kvtest::Xdotool(move));
  EXPECT_TRUE(ScreenShows(window, kOkPicture, kOkHot));
  ASSERT_TRUE(kvtest::Xdotool({"mousedown", "1"}));
  EXPECT_TRUE(ScreenShows(window, kOkPicture, kOkPushed));
  EXPECT_TRUE(window.Senders("click").empty());
  ASSERT_TRUE(kvtest::Xdotool({"mouseup", "1"}));
  ASSERT_TRUE(kvtest::PumpUntil([&] { return !window.Senders("click").empty(); }));
  EXPECT_THAT(window.Senders("click"), ElementsAre(L"okbtn"));

  // The edit takes the focus on a click and the typed text through the input method.
  ASSERT_TRUE(kvtest::FocusWindow(window.GetHost()->NativeHandle()));
  ASSERT_TRUE(Click(window, {16 + 60, 40 + 10 + 14}));
  auto* edit = window.FindControl<CEdit>(L"path");
  ASSERT_NE(edit, nullptr);
  ASSERT_TRUE(kvtest::PumpUntil([&] { return window.GetFocus() == edit; }));
  ASSERT_TRUE(kvtest::Xdotool({"type", "--delay", "20", "/opt/app"}));
  ASSERT_TRUE(kvtest::Xdotool({"key", "--delay", "20", "BackSpace", "BackSpace", "BackSpace", "x"}));
  EXPECT_TRUE(kvtest::PumpUntil([&] { return edit->GetText() == L"/opt/x"; })) << platform::ToUtf8(edit->GetText());

  kvtest::PumpFor(200);
  GdkPixbuf* screen = kvtest::GrabScreen();
  EXPECT_FALSE(kvtest::SaveScreenshot(screen, "gtk_window_fixture").empty());
  // The window's face, and its rounded corner cut away.
  EXPECT_EQ(kvtest::PixelAt(screen, placed.x + 200, placed.y + 150), kFace);
  EXPECT_NE(kvtest::PixelAt(screen, placed.x, placed.y), kFace);
  g_object_unref(screen);
}

TEST_F(GtkWindowTest, ModalBoxKeepsItsOwnerAsideAndEndsWithItsButton) {
  CRecordingWindow owner("KvMainWnd", "main.xml");
  ASSERT_TRUE(owner.Create());
  owner.CenterWindow();
  owner.ShowWindow();
  ASSERT_TRUE(ScreenShows(owner, kOkPicture, kOkNormal));

  CRecordingWindow box("KvBoxWnd", "box.xml");
  box.onNotify = [&](const TNotify& msg) {
    if (msg.type == "click" && msg.sender && msg.sender->GetName() == L"yesbtn") box.Close(7);
  };
  ASSERT_TRUE(box.Create(&owner));

  // Inside the modal loop: once the box shows, a click on the owner's button (which must not
  // arrive), then one on the box's button (which ends the loop).
  struct Script {
    CRecordingWindow* owner;
    CRecordingWindow* box;
    int turns = 0;
    bool screenshot = false;
  } script{&owner, &box};
  g_timeout_add(50, [](gpointer data) -> gboolean {
    auto* s = static_cast<Script*>(data);
    if (++s->turns > 200) {
      ADD_FAILURE() << "the modal box did not come up";
      std::abort();
    }
    if (!s->box->IsCreated() || !s->box->IsVisible()) return G_SOURCE_CONTINUE;
    Rect r = kvtest::ScreenRect(s->box->GetHost()->NativeHandle());
    GdkPixbuf* screen = kvtest::GrabScreen();
    bool shown = kvtest::PixelAt(screen, r.x + 114, r.y + 74) == kOkNormal;
    if (shown) s->screenshot = !kvtest::SaveScreenshot(screen, "gtk_window_modal_box").empty();
    g_object_unref(screen);
    if (!shown) return G_SOURCE_CONTINUE;
    EXPECT_TRUE(Click(*s->owner, {310, 218}));
    EXPECT_TRUE(Click(*s->box, {150, 85}));
    return G_SOURCE_REMOVE;
  }, &script);

  EXPECT_EQ(box.ShowModal(), 7);
  EXPECT_TRUE(script.screenshot);
  EXPECT_FALSE(box.IsCreated());
  EXPECT_THAT(box.Senders("click"), ElementsAre(L"yesbtn"));
  kvtest::PumpFor(200);
  EXPECT_TRUE(owner.Senders("click").empty());

  // With the box gone the owner takes clicks again.
  ASSERT_TRUE(Click(owner, {310, 218}));
  ASSERT_TRUE(kvtest::PumpUntil([&] { return !owner.Senders("click").empty(); }));
  EXPECT_THAT(owner.Senders("click"), ElementsAre(L"okbtn"));
}

TEST_F(GtkWindowTest, CaptionDragsTheWindowAndACloseRequestClosesIt) {
  CRecordingWindow window("KvMainWnd", "main.xml");
  ASSERT_TRUE(window.Create());
  window.CenterWindow();
  window.ShowWindow();
  ASSERT_TRUE(ScreenShows(window, kOkPicture, kOkNormal));
  Rect before = kvtest::ScreenRect(window.GetHost()->NativeHandle());

  // The title label does not react to the mouse: its strip moves the window.
  std::vector<std::string> press = {"mousemove"};
  for (const auto& s : Screen(window, {200, 20})) press.push_back(s);
  press.insert(press.end(), {"mousedown", "1"});
  ASSERT_TRUE(kvtest::Xdotool(press));
  kvtest::PumpFor(150);
  ASSERT_TRUE(kvtest::Xdotool({"mousemove_relative", "--", "-40", "30"}));
  kvtest::PumpFor(150);
  ASSERT_TRUE(kvtest::Xdotool({"mousemove_relative", "--", "-40", "30", "mouseup", "1"}));
  EXPECT_TRUE(kvtest::PumpUntil([&] {
    Rect after = kvtest::ScreenRect(window.GetHost()->NativeHandle());
    return after.x == before.x - 80 && after.y == before.y + 60;
  }));
  EXPECT_TRUE(window.notes.size() == 1 && window.notes[0].type == "windowinit");

  window.allowClose = false;
  kvtest::SendCloseRequest(window.GetHost()->NativeHandle());
  kvtest::PumpFor(200);
  EXPECT_TRUE(window.IsVisible());

  window.allowClose = true;
  kvtest::SendCloseRequest(window.GetHost()->NativeHandle());
  ASSERT_TRUE(kvtest::PumpUntil([&] { return !window.IsCreated(); }));
}

}  // namespace
