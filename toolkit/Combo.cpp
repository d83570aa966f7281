/*
 * Manages a drop-down's items, selection and open list in window coordinates. Hiding an item keeps
 * its index; OfferedItems lists only visible indices, and listTop_ counts positions in that list.
 * Open registers the combo with its window, which then paints the list through PaintList; Close
 * undoes that, and each change to the open list invalidates ListRect.
 */
#include "Combo.h"

#include <algorithm>

#include "AttributeValues.h"
#include "Drawing.h"
#include "Window.h"

namespace toolkit {

namespace {
// Returned by reference for a bad index, so it must outlive every call.
const std::wstring kNoText;
}

CCombo::CCombo() {
  align_ = HAlign::Left;
  valign_ = VAlign::Center;
  // The wide right padding keeps the text clear of the arrow drawn 10.5 pixels from the right
  // edge.
  textPadding_ = Edges{4, 0, 20, 0};
}

bool CCombo::SetAttribute(const std::string& name, const std::string& value) {
  // An unreadable value leaves nothing selected; an out-of-range one is kept but GetCurSel reports
  // -1.
  if (name == "selectedid") curSel_ = ParseInt(value, -1);
  else if (name == "itemheight") itemHeight_ = std::max(0, ParseInt(value));
  else if (name == "itembkcolor") listBkColor_ = ParseColor(value, listBkColor_);
  else if (name == "itemhotbkcolor") itemHotBkColor_ = ParseColor(value, itemHotBkColor_);
  else return CButton::SetAttribute(name, value);
  Invalidate();
  return true;
}

void CCombo::SetEnabled(bool enabled) {
  if (!enabled) Close();
  CButton::SetEnabled(enabled);
}

void CCombo::Activate() {
  if (open_) Close();
  else Open();
}

// ---- items

int CCombo::AddItem(const std::wstring& text, bool visible) {
  items_.push_back(Item{text, visible});
  if (open_) Invalidate();
  return GetCount() - 1;
}

void CCombo::RemoveAll() {
  Close();
  items_.clear();
  curSel_ = -1;
  Invalidate();
}

const std::wstring& CCombo::GetItemText(int index) const {
  return index >= 0 && index < GetCount() ? items_[index].text : kNoText;
}

void CCombo::SetItemText(int index, const std::wstring& text) {
  if (index < 0 || index >= GetCount()) return;
  items_[index].text = text;
  Invalidate();
  if (open_ && window_) window_->Invalidate(ListRect());
}

bool CCombo::IsItemVisible(int index) const { return index >= 0 && index < GetCount() && items_[index].visible; }

void CCombo::SetItemVisible(int index, bool visible) {
  if (index < 0 || index >= GetCount() || items_[index].visible == visible) return;
  // The old area is invalidated before the change because the list's height and position follow
  // the number of offered items; the new area is invalidated after.
  if (open_ && window_) window_->Invalidate(ListRect());
  items_[index].visible = visible;
  if (!visible && listHot_ == index) listHot_ = -1;
  if (open_) {
    // An open list with nothing left to offer closes.
    if (OfferedItems().empty()) Close();
    else if (window_) window_->Invalidate(ListRect());
  }
}

int CCombo::GetCurSel() const { return curSel_ >= 0 && curSel_ < GetCount() ? curSel_ : -1; }

bool CCombo::SelectItem(int index, bool notify) {
  if (!IsItemVisible(index)) return false;
  // Reselecting the current item succeeds without a notification.
  if (index == curSel_) return true;
  curSel_ = index;
  Invalidate();
  if (notify) SendNotify("itemselect", items_[index].text);
  return true;
}

// ---- the list

std::vector<int> CCombo::OfferedItems() const {
  std::vector<int> offered;
  for (int i = 0; i < GetCount(); ++i)
    if (items_[i].visible) offered.push_back(i);
  return offered;
}

int CCombo::ItemHeight() const { return itemHeight_ > 0 ? itemHeight_ : std::max(pos_.height, 16); }

int CCombo::VisibleLines() const {
  const int count = static_cast<int>(OfferedItems().size());
  if (!window_) return count;
  const int below = window_->GetClientSize().height - (pos_.y + pos_.height);
  // Room is the larger space, below or above, less 2 border pixels. Example: client 400 high,
  // combo at y 300 with height 24: below 76, above 300, room 298, so 12 lines of 24 fit before the
  // offered count limits it.
  const int room = std::max(below, pos_.y) - 2;
  return std::max(1, std::min(count, room / ItemHeight()));
}

Rect CCombo::ListRect() const {
  const int height = VisibleLines() * ItemHeight() + 2;
  const int below = window_ ? window_->GetClientSize().height - (pos_.y + pos_.height) : height;
  // With those numbers and 5 items the list is 122 high; below is 76, less than both 122 and 300,
  // so the list sits above at y = 300 - 122 = 178.
  const int y = below >= height || below >= pos_.y ? pos_.y + pos_.height : pos_.y - height;
  return Rect{pos_.x, y, pos_.width, height};
}

int CCombo::ListItemAt(int x, int y) const {
  if (!open_) return -1;
  const Rect list = ListRect();
  if (!list.Contains(x, y) || y < list.y + 1) return -1;
  const std::vector<int> offered = OfferedItems();
  // Lines count from the scroll position, so with listTop_ 3 a point in the first row maps to the
  // fourth offered item.
  const size_t line = static_cast<size_t>(listTop_ + (y - list.y - 1) / ItemHeight());
  return line < offered.size() ? offered[line] : -1;
}

void CCombo::Open() {
  if (open_ || !IsEffectivelyEnabled() || OfferedItems().empty()) return;
  open_ = true;
  // The highlight starts on the current selection, and KeepHotInView scrolls it into view.
  listHot_ = IsItemVisible(curSel_) ? curSel_ : -1;
  listTop_ = 0;
  KeepHotInView();
  if (window_) {
    window_->SetOpenCombo(this);
    window_->Invalidate(ListRect());
  }
  Invalidate();
}

void CCombo::Close() {
  if (!open_) return;
  if (window_) window_->Invalidate(ListRect());
  open_ = false;
  listHot_ = -1;
  // Only clears the window's open combo when it is still this one.
  if (window_ && window_->GetOpenCombo() == this) window_->SetOpenCombo(nullptr);
  Invalidate();
}

void CCombo::SetListHot(int index) {
  if (index == listHot_) return;
  listHot_ = index;
  if (open_ && window_) window_->Invalidate(ListRect());
}

void CCombo::Choose(int index) {
  // Closed before selecting, so "itemselect" handlers find the list already shut.
  Close();
  SelectItem(index, true);
}

void CCombo::ScrollList(int notches) {
  const int count = static_cast<int>(OfferedItems().size());
  // Positive notches move the view up; with 10 offered items and 4 lines the top stays within
  // 0..6.
  const int top = std::min(std::max(listTop_ - notches, 0), std::max(0, count - VisibleLines()));
  if (top == listTop_) return;
  listTop_ = top;
  if (window_) window_->Invalidate(ListRect());
}

void CCombo::KeepHotInView() {
  const std::vector<int> offered = OfferedItems();
  auto it = std::find(offered.begin(), offered.end(), listHot_);
  if (it == offered.end()) return;
  const int line = static_cast<int>(it - offered.begin());
  const int lines = VisibleLines();
  if (line < listTop_) listTop_ = line;
  else if (line >= listTop_ + lines) listTop_ = line - lines + 1;
}

bool CCombo::OnKey(Key key, unsigned modifiers) {
  if (!open_) return false;
  const std::vector<int> offered = OfferedItems();
  auto it = std::find(offered.begin(), offered.end(), listHot_);
  int line = it == offered.end() ? -1 : static_cast<int>(it - offered.begin());
  switch (key) {
    case Key::Escape:
      Close();
      return true;
    case Key::Return:
      if (line >= 0) Choose(offered[line]);
      else Close();
      return true;
    case Key::Up:
    case Key::Down: {
      const int count = static_cast<int>(offered.size());
      if (count == 0) return true;
      // From no highlight (-1), both Up and Down land on the first offered item; the ends do not
      // wrap.
      line = key == Key::Up ? std::max(0, line - 1) : std::min(count - 1, line + 1);
      SetListHot(offered[line]);
      KeepHotInView();
      if (window_) window_->Invalidate(ListRect());
      return true;
    }
    default:
      return false;
  }
}

void CCombo::PaintStatusImage(cairo_t* cr) {
  CButton::PaintStatusImage(cr);
  if (!normalImage_.empty()) return;
  // Without pictures the combo draws its own arrow at the right.
  const double cx = pos_.x + pos_.width - 10.5, cy = pos_.y + pos_.height / 2.0;
  cairo_save(cr);
  SetSourceColor(cr, MakeTextStyle().color);
  cairo_set_line_width(cr, 1.5);
  cairo_move_to(cr, cx - 4, cy - 2);
  cairo_line_to(cr, cx, cy + 2);
  cairo_line_to(cr, cx + 4, cy - 2);
  cairo_stroke(cr);
  cairo_restore(cr);
}

void CCombo::PaintText(cairo_t* cr) {
  const int sel = GetCurSel();
  if (sel >= 0) DrawText(cr, items_[sel].text, MakeTextStyle());
}

void CCombo::PaintList(cairo_t* cr) {
  if (!open_) return;
  const Rect list = ListRect();
  const std::vector<int> offered = OfferedItems();
  const int lines = VisibleLines();
  const int height = ItemHeight();
  cairo_save(cr);
  cairo_rectangle(cr, list.x, list.y, list.width, list.height);
  cairo_clip(cr);
  FillRect(cr, list, listBkColor_ | 0xFF000000u);
  TextStyle style = MakeTextStyle();
  style.color = textColor_;
  style.wrap = false;
  for (int line = 0; line < lines && listTop_ + line < static_cast<int>(offered.size()); ++line) {
    const int index = offered[listTop_ + line];
    const Rect row{list.x + 1, list.y + 1 + line * height, list.width - 2, height};
    if (index == listHot_) FillRect(cr, row, itemHotBkColor_);
    const int textWidth = row.width - textPadding_.left - 4;
    if (textWidth <= 0) continue;
    CTextLayout text(items_[index].text, style, textWidth);
    text.Draw(cr, row.x + textPadding_.left, row.y, row.height);
  }
  if (static_cast<int>(offered.size()) > lines) {
    // Where the view is in a list longer than the room for it.
    const int track = list.height - 2;
    const int thumb = std::max(12, track * lines / static_cast<int>(offered.size()));
    const int range = static_cast<int>(offered.size()) - lines;
    // Example: 10 items, 4 lines of 24: track 96, thumb max(12, 38) = 38, range 6; at listTop_ 3
    // the thumb starts 29 pixels below the first row.
    const int top = list.y + 1 + (track - thumb) * listTop_ / range;
    FillRect(cr, Rect{list.x + list.width - 6, top, 4, thumb}, 0x80000000, 2);
  }
  // Stroked last so the border lies over the rows and the thumb.
  StrokeRect(cr, list, listBorderColor_, 1);
  cairo_restore(cr);
}

}  // namespace toolkit
