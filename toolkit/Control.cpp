/*
 * Implements the base control. Most setters store a field, then ask either for a repaint
 * (Invalidate, for looks) or for a new layout (NeedUpdate, for size, place and visibility). Both
 * requests do nothing while the control has no window. DoPaint draws fixed layers inside the
 * control's rectangle through virtual steps that subclasses replace. Text is measured and drawn
 * with CTextLayout, and each control caches its last layout keyed by markup, style and box width.
 * Visible and enabled state are inherited by walking up the parent chain.
 */
#include "Control.h"

#include "AttributeValues.h"
#include "Drawing.h"
#include "ImageCache.h"
#include "Window.h"
#include "platform/Encoding.h"

namespace toolkit {

// The laid-out text and what it was laid out from.
struct CControl::TextCache {
  std::wstring markup;
  TextStyle style;
  int width = 0;
  std::unique_ptr<CTextLayout> layout;

  // A layout is reused only when one exists and the width, markup and each compared style field
  // are equal; any mismatch rebuilds it.
  bool Matches(const std::wstring& m, const TextStyle& s, int w) const {
    return layout && width == w && markup == m && style.fontId == s.fontId && style.color == s.color &&
           style.linkColor == s.linkColor && style.align == s.align && style.valign == s.valign && style.wrap == s.wrap;
  }
};

CControl::CControl() = default;
CControl::~CControl() = default;

void CControl::SetOwner(CWindowBase* window, CControl* parent) {
  window_ = window;
  parent_ = parent;
}

CControl* CControl::FindControl(const std::wstring& name) { return !name.empty() && name_ == name ? this : nullptr; }

void CControl::Visit(const std::function<void(CControl&)>& visit) { visit(*this); }

void CControl::SetFixedWidth(int width) {
  // A negative width becomes 0, which makes the control stretch. An unchanged value asks for no
  // layout.
  if (width < 0) width = 0;
  if (width == fixedWidth_) return;
  fixedWidth_ = width;
  NeedUpdate();
}

void CControl::SetFixedHeight(int height) {
  if (height < 0) height = 0;
  if (height == fixedHeight_) return;
  fixedHeight_ = height;
  NeedUpdate();
}

void CControl::SetPadding(const Edges& padding) {
  padding_ = padding;
  NeedUpdate();
}

void CControl::SetAutoWidth(bool autoWidth) {
  autoWidth_ = autoWidth;
  NeedUpdate();
}

int CControl::TextWidth() const {
  int width = textPadding_.left + textPadding_.right;
  if (!text_.empty()) {
    TextStyle style = MakeTextStyle();
    // The text is measured on one line with no box width, whatever the control's own wrap setting.
    // Empty text gives the text padding alone.
    style.wrap = false;
    // One pixel more than the rounded extent, so that the text never wraps or ellipsizes in it.
    width += CTextLayout(text_, style, 0).Width() + 1;
  }
  return width;
}

void CControl::SetFloat(bool isFloat) {
  float_ = isFloat;
  NeedUpdate();
}

void CControl::SetFloatPos(const Rect& pos) {
  floatPos_ = pos;
  NeedUpdate();
}

void CControl::SetPos(const Rect& pos) {
  // Both rectangles are repainted: the old one clears where the control was, and the new one draws
  // where it is.
  if (pos.x == pos_.x && pos.y == pos_.y && pos.width == pos_.width && pos.height == pos_.height) return;
  Invalidate();
  pos_ = pos;
  Invalidate();
}

void CControl::SetVisible(bool visible) {
  if (visible == visible_) return;
  // The area is repainted while the control is still visible, and a hidden control is then handed
  // to the window's ForgetControl.
  if (!visible) Invalidate();
  visible_ = visible;
  if (!visible && window_) window_->ForgetControl(this);
  NeedUpdate();
}

bool CControl::IsShown() const {
  // Walks up through the parents, so a visible control inside a hidden container is not shown.
  for (const CControl* c = this; c; c = c->parent_)
    if (!c->visible_) return false;
  return true;
}

void CControl::SetEnabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  if (!enabled && window_) window_->ForgetControl(this);
  // A disabled control loses its hot state, so the hot colour does not stay on it.
  if (!enabled) hot_ = false;
  Invalidate();
}

bool CControl::IsEffectivelyEnabled() const {
  for (const CControl* c = this; c; c = c->parent_)
    if (!c->enabled_) return false;
  return true;
}

void CControl::SetBkImage(const std::string& image) {
  bkImage_ = image;
  Invalidate();
}

void CControl::SetBkColor(uint32_t color) {
  bkColor_ = color;
  Invalidate();
}

void CControl::SetBorder(uint32_t color, int size, int round) {
  borderColor_ = color;
  borderSize_ = size;
  borderRound_ = round;
  Invalidate();
}

void CControl::SetText(const std::wstring& markup) {
  if (markup == text_) return;
  text_ = markup;
  Invalidate();
  // Only a self-sizing control changes size with its text, so only then is a new layout needed.
  if (autoWidth_) NeedUpdate();
}

void CControl::SetFont(int id) {
  font_ = id;
  Invalidate();
}
void CControl::SetTextColor(uint32_t color) {
  textColor_ = color;
  Invalidate();
}
void CControl::SetHotTextColor(uint32_t color) {
  hotTextColor_ = color;
  Invalidate();
}
void CControl::SetDisabledTextColor(uint32_t color) {
  disabledTextColor_ = color;
  Invalidate();
}
void CControl::SetLinkColor(uint32_t color) {
  linkColor_ = color;
  Invalidate();
}
void CControl::SetAlign(HAlign align) {
  align_ = align;
  Invalidate();
}
void CControl::SetVAlign(VAlign valign) {
  valign_ = valign;
  Invalidate();
}
void CControl::SetTextPadding(const Edges& padding) {
  textPadding_ = padding;
  Invalidate();
}
void CControl::SetWordWrap(bool wrap) {
  wordWrap_ = wrap;
  Invalidate();
}

bool CControl::SetAttribute(const std::string& name, const std::string& value) {
  // Setting bordercolor alone gives a 1-pixel border when no size is set yet, and each border
  // attribute keeps the other two border values. Names not listed return false.
  if (name == "name") SetName(platform::FromUtf8(value));
  else if (name == "width") SetFixedWidth(ParseInt(value));
  else if (name == "height") SetFixedHeight(ParseInt(value));
  else if (name == "padding") SetPadding(ParseEdges(value));
  else if (name == "autowidth") SetAutoWidth(ParseBool(value));
  else if (name == "float") SetFloat(ParseBool(value));
  else if (name == "pos") SetFloatPos(ParseRect(value));
  else if (name == "visible") SetVisible(ParseBool(value));
  else if (name == "enabled") SetEnabled(ParseBool(value));
  else if (name == "bkimage") SetBkImage(value);
  else if (name == "bkcolor") SetBkColor(ParseColor(value));
  else if (name == "bordercolor") SetBorder(ParseColor(value), borderSize_ ? borderSize_ : 1, borderRound_);
  else if (name == "bordersize") SetBorder(borderColor_, ParseInt(value), borderRound_);
  else if (name == "borderround") SetBorder(borderColor_, borderSize_, ParseInt(value));
  else if (name == "text") SetText(platform::FromUtf8(value));
  else if (name == "font") SetFont(ParseInt(value, -1));
  else if (name == "textcolor") SetTextColor(ParseColor(value, textColor_));
  else if (name == "hottextcolor") SetHotTextColor(ParseColor(value));
  else if (name == "disabledtextcolor") SetDisabledTextColor(ParseColor(value));
  else if (name == "linkcolor") SetLinkColor(ParseColor(value, linkColor_));
  else if (name == "align") SetAlign(ParseHAlign(value));
  else if (name == "valign") SetVAlign(ParseVAlign(value));
  else if (name == "textpadding") SetTextPadding(ParseEdges(value));
  else if (name == "wordwrap") SetWordWrap(ParseBool(value));
  else return false;
  return true;
}

void CControl::DoPaint(cairo_t* cr, const Rect& dirty) {
  // Hidden, empty or untouched controls are skipped. Children are not painted here.
  if (!visible_ || pos_.Empty() || Intersect(pos_, dirty).Empty()) return;
  cairo_save(cr);
  // The clip keeps every layer inside the rectangle. The window's hook runs first, so it lies
  // under all layers.
  cairo_rectangle(cr, pos_.x, pos_.y, pos_.width, pos_.height);
  cairo_clip(cr);
  if (window_) window_->OnPaintControl(cr, *this);
  PaintBkColor(cr);
  PaintBkImage(cr);
  PaintStatusImage(cr);
  PaintText(cr);
  PaintBorder(cr);
  cairo_restore(cr);
}

// The fill is rounded by borderRound_ so that it matches the border's corners.
void CControl::PaintBkColor(cairo_t* cr) { FillRect(cr, pos_, bkColor_, borderRound_); }

void CControl::PaintBkImage(cairo_t* cr) {
  if (!bkImage_.empty()) DrawImage(cr, bkImage_, pos_);
}

void CControl::PaintBorder(cairo_t* cr) { StrokeRect(cr, pos_, borderColor_, borderSize_, borderRound_); }

bool CControl::DrawImage(cairo_t* cr, const std::string& image, const Rect& dest) const {
  // The window's DrawImage is used when there is a window; otherwise the picture comes from the
  // shared CImageCache, and a miss returns false.
  if (window_) return window_->DrawImage(cr, image, dest);
  ImagePtr surface = CImageCache::Instance().Get(image);
  if (!surface) return false;
  PaintImage(cr, surface.get(), dest.x, dest.y, dest.width, dest.height);
  return true;
}

void CControl::SendNotify(const char* type, const std::wstring& text) {
  // Without a window the notification is dropped.
  if (window_) window_->SendNotify(TNotify{type, this, text});
}

Rect CControl::TextBox() const {
  // The box is not clamped, so large text padding can give a negative width or height.
  return Rect{pos_.x + textPadding_.left, pos_.y + textPadding_.top,
              pos_.width - textPadding_.left - textPadding_.right, pos_.height - textPadding_.top - textPadding_.bottom};
}

TextStyle CControl::MakeTextStyle() const {
  TextStyle style;
  style.fontId = font_;
  style.color = textColor_;
  // A zero hot or disabled colour means none is set. The disabled colour wins over the hot one,
  // and a disabled ancestor also counts as disabled.
  if (!IsEffectivelyEnabled() && disabledTextColor_) style.color = disabledTextColor_;
  else if (hot_ && hotTextColor_) style.color = hotTextColor_;
  style.linkColor = linkColor_;
  style.align = align_;
  style.valign = valign_;
  style.wrap = wordWrap_;
  return style;
}

const CTextLayout& CControl::TextLayoutFor(const std::wstring& markup, const TextStyle& style, int width) const {
  // The cache is created on first use. It is mutable, so const painting code can fill it.
  if (!textCache_) textCache_ = std::make_unique<TextCache>();
  TextCache& cache = *textCache_;
  if (!cache.Matches(markup, style, width)) {
    cache.layout = std::make_unique<CTextLayout>(markup, style, width);
    cache.markup = markup;
    cache.style = style;
    cache.width = width;
  }
  // The reference stays valid until a call with another key, or DropTextLayout, replaces the
  // layout.
  return *cache.layout;
}

void CControl::DrawText(cairo_t* cr, const std::wstring& markup, const TextStyle& style) const {
  Rect box = TextBox();
  if (markup.empty() || box.Empty()) return;
  // The text is laid out at the box width and drawn at the box's top left, with the box height
  // passed to Draw.
  TextLayoutFor(markup, style, box.width).Draw(cr, box.x, box.y, box.height);
}

void CControl::DropTextLayout() const { textCache_.reset(); }

void CControl::SetHot(bool hot) {
  if (hot == hot_) return;
  hot_ = hot;
  Invalidate();
}

// Children are not searched here; containers override this.
CControl* CControl::ControlAt(int x, int y) { return visible_ && pos_.Contains(x, y) ? this : nullptr; }

void CControl::Invalidate() {
  // Nothing happens without a window or with an empty rectangle.
  if (window_ && !pos_.Empty()) window_->Invalidate(pos_);
}

void CControl::NeedUpdate() {
  if (window_) window_->NeedLayout();
}

}  // namespace toolkit
