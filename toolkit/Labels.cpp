/*
 * Paints labels from their markup and lets a wrapping text report a click on one of its links. A
 * press on a link remembers its target, and the release sends a "link" notification only when it
 * lands on the same target.
 */
#include "Labels.h"

#include "platform/Encoding.h"

namespace toolkit {

void CLabel::PaintText(cairo_t* cr) { DrawText(cr, text_, MakeTextStyle()); }

CText::CText() { wordWrap_ = true; }

void CText::SetText(const std::wstring& markup) {
  CLabel::SetText(markup);
  // Parsed once here so that TakesMouse and LinkAt can skip text without links.
  hasLinks_ = !ParseMarkup(markup).links.empty();
}

bool CText::LinkAt(int x, int y, std::wstring& target) const {
  target.clear();
  const Rect box = TextBox();
  if (!hasLinks_ || box.Empty() || !box.Contains(x, y)) return false;
  // Lays the text out at the box's width and hit-tests in coordinates relative to the box.
  const CTextLayout& layout = TextLayoutFor(text_, MakeTextStyle(), box.width);
  const int link = layout.LinkAt(x - box.x, y - box.y, box.height);
  if (link < 0 || link >= static_cast<int>(layout.Links().size())) return false;
  target = platform::FromUtf8(layout.Links()[link].target);
  return true;
}

void CText::OnMouseDown(int x, int y) {
  std::wstring target;
  linkPressed_ = LinkAt(x, y, target);
  pressedTarget_ = target;
}

void CText::OnMouseUp(int x, int y) {
  std::wstring target;
  // A link is followed when the press both began and ended on it.
  if (linkPressed_ && LinkAt(x, y, target) && target == pressedTarget_) SendNotify("link", target);
  linkPressed_ = false;
}

}  // namespace toolkit
