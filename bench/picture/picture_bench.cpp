// The decode child over the largest banner the main window takes (2600 x 1200) in each format
// it takes. "Decode" is one whole decode as the banner thread runs it: the child's start, the
// decode and the pixels handed back; `child_cpu_ms` is the child's processor time per decode.
// "MemoryNeeded" finds the smallest address-space allowance each format decodes within
// (`needs_MiB`). The window's limits (PictureDecoder.h) are set well above these.
//
// The pictures: a PNG of gradients and shapes (what a designer's banner looks like), the same as
// JPEG at quality 90, and a GIF written with 9-bit codes and a clear code every 254, which gives
// its decoder the most codes to work through.
#include <benchmark/benchmark.h>
#include <cairo.h>
#include <easylogging++.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/resource.h>

#include <cmath>
#include <string>
#include <vector>

#include "toolkit/PictureDecoder.h"

using namespace toolkit;

namespace {

constexpr int kWidth = 2600, kHeight = 1200;

PictureLimits BannerLimits() { return PictureLimits{kWidth, kHeight, int64_t{kWidth} * kHeight}; }

// The banner drawn with cairo: straight RGB bytes, row by row.
std::vector<unsigned char> BannerRgb() {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight);
  cairo_t* cr = cairo_create(surface);
  cairo_pattern_t* sky = cairo_pattern_create_linear(0, 0, kWidth, kHeight);
  cairo_pattern_add_color_stop_rgb(sky, 0, 0.1, 0.3, 0.7);
  cairo_pattern_add_color_stop_rgb(sky, 1, 0.9, 0.5, 0.2);
  cairo_set_source(cr, sky);
  cairo_paint(cr);
  cairo_pattern_destroy(sky);
  unsigned seed = 7;
  auto next = [&seed] { return (seed = seed * 1103515245 + 12345) >> 8 & 0xFFFF; };
  for (int i = 0; i < 300; ++i) {
    cairo_set_source_rgba(cr, next() / 65535.0, next() / 65535.0, next() / 65535.0, 0.6);
    cairo_arc(cr, next() % kWidth, next() % kHeight, 20 + next() % 200, 0, 2 * M_PI);
    cairo_fill(cr);
  }
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  std::vector<unsigned char> rgb(static_cast<size_t>(kWidth) * kHeight * 3);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const uint32_t p = reinterpret_cast<const uint32_t*>(data + y * stride)[x];
      unsigned char* out = &rgb[(static_cast<size_t>(y) * kWidth + x) * 3];
      out[0] = p >> 16 & 0xFF;
      out[1] = p >> 8 & 0xFF;
      out[2] = p & 0xFF;
    }
  cairo_surface_destroy(surface);
  return rgb;
}

std::string Saved(const std::vector<unsigned char>& rgb, const char* type, const char* key, const char* value) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, kWidth, kHeight, kWidth * 3,
                                               nullptr, nullptr);
  gchar* buffer = nullptr;
  gsize size = 0;
  std::string bytes;
  if (gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, type, nullptr, key, value, nullptr)) bytes.assign(buffer, size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return bytes;
}

// A GIF of the banner in 3-3-2 colours, its codes never more than 9 bits wide.
std::string Gif(const std::vector<unsigned char>& rgb) {
  std::string gif = "GIF89a";
  auto put16 = [&gif](int v) {
    gif += static_cast<char>(v & 0xFF);
    gif += static_cast<char>(v >> 8);
  };
  put16(kWidth);
  put16(kHeight);
  gif += {static_cast<char>(0xF7), 0, 0};  // a global table of 256 colours
  for (int i = 0; i < 256; ++i) {
    gif += static_cast<char>((i >> 5) * 255 / 7);
    gif += static_cast<char>((i >> 2 & 7) * 255 / 7);
    gif += static_cast<char>((i & 3) * 255 / 3);
  }
  gif += ',';
  put16(0);
  put16(0);
  put16(kWidth);
  put16(kHeight);
  gif += '\0';
  gif += static_cast<char>(8);  // the minimum code size
  std::string codes;
  uint32_t bits = 0;
  int count = 0;
  auto emit = [&](int code) {
    bits |= static_cast<uint32_t>(code) << count;
    for (count += 9; count >= 8; count -= 8, bits >>= 8) codes += static_cast<char>(bits & 0xFF);
  };
  const size_t pixels = static_cast<size_t>(kWidth) * kHeight;
  for (size_t i = 0; i < pixels; ++i) {
    if (i % 254 == 0) emit(256);  // clear
    const unsigned char* p = &rgb[i * 3];
    emit((p[0] >> 5) << 5 | (p[1] >> 5) << 2 | p[2] >> 6);
  }
  emit(257);  // end
  if (count > 0) codes += static_cast<char>(bits & 0xFF);
  for (size_t at = 0; at < codes.size(); at += 255) {
    const size_t n = std::min<size_t>(255, codes.size() - at);
    gif += static_cast<char>(n);
    gif.append(codes, at, n);
  }
  gif += '\0';
  gif += ';';
  return gif;
}

const std::string& Picture(int format) {
  static const std::vector<unsigned char> rgb = BannerRgb();
  static const std::string png = Saved(rgb, "png", "compression", "6");
  static const std::string jpeg = Saved(rgb, "jpeg", "quality", "90");
  static const std::string gif = Gif(rgb);
  static const std::string dot = [] {
    const std::vector<unsigned char> black(3);
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_data(black.data(), GDK_COLORSPACE_RGB, FALSE, 8, 1, 1, 3, nullptr, nullptr);
    gchar* buffer = nullptr;
    gsize size = 0;
    gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
    std::string bytes(buffer, size);
    g_free(buffer);
    g_object_unref(pixbuf);
    return bytes;
  }();
  return format == 0 ? png : format == 1 ? jpeg : format == 2 ? gif : dot;
}

// "dot" is a PNG of one pixel: what the child's start alone costs.
const char* kNames[] = {"png", "jpeg", "gif", "dot"};

double ChildCpuMs() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

void BM_Decode(benchmark::State& state) {
  const std::string& bytes = Picture(static_cast<int>(state.range(0)));
  state.SetLabel(kNames[state.range(0)]);
  const PictureLimits limits = BannerLimits();
  const double cpuBefore = ChildCpuMs();
  for (auto _ : state) {
    DecodedPicture decoded = DecodeOutsidePicture(bytes, limits, "bench");
    if (!decoded.image) state.SkipWithError(("refused: " + decoded.why).c_str());
  }
  state.counters["child_cpu_ms"] = (ChildCpuMs() - cpuBefore) / static_cast<double>(state.iterations());
  state.counters["input_KiB"] = static_cast<double>(bytes.size()) / 1024;
}
BENCHMARK(BM_Decode)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_MemoryNeeded(benchmark::State& state) {
  const std::string& bytes = Picture(static_cast<int>(state.range(0)));
  state.SetLabel(kNames[state.range(0)]);
  for (auto _ : state) {
    // The smallest allowance in MiB within which the decode succeeds.
    uint64_t low = 0, high = 512;
    while (high - low > 1) {
      PictureLimits limits = BannerLimits();
      const uint64_t mid = (low + high) / 2;
      limits.memoryBytes = mid << 20;
      if (DecodeOutsidePicture(bytes, limits, "bench").image) high = mid;
      else low = mid;
    }
    state.counters["needs_MiB"] = static_cast<double>(high);
  }
}
BENCHMARK(BM_MemoryNeeded)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The refusals of the memory search would fill the screen.
  el::Loggers::reconfigureAllLoggers(el::ConfigurationType::Enabled, "false");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
