/*
 * Lays out, paints and hit-tests trees of controls. A plain container stacks each child over its
 * inner rectangle. The vertical and horizontal layouts share one flow routine that sizes children
 * along an axis, and the tab layout shows one child at a time. Every SetPos here places floating
 * children with PlaceFloat and the others by stacking or by the flow, recomputed from scratch on
 * each call. Children are owned by unique_ptr in items_, whose order is painting order and,
 * reversed, hit-testing order.
 */
#include "Containers.h"

#include <algorithm>

#include "AttributeValues.h"
#include "Drawing.h"
#include "Window.h"

namespace toolkit {

namespace {

// The size of a child along the flow: its fixed size, in a horizontal flow the width of its text
// when it sizes itself to it, or 0 when it stretches.
int MainSize(const CControl& c, bool vertical) {
  if (vertical) return c.GetFixedHeight();
  if (c.GetFixedWidth() > 0) return c.GetFixedWidth();
  // The result is at least 1, so a self-sizing child never counts as stretching, even with empty
  // text and no text padding.
  return c.IsAutoWidth() ? std::max(1, c.TextWidth()) : 0;
}

// Places the visible, non-floating children one after the other along one axis, `offset`
// pixels before the start of `inner`; returns the length they take together.
int LayoutFlow(const std::vector<CControl*>& flow, const Rect& inner, int childPadding, bool vertical, int offset) {
  // The first pass adds up the sizes of the non-stretching children, every child's padding and the
  // gaps, and counts the children with main size 0. Example: width 200, childPadding 4, one fixed
  // child of 50 and two stretching ones, no padding, gives fixedTotal = 50 + 2*4 = 58.
  const int available = vertical ? inner.height : inner.width;
  std::vector<int> mains(flow.size());
  int fixedTotal = 0, stretchCount = 0;
  for (size_t i = 0; i < flow.size(); ++i) {
    const CControl* c = flow[i];
    const Edges& p = c->GetPadding();
    mains[i] = MainSize(*c, vertical);
    fixedTotal += vertical ? p.top + p.bottom : p.left + p.right;
    if (mains[i] > 0) fixedTotal += mains[i];
    else ++stretchCount;
  }
  if (flow.size() > 1) fixedTotal += childPadding * static_cast<int>(flow.size() - 1);
  // Children sized by their text give way, the last first, when the row is too short for them.
  for (size_t i = flow.size(); i-- > 0 && fixedTotal > available;) {
    if (vertical || flow[i]->GetFixedWidth() > 0 || !flow[i]->IsAutoWidth()) continue;
    // Each cut child keeps at least 1 pixel. Example: with 100 available and auto children of 60
    // and 70, the overflow of 30 comes off the last one, leaving 40.
    const int cut = std::min(fixedTotal - available, mains[i] - 1);
    mains[i] -= cut;
    fixedTotal -= cut;
  }
  // Continuing the first example: rest = 142, so each stretching child gets share = 71 and
  // remainder is 0. When the fixed parts already overflow, rest is 0 and stretching children get
  // no length.
  const int rest = std::max(0, available - fixedTotal);
  const int share = stretchCount ? rest / stretchCount : 0;
  int remainder = stretchCount ? rest - share * stretchCount : 0;

  // Subtracting the scroll offset moves every child up, so children outside the view still get
  // real positions.
  int cursor = (vertical ? inner.y : inner.x) - offset;
  int stretchSeen = 0;
  for (size_t i = 0; i < flow.size(); ++i) {
    CControl* c = flow[i];
    const Edges& p = c->GetPadding();
    int main = mains[i];
    if (main <= 0) {
      main = share;
      if (++stretchSeen == stretchCount) main += remainder;  // the last stretching child takes the odd pixels
    }
    // Across the flow a child keeps its fixed size, or fills the inner rectangle less its padding.
    int cross = vertical ? c->GetFixedWidth() : c->GetFixedHeight();
    if (cross <= 0) cross = std::max(0, vertical ? inner.width - p.left - p.right : inner.height - p.top - p.bottom);
    if (vertical) {
      c->SetPos(Rect{inner.x + p.left, cursor + p.top, cross, main});
      cursor += p.top + main + p.bottom + childPadding;
    } else {
      c->SetPos(Rect{cursor + p.left, inner.y + p.top, main, cross});
      cursor += p.left + main + p.right + childPadding;
    }
  }
  // With stretching children the flow fills at least the available length. Otherwise the result is
  // what the children take, which can still exceed it.
  return stretchCount ? std::max(available, fixedTotal) : fixedTotal;
}

std::vector<CControl*> FlowChildren(const std::vector<std::unique_ptr<CControl>>& items) {
  std::vector<CControl*> flow;
  for (const auto& child : items)
    if (child->IsVisible() && !child->IsFloat()) flow.push_back(child.get());
  return flow;
}

}  // namespace

// ---- CContainer

void CContainer::Add(std::unique_ptr<CControl> child) { Insert(GetCount(), std::move(child)); }

bool CContainer::Insert(int index, std::unique_ptr<CControl> child) {
  // An index equal to the count appends. A rejected child is destroyed with the by-value parameter
  // when the function returns.
  if (!child || index < 0 || index > GetCount()) return false;
  // The child is given its window and parent before it joins items_, and a container child passes
  // them on to its own subtree.
  child->SetOwner(window_, this);
  items_.insert(items_.begin() + index, std::move(child));
  NeedUpdate();
  return true;
}

std::unique_ptr<CControl> CContainer::Remove(CControl* child) {
  auto it = std::find_if(items_.begin(), items_.end(), [child](const auto& item) { return item.get() == child; });
  if (it == items_.end()) return nullptr;
  // Both steps run while the child still has its window, which its Invalidate needs to repaint the
  // area it leaves.
  if (window_) window_->ForgetControl(child);
  child->Invalidate();
  std::unique_ptr<CControl> taken = std::move(*it);
  items_.erase(it);
  // Detaching clears the window through the taken subtree, so later changes to it ask no window
  // for a repaint or a layout.
  taken->SetOwner(nullptr, nullptr);
  NeedUpdate();
  return taken;
}

void CContainer::RemoveAll() {
  // Each direct child goes to ForgetControl before clear destroys it. One Invalidate of the
  // container's rectangle then covers the area the children took.
  for (auto& child : items_)
    if (window_) window_->ForgetControl(child.get());
  items_.clear();
  Invalidate();
  NeedUpdate();
}

CControl* CContainer::GetItemAt(int index) const {
  return index >= 0 && index < GetCount() ? items_[index].get() : nullptr;
}

// Compares pointers, so only direct children are found.
int CContainer::GetItemIndex(const CControl* child) const {
  for (int i = 0; i < GetCount(); ++i)
    if (items_[i].get() == child) return i;
  return -1;
}

void CContainer::SetInset(const Edges& inset) {
  inset_ = inset;
  NeedUpdate();
}

void CContainer::SetChildPadding(int padding) {
  childPadding_ = padding;
  NeedUpdate();
}

void CContainer::SetOwner(CWindowBase* window, CControl* parent) {
  CControl::SetOwner(window, parent);
  for (auto& child : items_) child->SetOwner(window, this);
}

CControl* CContainer::FindControl(const std::wstring& name) {
  // The container's own name is checked first, then each child's subtree in order.
  if (CControl* found = CControl::FindControl(name)) return found;
  for (auto& child : items_)
    if (CControl* found = child->FindControl(name)) return found;
  return nullptr;
}

void CContainer::Visit(const std::function<void(CControl&)>& visit) {
  visit(*this);
  for (auto& child : items_) child->Visit(visit);
}

bool CContainer::SetAttribute(const std::string& name, const std::string& value) {
  if (name == "inset") SetInset(ParseEdges(value));
  else if (name == "childpadding") SetChildPadding(ParseInt(value));
  else return CControl::SetAttribute(name, value);
  return true;
}

Rect CContainer::InnerRect() const {
  // Width and height are clamped at 0 when the inset is larger than the rectangle.
  return Rect{pos_.x + inset_.left, pos_.y + inset_.top, std::max(0, pos_.width - inset_.left - inset_.right),
              std::max(0, pos_.height - inset_.top - inset_.bottom)};
}

// Floating children are placed from the outer top left, ignoring the inset. A zero width or height
// in pos falls back to the fixed size. Example: a container at (100,50) with pos {10,5,0,20} and
// fixed width 30 gives {110,55,30,20}.
void CContainer::PlaceFloat(CControl& child) const {
  const Rect& r = child.GetFloatPos();
  const int width = r.width > 0 ? r.width : child.GetFixedWidth();
  const int height = r.height > 0 ? r.height : child.GetFixedHeight();
  child.SetPos(Rect{pos_.x + r.x, pos_.y + r.y, width, height});
}

void CContainer::SetPos(const Rect& pos) {
  // The children are placed even when CControl::SetPos returns early for an unchanged rectangle.
  CControl::SetPos(pos);
  const Rect inner = InnerRect();
  for (auto& child : items_) {
    if (!child->IsVisible()) continue;
    if (child->IsFloat()) {
      PlaceFloat(*child);
      continue;
    }
    const Edges& p = child->GetPadding();
    // A fixed size is kept as it is and is not cut to the inner rectangle.
    int width = child->GetFixedWidth() > 0 ? child->GetFixedWidth() : std::max(0, inner.width - p.left - p.right);
    int height = child->GetFixedHeight() > 0 ? child->GetFixedHeight() : std::max(0, inner.height - p.top - p.bottom);
    child->SetPos(Rect{inner.x + p.left, inner.y + p.top, width, height});
  }
}

void CContainer::DoPaint(cairo_t* cr, const Rect& dirty) {
  if (!visible_ || Intersect(pos_, dirty).Empty()) return;
  CControl::DoPaint(cr, dirty);
  PaintChildren(cr, dirty, ChildClip());
}

void CContainer::PaintChildren(cairo_t* cr, const Rect& dirty, const Rect& clip) {
  // Children receive the dirty area cut to the clip, so those outside it skip painting.
  const Rect area = Intersect(dirty, clip);
  if (area.Empty()) return;
  cairo_save(cr);
  cairo_rectangle(cr, clip.x, clip.y, clip.width, clip.height);
  cairo_clip(cr);
  for (auto& child : items_) child->DoPaint(cr, area);
  cairo_restore(cr);
}

CControl* CContainer::ControlAt(int x, int y) {
  if (!visible_ || !pos_.Contains(x, y)) return nullptr;
  // A point inside the rectangle but outside ChildClip, such as the inset of a scrolling layout,
  // hits the container itself.
  if (ChildClip().Contains(x, y)) {
    // Later children are drawn over earlier ones.
    for (auto it = items_.rbegin(); it != items_.rend(); ++it)
      if (CControl* found = (*it)->ControlAt(x, y)) return found;
  }
  return this;
}

// ---- CVerticalLayout

bool CVerticalLayout::SetAttribute(const std::string& name, const std::string& value) {
  if (name == "vscrollbar") EnableScrollBar(ParseBool(value));
  else return CContainer::SetAttribute(name, value);
  return true;
}

void CVerticalLayout::EnableScrollBar(bool enable) {
  scrollBar_ = enable;
  // Turning scrolling off returns the view to the top; the range is recomputed at the next SetPos.
  if (!enable) scrollPos_ = 0;
  NeedUpdate();
}

void CVerticalLayout::SetPos(const Rect& pos) {
  // CControl::SetPos is called rather than CContainer's, so the children are placed by the flow
  // instead of stacked.
  CControl::SetPos(pos);
  const Rect inner = InnerRect();
  for (auto& child : items_)
    if (child->IsVisible() && child->IsFloat()) PlaceFloat(*child);
  const std::vector<CControl*> flow = FlowChildren(items_);
  // The flow is measured at offset 0 first, because the range depends on the extent. Example: an
  // extent of 500 in an inner height of 300 gives range 200. A stored position of 250 is clamped
  // to 200, and the flow is laid out again 200 pixels up.
  const int extent = LayoutFlow(flow, inner, childPadding_, true, 0);
  scrollRange_ = scrollBar_ ? std::max(0, extent - inner.height) : 0;
  const int clamped = std::min(std::max(scrollPos_, 0), scrollRange_);
  // The first pass already sits at offset 0, so a second pass is needed only for a non-zero
  // position; the branch also stores the clamped value.
  if (clamped != scrollPos_ || clamped != 0) {
    scrollPos_ = clamped;
    LayoutFlow(flow, inner, childPadding_, true, scrollPos_);
  }
}

void CVerticalLayout::SetScrollPos(int pos) {
  // Clamped to the range of the last SetPos; an unchanged position does nothing.
  pos = std::min(std::max(pos, 0), scrollRange_);
  if (pos == scrollPos_) return;
  scrollPos_ = pos;
  LayoutFlow(FlowChildren(items_), InnerRect(), childPadding_, true, scrollPos_);
  Invalidate();
}

bool CVerticalLayout::OnMouseWheel(int x, int y, int notches) {
  // With nothing to scroll, false passes the wheel on to the parent.
  if (!scrollBar_ || scrollRange_ == 0) return false;
  // A positive notch count scrolls toward the top: one notch lowers the position by 40 pixels.
  SetScrollPos(scrollPos_ - notches * kScrollStep);
  return true;
}

// With scrolling on, children are cut at the inset so that scrolled content does not cover it.
Rect CVerticalLayout::ChildClip() const { return scrollBar_ ? InnerRect() : pos_; }

void CVerticalLayout::DoPaint(cairo_t* cr, const Rect& dirty) {
  if (!visible_ || Intersect(pos_, dirty).Empty()) return;
  CContainer::DoPaint(cr, dirty);
  if (scrollRange_ <= 0) return;
  // A thin bar at the right edge: the thumb's length is the part of the content in view.
  const Rect inner = InnerRect();
  const int track = inner.height;
  const int content = track + scrollRange_;
  // Example: a track of 300 and a range of 200 give content 500 and a thumb of 300*300/500 = 180.
  // The thumb is never shorter than 16.
  const int thumb = std::max(16, track * track / std::max(1, content));
  // At position 100 of 200, the thumb starts (300-180)*100/200 = 60 pixels down.
  const int top = inner.y + (track - thumb) * scrollPos_ / scrollRange_;
  const Rect bar{pos_.x + pos_.width - 6, inner.y, 4, track};
  FillRect(cr, bar, 0x20000000, 2);
  FillRect(cr, Rect{bar.x, top, bar.width, thumb}, 0x80000000, 2);
}

// ---- CHorizontalLayout

void CHorizontalLayout::SetPos(const Rect& pos) {
  CControl::SetPos(pos);
  for (auto& child : items_)
    if (child->IsVisible() && child->IsFloat()) PlaceFloat(*child);
  LayoutFlow(FlowChildren(items_), InnerRect(), childPadding_, false, 0);
}

// ---- CTabLayout

bool CTabLayout::SetAttribute(const std::string& name, const std::string& value) {
  if (name == "selectedid") {
    // Negative ids become 0. An id past the children hides them all, and SetPos runs ShowSelected
    // again, so children added later follow the selection.
    curSel_ = std::max(0, ParseInt(value));
    ShowSelected();
  } else {
    return CContainer::SetAttribute(name, value);
  }
  return true;
}

int CTabLayout::GetCurSel() const { return curSel_ < GetCount() ? curSel_ : -1; }

bool CTabLayout::SelectItem(int index) {
  if (index < 0 || index >= GetCount()) return false;
  // Selecting the page already shown does nothing but still reports success.
  if (index == curSel_ && items_[index]->IsVisible()) return true;
  curSel_ = index;
  ShowSelected();
  // The page is placed now, so that it is hit at once; the window repaints it.
  SetPos(pos_);
  Invalidate();
  NeedUpdate();
  return true;
}

// A control that is not a child gives index -1, and so false.
bool CTabLayout::SelectItem(CControl* child) { return SelectItem(GetItemIndex(child)); }

void CTabLayout::ShowSelected() {
  for (int i = 0; i < GetCount(); ++i) items_[i]->SetVisible(i == curSel_);
}

void CTabLayout::SetPos(const Rect& pos) {
  // Visibility is settled before CContainer::SetPos, which skips hidden children.
  ShowSelected();
  CContainer::SetPos(pos);
}

}  // namespace toolkit
