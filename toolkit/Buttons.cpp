/*
 * Implements the press logic of buttons and the selection of options and check boxes on top of the
 * label's painting. A press begins on mouse down, follows the pointer while held and activates
 * only on release over the control. Activate is the virtual step each subclass changes, and
 * StateImage picks the picture PaintStatusImage draws.
 */
#include "Buttons.h"

#include "AttributeValues.h"
#include "platform/Encoding.h"

namespace toolkit {

// ---- CButton

CButton::CButton() {
  align_ = HAlign::Center;
  valign_ = VAlign::Center;
}

bool CButton::SetAttribute(const std::string& name, const std::string& value) {
  if (name == "normalimage") SetNormalImage(value);
  else if (name == "hotimage") SetHotImage(value);
  else if (name == "pushedimage") SetPushedImage(value);
  else if (name == "disabledimage") SetDisabledImage(value);
  else return CLabel::SetAttribute(name, value);
  return true;
}

void CButton::SetEnabled(bool enabled) {
  // Dropping a held press here means a later mouse up cannot activate a control disabled
  // mid-press.
  if (!enabled) pressed_ = pushed_ = false;
  CLabel::SetEnabled(enabled);
}

void CButton::OnMouseEnter() {
  if (IsEffectivelyEnabled()) SetHot(true);
}

void CButton::OnMouseLeave() { SetHot(false); }

void CButton::OnMouseDown(int x, int y) {
  if (!IsEffectivelyEnabled()) return;
  pressed_ = pushed_ = true;
  Invalidate();
}

void CButton::OnMouseMove(int x, int y) {
  if (!pressed_) return;
  // pushed_ follows whether the held pointer is over the button, so leaving shows the normal
  // picture and coming back shows pushed again; a redraw happens only when that changes.
  const bool over = pos_.Contains(x, y);
  if (over == pushed_) return;
  pushed_ = over;
  Invalidate();
}

void CButton::OnMouseUp(int x, int y) {
  if (!pressed_) return;
  pressed_ = pushed_ = false;
  Invalidate();
  // A press counts only when it is released over the button.
  if (pos_.Contains(x, y) && IsEffectivelyEnabled()) Activate();
}

void CButton::Activate() { SendNotify("click"); }

const std::string& CButton::StateImage() const {
  // A disabled control without its own picture shows the normal one.
  if (!IsEffectivelyEnabled()) return disabledImage_.empty() ? normalImage_ : disabledImage_;
  if (pushed_ && !pushedImage_.empty()) return pushedImage_;
  // The hot picture also stands in for a missing pushed picture.
  if ((pushed_ || hot_) && !hotImage_.empty()) return hotImage_;
  return normalImage_;
}

void CButton::PaintStatusImage(cairo_t* cr) {
  const std::string& image = StateImage();
  if (!image.empty()) DrawImage(cr, image, pos_);
}

// ---- COption

COption::COption() { align_ = HAlign::Left; }

bool COption::SetAttribute(const std::string& name, const std::string& value) {
  if (name == "group") SetGroup(platform::FromUtf8(value));
  else if (name == "selected") Selected(ParseBool(value), false);
  else if (name == "selectedimage") selectedImage_ = value;
  else if (name == "selectedhotimage") selectedHotImage_ = value;
  else return CButton::SetAttribute(name, value);
  // Each attribute handled here repaints; the rest fall through to CButton.
  Invalidate();
  return true;
}

void COption::Selected(bool selected, bool notify) {
  if (selected == selected_) return;
  selected_ = selected;
  Invalidate();
  if (selected && !group_.empty()) {
    // The group lives in one window: every option of the tree this one belongs to.
    CControl* root = this;
    while (root->GetParent()) root = root->GetParent();
    root->Visit([this](CControl& control) {
      auto* other = dynamic_cast<COption*>(&control);
      // Other options of the group are cleared directly rather than through Selected, so they send
      // no "selectchanged".
      if (other && other != this && other->selected_ && other->group_ == group_) {
        other->selected_ = false;
        other->Invalidate();
      }
    });
  }
  if (notify) SendNotify("selectchanged");
}

void COption::Activate() {
  // An option is not cleared by pressing it again; another of its group clears it.
  Selected(true, true);
  SendNotify("click");
}

const std::string& COption::StateImage() const {
  if (selected_) {
    if (hot_ && IsEffectivelyEnabled() && !selectedHotImage_.empty()) return selectedHotImage_;
    if (!selectedImage_.empty()) return selectedImage_;
  }
  return CButton::StateImage();
}

// ---- CCheckBox

void CCheckBox::Selected(bool selected, bool notify) {
  // Overrides the option's selection so a check box never clears others, even with a group set.
  if (selected == selected_) return;
  selected_ = selected;
  Invalidate();
  if (notify) SendNotify("selectchanged");
}

void CCheckBox::Activate() {
  // Toggles: a press on a checked box clears it, unlike an option.
  Selected(!selected_, true);
  SendNotify("click");
}

}  // namespace toolkit
