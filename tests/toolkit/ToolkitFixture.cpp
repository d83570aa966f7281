#include "ToolkitFixture.h"

#include <zip.h>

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

cairo_status_t AppendPng(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}
}  // namespace

std::string MakeZip(const std::map<std::string, std::string>& files) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  for (const auto& [name, content] : files) {
    zip_source_t* file = zip_source_buffer_create(content.data(), content.size(), 0, &error);
    zip_file_add(archive, name.c_str(), file, ZIP_FL_OVERWRITE);
  }
  zip_close(archive);
  std::string bytes;
  if (zip_source_open(buffer) == 0) {
    zip_source_seek(buffer, 0, SEEK_END);
    bytes.resize(static_cast<size_t>(zip_source_tell(buffer)));
    zip_source_seek(buffer, 0, SEEK_SET);
    zip_source_read(buffer, bytes.data(), bytes.size());
    zip_source_close(buffer);
  }
  zip_source_free(buffer);
  zip_error_fini(&error);
  return bytes;
}

std::string MakePng(int width, int height, uint32_t argb) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, ((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0, (argb & 0xFF) / 255.0,
                        (argb >> 24) / 255.0);
  cairo_paint(cr);
  cairo_destroy(cr);
  std::string png;
  cairo_surface_write_to_png_stream(surface, AppendPng, &png);
  cairo_surface_destroy(surface);
  return png;
}

uint32_t PixelAt(cairo_surface_t* surface, int x, int y) {
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  return reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride)[x];
}

Point Center(const CControl* control) {
  const Rect& r = control->GetPos();
  return Point{r.x + r.width / 2, r.y + r.height / 2};
}

std::vector<std::wstring> CRecordingWindow::Senders(const std::string& type) const {
  std::vector<std::wstring> senders;
  for (const Received& r : notes)
    if (r.type == type) senders.push_back(r.sender);
  return senders;
}

void CRecordingWindow::Notify(const TNotify& msg) {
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
  files.emplace("skin/font.xml", kFonts);
  ASSERT_TRUE(CResourceArchive::Instance().Mount(MakeZip(files)));
}

std::unique_ptr<CRecordingWindow> ToolkitTest::OpenWindow(const std::string& layout, const std::string& name) {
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
