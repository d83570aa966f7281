#pragma once
// Builds a control tree from a layout file (toolkit/LAYOUTS.md). Unknown elements and attributes
// are skipped and logged once each; a layout never fails because of them.
#include <functional>
#include <memory>
#include <string>

#include "Control.h"

namespace toolkit {

// What the root `Window` element of a layout says about the window.
struct WindowAttributes {
  Size size;
  int caption = 0;
  int roundCorner = 0;
  std::string bkImage;
  uint32_t bkColor = 0;  // 0: none; under a transparent window's picture, the backdrop without a compositor
  bool transparent = false;
  std::string title;
};

// The content of a plain UTF-8 text file as markup that shows it as it stands: its lines joined
// with {n} (line breaks at the end dropped), every "{" followed by an invisible word joiner
// (U+2060) so that nothing in the file is taken for a mark.
std::wstring PlainTextToMarkup(const std::string& utf8);

class CLayoutBuilder {
 public:
  // Paths of layouts and pictures are relative to the skin folder of the archive; an included
  // file whose path starts with "/" is taken from the archive's root.
  explicit CLayoutBuilder(std::string skinFolder = "skin/");

  // Controls for elements the toolkit does not know (a window's own kinds of control); nullptr
  // when the element is unknown to the factory too.
  using Factory = std::function<std::unique_ptr<CControl>(const std::string& element)>;
  void SetFactory(Factory factory) { factory_ = std::move(factory); }

  // A layout file of the skin folder; nullptr (logged) when it is missing or no XML.
  std::unique_ptr<CControl> BuildFromArchive(const std::string& file, WindowAttributes* window = nullptr);
  std::unique_ptr<CControl> BuildFromXml(const std::string& xml, WindowAttributes* window = nullptr);

  // A control of the toolkit by element name; nullptr for an unknown element.
  static std::unique_ptr<CControl> CreateControl(const std::string& element);

 private:
  struct Context;
  std::string skinFolder_;
  Factory factory_;
};

}  // namespace toolkit
