/*
 * Renders the carousel with cairo and Pango and registers the results in the image cache, under
 * the names the header lists. HorizontalMoveAnimaInit must run first. It stretches each banner or
 * skin picture to the frame size and paints its captions. It then registers frame 1 and one
 * double-width strip for each pair of frames. SwitchFrame records a slide's pair and direction,
 * and each NextStep advances one step. EnsureStep cuts that step's window out of the strip,
 * rendering it only the first time its name is asked for.
 */
#include "ui/Anima.h"

#include <pango/pangocairo.h>

#include <cstdio>
#include <memory>

#include "log/Log.h"
#include "toolkit/ImageCache.h"
#include "toolkit/TextLayout.h"
#include "util/Helpers.h"

namespace {

using SurfacePtr = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;

SurfacePtr NewSurface(int width, int height) {
  return SurfacePtr(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height), cairo_surface_destroy);
}

bool Register(const std::string& name, cairo_surface_t* surface) {
  // The surface is flushed first, so the cache reads everything drawn so far from the raw data.
  cairo_surface_flush(surface);
  const int width = cairo_image_surface_get_width(surface), height = cairo_image_surface_get_height(surface);
  // ARGB32 rows are exactly width * 4 bytes, as the cache expects.
  if (cairo_image_surface_get_stride(surface) != width * 4) return false;
  return toolkit::CImageCache::Instance().AddRuntimeImage(
      name, width, height, reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(surface)));
}

std::string SkinPicture(int n) { return "anima/" + std::to_string(n) + ".png"; }

// Captions are plain text drawn in one style; "{n}" (the first one a line break, as the skin
// writes two-line captions) and any other mark of the markup become plain text.
std::string CaptionText(std::wstring markup) {
  const size_t brk = markup.find(L"{n}");
  // Only the first "{n}" becomes a line break; any later ones are left to ParseMarkup.
  if (brk != std::wstring::npos) markup.replace(brk, 3, L"\n");
  return toolkit::ParseMarkup(markup).text;
}

void DrawText(cairo_t* cr, const std::string& text, const std::string& families, bool bold, int x, int y, int width,
              int height, bool centreVertically) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* desc = pango_font_description_new();
  pango_font_description_set_family(desc, families.c_str());
  // 11 points at the desktop's 96 pixels per inch.
  pango_font_description_set_absolute_size(desc, 11.0 * 96.0 / 72.0 * PANGO_SCALE);
  pango_font_description_set_weight(desc, bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_layout_set_font_description(layout, desc);
  pango_font_description_free(desc);
  pango_layout_set_auto_dir(layout, TRUE);
  pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
  pango_layout_set_width(layout, width * PANGO_SCALE);
  pango_layout_set_height(layout, height * PANGO_SCALE);
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  // Text wider than the box wraps at words, or inside a word when needed; text that runs past the
  // box's height ends in an ellipsis.
  pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  int w = 0, h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  // In a 65-pixel box, a 35-pixel text starts 15 pixels down; text as tall as the box or taller
  // starts at y.
  const int top = centreVertically && h < height ? y + (height - h) / 2 : y;
  cairo_save(cr);
  cairo_rectangle(cr, x, y, width, height);
  cairo_clip(cr);
  cairo_move_to(cr, x, top);
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
  g_object_unref(layout);
}

}  // namespace

CAnima::CAnima(int frames, const toolkit::Rect& area, bool enabled) : frames_(frames), area_(area), enabled_(enabled) {}

CAnima::~CAnima() = default;

void CAnima::SetCaptionStyle(uint32_t color, const std::string& families) {
  captionColor_ = color;
  // "Noto" becomes "Noto,Sans", so Sans stays the last family tried.
  captionFamilies_ = families.empty() ? "Sans" : families + ",Sans";
}

void CAnima::SetCaptions(std::vector<std::wstring> captions, std::vector<std::wstring> extra) {
  captions_ = std::move(captions);
  extra_ = std::move(extra);
}

std::string CAnima::StripName(int i, int j) {
  char name[32];
  std::snprintf(name, sizeof name, "Merge%02d%02d.png", i, j);
  return name;
}

std::string CAnima::StepName(int i, int j, int offset) {
  char number[8];
  // Offset 52 gives "02", so strip (3, 12) at offset 52 is named "Merge0312.png02"; offset 650
  // gives "25".
  std::snprintf(number, sizeof number, "%02d", offset / kStepPixels);
  return StripName(i, j) + number;
}

toolkit::ImagePtr CAnima::FramePicture(cairo_surface_t* picture) {
  SurfacePtr frame = NewSurface(kFrameWidth, kFrameHeight);
  if (!picture || cairo_surface_status(frame.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  cairo_t* cr = cairo_create(frame.get());
  toolkit::PaintImage(cr, picture, 0, 0, kFrameWidth, kFrameHeight);
  cairo_destroy(cr);
  cairo_surface_flush(frame.get());
  // The surface passes to the ImagePtr, whose deleter destroys it.
  return toolkit::ImagePtr(frame.release(), cairo_surface_destroy);
}

int CAnima::HorizontalMoveAnimaInit(const std::map<int, toolkit::ImagePtr>& banners) {
  KVLOG << " AnimaInit: " << banners.size() << " banners";
  const bool bannerMode = !banners.empty();
  if (bannerMode) {
    // Banners show no captions, so any captions left from a skin build are dropped.
    captions_.clear();
    extra_.clear();
  } else if (loadTexts) {
    loadTexts(*this);
  }
  // Any running slide ends before the frames and strips are rebuilt.
  StopSlide();
  toolkit::CImageCache& cache = toolkit::CImageCache::Instance();

  // Frames are built once per build, captions painted, and kept until the strips are made.
  std::vector<SurfacePtr> frames;
  for (int n = 1; n <= frames_; ++n) {
    toolkit::ImagePtr picture;
    if (bannerMode) {
      auto banner = banners.find(n);
      if (banner != banners.end()) picture = banner->second;
      if (!picture) KVLOG << " AnimaInit, use default: " << n;
    }
    if (!picture) picture = cache.Get(SkinPicture(n));
    if (!picture) {
      // A null entry keeps frames[n - 1] lined up with frame n; every pair that includes it gets
      // no strip.
      frames.emplace_back(nullptr, cairo_surface_destroy);
      continue;
    }
    SurfacePtr frame = NewSurface(kFrameWidth, kFrameHeight);
    cairo_t* cr = cairo_create(frame.get());
    toolkit::PaintImage(cr, picture.get(), 0, 0, kFrameWidth, kFrameHeight);
    cairo_destroy(cr);
    DrawFrameTexts(frame.get(), n - 1);
    if (n == 1) Register("FirstFrame", frame.get());
    frames.push_back(std::move(frame));
  }

  int strips = 0;
  // There is one strip per pair i < j: 5 frames give 4 + 3 + 2 + 1 = 10 strips.
  for (int i = 1; i < frames_; ++i) {
    for (int j = i + 1; j <= frames_; ++j) {
      cairo_surface_t* a = frames[i - 1].get();
      cairo_surface_t* b = frames[j - 1].get();
      if (!a || !b) continue;
      SurfacePtr strip = NewSurface(2 * kFrameWidth, kFrameHeight);
      cairo_t* cr = cairo_create(strip.get());
      cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
      cairo_set_source_surface(cr, a, 0, 0);
      cairo_paint(cr);
      cairo_set_source_surface(cr, b, kFrameWidth, 0);
      cairo_rectangle(cr, kFrameWidth, 0, kFrameWidth, kFrameHeight);
      cairo_fill(cr);
      cairo_destroy(cr);
      if (Register(StripName(i, j), strip.get())) ++strips;
    }
  }
  KVLOG << " AnimaInit ok: " << frames_ << ", " << strips;
  return strips;
}

void CAnima::DrawFrameTexts(cairo_surface_t* frame, int index) const {
  if (index < 0) return;
  // A caption list shorter than the frame count leaves the later frames without text.
  const bool caption = index < static_cast<int>(captions_.size()) && !captions_[index].empty();
  const bool extra = index < static_cast<int>(extra_.size()) && !extra_[index].empty();
  if (!caption && !extra) return;
  cairo_t* cr = cairo_create(frame);
  // The 0xAARRGGBB value is split into channels: the default 0xFF4A4A4A is grey at 74/255 per
  // channel, fully opaque.
  cairo_set_source_rgba(cr, ((captionColor_ >> 16) & 0xFF) / 255.0, ((captionColor_ >> 8) & 0xFF) / 255.0,
                        (captionColor_ & 0xFF) / 255.0, ((captionColor_ >> 24) & 0xFF) / 255.0);
  // The caption is bold and top-aligned in a 590 x 100 box from (30, 40); the extra line sits in a
  // 178 x 65 box from (194, 40), centred vertically.
  if (caption)
    DrawText(cr, CaptionText(captions_[index]), captionFamilies_, true, 30, 40, kFrameWidth - 60, 100, false);
  if (extra) DrawText(cr, CaptionText(extra_[index]), captionFamilies_, false, 194, 40, 178, 65, true);
  cairo_destroy(cr);
}

bool CAnima::SwitchFrame(int from, int to) {
  if (frames_ <= 1 || from == to || !enabled_) return false;
  forward_ = from < to;
  // The pair is always stored low then high, so one strip (i, j) serves both directions; only the
  // offsets differ.
  lower_ = forward_ ? from : to;
  upper_ = forward_ ? to : from;
  step_ = 0;
  sliding_ = true;
  return true;
}

bool CAnima::NextStep(std::string& image) {
  if (!sliding_) return false;
  ++step_;
  // Forward, step 1 shows offset 26 and step 25 shows offset 650 (frame j); backward, the steps
  // run from 624 down to 0 (frame i).
  image = EnsureStep(lower_, upper_, StepOffset(forward_, step_));
  // The 25th step is still returned; the call after it returns false.
  if (step_ >= kSteps) sliding_ = false;
  return true;
}

std::string CAnima::FrameImage(int n) {
  if (n <= 1 || n > frames_) return "FirstFrame";
  // Offset 650 is the strip's right half, which is frame n.
  return EnsureStep(1, n, kFrameWidth);
}

std::string CAnima::EnsureStep(int i, int j, int offset) {
  const std::string name = StepName(i, j, offset);
  toolkit::CImageCache& cache = toolkit::CImageCache::Instance();
  // The name fixes the offset, so a step rendered for one direction is reused by the other.
  if (cache.HasRuntimeImage(name)) return name;
  SurfacePtr step = NewSurface(kFrameWidth, kFrameHeight);
  cairo_t* cr = cairo_create(step.get());
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  // A pair without a strip (a picture missing) steps through white.
  if (toolkit::ImagePtr strip = cache.Get(StripName(i, j))) {
    // Shifting by -offset puts the strip's x = offset at the step's left edge.
    cairo_set_source_surface(cr, strip.get(), -offset, 0);
    cairo_paint(cr);
  }
  cairo_destroy(cr);
  Register(name, step.get());
  return name;
}
