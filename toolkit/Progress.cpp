/*
 * A CLabel that draws a progress bar. Its attributes set the value, the full-bar picture or the
 * fill colour, and each change invalidates the control; PaintStatusImage draws the part FilledRect
 * gives.
 */
#include "Progress.h"

#include <algorithm>

#include "AttributeValues.h"
#include "Drawing.h"

namespace toolkit {

bool CProgress::SetAttribute(const std::string& name, const std::string& value) {
  if (name == "value") SetValue(ParseInt(value));
  else if (name == "foreimage") SetForeImage(value);
  else if (name == "forecolor") SetForeColor(ParseColor(value));
  else return CLabel::SetAttribute(name, value);
  return true;
}

void CProgress::SetValue(int value) {
  // Clamped before the comparison, so 150 after 100 counts as no change and repaints nothing.
  value = std::min(100, std::max(0, value));
  if (value == value_) return;
  value_ = value;
  Invalidate();
}

void CProgress::SetForeImage(const std::string& image) {
  foreImage_ = image;
  Invalidate();
}

void CProgress::SetForeColor(uint32_t color) {
  foreColor_ = color;
  Invalidate();
}

// Integer arithmetic: a 250-pixel bar at 33 fills 250 * 33 / 100 = 82 pixels.
Rect CProgress::FilledRect() const { return Rect{pos_.x, pos_.y, pos_.width * value_ / 100, pos_.height}; }

void CProgress::PaintStatusImage(cairo_t* cr) {
  const Rect filled = FilledRect();
  if (filled.Empty()) return;
  if (foreImage_.empty()) {
    FillRect(cr, filled, foreColor_, borderRound_);
    return;
  }
  // The full bar's picture spans the whole control and is cut at the value.
  cairo_save(cr);
  cairo_rectangle(cr, filled.x, filled.y, filled.width, filled.height);
  cairo_clip(cr);
  DrawImage(cr, foreImage_, pos_);
  cairo_restore(cr);
}

}  // namespace toolkit
