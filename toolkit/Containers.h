#pragma once
// Controls that hold and place other controls. A container owns its children.
//
// Flow layouts (vertical, horizontal) give a child with a fixed size that size plus its padding
// and share what is left equally among the children without one; `inset` is kept free inside
// the container, `childpadding` between neighbours. Hidden children take no room. A floating
// child sits at its `pos` relative to the container's top left, outside the flow.
#include <memory>
#include <vector>

#include "Control.h"

namespace toolkit {

// Children stacked over each other, each filling the container (less inset and padding) unless
// it has a fixed size (then kept at the top left) or floats.
class CContainer : public CControl {
 public:
  const char* GetClass() const override { return "Container"; }

  void Add(std::unique_ptr<CControl> child);
  bool Insert(int index, std::unique_ptr<CControl> child);
  // Takes the child out of the tree and hands it back; nullptr when it is not a child.
  std::unique_ptr<CControl> Remove(CControl* child);
  void RemoveAll();
  int GetCount() const { return static_cast<int>(items_.size()); }
  CControl* GetItemAt(int index) const;
  int GetItemIndex(const CControl* child) const;

  const Edges& GetInset() const { return inset_; }
  void SetInset(const Edges& inset);
  int GetChildPadding() const { return childPadding_; }
  void SetChildPadding(int padding);

  void SetOwner(CWindowBase* window, CControl* parent) override;
  CControl* FindControl(const std::wstring& name) override;
  void Visit(const std::function<void(CControl&)>& visit) override;
  bool SetAttribute(const std::string& name, const std::string& value) override;
  void SetPos(const Rect& pos) override;
  void DoPaint(cairo_t* cr, const Rect& dirty) override;
  CControl* ControlAt(int x, int y) override;

 protected:
  // The rectangle less the inset.
  Rect InnerRect() const;
  // Places a floating child relative to the container.
  void PlaceFloat(CControl& child) const;
  // Paints the children clipped to `clip`.
  void PaintChildren(cairo_t* cr, const Rect& dirty, const Rect& clip);
  // Where children are seen (painted and hit): the rectangle, or less for a scrolling layout.
  virtual Rect ChildClip() const { return pos_; }

  std::vector<std::unique_ptr<CControl>> items_;
  Edges inset_;
  int childPadding_ = 0;
};

// Children from top to bottom; with `vscrollbar` the children may be taller than the layout and
// scroll with the wheel, a thin scroll bar showing where the view is.
class CVerticalLayout : public CContainer {
 public:
  const char* GetClass() const override { return "VerticalLayout"; }
  bool SetAttribute(const std::string& name, const std::string& value) override;
  void SetPos(const Rect& pos) override;
  void DoPaint(cairo_t* cr, const Rect& dirty) override;
  bool OnMouseWheel(int x, int y, int notches) override;

  void EnableScrollBar(bool enable);
  bool HasScrollBar() const { return scrollBar_; }
  int GetScrollPos() const { return scrollPos_; }
  // How far the view can scroll (0 when everything fits).
  int GetScrollRange() const { return scrollRange_; }
  void SetScrollPos(int pos);
  // Pixels scrolled by one notch of the wheel.
  static constexpr int kScrollStep = 40;

 protected:
  Rect ChildClip() const override;

 private:
  bool scrollBar_ = false;
  int scrollPos_ = 0;
  int scrollRange_ = 0;
};

// Children from left to right.
class CHorizontalLayout : public CContainer {
 public:
  const char* GetClass() const override { return "HorizontalLayout"; }
  void SetPos(const Rect& pos) override;
};

// Shows one child at a time, each filling the layout as in a Container.
class CTabLayout : public CContainer {
 public:
  const char* GetClass() const override { return "TabLayout"; }
  bool SetAttribute(const std::string& name, const std::string& value) override;
  // Shows the child at the index; false when there is none.
  bool SelectItem(int index);
  bool SelectItem(CControl* child);
  // -1 when the layout has no children.
  int GetCurSel() const;
  void SetPos(const Rect& pos) override;

 private:
  void ShowSelected();
  int curSel_ = 0;
};

}  // namespace toolkit
