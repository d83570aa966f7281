#pragma once
// Controls that are pressed: buttons, radio options and check boxes. Each shows the picture of
// its state (normal, hot under the pointer, pushed while held, disabled) and its text.
#include <string>

#include "Labels.h"

namespace toolkit {

class CButton : public CLabel {
 public:
  CButton();
  const char* GetClass() const override { return "Button"; }
  bool SetAttribute(const std::string& name, const std::string& value) override;
  bool TakesMouse() const override { return true; }
  void SetEnabled(bool enabled) override;
  void OnMouseEnter() override;
  void OnMouseLeave() override;
  void OnMouseDown(int x, int y) override;
  void OnMouseMove(int x, int y) override;
  void OnMouseUp(int x, int y) override;

  // What a completed press does: "click" for a button.
  virtual void Activate();
  bool IsPushed() const { return pushed_; }
  // Whether the mouse button went down on the control and is still held.
  bool IsPressed() const { return pressed_; }

  void SetNormalImage(const std::string& image) { normalImage_ = image; Invalidate(); }
  void SetHotImage(const std::string& image) { hotImage_ = image; Invalidate(); }
  void SetPushedImage(const std::string& image) { pushedImage_ = image; Invalidate(); }
  void SetDisabledImage(const std::string& image) { disabledImage_ = image; Invalidate(); }

 protected:
  void PaintStatusImage(cairo_t* cr) override;
  // The picture of the current state, falling back to the normal one.
  virtual const std::string& StateImage() const;

  std::string normalImage_, hotImage_, pushedImage_, disabledImage_;
  bool pressed_ = false;  // the button went down on us and is held
  bool pushed_ = false;   // pressed and the pointer is over us
};

// A radio option: selecting one clears the other options of its group in the same window.
// Reports "selectchanged" when it becomes selected, then "click".
class COption : public CButton {
 public:
  COption();
  const char* GetClass() const override { return "Option"; }
  bool SetAttribute(const std::string& name, const std::string& value) override;
  void Activate() override;

  const std::wstring& GetGroup() const { return group_; }
  void SetGroup(const std::wstring& group) { group_ = group; }
  bool IsSelected() const { return selected_; }
  // Selects or clears the option; selecting clears the rest of its group. "selectchanged" is
  // sent when `notify` and the state changed.
  virtual void Selected(bool selected, bool notify = true);

 protected:
  const std::string& StateImage() const override;

  std::wstring group_;
  bool selected_ = false;
  std::string selectedImage_, selectedHotImage_;
};

// An option of its own: each press toggles it and reports "selectchanged", then "click".
class CCheckBox : public COption {
 public:
  const char* GetClass() const override { return "CheckBox"; }
  void Activate() override;
  void Selected(bool selected, bool notify = true) override;
  bool IsChecked() const { return selected_; }
  void SetCheck(bool check, bool notify = false) { Selected(check, notify); }
};

}  // namespace toolkit
