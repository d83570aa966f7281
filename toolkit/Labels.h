#pragma once
// Controls that show text in the skin's markup.
#include "Control.h"

namespace toolkit {

// One text; wraps with `wordwrap`.
class CLabel : public CControl {
 public:
  const char* GetClass() const override { return "Label"; }

 protected:
  void PaintText(cairo_t* cr) override;
};

// A wrapping text whose {a} links report "link" with their target when clicked.
class CText : public CLabel {
 public:
  CText();
  const char* GetClass() const override { return "Text"; }
  void SetText(const std::wstring& markup) override;
  bool TakesMouse() const override { return hasLinks_; }
  void OnMouseDown(int x, int y) override;
  void OnMouseUp(int x, int y) override;
  // The target of the link under the point (window coordinates); false when none.
  bool LinkAt(int x, int y, std::wstring& target) const;

 private:
  bool hasLinks_ = false;
  bool linkPressed_ = false;
  std::wstring pressedTarget_;
};

}  // namespace toolkit
