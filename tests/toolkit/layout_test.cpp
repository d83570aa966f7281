// Layout of the control tree and how layout files become trees.
#include <gtest/gtest.h>

#include "ToolkitFixture.h"
#include "toolkit/Controls.h"
#include "toolkit/DialogBuilder.h"
#include "toolkit/LayoutBuilder.h"

using namespace toolkit;
using namespace toolkit_test;

namespace {

// Joins x, y, width and height into one string, so a failed comparison prints the whole rectangle.
std::string RectText(const Rect& r) {
  return std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.width) + "," + std::to_string(r.height);
}

// One control to look up by name and the rectangle it must end up with.
struct Expected {
  const wchar_t* name;
  Rect rect;
};

// A labelled layout snippet, the size given to its root, and the rectangles expected after layout.
// Controls not listed, such as hidden ones, are not checked.
struct LayoutCase {
  const char* what;
  const char* xml;
  Size size;
  std::vector<Expected> expected;
};

}  // namespace

// Worked numbers for each case. First: 300 - 50 - 30 leaves 220, split into 110 each. Second: 101
// - 20 leaves 81, so b gets 40 and c the extra pixel. Third: the inset leaves 80x90 at (10,5); a's
// padding 2,3,4,5 puts it at (12,8), 74 wide; b starts at 8+20+5+4 = 37 and reaches 95. Sixth: the
// row sits below top at y 15; f's pos is added to the row's origin, giving (15,35). Eighth: the
// inset leaves 46x44; the fixed child starts at 1+2, 2+2.
TEST(ToolkitLayout, PlacesChildrenAsTheLayoutSays) {
  const std::vector<LayoutCase> cases = {
      {"fixed and stretching children share the rest equally",
       R"(<VerticalLayout><Control name="a" height="50"/><Control name="b"/><Control name="c" height="30"/><Control name="d"/></VerticalLayout>)",
       {100, 300},
       {{L"a", {0, 0, 100, 50}}, {L"b", {0, 50, 100, 110}}, {L"c", {0, 160, 100, 30}}, {L"d", {0, 190, 100, 110}}}},
      {"the last stretching child takes the odd pixels",
       R"(<HorizontalLayout><Control name="a" width="20"/><Control name="b"/><Control name="c"/></HorizontalLayout>)",
       {101, 40},
       {{L"a", {0, 0, 20, 40}}, {L"b", {20, 0, 40, 40}}, {L"c", {60, 0, 41, 40}}}},
      {"inset, child padding and a child's padding",
       R"(<VerticalLayout inset="10,5,10,5" childpadding="4"><Control name="a" height="20" padding="2,3,4,5"/><Control name="b"/></VerticalLayout>)",
       {100, 100},
       {{L"a", {12, 8, 74, 20}}, {L"b", {10, 37, 80, 58}}}},
      {"a fixed width in a vertical layout stays at the left",
       R"(<VerticalLayout><Control name="a" width="30" height="10" padding="5,0,0,0"/></VerticalLayout>)",
       {100, 100},
       {{L"a", {5, 0, 30, 10}}}},
      {"hidden children take no room and no child padding",
       R"(<VerticalLayout childpadding="10"><Control name="a" height="30"/><Control name="b" height="50" visible="false"/><Control name="c"/></VerticalLayout>)",
       {100, 100},
       {{L"a", {0, 0, 100, 30}}, {L"c", {0, 40, 100, 60}}}},
      {"floating children sit at pos within their parent, outside the flow",
       R"(<VerticalLayout inset="5,5,5,5"><Control name="top" height="10"/>
            <HorizontalLayout name="row"><Control name="f" float="true" pos="10,20,30,40"/><Control name="s"/></HorizontalLayout>
          </VerticalLayout>)",
       {200, 100},
       {{L"row", {5, 15, 190, 80}}, {L"f", {15, 35, 30, 40}}, {L"s", {5, 15, 190, 80}}}},
      {"nested layouts",
       R"(<HorizontalLayout childpadding="2"><VerticalLayout name="side" width="40"><Control name="a" height="10"/><Control name="b"/></VerticalLayout><Control name="c"/></HorizontalLayout>)",
       {100, 50},
       {{L"side", {0, 0, 40, 50}}, {L"a", {0, 0, 40, 10}}, {L"b", {0, 10, 40, 40}}, {L"c", {42, 0, 58, 50}}}},
      {"a container stacks its children, fixed sizes at the top left",
       R"(<Container inset="1,2,3,4"><Control name="fill"/><Control name="fixed" width="10" height="10" padding="2,2,0,0"/></Container>)",
       {50, 50},
       {{L"fill", {1, 2, 46, 44}}, {L"fixed", {3, 4, 10, 10}}}},
      {"a tab layout shows its selected child only",
       R"(<TabLayout selectedid="1" inset="2,2,2,2"><Control name="p0"/><Control name="p1"/></TabLayout>)",
       {60, 40},
       {{L"p1", {2, 2, 56, 36}}}},
  };
  for (const LayoutCase& c : cases) {
    // Tags any failure inside the loop with the case's description.
    SCOPED_TRACE(c.what);
    std::unique_ptr<CControl> root = CLayoutBuilder().BuildFromXml(c.xml);
    ASSERT_NE(root, nullptr);
    // Setting the root's rectangle is what runs the layout pass over the whole tree.
    root->SetPos(Rect{0, 0, c.size.width, c.size.height});
    for (const Expected& e : c.expected) {
      CControl* control = root->FindControl(e.name);
      ASSERT_NE(control, nullptr);
      // Comparing as text shows all four numbers on failure; the control's class is added to tell
      // the nested layouts apart.
      EXPECT_EQ(RectText(control->GetPos()), RectText(e.rect)) << "control " << control->GetClass();
    }
  }
}

TEST(ToolkitLayout, TabLayoutHidesTheOtherPages) {
  std::unique_ptr<CControl> root = CLayoutBuilder().BuildFromXml(
      R"(<TabLayout name="tabs"><Control name="p0"/><Control name="p1"/><Control name="p2"/></TabLayout>)");
  auto* tabs = dynamic_cast<CTabLayout*>(root.get());
  ASSERT_NE(tabs, nullptr);
  root->SetPos(Rect{0, 0, 50, 50});
  // Without selectedid the first page is selected.
  EXPECT_EQ(tabs->GetCurSel(), 0);
  EXPECT_TRUE(tabs->FindControl(L"p0")->IsVisible());
  EXPECT_FALSE(tabs->FindControl(L"p1")->IsVisible());

  EXPECT_TRUE(tabs->SelectItem(2));
  EXPECT_EQ(tabs->GetCurSel(), 2);
  EXPECT_FALSE(tabs->FindControl(L"p0")->IsVisible());
  EXPECT_TRUE(tabs->FindControl(L"p2")->IsVisible());
  // The hit test at (10,10) lands on the shown page, not on the hidden pages that share its
  // rectangle.
  EXPECT_EQ(root->ControlAt(10, 10), tabs->FindControl(L"p2"));

  // Index 3 is past the three pages: the call fails and the selection stays at 2.
  EXPECT_FALSE(tabs->SelectItem(3));
  EXPECT_EQ(tabs->GetCurSel(), 2);
}

TEST(ToolkitLayout, VerticalScrollFollowsTheWheelWithinItsRange) {
  std::unique_ptr<CControl> root = CLayoutBuilder().BuildFromXml(
      R"(<VerticalLayout name="list" vscrollbar="true" inset="0,10,0,10">
           <Control name="c0" height="40"/><Control name="c1" height="40"/><Control name="c2" height="40"/>
           <Control name="c3" height="40"/><Control name="c4" height="40"/></VerticalLayout>)");
  auto* list = dynamic_cast<CVerticalLayout*>(root.get());
  ASSERT_NE(list, nullptr);
  // Worked number: the inset takes 10 at the top and bottom, leaving 100 of room for 5 x 40 = 200
  // of content, so the range is 100.
  list->SetPos(Rect{0, 0, 100, 120});
  EXPECT_EQ(list->GetScrollRange(), 100);  // 200 of content in 100 of room

  // One notch towards the user moves the content up by a step; the wheel over a child reaches
  // the layout.
  CControl* c1 = list->FindControl(L"c1");
  // A negative delta is one notch towards the user. The true result shows that the layout took the
  // wheel even though (50,50) lies over a child.
  EXPECT_TRUE(list->OnMouseWheel(50, 50, -1));
  EXPECT_EQ(list->GetScrollPos(), CVerticalLayout::kScrollStep);
  // c1's unscrolled top is 10 + 40; scrolling by one step moves it up by that step.
  EXPECT_EQ(c1->GetPos().y, 10 + 40 - CVerticalLayout::kScrollStep);
  EXPECT_EQ(list->ControlAt(50, 15), list->FindControl(L"c1"));
  // Content scrolled out of view under the inset is not hit.
  EXPECT_EQ(list->ControlAt(50, 5), list);

  // The thin bar at the right edge: its thumb is at the top of the track, then at the bottom.
  auto thumbAt = [&](int y) {
    // Paints the layout into a 100x120 ARGB surface and reads the alpha at x 96, near the right
    // edge. Alpha of at least 0x80 counts as the thumb being drawn at that row.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 100, 120);
    cairo_t* cr = cairo_create(surface);
    list->Paint(cr);
    cairo_destroy(cr);
    const uint32_t alpha = PixelAt(surface, 96, y) >> 24;
    cairo_surface_destroy(surface);
    return alpha >= 0x80;
  };
  list->SetScrollPos(0);
  EXPECT_TRUE(thumbAt(12));
  EXPECT_FALSE(thumbAt(107));
  // Ten notches would move further than the range, so the position stops at 100.
  list->OnMouseWheel(50, 50, -10);
  EXPECT_EQ(list->GetScrollPos(), 100);
  // c4's unscrolled top is 10 + 4 x 40 = 170; minus the full range of 100 it sits at 70.
  EXPECT_EQ(list->FindControl(L"c4")->GetPos().y, 70);
  EXPECT_FALSE(thumbAt(12));
  EXPECT_TRUE(thumbAt(107));
  // Ten notches the other way stop at 0, the bottom of the range.
  list->OnMouseWheel(50, 50, 10);
  EXPECT_EQ(list->GetScrollPos(), 0);

  // Without the scroll bar the wheel is not used.
  std::unique_ptr<CControl> plain = CLayoutBuilder().BuildFromXml(R"(<VerticalLayout><Control height="400"/></VerticalLayout>)");
  plain->SetPos(Rect{0, 0, 100, 100});
  // The content is taller than the room, but without vscrollbar the layout still reports the wheel
  // as not used.
  EXPECT_FALSE(plain->OnMouseWheel(10, 10, -1));
}

// Adds nothing to ToolkitTest; it is used for builder tests that need files in the archive.
class ToolkitBuilder : public ToolkitTest {};

TEST_F(ToolkitBuilder, BuildsWindowsWithIncludesAndSkipsWhatItDoesNotKnow) {
  Mount({{"skin/main.xml",
          R"(<Window size="320,200" caption="30" roundcorner="6" bkcolor="#FF102030" transparent="true" sizebox="4,4,4,4">
               <VerticalLayout name="body">
                 <Sparkle name="unknown"><Label name="lost"/></Sparkle>
                 <Label name="title" text="Hello" glow="true" height="20"/>
                 <Include source="part.xml"/>
                 <Combo name="combo" selectedid="2"><Item text="one"/><Item text="two" visible="false"/><Item text="three"/></Combo>
                 <Label name="after"/>
               </VerticalLayout>
             </Window>)"},
         {"skin/part.xml", R"(<HorizontalLayout name="part" height="40"><Button name="ok" text="OK"/><Include source="leaf.xml"/></HorizontalLayout>)"},
         {"skin/leaf.xml", R"(<Label name="leaf"/>)"},
         {"skin/loop.xml", R"(<VerticalLayout name="loop"><Include source="loop.xml"/></VerticalLayout>)"}});
  WindowAttributes window;
  // The attributes of the Window element are written into the struct passed in. The control
  // returned is the Window's child, not the Window element itself.
  std::unique_ptr<CControl> root = CLayoutBuilder().BuildFromArchive("main.xml", &window);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->GetName(), L"body");
  EXPECT_EQ(window.size.width, 320);
  EXPECT_EQ(window.size.height, 200);
  EXPECT_EQ(window.caption, 30);
  EXPECT_EQ(window.roundCorner, 6);
  EXPECT_EQ(window.bkColor, 0xFF102030u);
  EXPECT_TRUE(window.transparent);

  // The unknown Sparkle element is skipped along with everything inside it, while its siblings
  // after it are still built.
  EXPECT_EQ(root->FindControl(L"unknown"), nullptr);
  EXPECT_EQ(root->FindControl(L"lost"), nullptr);
  ASSERT_NE(root->FindControl(L"title"), nullptr);
  EXPECT_EQ(root->FindControl(L"title")->GetText(), L"Hello");
  EXPECT_EQ(root->FindControl(L"title")->GetFixedHeight(), 20);
  EXPECT_NE(dynamic_cast<CButton*>(root->FindControl(L"ok")), nullptr);
  EXPECT_NE(root->FindControl(L"leaf"), nullptr);
  EXPECT_NE(root->FindControl(L"after"), nullptr);
  // An included file's root is inserted in place of the Include element, so the button's parent is
  // the part layout.
  EXPECT_EQ(root->FindControl(L"ok")->GetParent(), root->FindControl(L"part"));

  auto* combo = dynamic_cast<CCombo*>(root->FindControl(L"combo"));
  ASSERT_NE(combo, nullptr);
  // The hidden item still counts: three items, with the one at index 1 reported as not visible.
  EXPECT_EQ(combo->GetCount(), 3);
  EXPECT_FALSE(combo->IsItemVisible(1));
  EXPECT_EQ(combo->GetCurSel(), 2);
  EXPECT_EQ(combo->GetItemText(2), L"three");

  // A file that includes itself stops at the nesting limit instead of recursing forever.
  std::unique_ptr<CControl> loop = CLayoutBuilder().BuildFromArchive("loop.xml");
  ASSERT_NE(loop, nullptr);
  int depth = 0;
  // Follows first children down from the root and counts the levels. The limit on self-inclusion
  // keeps the count below 20.
  for (CControl* c = loop.get(); c;) {
    auto* container = dynamic_cast<CContainer*>(c);
    c = container && container->GetCount() ? container->GetItemAt(0) : nullptr;
    ++depth;
  }
  EXPECT_LT(depth, 20);

  // A missing file and truncated XML both return null rather than a partial tree.
  EXPECT_EQ(CLayoutBuilder().BuildFromArchive("absent.xml"), nullptr);
  EXPECT_EQ(CLayoutBuilder().BuildFromXml("<VerticalLayout><Label"), nullptr);
}

TEST_F(ToolkitBuilder, DialogBuilderFindsLanguageTextsBySectionAndKey) {
  // Sections are the named layouts inside language_english, and keys are the names of the labels
  // within them. The "shared" key appears in both sections.
  Mount({{"language/language_english.xml",
          R"(<VerticalLayout><VerticalLayout name="language_english">
               <VerticalLayout name="install_page"><Label name="install_btn" text="Install now"/><Label name="shared" text="in install"/></VerticalLayout>
               <VerticalLayout name="message_page"><Label name="CancelDesText" text="Are you {c #FF0000}sure{/c}?"/><Label name="shared" text="in message"/></VerticalLayout>
             </VerticalLayout></VerticalLayout>)"}});
  CDialogBuilder dialogs;
  const std::string path = "language/language_english.xml";
  std::wstring text;
  EXPECT_TRUE(dialogs.FindText(path, L"install_page", L"install_btn", text));
  EXPECT_EQ(text, L"Install now");
  EXPECT_TRUE(dialogs.FindText(path, L"message_page", L"CancelDesText", text));
  // The text comes back with its markup as written.
  EXPECT_EQ(text, L"Are you {c #FF0000}sure{/c}?");
  // The same key in two sections: the section decides.
  EXPECT_TRUE(dialogs.FindText(path, L"message_page", L"shared", text));
  EXPECT_EQ(text, L"in message");
  // A key from another section is not found, so the lookup is scoped to its section.
  EXPECT_FALSE(dialogs.FindText(path, L"message_page", L"install_btn", text));
  EXPECT_FALSE(dialogs.FindText(path, L"no_page", L"install_btn", text));
  // A language file that is not in the archive gives false.
  EXPECT_FALSE(dialogs.FindText("language/language_klingon.xml", L"install_page", L"install_btn", text));

  // The tree is built once per path.
  EXPECT_EQ(dialogs.Load(path), dialogs.Load(path));
}

TEST_F(ToolkitBuilder, IncludeFromTheArchiveRootWithALeadingSlash) {
  Mount({{"skin/main.xml",
          R"(<Window size="100,100"><VerticalLayout name="body">
               <Include source="/configure/settings.xml"/>
               <Include source="page.xml"/>
               <Include source="configure/settings.xml"/>
             </VerticalLayout></Window>)"},
         {"skin/page.xml", R"(<Label name="from_skin"/>)"},
         {"configure/settings.xml", R"(<VerticalLayout name="config"><Label name="Site_id" text="61"/></VerticalLayout>)"}});
  std::unique_ptr<CControl> root = CLayoutBuilder().BuildFromArchive("main.xml");
  ASSERT_NE(root, nullptr);
  ASSERT_NE(root->FindControl(L"Site_id"), nullptr);
  EXPECT_EQ(root->FindControl(L"Site_id")->GetText(), L"61");
  EXPECT_NE(root->FindControl(L"from_skin"), nullptr);
  // Without the slash the path stays in the skin folder, where there is no such file.
  EXPECT_EQ(static_cast<CContainer*>(root.get())->GetCount(), 2);
}

TEST_F(ToolkitBuilder, TextFileBecomesTheTextAsItStands) {
  // Marks written in the file are shown, not obeyed; line ends of every kind become breaks.
  const std::string file = "\xEF\xBB\xBF" "1. Grant {n} of {a}licence{/a}, {f 2}big{/f} }{\r\nsecond line\rthird\n\nafter a blank\n\n";
  Mount({{"skin/main.xml",
          R"(<Window size="300,400"><VerticalLayout>
               <Text name="licence" textfile="license/license_english.txt" font="0"/>
               <Label name="rooted" textfile="/license/license_english.txt"/>
               <Text name="missing" textfile="license/license_klingon.txt"/>
               <Label name="after" text="still built"/>
             </VerticalLayout></Window>)"},
         {"license/license_english.txt", file}});
  std::unique_ptr<CControl> root = CLayoutBuilder().BuildFromArchive("main.xml");
  ASSERT_NE(root, nullptr);
  CControl* licence = root->FindControl(L"licence");
  ASSERT_NE(licence, nullptr);

  // No links and no runs means that none of the braces in the file were taken as marks.
  const ParsedMarkup parsed = ParseMarkup(licence->GetText());
  EXPECT_TRUE(parsed.links.empty());
  EXPECT_TRUE(parsed.runs.empty());
  std::string shown = parsed.text;
  const std::string joiner = "\xE2\x81\xA0";
  // Removes every joiner before comparing, so the check covers only the visible characters and the
  // line breaks.
  for (size_t at; (at = shown.find(joiner)) != std::string::npos;) shown.erase(at, joiner.size());
  EXPECT_EQ(shown, "1. Grant {n} of {a}licence{/a}, {f 2}big{/f} }{\nsecond line\nthird\n\nafter a blank");
  // The joiner takes no room and draws no box.
  CTextLayout layout(licence->GetText(), TextStyle{}, 0);
  // The laid-out text, joiners included, has no glyph the fonts cannot draw.
  EXPECT_EQ(layout.UnknownGlyphCount(), 0);
  // Converted plain text must measure the same as the raw string, so the inserted joiners add no
  // width.
  EXPECT_EQ(CTextLayout(PlainTextToMarkup("ab {q} cd"), TextStyle{}, 0).Width(),
            CTextLayout(L"ab {q} cd", TextStyle{}, 0).Width());

  // The rooted path reads the same file, so both controls hold identical text.
  EXPECT_EQ(root->FindControl(L"rooted")->GetText(), licence->GetText());
  // A missing file leaves the text empty and the rest of the layout is built.
  ASSERT_NE(root->FindControl(L"missing"), nullptr);
  EXPECT_EQ(root->FindControl(L"missing")->GetText(), L"");
  ASSERT_NE(root->FindControl(L"after"), nullptr);
}

// Worked numbers: the row is 650 wide with a 30 inset on each side. The sentence starts at 30 + 16
// (check box) + 8 (padding) = 54, and is natural + 2 + 3 wide from its textpadding. The link ends
// at 650 - 30 = 620, and the gap takes whatever lies between the two.
TEST(ToolkitLayout, AutoWidthFollowsTheTextAndGivesWayWhenTheRowIsShort) {
  const std::wstring sentence = L"I have read and accept the {a}License Agreement{/a}";
  TextStyle style;
  style.fontId = 0;
  // The expected widths add one pixel to the measured text width.
  const int natural = CTextLayout(sentence, style, 0).Width() + 1;
  const int link = CTextLayout(L"{a}Custom install{/a}", style, 0).Width() + 1;
  // The sentence must be wider than 100 for the squeezed row later in the test to make sense.
  ASSERT_GT(natural, 100);

  std::unique_ptr<CControl> root = CLayoutBuilder().BuildFromXml(
      R"(<HorizontalLayout inset="30,0,30,0"><CheckBox name="box" width="16"/>
           <Text name="sentence" autowidth="true" padding="8,0,0,0" textpadding="2,0,3,0" font="0"/>
           <Control name="gap"/><Text name="link" autowidth="true" font="0"/></HorizontalLayout>)");
  ASSERT_NE(root, nullptr);
  root->FindControl(L"sentence")->SetText(sentence);
  root->FindControl(L"link")->SetText(L"{a}Custom install{/a}");
  root->SetPos(Rect{0, 0, 650, 20});
  EXPECT_EQ(RectText(root->FindControl(L"sentence")->GetPos()), RectText({54, 0, natural + 5, 20}));
  EXPECT_EQ(RectText(root->FindControl(L"link")->GetPos()), RectText({620 - link, 0, link, 20}));
  EXPECT_EQ(root->FindControl(L"gap")->GetPos().width, 620 - link - (54 + natural + 5));

  // A longer text widens the control at the next layout.
  root->FindControl(L"sentence")->SetText(sentence + L" and more");
  root->SetPos(Rect{0, 0, 650, 21});
  // A fresh SetPos lays the row out again, and the auto width now follows the longer text.
  EXPECT_GT(root->FindControl(L"sentence")->GetPos().width, natural + 5);

  // Too little room: the stretching gap is gone, the last text-sized child gives way first, and
  // nothing leaves the row.
  root->FindControl(L"sentence")->SetText(sentence);
  // The room left after the sentence and the inset is exactly 40, so the gap shrinks to 0 and the
  // link, as the last text-sized child, is cut to 40 while the sentence keeps its width.
  root->SetPos(Rect{0, 0, 54 + natural + 5 + 30 + 40, 20});
  EXPECT_EQ(root->FindControl(L"gap")->GetPos().width, 0);
  EXPECT_EQ(root->FindControl(L"sentence")->GetPos().width, natural + 5);
  EXPECT_EQ(root->FindControl(L"link")->GetPos().width, 40);
}
