// One step of the carousel's slide as the window draws it on a tick: the area of the carousel
// repainted, that is the step's picture drawn once and the three dots over it. The goal is under
// 2 ms per step at 650 x 300.
//
// "Step/650" draws into an area of the frames' own width; "Step/648" into the running page's
// area, two pixels narrower, so the picture is scaled on the way. "FirstSlideStep" includes
// rendering the step's picture the first time a slide needs it (later slides find it cached).
#include <benchmark/benchmark.h>

#include <string>

#include "FixtureFiles.h"
#include "toolkit/Controls.h"
#include "toolkit/HeadlessHost.h"
#include "toolkit/ImageCache.h"
#include "toolkit/ResourceArchive.h"
#include "toolkit/TextLayout.h"
#include "toolkit/Window.h"
#include "ui/Anima.h"

using namespace toolkit;

namespace {

std::string Layout(int width) {
  const std::string w = std::to_string(width);
  return R"(<Window size=")" + w + R"(,300">
  <VerticalLayout>
    <Container name="image_play" width=")" + w + R"(" height="300" bkimage="FirstFrame">
      <Option name="o1" float="true" pos="301,280,10,10" group="dots" selected="true" normalimage="dot.png" selectedimage="dot_sel.png"/>
      <Option name="o2" float="true" pos="319,280,10,10" group="dots" normalimage="dot.png" selectedimage="dot_sel.png"/>
      <Option name="o3" float="true" pos="337,280,10,10" group="dots" normalimage="dot.png" selectedimage="dot_sel.png"/>
    </Container>
  </VerticalLayout>
</Window>)";
}

CHeadlessHostFactory& Factory() {
  static CHeadlessHostFactory factory;
  SetHostFactory(&factory);
  return factory;
}

void MountFixture() {
  static bool mounted = false;
  if (mounted) return;
  mounted = true;
  Factory();
  CResourceArchive::Instance().Mount(toolkit_test::MakeZip({
      {"skin/carousel650.xml", Layout(650)},
      {"skin/carousel648.xml", Layout(648)},
      {"skin/anima/1.png", toolkit_test::MakePng(650, 300, 0xFF2B6CB0)},
      {"skin/anima/2.png", toolkit_test::MakePng(650, 300, 0xFF2F855A)},
      {"skin/dot.png", toolkit_test::MakePng(10, 10, 0xFFCCCCCC)},
      {"skin/dot_sel.png", toolkit_test::MakePng(10, 10, 0xFF2F80ED)},
  }));
}

// Draws the carousel area as a repaint after a step does.
void RunSteps(benchmark::State& state, bool cached) {
  MountFixture();
  const int width = static_cast<int>(state.range(0));
  CWindowBase window("BenchWnd", "skin/", "carousel" + std::to_string(width) + ".xml");
  window.Create();
  CControl* area = window.FindControl(L"image_play");
  CAnima anima(2, area->GetPos());
  anima.HorizontalMoveAnimaInit();
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, 300);
  cairo_t* cr = cairo_create(surface);
  window.Paint(cr, area->GetPos());
  int from = 1, to = 2;
  std::string image;
  auto next = [&] {
    while (!anima.NextStep(image)) {
      std::swap(from, to);
      if (!cached) {
        state.PauseTiming();
        for (int n = 0; n <= CAnima::kSteps; ++n) CImageCache::Instance().RemoveRuntimeImage(CAnima::StepName(1, 2, n * CAnima::kStepPixels));
        state.ResumeTiming();
      }
      anima.SwitchFrame(from, to);
    }
  };
  // Every step picture rendered once before the timing when the cached case is measured.
  if (cached)
    for (int i = 0; i < 2 * CAnima::kSteps; ++i) next();
  for (auto _ : state) {
    next();
    area->SetBkImage(image);
    window.Paint(cr, area->GetPos());
    cairo_surface_flush(surface);
  }
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
}

void BM_Step(benchmark::State& state) { RunSteps(state, true); }
BENCHMARK(BM_Step)->Arg(650)->Arg(648)->Unit(benchmark::kMillisecond);

void BM_FirstSlideStep(benchmark::State& state) { RunSteps(state, false); }
BENCHMARK(BM_FirstSlideStep)->Arg(650)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
