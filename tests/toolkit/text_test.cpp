// Text of the skin: the markup, the font table, and Pango layout (sizes, wrapping, alignment,
// right to left, links, caret) with the skin's fonts for the twenty installer languages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>

#include "TestSupport.h"
#include "platform/Encoding.h"
#include "toolkit/ResourceArchive.h"
#include "toolkit/TextLayout.h"

using namespace toolkit;

namespace {

// "begin-end attrs" for each run, "; " between them; links as "begin-end>target".
std::string DescribeRuns(const ParsedMarkup& p) {
  // Fields are printed only when set: fontId of 0 or more, hasColor, underline, and link of 0 or
  // more. For example, a bold run over bytes 0 to 4 in font 2 prints "0-4 f2". std::dec restores
  // decimal after the hex colour, so later offsets still print in decimal.
  std::ostringstream out;
  for (size_t i = 0; i < p.runs.size(); ++i) {
    const auto& r = p.runs[i];
    if (i) out << "; ";
    out << r.begin << "-" << r.end;
    if (r.fontId >= 0) out << " f" << r.fontId;
    if (r.hasColor) out << " c" << std::hex << r.color << std::dec;
    if (r.underline) out << " u";
    if (r.link >= 0) out << " a" << r.link;
  }
  return out.str();
}

// Targets are printed raw, so a target that holds a newline, such as "xy\nz", shows it inside the
// string.
std::string DescribeLinks(const ParsedMarkup& p) {
  std::ostringstream out;
  for (size_t i = 0; i < p.links.size(); ++i) {
    if (i) out << "; ";
    out << p.links[i].begin << "-" << p.links[i].end << ">" << p.links[i].target;
  }
  return out.str();
}

TEST(Markup, MarksBecomeRunsAndEverythingElseStaysText) {
  struct Case {
    std::wstring markup;
    std::string text;
    std::string runs;
    std::string links;
  };
  // A six-digit colour gains alpha ff (#FF0000 becomes ffff0000), while an eight-digit one keeps
  // its own alpha. A bare {a} takes its text as the target. A new run starts at every mark change
  // and carries every mark still open. An empty marked span makes no run. In the UTF-8 case, 日本
  // takes bytes 0 to 6 and 語 bytes 6 to 9, so ü spans 9 to 11.
  const Case cases[] = {
      {L"", "", "", ""},
      {L"Install now", "Install now", "", ""},
      {L"{f 2}Bold{/f} tail", "Bold tail", "0-4 f2", ""},
      {L"{c #FF0000}red{/c}", "red", "0-3 cffff0000", ""},
      {L"{c #80112233}half{/c}", "half", "0-4 c80112233", ""},
      {L"{u}under{/u}", "under", "0-5 u", ""},
      {L"one{n}two", "one\ntwo", "", ""},
      {L"{a}licence{/a}", "licence", "0-7 a0", "0-7>licence"},
      {L"see {a https://example.test/eula}EULA{/a}", "see EULA", "4-8 a0", "4-8>https://example.test/eula"},
      // Nesting, interleaving, and the same mark inside itself.
      {L"{f 1}A{c #00ff00}B{u}C{/u}{/c}D{/f}", "ABCD", "0-1 f1; 1-2 f1 cff00ff00; 2-3 f1 cff00ff00 u; 3-4 f1", ""},
      {L"{f 1}a{c #000000}b{/f}c{/c}", "abc", "0-1 f1; 1-2 f1 cff000000; 2-3 cff000000", ""},
      {L"{f 1}a{f 2}b{/f}c{/f}", "abc", "0-1 f1; 1-2 f2; 2-3 f1", ""},
      {L"{a}{u}x{/u}y{n}z{/a}", "xy\nz", "0-1 u a0; 1-4 a0", "0-4>xy\nz"},
      {L"{a one}1{/a} {a}2{/a}", "1 2", "0-1 a0; 2-3 a1", "0-1>one; 2-3>2"},
      // Unbalanced, unknown and malformed marks are shown as written.
      {L"a{/f}b", "a{/f}b", "", ""},
      {L"{f 1}abc", "{f 1}abc", "", ""},
      {L"{a}never closed", "{a}never closed", "", ""},
      {L"{x}y{b}{/x}", "{x}y{b}{/x}", "", ""},
      {L"{f}a{/f}", "{f}a{/f}", "", ""},
      {L"{f x}a{/f}", "{f x}a{/f}", "", ""},
      {L"{c red}a{/c}", "{c red}a{/c}", "", ""},
      {L"{c #12}a{/c}", "{c #12}a{/c}", "", ""},
      {L"{uu}a{/u}", "{uu}a{/u}", "", ""},
      {L"{{u}x{/u}}", "{x}", "1-2 u", ""},
      {L"{ } { {n", "{ } { {n", "", ""},
      {L"{u}{/u}x", "x", "", ""},
      {L"{u}{/u}{u}{/u}{/u}", "{/u}", "", ""},
      // Offsets count UTF-8 bytes.
      {L"{u}日本{/u}語{c #0000ff}ü{/c}", "日本語ü", "0-6 u; 9-11 cff0000ff", ""},
  };
  for (const Case& c : cases) {
    // The trace uses the expected plain text, because the markup is a wide string.
    SCOPED_TRACE(std::string(c.text));
    ParsedMarkup p = ParseMarkup(c.markup);
    EXPECT_EQ(p.text, c.text);
    EXPECT_EQ(DescribeRuns(p), c.runs);
    EXPECT_EQ(DescribeLinks(p), c.links);
  }
}

// Font 3 names a Face that is declared after it, so faces can only be resolved once the whole
// table is read. Arial has no Face entry. Font 4 has no size. The last Font has no id.
const char kTableXml[] = R"(<Fonts>
  <Font id="3" face="Later Face" size="16" bold="true" italic="true"/>
  <Face name="Skin Sans" families="Noto Sans,Noto Sans CJK SC"/>
  <Face name="Later Face" families="Noto Serif"/>
  <Font id="0" face="Skin Sans" size="12"/>
  <Font id="1" face="Skin Sans" size="14" default="true"/>
  <Font id="2" face="Arial" size="13" underline="true"/>
  <Font id="4" face="Skin Sans"/>
  <Font face="Skin Sans" size="20"/>
</Fonts>)";

TEST(FontTable, FacesMapToFamiliesAndUnknownIdsFallBackToTheDefault) {
  CFontTable table;
  ASSERT_TRUE(table.Parse(kTableXml));
  // The id comes from the default="true" attribute on font 1.
  EXPECT_EQ(table.DefaultId(), 1);

  const FontSpec& later = table.Get(3);  // names a face declared after it
  EXPECT_EQ(later.families, "Noto Serif");
  EXPECT_EQ(later.pixelSize, 16);
  EXPECT_TRUE(later.bold);
  EXPECT_TRUE(later.italic);
  EXPECT_FALSE(later.underline);

  EXPECT_EQ(table.Get(0).families, "Noto Sans,Noto Sans CJK SC");
  EXPECT_EQ(table.Get(0).pixelSize, 12);
  EXPECT_FALSE(table.Get(0).bold);
  EXPECT_EQ(table.Get(2).families, "Arial");  // an unmapped face goes to fontconfig by name
  EXPECT_TRUE(table.Get(2).underline);
  EXPECT_EQ(table.Get(4).pixelSize, 12);      // no size: the default size

  // Ids -1, 5 and 99 are absent from the table, so each falls back to the whole default font, id 1
  // at 14 pixels.
  for (int id : {-1, 5, 99}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(table.Get(id).id, 1);
    EXPECT_EQ(table.Get(id).pixelSize, 14);
  }
}

TEST(FontTable, WithoutDefaultOrReadableXmlTheBuiltinSansServes) {
  CFontTable table;
  // With no Font marked default, DefaultId is -1, and unknown ids get the built-in Sans at 12
  // pixels.
  ASSERT_TRUE(table.Parse(R"(<Fonts><Font id="7" face="X" size="30"/></Fonts>)"));
  EXPECT_EQ(table.DefaultId(), -1);
  EXPECT_EQ(table.Get(7).pixelSize, 30);
  EXPECT_EQ(table.Get(0).pixelSize, 12);
  EXPECT_EQ(table.Get(0).families, "Sans");

  ASSERT_TRUE(table.Parse(kTableXml));
  // A failed Parse does not keep the table loaded just before it. Afterwards DefaultId is -1, and
  // Get(1) serves the built-in font.
  EXPECT_FALSE(table.Parse("<Fonts><Font id=\"1\""));
  EXPECT_EQ(table.DefaultId(), -1);
  EXPECT_EQ(table.Get(1).pixelSize, 12);
  EXPECT_EQ(table.Get(1).families, "Sans");
}

// The skin's own table, from the archive the build embeds.
class SkinText : public ::testing::Test {
 protected:
  // Runs once per suite and fills the process-wide archive and font table. Tests that replace the
  // table with Parse call LoadFromArchive again at their end, because later tests share this
  // singleton.
  static void SetUpTestSuite() {
    std::string zip;
    ASSERT_TRUE(kvtest::ReadFile(std::string(KV_BUILD_DIR) + "/resources.zip", zip));
    ASSERT_TRUE(CResourceArchive::Instance().Mount(zip));
    ASSERT_TRUE(CFontTable::Instance().LoadFromArchive());
  }
};

TEST_F(SkinText, FontTableOfTheSkinHasTheNumberingTheLayoutsUse) {
  struct Expect {
    int id, size;
    bool bold, underline;
  };
  // Sizes in pixels per id, as the skin's font.xml numbers them. Ids 2, 3 and 5 to 7 are bold, and
  // none is underlined.
  const Expect fonts[] = {{0, 12, false, false}, {1, 14, false, false}, {2, 14, true, false}, {3, 16, true, false},
                          {4, 12, false, false}, {5, 18, true, false},  {6, 22, true, false}, {7, 28, true, false}};
  const CFontTable& table = CFontTable::Instance();
  EXPECT_EQ(table.DefaultId(), 0);
  for (const Expect& e : fonts) {
    SCOPED_TRACE(e.id);
    const FontSpec& f = table.Get(e.id);
    EXPECT_EQ(f.id, e.id);
    EXPECT_EQ(f.pixelSize, e.size);
    EXPECT_EQ(f.bold, e.bold);
    EXPECT_EQ(f.underline, e.underline);
    EXPECT_NE(f.families.find("Noto"), std::string::npos);
  }
  // A separate table is used, so the failed load leaves the shared singleton untouched.
  CFontTable missing;
  EXPECT_FALSE(missing.LoadFromArchive("skin/no-such-font.xml"));
}

TEST_F(SkinText, SizeGrowsWithTextAndFontAndWrapsAtTheWidth) {
  TextStyle style;
  // A width of 0 sets no bound, so text stays on one line at its natural width.
  const CTextLayout empty(L"", style, 0);
  const CTextLayout one(L"Install", style, 0);
  const CTextLayout more(L"Install now", style, 0);
  EXPECT_EQ(empty.Width(), 0);
  EXPECT_GT(one.Width(), 0);
  EXPECT_GT(more.Width(), one.Width());
  const int line = one.Height();
  EXPECT_GE(line, 12);

  const CTextLayout twoLines(L"Install{n}now", style, 0);
  // One pixel of slack allows for rounding of line heights.
  EXPECT_GE(twoLines.Height(), 2 * line - 1);

  // The default font (12 px) for an unknown id; the biggest skin font is taller, also as a mark.
  TextStyle unknown = style, big = style;
  unknown.fontId = 99;
  big.fontId = 6;
  // Id 99 falls back to default font 0, so the height equals that of the default style.
  EXPECT_EQ(CTextLayout(L"Install", unknown, 0).Height(), line);
  EXPECT_GT(CTextLayout(L"Install", big, 0).Height(), line);
  EXPECT_GT(CTextLayout(L"Install {f 6}now{/f}", style, 0).Height(), line);

  const std::wstring paragraph =
      L"The installer downloads the product, checks its signature and starts it when it is ready.";
  TextStyle wrap = style;
  wrap.wrap = true;
  const CTextLayout wrapped(paragraph, wrap, 120);
  EXPECT_LE(wrapped.Width(), 120);
  // At 120 pixels the paragraph must wrap onto three lines or more.
  EXPECT_GE(wrapped.Height(), 3 * line);

  const CTextLayout ellipsized(paragraph, style, 120);  // one line, cut at the end
  EXPECT_LE(ellipsized.Width(), 120);
  // Without wrap, a bounded width keeps a single line, so the height stays exactly one line.
  EXPECT_EQ(ellipsized.Height(), line);
}

// Bounds of the drawn pixels (alpha above a threshold) of a layout in a box.
struct Ink {
  // -1 means no ink was found. left and top test for a negative value first, because a starting -1
  // would otherwise always win the minimum.
  int left = -1, right = -1, top = -1, bottom = -1;
};

cairo_surface_t* Render(const CTextLayout& layout, int w, int h) {
  // A new ARGB32 surface starts fully transparent, so any alpha read afterwards comes from the
  // text. The caller owns the returned surface and must destroy it.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(surface);
  // The last argument is the box height, which vertical alignment places the text within.
  layout.Draw(cr, 0, 0, h);
  cairo_destroy(cr);
  // The flush makes Cairo's drawing visible in the data that ForPixels reads directly.
  cairo_surface_flush(surface);
  return surface;
}

// Calls f(x, y, a, r, g, b) for every pixel (premultiplied channels).
template <typename F>
void ForPixels(cairo_surface_t* s, F f) {
  const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
  const int stride = cairo_image_surface_get_stride(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  for (int y = 0; y < h; ++y) {
    // Rows are addressed by stride, which can exceed width times 4. ARGB32 pixels are
    // native-endian 32-bit words, so the shifts yield A, R, G and B on any byte order.
    const auto* row = reinterpret_cast<const uint32_t*>(data + y * stride);
    for (int x = 0; x < w; ++x) {
      const uint32_t p = row[x];
      f(x, y, int(p >> 24), int((p >> 16) & 0xFF), int((p >> 8) & 0xFF), int(p & 0xFF));
    }
  }
}

Ink InkOf(const CTextLayout& layout, int w, int h) {
  cairo_surface_t* s = Render(layout, w, h);
  Ink ink;
  ForPixels(s, [&](int x, int y, int a, int, int, int) {
    // Pixels with alpha below 96 are faint antialiased edges, and they are left out of the bounds.
    if (a < 96) return;
    if (ink.left < 0 || x < ink.left) ink.left = x;
    if (x > ink.right) ink.right = x;
    if (ink.top < 0 || y < ink.top) ink.top = y;
    if (y > ink.bottom) ink.bottom = y;
  });
  cairo_surface_destroy(s);
  return ink;
}

TEST_F(SkinText, AlignmentPlacesTheLineAndMirrorsForRightToLeft) {
  const int W = 300, H = 24;
  const std::wstring english = L"Install now";
  const std::wstring arabic = L"ثبّت الآن";
  enum Expect { AtLeft, AtRight, Centered };
  struct Case {
    const std::wstring* text;
    HAlign align;
    Expect expect;
    bool rtl;
  };
  // For right-to-left text, Left and Right trade places. Arabic set to Left ends up against the
  // right edge, and set to Right against the left edge.
  const Case cases[] = {
      {&english, HAlign::Left, AtLeft, false},  {&english, HAlign::Center, Centered, false},
      {&english, HAlign::Right, AtRight, false}, {&arabic, HAlign::Left, AtRight, true},
      {&arabic, HAlign::Center, Centered, true}, {&arabic, HAlign::Right, AtLeft, true},
  };
  for (const Case& c : cases) {
    // The trace value is the align number, plus 10 for the Arabic cases.
    SCOPED_TRACE(int(c.align) + (c.rtl ? 10 : 0));
    TextStyle style;
    style.align = c.align;
    const CTextLayout layout(*c.text, style, W);
    EXPECT_EQ(layout.RightToLeft(), c.rtl);
    const Ink ink = InkOf(layout, W, H);
    ASSERT_GE(ink.left, 0);
    const int leftGap = ink.left, rightGap = W - 1 - ink.right;
    switch (c.expect) {
      // The text must sit within 3 pixels of its edge and leave more than half of the 300-pixel
      // width free on the other side.
      case AtLeft: EXPECT_LE(leftGap, 3); EXPECT_GT(rightGap, W / 2); break;
      case AtRight: EXPECT_LE(rightGap, 3); EXPECT_GT(leftGap, W / 2); break;
      case Centered: EXPECT_NEAR(leftGap, rightGap, 3); break;
    }
  }
}

TEST_F(SkinText, VerticalAlignmentPlacesTheTextInTheBox) {
  const int W = 200, H = 100;
  struct Case {
    VAlign valign;
    int minTop, maxBottom;
  };
  // In a 100-pixel box, ink must stay within these bands. H is one past the last row, so the
  // bottom bound for Bottom is always met.
  for (const Case& c : {Case{VAlign::Top, 0, 25}, Case{VAlign::Center, 35, 65}, Case{VAlign::Bottom, 75, H}}) {
    SCOPED_TRACE(int(c.valign));
    TextStyle style;
    style.valign = c.valign;
    const Ink ink = InkOf(CTextLayout(L"Install", style, W), W, H);
    EXPECT_GE(ink.top, c.minTop);
    EXPECT_LE(ink.bottom, c.maxBottom);
  }
}

TEST_F(SkinText, ColourUnderlineAndLinksAreDrawn) {
  const int W = 300, H = 30;
  // Colours: the text colour, a {c} run, and the link colour.
  TextStyle style;
  style.color = 0xFF000000;
  style.linkColor = 0xFF0000FF;
  // Font 6 is the 22-pixel bold font. It yields three runs, red, the black text colour and the
  // blue link colour, each large enough to leave solid pixels.
  const CTextLayout mixed(L"{f 6}{c #ff0000}MMM{/c}MMM{a}MMM{/a}{/f}", style, 0);
  cairo_surface_t* s = Render(mixed, W, H);
  int red = 0, black = 0, blue = 0;
  ForPixels(s, [&](int, int, int a, int r, int g, int b) {
    // Only nearly opaque pixels are classified, so colours blended at glyph edges do not count
    // toward any colour.
    if (a < 250) return;
    if (r > 200 && g < 40 && b < 40) ++red;
    if (r < 40 && g < 40 && b < 40) ++black;
    if (b > 200 && r < 40 && g < 40) ++blue;
  });
  cairo_surface_destroy(s);
  EXPECT_GT(red, 20);
  EXPECT_GT(black, 20);
  EXPECT_GT(blue, 20);

  // Underlines ({u}, links, an underlined font) reach below the letters' baseline.
  const int plain = InkOf(CTextLayout(L"mmmm", style, 0), W, H).bottom;
  std::vector<std::unique_ptr<CTextLayout>> underlined;
  underlined.emplace_back(new CTextLayout(L"{u}mmmm{/u}", style, 0));
  underlined.emplace_back(new CTextLayout(L"{a}mmmm{/a}", style, 0));
  for (size_t i = 0; i < underlined.size(); ++i) {
    SCOPED_TRACE(i);
    // An underline draws below the baseline, so the lowest ink row must lie lower than that of
    // plain "mmmm".
    EXPECT_GT(InkOf(*underlined[i], W, H).bottom, plain);
  }
  // A face the font table marks as underlined (the skin has none today).
  ASSERT_TRUE(CFontTable::Instance().Parse(
      "<Fonts><Font id=\"0\" face=\"Noto Sans\" size=\"12\" default=\"true\"/>"
      "<Font id=\"1\" face=\"Noto Sans\" size=\"12\" underline=\"true\"/></Fonts>"));
  TextStyle underlinedFont = style;
  underlinedFont.fontId = 1;
  const int underlinedBottom = InkOf(CTextLayout(L"mmmm", underlinedFont, 0), W, H).bottom;
  // The skin table is reloaded before the expectation, so later tests see it even when the check
  // fails.
  ASSERT_TRUE(CFontTable::Instance().LoadFromArchive());
  EXPECT_GT(underlinedBottom, plain);
}

TEST_F(SkinText, LinkAtFindsTheLinkUnderThePoint) {
  TextStyle style;
  style.valign = VAlign::Center;
  const int boxHeight = 40;
  const CTextLayout layout(L"Read the {a https://example.test/eula}licence{/a} and {a}privacy{/a}.", style, 0);
  ASSERT_EQ(layout.Links().size(), 2u);
  EXPECT_EQ(layout.Links()[0].target, "https://example.test/eula");
  EXPECT_EQ(layout.Links()[1].target, "privacy");

  // CaretAt fills the caret's x and its top and bottom at a byte offset. The midpoint between the
  // carets at a link's begin and end gives a point inside that link.
  auto midOf = [&](int begin, int end, double& x, double& y) {
    double x0, x1, top, bottom;
    layout.CaretAt(begin, boxHeight, x0, top, bottom);
    layout.CaretAt(end, boxHeight, x1, top, bottom);
    x = (x0 + x1) / 2;
    y = (top + bottom) / 2;
  };
  double x, y;
  midOf(layout.Links()[0].begin, layout.Links()[0].end, x, y);
  EXPECT_GT(y, 10);  // centred in the box
  EXPECT_EQ(layout.LinkAt(x, y, boxHeight), 0);
  EXPECT_EQ(layout.LinkAt(x, 1, boxHeight), -1);  // above the centred line
  // With a box height of 0 the line sits at the top of the box, so the y that was centred in 40
  // pixels falls below it.
  EXPECT_EQ(layout.LinkAt(x, y, 0), -1);          // the same point in a box the text fills from the top
  midOf(layout.Links()[1].begin, layout.Links()[1].end, x, y);
  EXPECT_EQ(layout.LinkAt(x, y, boxHeight), 1);
  // Bytes 0 to 4 hold "Read", which is plain text outside either link.
  midOf(0, 4, x, y);  // "Read"
  EXPECT_EQ(layout.LinkAt(x, y, boxHeight), -1);
  EXPECT_EQ(layout.LinkAt(layout.Width() + 20, y, boxHeight), -1);
}

TEST_F(SkinText, CaretAndOffsetAgreeAtEveryCharacter) {
  TextStyle style;
  const CTextLayout layout(L"Hello wörld", style, 0);
  const std::string& text = layout.PlainText();
  double lastX = -1;
  for (int i = 0; i <= static_cast<int>(text.size()); ++i) {
    // A byte of the form 10xxxxxx continues a UTF-8 character. In "Hello wörld", ö occupies bytes
    // 7 and 8, so offset 8 must give the same caret as 7.
    if (i < static_cast<int>(text.size()) && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) {
      // Inside a character: the caret stays before it.
      double x, t, b, xs, ts, bs;
      layout.CaretAt(i, 20, x, t, b);
      layout.CaretAt(i - 1, 20, xs, ts, bs);
      EXPECT_EQ(x, xs);
      continue;
    }
    SCOPED_TRACE(i);
    double x, top, bottom;
    layout.CaretAt(i, 20, x, top, bottom);
    // Left-to-right carets must strictly advance with each character start.
    EXPECT_GT(x, lastX);
    EXPECT_GT(bottom, top);
    lastX = x;
    // Half a pixel right of the caret must map back to the same offset.
    EXPECT_EQ(layout.OffsetAt(x + 0.5, (top + bottom) / 2, 20), i);
  }
  double x, top, bottom;
  layout.CaretAt(0, 20, x, top, bottom);
  EXPECT_EQ(layout.OffsetAt(x - 30, top + 1, 20), 0);
  // Past the right end, the offset is the byte length, 12 for "Hello wörld".
  EXPECT_EQ(layout.OffsetAt(lastX + 30, top + 1, 20), static_cast<int>(text.size()));

  // Right to left: the caret starts at the right and moves left.
  const CTextLayout arabic(L"العربية", style, 0);
  double start, end;
  arabic.CaretAt(0, 20, start, top, bottom);
  arabic.CaretAt(static_cast<int>(arabic.PlainText().size()), 20, end, top, bottom);
  // An Arabic caret at offset 0 lies to the right of the caret at the end.
  EXPECT_GT(start, end);
}

// The line (caret top) of each character start of the plain text, by byte offset; -1 inside a
// character.
std::vector<double> LineTops(const CTextLayout& layout) {
  const std::string& text = layout.PlainText();
  std::vector<double> tops(text.size(), -1);
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    double x, bottom;
    // A box height of 0 places the text at the top, so tops are comparable across layouts.
    layout.CaretAt(static_cast<int>(i), 0, x, tops[i], bottom);
  }
  return tops;
}

TEST_F(SkinText, KoreanWrapsBetweenWordsAndAnOverlongWordStillBreaks) {
  TextStyle style;
  style.fontId = 1;
  style.wrap = true;
  const std::wstring sentence =
      L"SSD에 설치하면 Molvix Markaway이(가) 더 빠르게 시작됩니다. 대신 D 드라이브에 마운트된 SSD에 "
      L"설치하시겠습니까?";
  // The sentence must wrap at every width, including 360.
  for (int width : {140, 200, 260, 300, 360}) {
    SCOPED_TRACE(width);
    const CTextLayout layout(sentence, style, width);
    EXPECT_LE(layout.Width(), width);
    const std::string& text = layout.PlainText();
    const std::vector<double> tops = LineTops(layout);
    // Every character of a word is on the line of the word's first character (carets of
    // different fonts on one line start a pixel or two apart; lines are 20 pixels apart).
    const auto sameLine = [](double a, double b) { return std::abs(a - b) < 6; };
    // -100 matches no real line, so the first word always counts as one.
    double wordTop = -100;
    int lines = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      if (tops[i] < 0) continue;
      const bool blank = text[i] == ' ';
      // Words are delimited by ' ' only, so "Markaway이(가)" counts as one word.
      const bool starts = !blank && (i == 0 || text[i - 1] == ' ');
      if (starts) {
        if (!sameLine(tops[i], wordTop)) ++lines;
        wordTop = tops[i];
      } else if (!blank) {
        EXPECT_TRUE(sameLine(tops[i], wordTop)) << "a line breaks inside the word at byte " << i << " of " << text;
      }
    }
    EXPECT_GT(lines, 1);
  }

  // A word wider than the box breaks between its syllables rather than leave the box.
  const CTextLayout overlong(L"설치하시겠습니까설치하시겠습니까설치하시겠습니까", style, 120);
  EXPECT_LE(overlong.Width(), 120);
  EXPECT_GT(overlong.Height(), CTextLayout(L"설치", style, 120).Height());

  // Chinese and Japanese, without blanks between words, still wrap between characters.
  const CTextLayout chinese(L"安装到固态硬盘可让应用启动更快。是否改为安装到固态硬盘？", style, 150);
  EXPECT_LE(chinese.Width(), 150);
}

struct Sentence {
  const char* language;
  std::wstring text;
};

// The language's own name and "Install now".
const Sentence kSentences[] = {
    {"English", L"English — Install now"},
    {"Japanese", L"日本語 — 今すぐインストール"},
    {"Simplified Chinese", L"简体中文 — 立即安装"},
    {"Spanish", L"Español — Instalar ahora"},
    {"German", L"Deutsch — Jetzt für alle installieren"},
    {"French", L"Français — Installer maintenant"},
    {"Russian", L"Русский — Установить сейчас"},
    {"Portuguese", L"Português — Instalar agora"},
    {"Arabic", L"العربية — ثبّت الآن"},
    {"Italian", L"Italiano — Installa ora"},
    {"Traditional Chinese", L"繁體中文 — 立即安裝"},
    {"Korean", L"한국어 — 지금 설치"},
    {"Dutch", L"Nederlands — Nu installeren"},
    {"Indonesian", L"Bahasa Indonesia — Pasang sekarang"},
    {"Turkish", L"Türkçe — Şimdi yükle"},
    {"Hindi", L"हिन्दी — अभी इंस्टॉल करें"},
    {"Thai", L"ภาษาไทย — ติดตั้งเดี๋ยวนี้"},
    {"Malay", L"Bahasa Melayu — Pasang sekarang"},
    {"Swedish", L"Svenska — Installera nu på datorn"},
    {"Czech", L"Čeština — Nainstalovat nyní"},
};
// These are face names as the skin's font.xml maps them. AddFaceFonts gives the face at index i
// the font id 100 + i, so "Times New Roman" becomes id 102.
const char* const kFaces[] = {"Microsoft YaHei", "Meiryo UI", "Times New Roman", "batang"};

// The skin's faces (mapped by the skin's font.xml) as fonts 100, 101, ... of the table.
void AddFaceFonts(int size, bool bold) {
  std::string xml;
  ASSERT_TRUE(CResourceArchive::Instance().ReadFile("skin/font.xml", xml));
  std::string extra;
  for (size_t i = 0; i < std::size(kFaces); ++i) {
    extra += "<Font id=\"" + std::to_string(100 + i) + "\" face=\"" + kFaces[i] + "\" size=\"" +
             std::to_string(size) + "\" bold=\"" + (bold ? "true" : "false") + "\"/>";
  }
  const size_t end = xml.rfind("</Fonts>");
  ASSERT_NE(end, std::string::npos);
  xml.insert(end, extra);
  ASSERT_TRUE(CFontTable::Instance().Parse(xml));
}

TEST_F(SkinText, TwentyLanguagesShowRealGlyphsInEverySkinFace) {
  const int cellWidth = 340, rowHeight = 30, margin = 10;
  // 10 + 4 × 350 = 1410 pixels wide. The height is 10 + 21 × 30 = 640, one header row plus twenty
  // sentences.
  const int width = margin + int(std::size(kFaces)) * (cellWidth + margin);
  const int height = margin + (int(std::size(kSentences)) + 1) * rowHeight;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);

  // Both passes check glyphs, width and direction, but only the regular pass draws into the image.
  for (bool bold : {false, true}) {
    AddFaceFonts(16, bold);
    for (size_t f = 0; f < std::size(kFaces); ++f) {
      TextStyle style;
      style.fontId = 100 + int(f);
      style.color = 0xFF202020;
      const double x = margin + f * (cellWidth + margin);
      // The header row shows each face's name underlined above its column.
      if (!bold) CTextLayout(L"{u}" + platform::FromUtf8(kFaces[f]) + L"{/u}", style, cellWidth).Draw(cr, x, margin, rowHeight);
      for (size_t s = 0; s < std::size(kSentences); ++s) {
        SCOPED_TRACE(std::string(kSentences[s].language) + " in " + kFaces[f] + (bold ? " bold" : ""));
        const CTextLayout layout(kSentences[s].text, style, cellWidth);
        EXPECT_EQ(layout.UnknownGlyphCount(), 0);
        EXPECT_LE(layout.Width(), cellWidth);
        EXPECT_EQ(layout.RightToLeft(), std::string(kSentences[s].language) == "Arabic");
        if (!bold) layout.Draw(cr, x, margin + (s + 1) * rowHeight, rowHeight);
      }
    }
  }
  cairo_destroy(cr);
  // The sheet is written to the screens directory so the glyphs can be looked at by eye.
  std::filesystem::create_directories(KV_SCREENS_DIR);
  const std::string png = std::string(KV_SCREENS_DIR) + "/text-scripts.png";
  EXPECT_EQ(cairo_surface_write_to_png(surface, png.c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(surface);
  ASSERT_TRUE(CFontTable::Instance().LoadFromArchive());
}

// Latin text in every face keeps the Latin family's glyphs: it measures as it does with the CJK
// families taken out of the face.
TEST_F(SkinText, LatinTextIsNotDrawnWithCjkGlyphs) {
  // The second table maps each face to its families minus any family containing "CJK", under ids
  // 200 and up.
  AddFaceFonts(16, false);
  std::string xml = "<Fonts>";
  for (size_t f = 0; f < std::size(kFaces); ++f) {
    std::string latin;
    std::stringstream families(CFontTable::Instance().Get(100 + int(f)).families);
    for (std::string family; std::getline(families, family, ',');) {
      if (family.find("CJK") == std::string::npos) latin += (latin.empty() ? "" : ",") + family;
    }
    xml += "<Face name=\"" + std::string(kFaces[f]) + "\" families=\"" + latin + "\"/>";
    xml += "<Font id=\"" + std::to_string(200 + f) + "\" face=\"" + kFaces[f] + "\" size=\"16\"/>";
  }
  // Widths are measured before Parse replaces the table, because that replacement drops fonts 100
  // and up.
  std::vector<int> widths;
  for (size_t f = 0; f < std::size(kFaces); ++f) {
    TextStyle style;
    style.fontId = 100 + int(f);
    widths.push_back(CTextLayout(kSentences[0].text, style, 0).Width());
  }
  ASSERT_TRUE(CFontTable::Instance().Parse(xml + "</Fonts>"));
  for (size_t f = 0; f < std::size(kFaces); ++f) {
    SCOPED_TRACE(kFaces[f]);
    TextStyle style;
    style.fontId = 200 + int(f);
    // An equal width means the Latin sentence used no glyph from a CJK family.
    EXPECT_EQ(widths[f], CTextLayout(kSentences[0].text, style, 0).Width());
  }
  ASSERT_TRUE(CFontTable::Instance().LoadFromArchive());
}

TEST_F(SkinText, CharactersNoFontHasAreCounted) {
  AddFaceFonts(16, false);
  for (size_t f = 0; f < std::size(kFaces); ++f) {
    SCOPED_TRACE(kFaces[f]);
    TextStyle style;
    style.fontId = 100 + int(f);
    // U+E000 is a private-use character that no face draws, so every face must count at least one
    // unknown glyph.
    EXPECT_GT(CTextLayout(L"Install \xE000 now", style, 0).UnknownGlyphCount(), 0);
  }
  ASSERT_TRUE(CFontTable::Instance().LoadFromArchive());
}

// Threads laying out text in sizes no one has used yet load fonts into the font map at the same
// time; that must neither crash nor measure differently from one thread.
TEST_F(SkinText, LayoutsMadeOnSeveralThreadsMeasureAsOnOne) {
  const int kFonts = 32, kThreads = 4;
  std::string xml = "<Fonts><Face name=\"Skin\" families=\"Noto Sans,Noto Sans CJK SC\"/>";
  // Font i has size 9 + i / 2, giving 9 to 24 pixels. Odd ids are bold, so every font is a
  // distinct size and weight.
  for (int i = 0; i < kFonts; ++i) {
    xml += "<Font id=\"" + std::to_string(i) + "\" face=\"Skin\" size=\"" + std::to_string(9 + i / 2) +
           "\" bold=\"" + (i % 2 ? "true" : "false") + "\"/>";
  }
  ASSERT_TRUE(CFontTable::Instance().Parse(xml + "</Fonts>"));
  // The mix of scripts makes each layout load several fallback fonts per size.
  const std::wstring text = L"日本語 العربية हिन्दी ภาษาไทย Install 한국어 Русский";
  auto measure = [&](int fontId) {
    TextStyle style;
    style.fontId = fontId;
    style.wrap = true;
    const CTextLayout layout(text, style, 120);
    return std::make_pair(layout.Width(), layout.Height());
  };

  // Each thread writes only its own row, so the threads need no lock.
  std::vector<std::vector<std::pair<int, int>>> sizes(kThreads, std::vector<std::pair<int, int>>(kFonts));
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k) {
    threads.emplace_back([&, k] {
      for (int i = 0; i < kFonts; ++i) {
        // Thread k starts at font k × 8 and wraps around. Thread 2, for example, measures fonts 16
        // to 31 and then 0 to 15.
        const int id = (i + k * kFonts / kThreads) % kFonts;  // each thread starts on fonts of its own
        sizes[k][id] = measure(id);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int id = 0; id < kFonts; ++id) {
    // The reference is measured on the main thread after all threads have joined, with the fonts
    // already loaded.
    const auto expected = measure(id);
    for (int k = 0; k < kThreads; ++k) EXPECT_EQ(sizes[k][id], expected) << "font " << id << ", thread " << k;
  }
  ASSERT_TRUE(CFontTable::Instance().LoadFromArchive());
}

}  // namespace
