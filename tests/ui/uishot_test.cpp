// uishot renders windows from the command line: every message box of every language, and any
// layout with a language's texts on its controls.
#include <gtest/gtest.h>
#include <cairo.h>

#include <filesystem>

#include "TestSupport.h"
#include "language/Languages.h"
#include "tests/toolkit/FixtureFiles.h"
#include "flow/MessageTypes.h"

using namespace kvtest;

namespace {

// Size of a PNG and how many of its pixels are not plain white; width -1 when it is no PNG.
struct Png {
  int width = -1, height = -1, inked = 0;
};

Png ReadPng(const std::string& path) {
  Png png;
  cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
    png.width = cairo_image_surface_get_width(s);
    png.height = cairo_image_surface_get_height(s);
    const int stride = cairo_image_surface_get_stride(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    for (int y = 0; y < png.height; ++y)
      for (int x = 0; x < png.width; ++x)
        if (reinterpret_cast<const uint32_t*>(data + y * stride)[x] != 0xFFFFFFFFu) ++png.inked;
  }
  cairo_surface_destroy(s);
  return png;
}

}  // namespace

TEST(UiShot, WritesEveryMessageBoxOfEveryLanguage) {
  ScopedTempDir dir;
  const ProcessResult run = RunProcess({KV_UISHOT_PATH, "--all-messageboxes", dir / "boxes"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  for (int language = 0; language < LANG_COUNT; ++language) {
    const std::string stem = std::filesystem::path(GetLanguageInfo(language).fileName).stem().string();
    // Every kind, and the cancel question of a close that lets the installation go on.
    EXPECT_EQ(ListFiles(dir / "boxes/" + stem).size(), static_cast<size_t>(MSG_TYPE_COUNT) + 1) << stem;
  }
  const Png box = ReadPng(dir / "boxes/language_arabic/15.png");
  EXPECT_EQ(box.width, 500);
  EXPECT_EQ(box.height, 190);
  EXPECT_EQ(ReadPng(dir / "boxes/language_czech/5.png").width, 452);  // the notice's own layout
}

TEST(UiShot, LayoutTakesTheTextsOfTheLanguageFileByControlName) {
  ScopedTempDir dir;
  const std::string archive = dir / "archive.zip";
  ASSERT_TRUE(WriteFile(archive, toolkit_test::MakeZip({
      {"skin/font.xml", R"(<Fonts><Face name="Sans" families="Noto Sans,DejaVu Sans"/>
                           <Font id="0" face="Sans" size="14" default="true"/></Fonts>)"},
      {"skin/panel.xml", R"(<Window size="120,40" bkcolor="#FFFFFFFF"><VerticalLayout>
                              <Label name="greeting" textcolor="#FF000000"/></VerticalLayout></Window>)"},
      {"language/language_german.xml", R"(<VerticalLayout><VerticalLayout name="language_german">
                              <VerticalLayout name="page"><Label name="greeting" text="Hallo"/></VerticalLayout>
                              </VerticalLayout></VerticalLayout>)"},
  })));
  const ProcessResult bare = RunProcess({KV_UISHOT_PATH, "--archive", archive, "--layout", "skin/panel.xml",
                                         "--out", dir / "bare.png"});
  ASSERT_EQ(bare.exitCode, 0) << bare.output;
  const ProcessResult german = RunProcess({KV_UISHOT_PATH, "--archive", archive, "--layout", "skin/panel.xml",
                                           "--language", "german", "--out", dir / "german.png"});
  ASSERT_EQ(german.exitCode, 0) << german.output;
  EXPECT_EQ(ReadPng(dir / "bare.png").inked, 0);
  const Png shown = ReadPng(dir / "german.png");
  EXPECT_EQ(shown.width, 120);
  EXPECT_GT(shown.inked, 20);

  // Bad arguments, and what cannot be rendered.
  struct Case {
    std::vector<std::string> args;
    int exitCode;
  };
  const Case cases[] = {
      {{"--messagebox", std::to_string(MSG_TYPE_COUNT), "--language", "0", "--out", dir / "x.png"}, 2},
      {{"--messagebox", "3", "--out", dir / "x.png"}, 2},
      {{"--messagebox", "3", "--language", "klingon", "--out", dir / "x.png"}, 2},
      {{"--layout", "skin/panel.xml"}, 2},
      {{"--archive", archive, "--layout", "skin/absent.xml", "--out", dir / "x.png"}, 1},
      {{"--archive", archive, "--layout", "skin/panel.xml", "--language", "czech", "--out", dir / "x.png"}, 1},
      {{"--archive", dir / "no.zip", "--messagebox", "3", "--language", "0", "--out", dir / "x.png"}, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{KV_UISHOT_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ProcessResult run = RunProcess(argv);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.args[0] << " " << c.args[1] << ": " << run.output;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "x.png"));
}

// The launch overlay: the card at the window's size with its corners clear on a composited
// desktop and cut without one, and a different picture at each of the 21 frames.
TEST(UiShot, RendersTheLaunchOverlayAndEveryFrameOfItsAnimation) {
  ScopedTempDir dir;
  const ProcessResult run = RunProcess({KV_UISHOT_PATH, "--all-overlay", dir / "overlay"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  for (const char* name : {"overlay.png", "overlay-opaque.png", "overlay-longname.png"}) {
    const Png png = ReadPng(dir / "overlay/" + name);
    EXPECT_EQ(png.width, 320) << name;
    EXPECT_EQ(png.height, 320) << name;
    EXPECT_GT(png.inked, 320 * 320 / 2) << name;
  }
  ASSERT_EQ(ListFiles(dir / "overlay/frames").size(), 21u);
  std::string first, frame;
  ASSERT_TRUE(ReadFile(dir / "overlay/frames/bg00.png", first));
  for (const char* other : {"bg01.png", "bg10.png", "bg20.png"}) {
    ASSERT_TRUE(ReadFile(dir / "overlay/frames/" + other, frame));
    EXPECT_NE(frame, first) << other;
  }
}
