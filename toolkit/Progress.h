#pragma once
// A progress bar: `bkimage` is the empty bar, `foreimage` the full one, shown from the left up
// to the value (0-100). Without a picture, `forecolor` fills that part.
#include <string>

#include "Labels.h"

namespace toolkit {

class CProgress : public CLabel {
 public:
  const char* GetClass() const override { return "Progress"; }
  bool SetAttribute(const std::string& name, const std::string& value) override;
  int GetValue() const { return value_; }
  // Clamped to 0-100.
  void SetValue(int value);
  void SetForeImage(const std::string& image);
  void SetForeColor(uint32_t color);
  // The part of the rectangle the value fills.
  Rect FilledRect() const;

 protected:
  void PaintStatusImage(cairo_t* cr) override;

 private:
  int value_ = 0;
  std::string foreImage_;
  uint32_t foreColor_ = 0;
};

}  // namespace toolkit
