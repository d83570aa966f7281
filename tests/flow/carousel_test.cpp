// The running page's carousel on the headless host with the fake clock: a frame change every
// 7000 ms, the slide's 25 steps on ticks of at least 50 ms, the dots, the backward slide over the
// (1, 3) strip, a carousel of one picture, and the captions drawn from the language's labels.
#include <gtest/gtest.h>

#include <cstring>

#include "FlowFixture.h"
#include "toolkit/Buttons.h"
#include "toolkit/Containers.h"
#include "toolkit/ImageCache.h"
#include "ui/Anima.h"

using namespace kvflow;

namespace {

class Carousel : public FlowTest {
 protected:
  // The window on its running page with the carousel started, as BeginInstallTask does it.
  std::unique_ptr<CTestMainWnd> Running() {
    auto w = MakeWindow();
    w->FindControl<toolkit::CTabLayout>(L"main_tablayout")->SelectItem(1);
    w->InitCarousel();
    Host(*w).Render();
    return w;
  }
  static std::string Shown(InstallUIMainWnd& w) { return w.FindControl(L"image_play")->GetBkImage(); }
  static bool Dot(InstallUIMainWnd& w, int n) {
    return w.FindControl<toolkit::COption>(L"image_play_option" + std::to_wstring(n))->IsSelected();
  }
  // Pixels of a run-time image, row by row.
  static std::vector<uint32_t> Pixels(const std::string& image, int x = 0, int width = CAnima::kFrameWidth) {
    toolkit::ImagePtr surface = toolkit::CImageCache::Instance().Get(image);
    std::vector<uint32_t> out;
    if (!surface) return out;
    cairo_surface_flush(surface.get());
    const unsigned char* data = cairo_image_surface_get_data(surface.get());
    const int stride = cairo_image_surface_get_stride(surface.get());
    for (int y = 0; y < cairo_image_surface_get_height(surface.get()); ++y) {
      const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
      out.insert(out.end(), row + x, row + x + width);
    }
    return out;
  }
  // Runs a slide that was just started to its end, checking each step's picture: step k shows the
  // strip's window at `offset(k)`, and nothing moves between ticks.
  void ExpectSlide(InstallUIMainWnd& w, const std::string& strip, const std::function<int(int)>& offset) {
    const std::string before = Shown(w);
    factory_.AdvanceMs(49);
    EXPECT_EQ(Shown(w), before) << "a step came before its tick";
    factory_.AdvanceMs(1);
    for (int k = 1; k <= CAnima::kSteps; ++k) {
      if (k > 1) factory_.AdvanceMs(50);
      const std::string image = Shown(w);
      ASSERT_EQ(image.rfind(strip, 0), 0u) << "step " << k << " shows " << image;
      EXPECT_EQ(Pixels(image), Pixels(strip, offset(k))) << "step " << k << " (" << image << ")";
    }
    const std::string last = Shown(w);
    factory_.AdvanceMs(1000);
    EXPECT_EQ(Shown(w), last) << "the slide went on after its 25 steps";
  }
};

TEST_F(Carousel, FramesChangeEverySevenSecondsAndSlideInTwentyFiveTicks) {
  auto w = Running();
  ASSERT_EQ(w->AnimaFrameCount(), 3);
  EXPECT_EQ(Shown(*w), "FirstFrame");
  for (const char* strip : {"Merge0102.png", "Merge0103.png", "Merge0203.png"})
    EXPECT_TRUE(toolkit::CImageCache::Instance().HasRuntimeImage(strip)) << strip;

  factory_.AdvanceMs(6999);
  EXPECT_EQ(w->CarouselIndex(), 1);
  factory_.AdvanceMs(1);
  EXPECT_EQ(w->CarouselIndex(), 2);
  EXPECT_TRUE(Dot(*w, 2));
  EXPECT_FALSE(Dot(*w, 1));
  // Forward: the new picture comes in from the right.
  ExpectSlide(*w, "Merge0102.png", [](int k) { return 26 * k; });
  EXPECT_EQ(Pixels(Shown(*w)), Pixels("Merge0102.png", 650)) << "the slide ends on frame 2";

  // 7000 ms after the last change, frame 3; then from 3 the timer selects dot 1 and the slide
  // runs backward over the strip of (1, 3), the picture coming in from the left.
  factory_.AdvanceMs(7000 - 50 * 25 - 1000);
  EXPECT_EQ(w->CarouselIndex(), 3);
  ExpectSlide(*w, "Merge0203.png", [](int k) { return 26 * k; });
  factory_.AdvanceMs(7000 - 50 * 25 - 1000);
  EXPECT_EQ(w->CarouselIndex(), 1);
  EXPECT_TRUE(Dot(*w, 1));
  ExpectSlide(*w, "Merge0103.png", [](int k) { return 650 - 26 * k; });
  EXPECT_EQ(Pixels(Shown(*w)), Pixels("FirstFrame")) << "the backward slide ends on frame 1";
}

TEST_F(Carousel, StepImagesCachedByOneDirectionServeTheOtherAtTheirOwnOffset) {
  auto w = Running();
  // Forward 1 -> 3 caches the (1, 3) steps; the backward slide 3 -> 1 must show each window of
  // the strip at its own offset, not a neighbour's picture cached under a reused name.
  Click(*w, L"image_play_option3");
  ExpectSlide(*w, "Merge0103.png", [](int k) { return 26 * k; });
  Click(*w, L"image_play_option1");
  ExpectSlide(*w, "Merge0103.png", [](int k) { return 650 - 26 * k; });
}

TEST_F(Carousel, DotsJumpAndTheShownDotRestartsTheTimer) {
  auto w = Running();
  factory_.AdvanceMs(3000);
  Click(*w, L"image_play_option3");
  EXPECT_EQ(w->CarouselIndex(), 3);
  EXPECT_TRUE(Dot(*w, 3));
  ExpectSlide(*w, "Merge0103.png", [](int k) { return 26 * k; });

  // The dot of the frame shown: no slide, and the 7000 ms start again from the press.
  factory_.AdvanceMs(4000);  // 6250 ms after the jump
  const std::string shown = Shown(*w);
  Click(*w, L"image_play_option3");
  factory_.AdvanceMs(50);
  EXPECT_EQ(Shown(*w), shown);
  factory_.AdvanceMs(6949);
  EXPECT_EQ(w->CarouselIndex(), 3);
  factory_.AdvanceMs(1);
  EXPECT_EQ(w->CarouselIndex(), 1);
}

TEST_F(Carousel, OnePictureShowsNoTimerAndIgnoresTheDots) {
  editArchive = [](std::map<std::string, std::string>& files) {
    files.erase("skin/anima/2.png");
    files.erase("skin/anima/3.png");
  };
  auto w = Running();
  ASSERT_EQ(w->AnimaFrameCount(), 1);
  Click(*w, L"image_play_option2");
  factory_.AdvanceMs(30000);
  EXPECT_EQ(w->CarouselIndex(), 1);
  EXPECT_TRUE(Dot(*w, 1));
  EXPECT_FALSE(Dot(*w, 2));
  EXPECT_EQ(Shown(*w), "FirstFrame");
}

TEST_F(Carousel, CaptionsAreDrawnInTheirBoxOnly) {
  auto w = Running();
  // The skin picture as the frame would show it without captions.
  cairo_surface_t* plain = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 650, 300);
  cairo_t* cr = cairo_create(plain);
  toolkit::PaintImage(cr, toolkit::CImageCache::Instance().Get("anima/1.png").get(), 0, 0, 650, 300);
  cairo_destroy(cr);
  cairo_surface_flush(plain);
  const std::vector<uint32_t> frame = Pixels("FirstFrame");
  ASSERT_EQ(frame.size(), 650u * 300u);
  const auto* base = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(plain));
  int inside = 0, outside = 0;
  for (int y = 0; y < 300; ++y)
    for (int x = 0; x < 650; ++x)
      if (frame[y * 650 + x] != base[y * 650 + x]) (x >= 30 && x < 620 && y >= 40 && y < 140 ? inside : outside)++;
  cairo_surface_destroy(plain);
  EXPECT_GT(inside, 500) << "no caption drawn";
  EXPECT_EQ(outside, 0);
  // Skin mode takes the captions from the language's hidden labels.
  ASSERT_FALSE(w->Anima()->Captions().empty());
  EXPECT_FALSE(w->Anima()->Captions()[0].empty());
  EXPECT_EQ(w->Anima()->Captions()[0], w->FindControl(L"anima_text_1")->GetText());
}

}  // namespace
