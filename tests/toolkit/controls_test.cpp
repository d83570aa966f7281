// Controls in a window driven through the headless host: pointer states, notifications, tabs,
// radio groups, combo lists and links.
#include <gtest/gtest.h>

#include "ToolkitFixture.h"
#include "toolkit/Controls.h"

using namespace toolkit;
using namespace toolkit_test;

namespace {

const char kButtons[] = R"(<Window size="300,200" caption="40">
  <VerticalLayout>
    <HorizontalLayout height="40">
      <Label name="title" text="Title"/>
      <Button name="close" width="30" height="30" normalimage="n.png" hotimage="h.png" pushedimage="p.png"/>
    </HorizontalLayout>
    <HorizontalLayout height="50">
      <Button name="ok" width="100" text="OK"/>
      <Button name="off" width="100" text="Off" enabled="false"/>
    </HorizontalLayout>
    <Control/>
  </VerticalLayout>
</Window>)";

}  // namespace

class ToolkitControls : public ToolkitTest {};

TEST_F(ToolkitControls, ButtonGoesHotThenPushedAndClicksOnlyWhenReleasedOverIt) {
  auto window = OpenWindow(kButtons);
  CHeadlessHost& host = HostOf(*window);
  auto* ok = window->FindControl<CButton>(L"ok");
  ASSERT_NE(ok, nullptr);
  host.Render();  // lays the tree out
  const Point at = Center(ok);

  host.ClearInvalidated();
  host.MouseMove(at.x, at.y);
  EXPECT_EQ(window->MouseTargetAt(at.x, at.y), ok);
  EXPECT_FALSE(ok->IsPushed());
  // The hot button is repainted.
  const Rect dirty = host.Invalidated();
  EXPECT_TRUE(dirty.Contains(ok->GetPos().x, ok->GetPos().y));
  EXPECT_TRUE(dirty.Contains(ok->GetPos().x + ok->GetPos().width - 1, ok->GetPos().y + ok->GetPos().height - 1));

  host.MouseDown(at.x, at.y);
  EXPECT_TRUE(ok->IsPushed());
  // Dragged off, the button is no longer pushed; released there, it does not click.
  host.MouseMove(at.x, 150);
  EXPECT_FALSE(ok->IsPushed());
  EXPECT_TRUE(ok->IsPressed());
  host.MouseUp(at.x, 150);
  EXPECT_TRUE(window->Senders("click").empty());

  // Pressed and released over it: one click from "ok".
  host.MouseMove(at.x, at.y);
  host.MouseDown(at.x, at.y);
  host.MouseMove(at.x + 5, at.y);
  EXPECT_TRUE(ok->IsPushed());
  host.MouseUp(at.x + 5, at.y);
  EXPECT_EQ(window->Senders("click"), std::vector<std::wstring>{L"ok"});
  EXPECT_FALSE(ok->IsPushed());

  // A disabled button takes no click and does not turn hot.
  CControl* off = window->FindControl(L"off");
  const Point offAt = Center(off);
  host.Click(offAt.x, offAt.y);
  EXPECT_EQ(window->Senders("click").size(), 1u);
  // Enabled again, it clicks.
  off->SetEnabled(true);
  host.Click(offAt.x, offAt.y);
  EXPECT_EQ(window->Senders("click"), (std::vector<std::wstring>{L"ok", L"off"}));
  // Disabled while held, the press is dropped.
  host.MouseDown(at.x, at.y);
  ok->SetEnabled(false);
  host.MouseUp(at.x, at.y);
  EXPECT_EQ(window->Senders("click").size(), 2u);
}

TEST_F(ToolkitControls, ButtonShowsThePictureOfItsState) {
  Mount({{"skin/test.xml", kButtons},
         {"skin/n.png", MakePng(2, 2, 0xFF0000FF)},
         {"skin/h.png", MakePng(2, 2, 0xFF00FF00)},
         {"skin/p.png", MakePng(2, 2, 0xFFFF0000)}});
  CRecordingWindow window("TestWnd", "test.xml");
  ASSERT_TRUE(window.Create());
  CHeadlessHost& host = HostOf(window);
  host.Render();
  CControl* close = window.FindControl(L"close");
  const Point at = Center(close);
  EXPECT_EQ(PixelAt(host.Render(), at.x, at.y), 0xFF0000FFu);
  host.MouseMove(at.x, at.y);
  EXPECT_EQ(PixelAt(host.Render(), at.x, at.y), 0xFF00FF00u);
  host.MouseDown(at.x, at.y);
  EXPECT_EQ(PixelAt(host.Render(), at.x, at.y), 0xFFFF0000u);
  host.MouseUp(at.x, at.y);
  host.MouseLeave();
  EXPECT_EQ(PixelAt(host.Render(), at.x, at.y), 0xFF0000FFu);
}

TEST_F(ToolkitControls, CaptionStripMovesTheWindowExceptOverControlsThatTakeClicks) {
  auto window = OpenWindow(kButtons);
  CHeadlessHost& host = HostOf(*window);
  host.Render();
  const Point close = Center(window->FindControl(L"close"));
  EXPECT_TRUE(host.IsCaptionPoint(10, 10));         // over the title label
  EXPECT_FALSE(host.IsCaptionPoint(close.x, close.y));  // over the close button
  EXPECT_FALSE(host.IsCaptionPoint(10, 45));        // below the strip
  // A disabled control takes no clicks: the strip moves the window there.
  window->FindControl(L"close")->SetEnabled(false);
  EXPECT_TRUE(host.IsCaptionPoint(close.x, close.y));
}

TEST_F(ToolkitControls, TabSwitchChangesWhatIsShownAndHit) {
  auto window = OpenWindow(R"(<Window size="200,100"><TabLayout name="tabs">
      <Button name="first" text="1"/>
      <VerticalLayout><Button name="second" text="2"/></VerticalLayout>
    </TabLayout></Window>)");
  CHeadlessHost& host = HostOf(*window);
  auto* tabs = window->FindControl<CTabLayout>(L"tabs");
  ASSERT_NE(tabs, nullptr);
  host.Click(100, 50);
  EXPECT_EQ(window->Senders("click"), std::vector<std::wstring>{L"first"});

  // Hovering "first", then the page switches: the hidden button is no longer hot or hit.
  host.MouseMove(100, 50);
  ASSERT_TRUE(tabs->SelectItem(1));
  EXPECT_EQ(tabs->GetCurSel(), 1);
  host.Click(100, 50);
  EXPECT_EQ(window->Senders("click"), (std::vector<std::wstring>{L"first", L"second"}));
  EXPECT_FALSE(window->FindControl(L"first")->IsVisible());
}

TEST_F(ToolkitControls, OptionsOfAGroupClearEachOtherWithinOneWindow) {
  const char layout[] = R"(<Window size="300,100"><VerticalLayout>
      <HorizontalLayout height="30"><Option name="en" group="lang" selected="true"/><Option name="de" group="lang"/></HorizontalLayout>
      <HorizontalLayout height="30"><Option name="fr" group="lang"/><Option name="dark" group="theme" selected="true"/>
        <CheckBox name="agree"/></HorizontalLayout>
    </VerticalLayout></Window>)";
  Mount({{"skin/test.xml", layout}});
  CRecordingWindow window("TestWnd", "test.xml"), other("OtherWnd", "test.xml");
  ASSERT_TRUE(window.Create());
  ASSERT_TRUE(other.Create());
  CHeadlessHost& host = HostOf(window);
  host.Render();
  window.notes.clear();
  auto option = [&](CRecordingWindow& w, const wchar_t* name) { return w.FindControl<COption>(name); };

  const Point fr = Center(option(window, L"fr"));
  host.Click(fr.x, fr.y);
  EXPECT_TRUE(option(window, L"fr")->IsSelected());
  EXPECT_FALSE(option(window, L"en")->IsSelected());
  EXPECT_FALSE(option(window, L"de")->IsSelected());
  EXPECT_TRUE(option(window, L"dark")->IsSelected());  // another group
  EXPECT_TRUE(option(other, L"en")->IsSelected());     // another window
  ASSERT_EQ(window.notes.size(), 2u);
  EXPECT_EQ(window.notes[0].type, "selectchanged");
  EXPECT_EQ(window.notes[0].sender, L"fr");
  EXPECT_EQ(window.notes[1].type, "click");

  // Pressing the selected option again keeps it selected and changes nothing.
  host.Click(fr.x, fr.y);
  EXPECT_TRUE(option(window, L"fr")->IsSelected());
  EXPECT_EQ(window.Senders("selectchanged").size(), 1u);
  EXPECT_EQ(window.Senders("click").size(), 2u);

  // Selected from code: the group follows, no notification unless asked for.
  option(window, L"de")->Selected(true, false);
  EXPECT_FALSE(option(window, L"fr")->IsSelected());
  EXPECT_EQ(window.Senders("selectchanged").size(), 1u);

  // A check box toggles on each press and reports each change.
  auto* agree = window.FindControl<CCheckBox>(L"agree");
  const Point at = Center(agree);
  host.Click(at.x, at.y);
  EXPECT_TRUE(agree->IsChecked());
  host.Click(at.x, at.y);
  EXPECT_FALSE(agree->IsChecked());
  EXPECT_EQ(window.Senders("selectchanged"), (std::vector<std::wstring>{L"fr", L"agree", L"agree"}));
}

TEST_F(ToolkitControls, ComboOffersVisibleItemsAndReportsTheChoice) {
  auto window = OpenWindow(R"(<Window size="200,200"><VerticalLayout>
      <Combo name="lang" height="20" selectedid="0" bkcolor="#FFFFFFFF"><Item text="English"/><Item text="Deutsch" visible="false"/><Item text="Francais"/></Combo>
      <Button name="below" height="60" bkcolor="#FFFF0000"/>
      <Control/>
    </VerticalLayout></Window>)");
  CHeadlessHost& host = HostOf(*window);
  auto* combo = window->FindControl<CCombo>(L"lang");
  ASSERT_NE(combo, nullptr);
  host.Render();
  window->notes.clear();
  const Point at = Center(combo);

  host.Click(at.x, at.y);
  ASSERT_TRUE(combo->IsOpen());
  EXPECT_EQ(combo->OfferedItems(), (std::vector<int>{0, 2}));
  const Rect list = combo->ListRect();
  EXPECT_EQ(list.y, 20);  // below the combo
  EXPECT_EQ(list.height, 2 * 20 + 2);
  // The list is drawn over the button under it.
  cairo_surface_t* frame = host.Render();
  EXPECT_EQ(PixelAt(frame, list.x + list.width - 3, list.y + list.height - 3), 0xFFFFFFFFu);
  EXPECT_EQ(PixelAt(frame, list.x + list.width - 3, list.y + list.height + 5), 0xFFFF0000u);

  // The second line is the third item: the hidden one is skipped.
  const int secondLine = list.y + 1 + 20 + 10;
  EXPECT_EQ(combo->ListItemAt(at.x, secondLine), 2);
  host.Click(at.x, secondLine);
  EXPECT_FALSE(combo->IsOpen());
  EXPECT_EQ(combo->GetCurSel(), 2);
  ASSERT_EQ(window->notes.size(), 1u);
  EXPECT_EQ(window->notes[0].type, "itemselect");
  EXPECT_EQ(window->notes[0].sender, L"lang");
  EXPECT_EQ(window->notes[0].text, L"Francais");

  // Escape closes without a choice; a press elsewhere closes and is used up by it.
  host.Click(at.x, at.y);
  host.KeyPress(Key::Escape);
  EXPECT_FALSE(combo->IsOpen());
  host.Click(at.x, at.y);
  ASSERT_TRUE(combo->IsOpen());
  host.Click(at.x, 150);
  EXPECT_FALSE(combo->IsOpen());
  EXPECT_TRUE(window->Senders("click").empty());  // neither press reached the button under the list
  EXPECT_EQ(window->Senders("itemselect").size(), 1u);

  // Keys: Up goes to the first offered item, Return chooses it.
  host.Click(at.x, at.y);
  host.KeyPress(Key::Up);
  host.KeyPress(Key::Return);
  EXPECT_EQ(combo->GetCurSel(), 0);
  EXPECT_EQ(window->Senders("itemselect").size(), 2u);

  // A hidden item cannot be selected; hiding the last offered one leaves one line.
  EXPECT_FALSE(combo->SelectItem(1));
  combo->SetItemVisible(2, false);
  EXPECT_EQ(combo->OfferedItems(), std::vector<int>{0});
}

TEST_F(ToolkitControls, ComboListScrollsWhenTheWindowIsTooShort) {
  auto window = OpenWindow(R"(<Window size="200,100"><VerticalLayout>
      <Combo name="c" height="20"><Item text="0"/><Item text="1"/><Item text="2"/><Item text="3"/><Item text="4"/>
        <Item text="5"/><Item text="6"/></Combo><Control/></VerticalLayout></Window>)");
  CHeadlessHost& host = HostOf(*window);
  auto* combo = window->FindControl<CCombo>(L"c");
  host.Render();
  host.Click(100, 10);
  ASSERT_TRUE(combo->IsOpen());
  const Rect list = combo->ListRect();
  EXPECT_LE(list.y + list.height, 100);
  EXPECT_EQ(combo->ListItemAt(100, list.y + 5), 0);
  host.Wheel(100, list.y + 5, -2);
  EXPECT_EQ(combo->ListItemAt(100, list.y + 5), 2);
  host.Click(100, list.y + 5);
  EXPECT_EQ(combo->GetCurSel(), 2);
}

TEST_F(ToolkitControls, TextReportsTheTargetOfTheClickedLink) {
  auto window = OpenWindow(R"(<Window size="400,60"><VerticalLayout>
      <Text name="terms" height="30" text="{a https://example.invalid/terms}Terms of use{/a} and more text"/>
      <Text name="plain" text="no links here"/>
    </VerticalLayout></Window>)");
  CHeadlessHost& host = HostOf(*window);
  host.Render();
  auto* terms = window->FindControl<CText>(L"terms");
  EXPECT_TRUE(terms->TakesMouse());
  EXPECT_FALSE(window->FindControl(L"plain")->TakesMouse());

  host.Click(terms->GetPos().x + 10, terms->GetPos().y + 8);
  ASSERT_EQ(window->Senders("link").size(), 1u);
  EXPECT_EQ(window->notes.back().text, L"https://example.invalid/terms");
  // Past the link's text nothing is reported.
  host.Click(terms->GetPos().x + 380, terms->GetPos().y + 8);
  EXPECT_EQ(window->Senders("link").size(), 1u);
}
