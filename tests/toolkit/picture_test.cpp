// Pictures from outside: the formats and sizes taken, the bounds of the decode child, and a stop
// that ends a decode at once. Every fixture picture is made here, by gdk-pixbuf or byte by byte.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "FixtureFiles.h"
#include "TestSupport.h"
#include "ToolkitFixture.h"
#include "log/Log.h"
#include "log/Logging.h"
#include "platform/Encoding.h"
#include "platform/HelperProcess.h"
#include "toolkit/PictureDecoder.h"

using namespace toolkit;
using namespace toolkit_test;

namespace {

// The limits the main window gives banners.
PictureLimits BannerLimits() { return PictureLimits{2600, 1200, 2600 * 1200}; }

// A pixbuf of one colour saved in a format gdk-pixbuf writes ("jpeg", "bmp", "ico", "tiff").
std::string Saved(const char* type, int width, int height, uint32_t rgb) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  gdk_pixbuf_fill(pixbuf, rgb << 8 | 0xFF);
  gchar* buffer = nullptr;
  gsize size = 0;
  std::string bytes;
  if (gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, type, nullptr, nullptr)) bytes.assign(buffer, size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return bytes;
}

// A JPEG whose frame header claims another size.
std::string JpegClaiming(uint16_t width, uint16_t height) {
  std::string jpeg = Saved("jpeg", 8, 8, 0xFF0000);
  const size_t sof = jpeg.find("\xFF\xC0");
  if (sof == std::string::npos) return std::string();
  jpeg[sof + 5] = static_cast<char>(height >> 8);
  jpeg[sof + 6] = static_cast<char>(height);
  jpeg[sof + 7] = static_cast<char>(width >> 8);
  jpeg[sof + 8] = static_cast<char>(width);
  return jpeg;
}

// A 1 x 1 GIF of palette colour 0 (red) on a logical screen of the given size.
std::string Gif(uint16_t screenWidth = 1, uint16_t screenHeight = 1) {
  std::string gif = "GIF89a";
  gif += {static_cast<char>(screenWidth), static_cast<char>(screenWidth >> 8), static_cast<char>(screenHeight),
          static_cast<char>(screenHeight >> 8)};
  // Global colour table of two entries, red and black; one image of 1 x 1 at 0,0; LZW with
  // two-bit codes: clear, index 0, end; the trailer.
  const unsigned char rest[] = {0x80, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00, 0x00,
                                0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B};
  gif.append(reinterpret_cast<const char*>(rest), sizeof rest);
  return gif;
}

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// True once no decode child of ours runs (a killed one may take a moment to go).
bool DecodeChildrenGone() {
  for (int i = 0; i < 500 && !kvtest::OwnChildrenWith("--kv-decode-picture").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return kvtest::OwnChildrenWith("--kv-decode-picture").empty();
}

class OutsidePictures : public ToolkitTest {
 protected:
  void SetUp() override {
    ToolkitTest::SetUp();
    ConfigureLogger(platform::FromUtf8(dir_ / "picture.log"));
  }
  void TearDown() override {
    ConfigureLogger(std::wstring());
    ToolkitTest::TearDown();
  }
  std::string LogText() {
    el::Loggers::getLogger("default")->flush();
    std::string text;
    kvtest::ReadFile(dir_ / "picture.log", text);
    return text;
  }
  kvtest::ScopedTempDir dir_;
};

TEST_F(OutsidePictures, OnlyPngJpegAndGifWithinTheirBoundsAreDecoded) {
  const std::string fullBanner = MakePng(2600, 1200, 0xFF336699);
  // Signature, IHDR and a few bytes of the next chunk: a whole header, no pixels.
  const std::string truncated = MakePng(64, 64, 0xFF112233).substr(0, 40);
  std::string garbage = MakePngClaiming(40, 30);
  garbage.resize(33);
  garbage += std::string(200, '\x5A');
  const std::string svg =
      "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8\" height=\"8\">"
      "<rect width=\"8\" height=\"8\" fill=\"red\"/></svg>";
  const std::string tga = Bytes({0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 24, 0, 0, 0, 255});
  const std::string xpm = "/* XPM */\nstatic char *p[] = {\"1 1 1 1\", \"a c #FF0000\", \"a\"};\n";
  const std::string pnm = "P6\n1 1\n255\n" + Bytes({255, 0, 0});

  auto limits = [](std::function<void(PictureLimits&)> change) {
    PictureLimits l = BannerLimits();
    change(l);
    return l;
  };
  const PictureLimits banner = BannerLimits();
  const struct Case {
    const char* what;
    std::string bytes;
    PictureLimits limits;
    const char* refusal;  // the log line's reason; null when the picture is taken
    int width = 0, height = 0;  // of a picture taken
    uint32_t pixel = 0;         // its pixel at 0,0 (premultiplied ARGB); 0: red enough for a JPEG
  } cases[] = {
      {"PNG", MakePng(3, 2, 0xFF0000FF), banner, nullptr, 3, 2, 0xFF0000FF},
      {"PNG of the largest banner", fullBanner, banner, nullptr, 2600, 1200, 0xFF336699},
      {"JPEG", Saved("jpeg", 16, 8, 0xFF0000), banner, nullptr, 16, 8, 0},
      {"GIF", Gif(), banner, nullptr, 1, 1, 0xFFFF0000},
      {"SVG", svg, banner, "not PNG, JPEG or GIF (first bytes 3c 3f 78 6d 6c 20 76 65)"},
      {"TGA", tga, banner, "not PNG, JPEG or GIF (first bytes 00 00 02 00 00 00 00 00)"},
      {"BMP", Saved("bmp", 2, 2, 0xFF0000), banner, "not PNG, JPEG or GIF (first bytes 42 4d"},
      {"ICO", Saved("ico", 16, 16, 0xFF0000), banner, "not PNG, JPEG or GIF (first bytes 00 00 01 00"},
      {"TIFF", Saved("tiff", 2, 2, 0xFF0000), banner, "not PNG, JPEG or GIF (first bytes 49 49 2a 00"},
      {"XPM", xpm, banner, "not PNG, JPEG or GIF (first bytes 2f 2a 20 58 50 4d 20 2a)"},
      {"PNM", pnm, banner, "not PNG, JPEG or GIF (first bytes 50 36 0a 31 20 31 0a 32)"},
      {"nothing", "", banner, "no bytes"},
      {"PNG of 30000 x 30000", MakePngClaiming(30000, 30000), banner,
       "PNG of 30000 x 30000 pixels, larger than 2600 x 1200"},
      {"PNG one pixel too wide", MakePngClaiming(2601, 1), banner, "PNG of 2601 x 1 pixels, larger than 2600 x 1200"},
      {"PNG one pixel too high", MakePngClaiming(1, 1201), banner, "PNG of 1 x 1201 pixels, larger than 2600 x 1200"},
      {"PNG of no size", MakePngClaiming(0, 5), banner, "PNG of 0 x 5 pixels, has no size"},
      {"PNG over the pixel budget", MakePng(100, 100, 0xFF000000), limits([](PictureLimits& l) { l.maxPixels = 5000; }),
       "PNG of 100 x 100 pixels, over the budget of 5000 pixels"},
      {"PNG without IHDR", MakePng(1, 1, 0).substr(0, 20), banner, "PNG without its IHDR header"},
      {"JPEG of 40000 x 40000", JpegClaiming(40000, 40000), banner,
       "JPEG of 40000 x 40000 pixels, larger than 2600 x 1200"},
      {"JPEG cut before its frame header", Saved("jpeg", 8, 8, 0).substr(0, 20), banner,
       "JPEG cut short before its frame header"},
      {"GIF of 65535 x 65535", Gif(65535, 65535), banner, "GIF of 65535 x 65535 pixels, larger than 2600 x 1200"},
      {"truncated PNG", truncated, banner, "not a whole picture the decoder reads"},
      {"PNG of garbage after its header", garbage, banner, "not a whole picture the decoder reads"},
      // 12.5 MB of pixels from a few kilobytes: the memory bound refuses it, whatever the header.
      {"PNG expanding beyond the memory bound", fullBanner, limits([](PictureLimits& l) { l.memoryBytes = 4 << 20; }),
       "the decoder ran out of its 4 MiB"},
      {"decode beyond the wall clock", MakePng(1, 1, 0), limits([](PictureLimits& l) {
         l.timeLimitMs = 300;
         l.testStallMs = 60000;
       }),
       "decoding took longer than 300 ms"},
      {"decode beyond its processor time", MakePng(1, 1, 0), limits([](PictureLimits& l) {
         l.cpuSeconds = 1;
         l.timeLimitMs = 30000;
         l.testStallMs = 30000;
         l.testStallBusy = true;
       }),
       "decoding used more than 1 s of processor time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    if (c.limits.memoryBytes != banner.memoryBytes) continue;  // no address-space bound under the sanitizers
#endif
    const DecodedPicture decoded = DecodeOutsidePicture(c.bytes, c.limits, c.what);
    EXPECT_FALSE(decoded.stopped);
    if (!c.refusal) {
      ASSERT_NE(decoded.image, nullptr) << decoded.why;
      EXPECT_EQ(cairo_image_surface_get_width(decoded.image.get()), c.width);
      EXPECT_EQ(cairo_image_surface_get_height(decoded.image.get()), c.height);
      const uint32_t pixel = PixelAt(decoded.image.get(), 0, 0);
      if (c.pixel) EXPECT_EQ(pixel, c.pixel);
      else EXPECT_GT((pixel >> 16) & 0xFF, 0xF0u) << std::hex << pixel;  // JPEG: red, within its loss
      EXPECT_EQ(LogText().find(std::string(" Picture refused, ") + c.what), std::string::npos);
      continue;
    }
    EXPECT_EQ(decoded.image, nullptr);
    EXPECT_EQ(decoded.why.rfind(c.refusal, 0), 0u) << decoded.why;
    // One line, naming the picture and why.
    const std::string line = std::string(" Picture refused, ") + c.what + ": " + decoded.why + "\n";
    const std::string log = LogText();
    const size_t at = log.find(line);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "logged twice";
    EXPECT_TRUE(DecodeChildrenGone());
  }
}

TEST_F(OutsidePictures, AStopEndsARunningDecodeAtOnce) {
  PictureLimits slow = BannerLimits();
  slow.timeLimitMs = 120000;
  slow.testStallMs = 120000;
  const std::string png = MakePng(4, 4, 0xFF00FF00);

  platform::CStopSignal early;
  early.Stop();
  DecodedPicture before = DecodeOutsidePicture(png, slow, "stopped before", &early);
  EXPECT_TRUE(before.stopped);
  EXPECT_EQ(before.image, nullptr);

  platform::CStopSignal stop;
  DecodedPicture during;
  std::thread decoding([&] { during = DecodeOutsidePicture(png, slow, "stopped while decoding", &stop); });
  std::vector<int> children;
  for (int i = 0; i < 1000 && children.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    children = kvtest::OwnChildrenWith("--kv-decode-picture");
  }
  ASSERT_EQ(children.size(), 1u) << "no decode child started";
  const auto stopped = std::chrono::steady_clock::now();
  stop.Stop();
  decoding.join();
  // The stall lasts two minutes; a generous bound for "at once" on a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(5));
  EXPECT_TRUE(during.stopped);
  EXPECT_EQ(during.image, nullptr);
  EXPECT_TRUE(during.why.empty());
  const std::string log = LogText();
  EXPECT_NE(log.find(" Picture decode stopped, stopped while decoding"), std::string::npos) << log;
  EXPECT_EQ(log.find(" Picture refused"), std::string::npos) << log;
  EXPECT_TRUE(DecodeChildrenGone()) << "the child was left decoding";
}

}  // namespace
