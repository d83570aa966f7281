// Markup laid out by Pango and drawn on cairo.
//
// Every layout lives on one shared Pango context over one font map. A Pango font map and what
// hangs off it (font caches, shaping) are not safe for concurrent use, so every call into Pango
// on those layouts holds one lock: layouts may be made and measured on any thread, and drawing
// from the UI thread never races a worker that lays text out.
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "TextLayout.h"

namespace toolkit {

namespace {

struct SharedPango {
  std::mutex mutex;
  PangoFontMap* fontMap = nullptr;
  PangoContext* context = nullptr;
};

SharedPango& Shared() {
  // Lives as long as the process: layouts may still be released during static destruction.
  static SharedPango* shared = [] {
    auto* s = new SharedPango;
    s->fontMap = pango_cairo_font_map_new();
    s->context = pango_font_map_create_context(s->fontMap);
    pango_cairo_context_set_resolution(s->context, 96.0);
    // Unhinted metrics: the layout measures the same at every device scale it is drawn at.
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    pango_cairo_context_set_font_options(s->context, options);
    cairo_font_options_destroy(options);
    // A left-to-right base, so that a right-to-left paragraph swaps left and right alignment.
    pango_context_set_base_dir(s->context, PANGO_DIRECTION_LTR);
    return s;
  }();
  return *shared;
}

PangoFontDescription* Describe(const FontSpec& font) {
  PangoFontDescription* desc = pango_font_description_new();
  pango_font_description_set_family(desc, font.families.empty() ? "Sans" : font.families.c_str());
  pango_font_description_set_absolute_size(desc, static_cast<double>(font.pixelSize) * PANGO_SCALE);
  pango_font_description_set_weight(desc, font.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_style(desc, font.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  return desc;
}

void Insert(PangoAttrList* list, PangoAttribute* attr, int begin, int end) {
  attr->start_index = static_cast<guint>(begin);
  attr->end_index = static_cast<guint>(end);
  pango_attr_list_insert(list, attr);
}

guint16 Channel(uint32_t argb, int shift) { return static_cast<guint16>(((argb >> shift) & 0xFF) * 257); }

void InsertColor(PangoAttrList* list, uint32_t argb, int begin, int end) {
  Insert(list, pango_attr_foreground_new(Channel(argb, 16), Channel(argb, 8), Channel(argb, 0)), begin, end);
  if ((argb >> 24) != 0xFF) Insert(list, pango_attr_foreground_alpha_new(Channel(argb, 24)), begin, end);
}

void InsertUnderline(PangoAttrList* list, int begin, int end) {
  Insert(list, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE), begin, end);
}

bool IsHangul(gunichar c) {
  return (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3130 && c <= 0x318F) ||
         (c >= 0xA960 && c <= 0xA97F) || (c >= 0xD7B0 && c <= 0xD7FF);
}

// Korean is wrapped between words, as its readers expect, not between the syllables of a word
// (which Unicode's line breaking allows): every word with Hangul in it, up to the next blank,
// gets no break inside. False when the text has no such word.
bool KeepHangulWordsWhole(const std::string& text, PangoAttrList* attrs) {
  bool any = false;
  const char* const start = text.c_str();
  const char* const end = start + text.size();
  const char* p = start;
  while (p < end) {
    while (p < end && g_unichar_isspace(g_utf8_get_char(p))) p = g_utf8_next_char(p);
    const char* word = p;
    bool hangul = false;
    while (p < end && !g_unichar_isspace(g_utf8_get_char(p))) {
      hangul = hangul || IsHangul(g_utf8_get_char(p));
      p = g_utf8_next_char(p);
    }
    // Pango keeps the break before the range's first character: only those inside go.
    if (hangul) {
      Insert(attrs, pango_attr_allow_breaks_new(FALSE), static_cast<int>(word - start), static_cast<int>(p - start));
      any = true;
    }
  }
  return any;
}

PangoAlignment ToPango(HAlign align) {
  switch (align) {
    case HAlign::Center: return PANGO_ALIGN_CENTER;
    case HAlign::Right: return PANGO_ALIGN_RIGHT;
    default: return PANGO_ALIGN_LEFT;
  }
}

}  // namespace

struct CTextLayout::Impl {
  ParsedMarkup parsed;
  TextStyle style;
  PangoLayout* layout = nullptr;
  int width = 0;
  int height = 0;
  int unknownGlyphs = 0;
  bool rightToLeft = false;

  // How far down the box the text starts.
  double Top(int boxHeight) const {
    switch (style.valign) {
      case VAlign::Center: return std::floor((boxHeight - height) / 2.0);
      case VAlign::Bottom: return boxHeight - height;
      default: return 0;
    }
  }

  // A byte offset moved back to the start of the character it falls in, within the text.
  int ClampOffset(int offset) const {
    const std::string& text = parsed.text;
    offset = std::clamp(offset, 0, static_cast<int>(text.size()));
    while (offset > 0 && offset < static_cast<int>(text.size()) &&
           (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80) {
      --offset;
    }
    return offset;
  }
};

CTextLayout::CTextLayout(const std::wstring& markup, const TextStyle& style, int width) : impl_(new Impl) {
  Impl& d = *impl_;
  d.parsed = ParseMarkup(markup);
  d.style = style;
  const CFontTable& fonts = CFontTable::Instance();
  const FontSpec& font = fonts.Get(style.fontId);
  const int length = static_cast<int>(d.parsed.text.size());

  PangoAttrList* attrs = pango_attr_list_new();
  if (font.underline) InsertUnderline(attrs, 0, length);
  for (const ParsedMarkup::Run& run : d.parsed.runs) {
    if (run.fontId >= 0) {
      const FontSpec& runFont = fonts.Get(run.fontId);
      PangoFontDescription* desc = Describe(runFont);
      Insert(attrs, pango_attr_font_desc_new(desc), run.begin, run.end);
      pango_font_description_free(desc);
      if (runFont.underline) InsertUnderline(attrs, run.begin, run.end);
    }
    if (run.link >= 0) {
      InsertColor(attrs, style.linkColor, run.begin, run.end);
      InsertUnderline(attrs, run.begin, run.end);
    } else if (run.hasColor) {
      InsertColor(attrs, run.color, run.begin, run.end);
    }
    if (run.underline) InsertUnderline(attrs, run.begin, run.end);
  }

  // Pango reads a NUL as the end of the text; a blank keeps the byte offsets of the runs.
  std::string text = d.parsed.text;
  std::replace(text.begin(), text.end(), '\0', ' ');
  PangoFontDescription* desc = Describe(font);

  SharedPango& shared = Shared();
  std::lock_guard<std::mutex> lock(shared.mutex);
  d.layout = pango_layout_new(shared.context);
  pango_layout_set_font_description(d.layout, desc);
  pango_layout_set_text(d.layout, text.data(), length);
  pango_layout_set_attributes(d.layout, attrs);
  pango_layout_set_auto_dir(d.layout, TRUE);
  pango_layout_set_alignment(d.layout, ToPango(style.align));
  if (width > 0) {
    pango_layout_set_width(d.layout, width * PANGO_SCALE);
    if (style.wrap) {
      pango_layout_set_wrap(d.layout, PANGO_WRAP_WORD_CHAR);
      PangoAttrList* whole = pango_attr_list_copy(attrs);
      if (KeepHangulWordsWhole(text, whole)) {
        pango_layout_set_attributes(d.layout, whole);
        // With a word wider than the box, the text wraps as Unicode allows: nothing leaves the box.
        PangoRectangle kept;
        pango_layout_get_extents(d.layout, nullptr, &kept);
        if (kept.width > width * PANGO_SCALE) pango_layout_set_attributes(d.layout, attrs);
      }
      pango_attr_list_unref(whole);
    } else {
      pango_layout_set_ellipsize(d.layout, PANGO_ELLIPSIZE_END);  // each paragraph one line
    }
  }
  pango_font_description_free(desc);
  pango_attr_list_unref(attrs);

  PangoRectangle logical;
  pango_layout_get_pixel_extents(d.layout, nullptr, &logical);
  d.width = logical.width;
  d.height = logical.height;
  d.unknownGlyphs = pango_layout_get_unknown_glyphs_count(d.layout);
  PangoLayoutLine* first = pango_layout_get_line_readonly(d.layout, 0);
  d.rightToLeft = first && first->resolved_dir == PANGO_DIRECTION_RTL;
}

CTextLayout::~CTextLayout() {
  if (!impl_->layout) return;
  std::lock_guard<std::mutex> lock(Shared().mutex);
  g_object_unref(impl_->layout);
}

int CTextLayout::Width() const { return impl_->width; }
int CTextLayout::Height() const { return impl_->height; }

void CTextLayout::Draw(cairo_t* cr, double x, double y, int boxHeight) const {
  const uint32_t c = impl_->style.color;
  std::lock_guard<std::mutex> lock(Shared().mutex);
  cairo_save(cr);
  cairo_set_source_rgba(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0,
                        ((c >> 24) & 0xFF) / 255.0);
  cairo_move_to(cr, x, y + impl_->Top(boxHeight));
  pango_cairo_show_layout(cr, impl_->layout);
  cairo_restore(cr);
}

int CTextLayout::LinkAt(double x, double y, int boxHeight) const {
  const auto& links = impl_->parsed.links;
  if (links.empty()) return -1;
  int index = 0, trailing = 0;
  gboolean inside;
  {
    std::lock_guard<std::mutex> lock(Shared().mutex);
    inside = pango_layout_xy_to_index(impl_->layout, static_cast<int>(x * PANGO_SCALE),
                                      static_cast<int>((y - impl_->Top(boxHeight)) * PANGO_SCALE), &index, &trailing);
  }
  if (!inside) return -1;
  // The innermost link holding the character: the one that starts last.
  int found = -1;
  for (size_t i = 0; i < links.size(); ++i) {
    if (links[i].begin <= index && index < links[i].end && (found < 0 || links[i].begin >= links[found].begin)) {
      found = static_cast<int>(i);
    }
  }
  return found;
}

const std::vector<LinkSpan>& CTextLayout::Links() const { return impl_->parsed.links; }

int CTextLayout::UnknownGlyphCount() const { return impl_->unknownGlyphs; }

const std::string& CTextLayout::PlainText() const { return impl_->parsed.text; }

int CTextLayout::OffsetAt(double x, double y, int boxHeight) const {
  int index = 0, trailing = 0;
  {
    std::lock_guard<std::mutex> lock(Shared().mutex);
    pango_layout_xy_to_index(impl_->layout, static_cast<int>(x * PANGO_SCALE),
                             static_cast<int>((y - impl_->Top(boxHeight)) * PANGO_SCALE), &index, &trailing);
  }
  // A point on the trailing half of a character puts the caret after it.
  const std::string& text = impl_->parsed.text;
  if (index >= static_cast<int>(text.size())) return static_cast<int>(text.size());
  const char* p = g_utf8_offset_to_pointer(text.c_str() + index, trailing);
  return impl_->ClampOffset(static_cast<int>(p - text.c_str()));
}

void CTextLayout::CaretAt(int offset, int boxHeight, double& x, double& top, double& bottom) const {
  PangoRectangle strong;
  {
    std::lock_guard<std::mutex> lock(Shared().mutex);
    pango_layout_get_cursor_pos(impl_->layout, impl_->ClampOffset(offset), &strong, nullptr);
  }
  const double shift = impl_->Top(boxHeight);
  x = static_cast<double>(strong.x) / PANGO_SCALE;
  top = shift + static_cast<double>(strong.y) / PANGO_SCALE;
  bottom = top + static_cast<double>(strong.height) / PANGO_SCALE;
}

bool CTextLayout::RightToLeft() const { return impl_->rightToLeft; }

}  // namespace toolkit
