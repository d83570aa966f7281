/*
 * Decodes picture bytes through a gdk-pixbuf loader into premultiplied ARGB32 cairo image surfaces
 * and caches them by name for the skin. Get looks a name up in the run-time images, then in the
 * decoded pictures, then in the names known to have failed. Only then does it read the bytes from
 * disk or the resource archive and hand them to Decode, which runs LoadPixbuf under a size limit
 * and copies the pixels with PixbufToArgb. One mutex guards the three maps, and a failure is
 * remembered so it is logged once until Clear.
 */
#include "ImageCache.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstring>

#include "PixbufDecode.h"
#include "ResourceArchive.h"
#include "platform/Encoding.h"
#include "platform/FileSystem.h"
#include "platform/PlatformLog.h"

namespace toolkit {

namespace {

// Largest width or height accepted for a decoded or run-time image; Decode also caps the pixel
// count at its square, 268435456.
constexpr int kMaxSide = 16384;

// Takes ownership of a newly created surface. Cairo reports a failed creation through the
// surface's status rather than a null pointer, so such a surface is destroyed here and nullptr is
// returned.
ImagePtr Wrap(cairo_surface_t* surface) {
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return nullptr;
  }
  return ImagePtr(surface, cairo_surface_destroy);
}

}  // namespace

// Writes the pixbuf's pixels to `out` as native-endian ARGB32 words premultiplied by alpha, one
// row every outStride bytes; `out` must hold height rows of at least width words. Only 8-bit
// samples with three or more channels and a positive size are taken; anything else returns false
// without writing.
bool PixbufToArgb(GdkPixbuf* pixbuf, unsigned char* out, size_t outStride) {
  const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || channels < 3 || width <= 0 || height <= 0) return false;
  // Pixbuf rows may be padded, so each row start comes from the rowstride rather than from width
  // times channels.
  const int inStride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* in = gdk_pixbuf_read_pixels(pixbuf);
  for (int y = 0; y < height; ++y) {
    const guchar* src = in + static_cast<size_t>(y) * inStride;
    auto* dst = reinterpret_cast<uint32_t*>(out + static_cast<size_t>(y) * outStride);
    for (int x = 0; x < width; ++x, src += channels) {
      const uint32_t a = alpha ? src[3] : 255;
      // Rounded premultiplication: red 200 at alpha 128 gives (200 * 128 + 127) / 255 = 100;
      // without alpha, a is 255 and colours pass unchanged.
      const uint32_t r = (src[0] * a + 127) / 255, g = (src[1] * a + 127) / 255, b = (src[2] * a + 127) / 255;
      dst[x] = a << 24 | r << 16 | g << 8 | b;
    }
  }
  return true;
}

namespace {

// Handler for the loader's size-prepared signal, raised once the header gives the size; `data` is
// the caller's PixbufSizeLimit. It records that the size is known and marks the load refused when
// the size is zero, negative or beyond any limit.
void OnSizePrepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto* limit = static_cast<PixbufSizeLimit*>(data);
  limit->announced = true;
  // The pixel count is multiplied in 64 bits so that two large sides cannot overflow int.
  if (width <= 0 || height <= 0 || width > limit->maxWidth || height > limit->maxHeight ||
      static_cast<int64_t>(width) * height > limit->maxPixels) {
    limit->refused = true;
    // Decoding to one pixel keeps the loader from allocating what the header claims.
    gdk_pixbuf_loader_set_size(loader, 1, 1);
  }
}

}  // namespace

// Feeds the bytes to a loader of the given type, or to one that detects the format when type is
// null. It returns a new reference the caller must unref, or nullptr. errorCode stays -1 unless
// the loader reports a GdkPixbuf-domain error, whose code it then holds; empty input returns at
// once.
GdkPixbuf* LoadPixbuf(const std::string& bytes, const char* type, PixbufSizeLimit& limit, int& errorCode) {
  errorCode = -1;
  if (bytes.empty()) return nullptr;
  GError* error = nullptr;
  GdkPixbufLoader* loader = type ? gdk_pixbuf_loader_new_with_type(type, &error) : gdk_pixbuf_loader_new();
  if (!loader) {
    if (error) g_error_free(error);
    return nullptr;
  }
  g_signal_connect(loader, "size-prepared", G_CALLBACK(OnSizePrepared), &limit);
  bool ok = true;
  // Small pieces until the size is known, so that a refused size stops the writing early; then
  // the rest at once (the GIF loader works through all it holds on every write).
  constexpr size_t kPiece = 4096;
  // Stops on a write error or as soon as the size is refused; the refused flag also keeps the
  // partial pixbuf from being returned.
  for (size_t at = 0; ok && at < bytes.size() && !limit.refused;) {
    // With 10000 bytes and the header found in the first piece, the writes are 4096 and then 5904
    // bytes.
    const size_t n = limit.announced ? bytes.size() - at : std::min(kPiece, bytes.size() - at);
    ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data() + at), n, &error);
    at += n;
  }
  // Close reports its own error only when writing had none, so the first error is the one kept;
  // the loader is closed in both cases.
  if (!error) ok = gdk_pixbuf_loader_close(loader, &error) && ok;
  else gdk_pixbuf_loader_close(loader, nullptr);
  if (error && error->domain == GDK_PIXBUF_ERROR) errorCode = error->code;
  if (error) g_error_free(error);
  GdkPixbuf* pixbuf = ok && !limit.refused ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // The pixbuf belongs to the loader, so it gets its own reference before the loader is released.
  if (pixbuf) g_object_ref(pixbuf);
  g_object_unref(loader);
  return pixbuf;
}

CImageCache& CImageCache::Instance() {
  static CImageCache cache;
  return cache;
}

// Static and independent of the cache's maps and mutex; nullptr when loading, surface creation or
// conversion fails.
ImagePtr CImageCache::Decode(const std::string& bytes) {
  PixbufSizeLimit limit{kMaxSide, kMaxSide, static_cast<int64_t>(kMaxSide) * kMaxSide};
  int errorCode = 0;
  GdkPixbuf* pixbuf = LoadPixbuf(bytes, nullptr, limit, errorCode);
  if (!pixbuf) return nullptr;
  ImagePtr image = Wrap(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf)));
  if (image && !PixbufToArgb(pixbuf, cairo_image_surface_get_data(image.get()),
                             static_cast<size_t>(cairo_image_surface_get_stride(image.get()))))
    image.reset();
  // The pixels were written behind cairo's back, so it is told they changed before the surface is
  // used.
  if (image) cairo_surface_mark_dirty(image.get());
  g_object_unref(pixbuf);
  return image;
}

// The whole lookup, including reading and decoding a new picture, runs under the mutex, so
// concurrent callers wait for each other. Run-time images match the bare name before any key is
// built.
ImagePtr CImageCache::Get(const std::string& name, const std::string& skinFolder) {
  if (name.empty()) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  auto runtime = runtime_.find(name);
  if (runtime != runtime_.end()) return runtime->second;
  const bool onDisk = name[0] == '/';
  // "icons/a.png" with "skin/" becomes "zip:skin/icons/a.png"; "/tmp/a.png" becomes
  // "disk:/tmp/a.png", so the same name under two skin folders is cached twice.
  const std::string key = onDisk ? "disk:" + name : "zip:" + skinFolder + name;
  auto decoded = decoded_.find(key);
  if (decoded != decoded_.end()) return decoded->second;
  if (missing_.count(key)) return nullptr;

  std::string bytes;
  const bool read = onDisk ? platform::ReadWholeFile(platform::FromUtf8(name), bytes)
                           : CResourceArchive::Instance().ReadFile(skinFolder + name, bytes);
  ImagePtr image = read ? Decode(bytes) : nullptr;
  if (!image) {
    // Later calls return nullptr without reading or logging again until Clear.
    missing_.insert(key);
    platform::PlatformLog(std::string(" Image ") + (read ? "not decodable: " : "missing: ") + (onDisk ? name : skinFolder + name));
    return nullptr;
  }
  decoded_[key] = image;
  return image;
}

// The surface is built before the mutex is taken; only the map update is locked, and it replaces
// any image of that name.
bool CImageCache::AddRuntimeImage(const std::string& name, int width, int height, const uint32_t* argb) {
  if (name.empty() || !argb || width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) {
    platform::PlatformLog(" Run-time image refused: " + name);
    return false;
  }
  ImagePtr image = Wrap(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
  if (!image) return false;
  // Flush before touching the data directly, and mark dirty afterwards, as cairo needs for direct
  // pixel access.
  cairo_surface_flush(image.get());
  unsigned char* out = cairo_image_surface_get_data(image.get());
  const int stride = cairo_image_surface_get_stride(image.get());
  // Copied row by row because cairo's stride may be wider than width * 4 bytes.
  for (int y = 0; y < height; ++y)
    std::memcpy(out + static_cast<size_t>(y) * stride, argb + static_cast<size_t>(y) * width, width * sizeof(uint32_t));
  cairo_surface_mark_dirty(image.get());
  std::lock_guard<std::mutex> lock(mutex_);
  runtime_[name] = std::move(image);
  return true;
}

bool CImageCache::RemoveRuntimeImage(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  return runtime_.erase(name) > 0;
}

void CImageCache::RemoveRuntimeImages() {
  std::lock_guard<std::mutex> lock(mutex_);
  runtime_.clear();
}

bool CImageCache::HasRuntimeImage(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return runtime_.count(name) > 0;
}

void CImageCache::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  runtime_.clear();
  decoded_.clear();
  missing_.clear();
}

// Scales the surface so its iw by ih pixels fill width by height at (x, y); a 32 by 32 picture
// drawn into 64 by 16 scales by 2 and 0.5. Empty pictures or rectangles draw nothing, and
// save/restore keeps the caller's transform and source.
void PaintImage(cairo_t* cr, cairo_surface_t* image, double x, double y, double width, double height) {
  const int iw = cairo_image_surface_get_width(image), ih = cairo_image_surface_get_height(image);
  if (iw <= 0 || ih <= 0 || width <= 0 || height <= 0) return;
  cairo_save(cr);
  cairo_translate(cr, x, y);
  if (iw != width || ih != height) cairo_scale(cr, width / iw, height / ih);
  cairo_set_source_surface(cr, image, 0, 0);
  // Stretched pictures keep their edges instead of fading into transparency.
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  // The rectangle is in picture coordinates, so after the scale it covers exactly the target
  // rectangle.
  cairo_rectangle(cr, 0, 0, iw, ih);
  cairo_fill(cr);
  cairo_restore(cr);
}

}  // namespace toolkit
