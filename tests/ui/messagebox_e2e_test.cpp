// The message box as a user meets it: a real window on the GTK host under Xvfb, built from the
// archive the build embeds, its buttons clicked with real X input where its layout puts them, and
// a screenshot of what the X server shows.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>

#include "TestSupport.h"
#include "XSession.h"
#include "toolkit/Control.h"
#include "toolkit/GtkHost.h"
#include "toolkit/ImageCache.h"
#include "toolkit/ResourceArchive.h"
#include "toolkit/TextLayout.h"
#include "ui/MessageBoxWnd.h"

using namespace toolkit;

namespace {

::testing::Environment* const g_xEnvironment =
    ::testing::AddGlobalTestEnvironment(new kvtest::XSessionEnvironment);

class MessageBoxOnScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    SetHostFactory(&factory_);
    std::string zip;
    ASSERT_TRUE(kvtest::ReadFile(kvtest::BuildDir() + "/resources.zip", zip));
    ASSERT_TRUE(CResourceArchive::Instance().Mount(zip));
    MessageBoxWnd::ForgetLanguageFiles();
    CImageCache::Instance().Clear();
    ASSERT_TRUE(CFontTable::Instance().LoadFromArchive());
    ASSERT_TRUE(kvtest::Xdotool({"mousemove", "1279", "799"}));
  }
  void TearDown() override {
    SetHostFactory(nullptr);
    MessageBoxWnd::ForgetLanguageFiles();
    CImageCache::Instance().Clear();
    CResourceArchive::Instance().Unmount();
  }

  // Runs the box modally; once it shows, a screenshot is kept and the named button is clicked
  // at the middle of the rectangle its layout gives it.
  int ShowAndClick(MessageBoxWnd& box, const wchar_t* button, const std::string& screenshot) {
    struct Script {
      MessageBoxWnd* box;
      const wchar_t* button;
      std::string screenshot;
      int turns = 0;
      bool clicked = false;
    } script{&box, button, screenshot};
    g_timeout_add(100, [](gpointer data) -> gboolean {
      auto* s = static_cast<Script*>(data);
      if (++s->turns > 100) {
        ADD_FAILURE() << "the message box did not come up";
        std::abort();
      }
      if (!s->box->IsCreated() || !s->box->IsVisible() || s->turns < 3) return G_SOURCE_CONTINUE;
      CControl* target = s->box->FindControl(s->button);
      if (!target || !target->IsVisible()) {
        ADD_FAILURE() << "no visible button to click";
        std::abort();
      }
      const Rect screen = kvtest::ScreenRect(s->box->GetHost()->NativeHandle());
      GdkPixbuf* picture = kvtest::GrabScreen();
      EXPECT_FALSE(kvtest::SaveScreenshot(picture, s->screenshot).empty());
      g_object_unref(picture);
      const Rect& r = target->GetPos();
      s->clicked = kvtest::Xdotool({"mousemove", std::to_string(screen.x + r.x + r.width / 2),
                                    std::to_string(screen.y + r.y + r.height / 2), "click", "1"});
      return G_SOURCE_REMOVE;
    }, &script);
    int result = box.ShowModal(nullptr);
    EXPECT_TRUE(script.clicked);
    return result;
  }

  CGtkHostFactory factory_;
};

TEST_F(MessageBoxOnScreen, ItsButtonsAnswerRealClicks) {
  const struct {
    EnumMsgType kind;
    EnumLanguage language;
    const wchar_t* button;
    int result;
    const char* screenshot;
  } cases[] = {
      {MSG_AGREE, LANG_ENGLISH, L"btn_yes", 1, "messagebox_real_english_agree"},
      {MSG_AGREE, LANG_ARABIC, L"btn_no", 2, "messagebox_real_arabic_agree"},
      {MSG_MD5FAIL, LANG_JAPANESE, L"closebtn", 2, "messagebox_real_japanese_md5fail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.screenshot);
    MessageBoxWnd box(c.kind, c.language);
    EXPECT_EQ(ShowAndClick(box, c.button, c.screenshot), c.result);
    EXPECT_FALSE(box.IsCreated());
  }
}

}  // namespace
