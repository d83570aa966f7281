#pragma once
// Text of the skin: the markup of layouts and language files ({f n}, {c #rrggbb}, {a}, {u}, {n})
// turned into Pango attributes, laid out and drawn with Pango on cairo. Pango and fontconfig shape
// every script (Arabic right to left, Hindi, Thai, Chinese, Japanese, Korean) with the families
// the font table names and fall back per character.
#include <cairo.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace toolkit {

// One font of the font table: a face of the skin at a pixel size.
struct FontSpec {
  int id = 0;
  std::string face;       // the skin's face name ("Microsoft YaHei")
  std::string families;   // fontconfig families tried for it, comma-separated
  int pixelSize = 12;
  bool bold = false;
  bool italic = false;
  bool underline = false;
};

// The font table of the skin ("skin/font.xml"). Fonts missing from the table fall back to the
// default font, and that to a built-in sans-serif of 12 pixels.
class CFontTable {
 public:
  // The process's table (loaded from the mounted archive by whoever starts the UI).
  static CFontTable& Instance();
  bool Parse(const std::string& xml);
  bool LoadFromArchive(const std::string& path = "skin/font.xml");
  void Clear();
  const FontSpec& Get(int id) const;  // the default font for an unknown id
  int DefaultId() const;
  // The fontconfig families the table maps a skin face to; the face's own name when the table
  // does not map it, the built-in family for an empty one.
  std::string FamiliesOf(const std::string& face) const;

 private:
  std::vector<FontSpec> fonts_;
  std::map<std::string, std::string> faces_;
  int default_ = -1;
  FontSpec builtin_;
};

// A span of the text that is a link; offsets are byte offsets into the plain UTF-8 text.
struct LinkSpan {
  int begin = 0;
  int end = 0;
  std::string target;  // the {a target} value, or the link's own text
};

// The markup parsed: the text without marks, and what the marks said.
struct ParsedMarkup {
  std::string text;  // UTF-8
  struct Run {
    int begin = 0, end = 0;  // byte offsets into text
    int fontId = -1;         // -1: the control's font
    bool hasColor = false;
    uint32_t color = 0;      // 0xAARRGGBB
    bool underline = false;
    int link = -1;           // index into links
  };
  std::vector<Run> runs;
  std::vector<LinkSpan> links;
};
ParsedMarkup ParseMarkup(const std::wstring& markup);

enum class HAlign { Left, Center, Right };
enum class VAlign { Top, Center, Bottom };

struct TextStyle {
  int fontId = -1;                // -1: the table's default
  uint32_t color = 0xFF000000;    // 0xAARRGGBB
  uint32_t linkColor = 0xFF0066CC;
  HAlign align = HAlign::Left;    // Left/Right mirror for right-to-left paragraphs
  VAlign valign = VAlign::Top;
  bool wrap = false;              // wrap at the width (else one line per {n}, ellipsized at the end)
};

// Markup laid out in a box of the given width (0: unbounded).
class CTextLayout {
 public:
  CTextLayout(const std::wstring& markup, const TextStyle& style, int width);
  ~CTextLayout();
  CTextLayout(const CTextLayout&) = delete;
  CTextLayout& operator=(const CTextLayout&) = delete;

  // Size of the laid-out text in pixels.
  int Width() const;
  int Height() const;
  // Draws into the box at (x, y) of the given height (for the vertical alignment).
  void Draw(cairo_t* cr, double x, double y, int boxHeight) const;
  // The link under a point of the box (same box as Draw), -1 when none.
  int LinkAt(double x, double y, int boxHeight) const;
  const std::vector<LinkSpan>& Links() const;
  // Characters that no installed font could show (drawn as boxes).
  int UnknownGlyphCount() const;
  // The plain text and the byte offset under a point (for the edit's caret), and a caret's
  // rectangle for a byte offset.
  const std::string& PlainText() const;
  int OffsetAt(double x, double y, int boxHeight) const;
  void CaretAt(int offset, int boxHeight, double& x, double& top, double& bottom) const;
  bool RightToLeft() const;  // the paragraph's base direction

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace toolkit
