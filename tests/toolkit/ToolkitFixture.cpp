/*
 * Per-test setup for toolkit tests: SetUp installs the headless host factory, empties the image
 * cache and loads the font table, TearDown reverses it and unmounts the archive, and recording
 * windows store each notification and timer before passing it to an optional callback.
 */
#include "ToolkitFixture.h"

#include "toolkit/ImageCache.h"
#include "toolkit/ResourceArchive.h"
#include "toolkit/TextLayout.h"

namespace toolkit_test {

using namespace toolkit;

namespace {
// A small font table: the default font at 12 pixels, a bold one at 16.
const char kFonts[] = R"(<Fonts>
  <Face name="Sans" families="Noto Sans,Noto Sans CJK SC,Noto Sans Arabic,DejaVu Sans"/>
  <Font id="0" face="Sans" size="12" default="true"/>
  <Font id="1" face="Sans" size="16" bold="true"/>
</Fonts>)";

}  // namespace

uint32_t PixelAt(cairo_surface_t* surface, int x, int y) {
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  // Rows lie stride bytes apart, which can exceed width * 4; x and y must be inside the surface.
  return reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride)[x];
}

Point Center(const CControl* control) {
  const Rect& r = control->GetPos();
  // Integer halves: x 10 and width 5 give 12.
  return Point{r.x + r.width / 2, r.y + r.height / 2};
}

std::vector<std::wstring> CRecordingWindow::Senders(const std::string& type) const {
  std::vector<std::wstring> senders;
  for (const Received& r : notes)
    if (r.type == type) senders.push_back(r.sender);
  return senders;
}

void CRecordingWindow::Notify(const TNotify& msg) {
  // A notification without a sender is stored with an empty name, and before onNotify runs, so the
  // callback already finds it in notes.
  notes.push_back(Received{msg.type, msg.sender ? msg.sender->GetName() : L"", msg.text});
  if (onNotify) onNotify(msg);
}

void CRecordingWindow::OnTimer(uint32_t id) {
  timers.push_back(id);
  if (onTimer) onTimer(id);
}

void CRecordingWindow::HandleCustomMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  if (onMessage) onMessage(msg, wParam, lParam);
}

void ToolkitTest::SetUp() {
  SetHostFactory(&factory_);
  CImageCache::Instance().Clear();
  CFontTable::Instance().Parse(kFonts);
}

void ToolkitTest::TearDown() {
  SetHostFactory(nullptr);
  CImageCache::Instance().Clear();
  CResourceArchive::Instance().Unmount();
}

void ToolkitTest::Mount(std::map<std::string, std::string> files) {
  // emplace keeps a caller's own skin/font.xml; otherwise the fixture's table is added.
  files.emplace("skin/font.xml", kFonts);
  ASSERT_TRUE(CResourceArchive::Instance().Mount(MakeZip(files)));
}

std::unique_ptr<CRecordingWindow> ToolkitTest::OpenWindow(const std::string& layout, const std::string& name) {
  // A failed ASSERT ends only Mount, and Create is checked with EXPECT, so a window is returned
  // either way.
  Mount({{"skin/" + name, layout}});
  auto window = std::make_unique<CRecordingWindow>("TestWnd", name);
  EXPECT_TRUE(window->Create());
  window->ShowWindow();
  return window;
}

CHeadlessHost& ToolkitTest::HostOf(const CWindowBase& window) {
  CHeadlessHost* host = factory_.HostOf(window);
  EXPECT_NE(host, nullptr);
  return *host;
}

}  // namespace toolkit_test
