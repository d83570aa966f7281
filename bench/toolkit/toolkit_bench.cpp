// The first frame of a window: the layout read from the archive and built into a tree of about
// sixty controls, laid out, every text shaped and every picture decoded, drawn into an image
// surface by the headless host. The goal is a first frame under 50 ms.
//
// "Cold" is the very first window of the process (font configuration loaded on the way);
// "FirstFrame" a new window each time with the pictures decoded again; "Repaint" the same
// window drawn again.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "FixtureFiles.h"
#include "toolkit/Controls.h"
#include "toolkit/HeadlessHost.h"
#include "toolkit/ImageCache.h"
#include "toolkit/ResourceArchive.h"
#include "toolkit/TextLayout.h"
#include "toolkit/Window.h"

using namespace toolkit;

namespace {

const char kFonts[] = R"(<Fonts>
  <Face name="Sans" families="Noto Sans,Noto Sans CJK SC,Noto Sans Arabic,DejaVu Sans"/>
  <Font id="0" face="Sans" size="12" default="true"/>
  <Font id="1" face="Sans" size="16" bold="true"/>
</Fonts>)";

// A main window: caption, two pages in a tab layout, a scrolling list of 32 rows.
std::string Layout() {
  std::string rows;
  for (int i = 0; i < 32; ++i)
    rows += "<Label height=\"20\" text=\"Row " + std::to_string(i) + " {c #FF3366CC}of the list{/c}\"/>";
  return R"(<Window size="640,420" caption="48" roundcorner="6" bkimage="bg.png">
  <VerticalLayout>
    <HorizontalLayout height="48" inset="16,0,8,0">
      <Label name="title" text="{f 1}Product Setup{/f}" valign="center"/>
      <Button name="minbtn" width="24" height="24" padding="0,12,0,0" normalimage="btn.png" hotimage="btn_hot.png"/>
      <Button name="closebtn" width="24" height="24" padding="4,12,0,0" normalimage="btn.png" hotimage="btn_hot.png"/>
    </HorizontalLayout>
    <TabLayout name="pages" inset="24,8,24,16">
      <VerticalLayout childpadding="8">
        <Text height="40" text="By installing you accept the {a https://example.invalid/eula}licence agreement{/a} and the {a}privacy notice{/a}."/>
        <HorizontalLayout height="24" childpadding="8">
          <Option name="o1" width="90" group="mode" selected="true" text="Typical" normalimage="opt.png" selectedimage="opt_sel.png"/>
          <Option name="o2" width="90" group="mode" text="Custom" normalimage="opt.png" selectedimage="opt_sel.png"/>
          <CheckBox name="c1" width="140" text="Desktop shortcut" normalimage="opt.png" selectedimage="opt_sel.png"/>
          <Control/>
        </HorizontalLayout>
        <HorizontalLayout height="28" childpadding="8">
          <Edit name="path" text="/home/user/.local/opt/Product" bkcolor="#FFFFFFFF" bordercolor="#FFAAAAAA"/>
          <Button name="browse" width="80" text="Browse" normalimage="btn.png"/>
        </HorizontalLayout>
        <HorizontalLayout height="28" childpadding="8">
          <Label width="80" text="Language" valign="center"/>
          <Combo name="lang" width="160" selectedid="0" bkcolor="#FFFFFFFF"><Item text="English"/><Item text="Deutsch"/><Item text="日本語"/><Item text="العربية"/></Combo>
          <Label text="Space needed: 412 MB" align="right" valign="center"/>
        </HorizontalLayout>
        <VerticalLayout name="list" vscrollbar="true" bordercolor="#FFDDDDDD">)" +
         rows + R"(</VerticalLayout>
        <HorizontalLayout height="36" childpadding="12">
          <Control/>
          <Button name="install" width="140" text="Install now" normalimage="btn.png" hotimage="btn_hot.png" pushedimage="btn.png"/>
        </HorizontalLayout>
      </VerticalLayout>
      <VerticalLayout>
        <Label name="status" height="24" text="Downloading..."/>
        <Progress name="bar" height="8" value="40" bkimage="bar_bk.png" foreimage="bar_fg.png"/>
        <Control/>
      </VerticalLayout>
    </TabLayout>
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
  CFontTable::Instance().Parse(kFonts);
  CResourceArchive::Instance().Mount(toolkit_test::MakeZip({
      {"skin/main.xml", Layout()},
      {"skin/font.xml", kFonts},
      {"skin/bg.png", toolkit_test::MakePng(640, 420, 0xFFF6F7F9)},
      {"skin/btn.png", toolkit_test::MakePng(140, 36, 0xFF2F80ED)},
      {"skin/btn_hot.png", toolkit_test::MakePng(140, 36, 0xFF4A90F0)},
      {"skin/opt.png", toolkit_test::MakePng(16, 16, 0xFFCCCCCC)},
      {"skin/opt_sel.png", toolkit_test::MakePng(16, 16, 0xFF2F80ED)},
      {"skin/bar_bk.png", toolkit_test::MakePng(600, 8, 0xFFDDDDDD)},
      {"skin/bar_fg.png", toolkit_test::MakePng(600, 8, 0xFF2F80ED)},
  }));
}


int CountControls(CControl* root) {
  int count = 0;
  root->Visit([&count](CControl&) { ++count; });
  return count;
}

// Creates the window and draws its first frame; the number of controls.
int FirstFrame() {
  CWindowBase window("BenchWnd", "skin/", "main.xml");
  if (!window.Create()) return 0;
  CHeadlessHost* host = Factory().HostOf(window);
  if (!host || !host->Render()) return 0;
  return CountControls(window.GetRoot());
}

void BM_Cold(benchmark::State& state) {
  // Measured once by hand: only the first window of the process is cold.
  static double coldMs = -1;
  static int controls = 0;
  if (coldMs < 0) {
    MountFixture();
    const auto start = std::chrono::steady_clock::now();
    controls = FirstFrame();
    coldMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  for (auto _ : state) benchmark::DoNotOptimize(coldMs);
  state.counters["cold_ms"] = coldMs;
  state.counters["controls"] = controls;
}
BENCHMARK(BM_Cold)->Iterations(1);

void BM_FirstFrame(benchmark::State& state) {
  MountFixture();
  int controls = 0;
  for (auto _ : state) {
    CImageCache::Instance().Clear();
    controls = FirstFrame();
  }
  state.counters["controls"] = controls;
}
BENCHMARK(BM_FirstFrame)->Unit(benchmark::kMillisecond);

void BM_Repaint(benchmark::State& state) {
  MountFixture();
  CWindowBase window("BenchWnd", "skin/", "main.xml");
  window.Create();
  CHeadlessHost* host = Factory().HostOf(window);
  host->Render();
  for (auto _ : state) benchmark::DoNotOptimize(host->Render());
}
BENCHMARK(BM_Repaint)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
