// The one-line edit: typing, caret, selection, deletion, limits, input methods and scrolling.
#include <gtest/gtest.h>

#include "ToolkitFixture.h"
#include "toolkit/Controls.h"

using namespace toolkit;
using namespace toolkit_test;

class ToolkitEdit : public ToolkitTest {
 protected:
  void SetUp() override {
    ToolkitTest::SetUp();
    window_ = OpenWindow(R"(<Window size="300,80"><VerticalLayout>
        <Edit name="path" height="30" textcolor="#FF000000" bkcolor="#FFFFFFFF"/>
        <Edit name="short" height="30" width="60" maxchar="5"/>
        <Control/></VerticalLayout></Window>)");
    host_ = &HostOf(*window_);
    host_->Render();
    edit_ = window_->FindControl<CEdit>(L"path");
    ASSERT_NE(edit_, nullptr);
    Focus(edit_);
  }
  void Focus(CEdit* edit) {
    const Point at = Center(edit);
    host_->Click(at.x, at.y);
  }
  std::unique_ptr<CRecordingWindow> window_;
  CHeadlessHost* host_ = nullptr;
  CEdit* edit_ = nullptr;
};

TEST_F(ToolkitEdit, TypingMovingSelectingAndDeleting) {
  EXPECT_TRUE(edit_->HasFocus());
  EXPECT_TRUE(host_->TextInputActive());
  host_->Type("hello world");
  EXPECT_EQ(edit_->GetText(), L"hello world");
  EXPECT_EQ(edit_->GetCaret(), 11);

  // Shift+Left five times selects "world"; typing replaces the selection.
  for (int i = 0; i < 5; ++i) host_->KeyPress(Key::Left, kShift);
  EXPECT_EQ(edit_->SelBegin(), 6);
  EXPECT_EQ(edit_->SelEnd(), 11);
  host_->Type("there");
  EXPECT_EQ(edit_->GetText(), L"hello there");

  // Left without shift collapses a selection to its start; Home and End.
  host_->KeyPress(Key::Home, kShift);
  EXPECT_EQ(edit_->SelBegin(), 0);
  host_->KeyPress(Key::Left);
  EXPECT_EQ(edit_->GetCaret(), 0);
  EXPECT_EQ(edit_->SelBegin(), edit_->SelEnd());
  host_->KeyPress(Key::Delete);
  EXPECT_EQ(edit_->GetText(), L"ello there");
  host_->KeyPress(Key::End);
  host_->KeyPress(Key::Backspace);
  host_->KeyPress(Key::Backspace);
  EXPECT_EQ(edit_->GetText(), L"ello the");
  host_->KeyPress(Key::Right, kShift);  // at the end: nothing to select
  EXPECT_EQ(edit_->SelBegin(), edit_->SelEnd());

  // Characters of several bytes move and delete as one.
  edit_->SetText(L"");
  host_->Type("d\xC3\xA9j\xC3\xA0 \xE4\xBD\xA0");  // "déjà 你"
  host_->KeyPress(Key::Backspace);
  EXPECT_EQ(edit_->GetUtf8(), "d\xC3\xA9j\xC3\xA0 ");
  host_->KeyPress(Key::Home);
  host_->KeyPress(Key::Right);
  host_->KeyPress(Key::Right);
  EXPECT_EQ(edit_->GetCaret(), 3);
  host_->KeyPress(Key::Backspace);
  EXPECT_EQ(edit_->GetUtf8(), "dj\xC3\xA0 ");

  // Line breaks and control characters do not enter a one-line edit.
  edit_->SetText(L"");
  host_->Type("a\nb\tc");
  EXPECT_EQ(edit_->GetText(), L"abc");
  EXPECT_GE(window_->Senders("textchanged").size(), 5u);
}

TEST_F(ToolkitEdit, MaxCharLimitsCharactersNotBytes) {
  auto* limited = window_->FindControl<CEdit>(L"short");
  Focus(limited);
  EXPECT_FALSE(edit_->HasFocus());
  host_->Type("abcdefg");
  EXPECT_EQ(limited->GetText(), L"abcde");
  host_->Type("x");
  EXPECT_EQ(limited->GetText(), L"abcde");
  // A selection makes room for what replaces it.
  host_->KeyPress(Key::Left, kShift);
  host_->KeyPress(Key::Left, kShift);
  host_->Type("\xC3\xBC\xC3\xBC\xC3\xBC");  // three "ü", two fit
  EXPECT_EQ(limited->GetUtf8(), "abc\xC3\xBC\xC3\xBC");
  limited->SetText(L"0123456789");
  EXPECT_EQ(limited->GetText(), L"01234");
}

TEST_F(ToolkitEdit, PreeditShowsAtTheCaretUntilCommitted) {
  host_->Type("ab");
  host_->KeyPress(Key::Left);
  Rect before;
  ASSERT_TRUE(host_->CaretRect(before));
  host_->Preedit("ni", 2);
  EXPECT_EQ(edit_->GetText(), L"ab");
  EXPECT_EQ(edit_->GetPreedit(), "ni");
  Rect during;
  ASSERT_TRUE(host_->CaretRect(during));
  EXPECT_GT(during.x, before.x);  // the caret sits after the pre-edit text
  EXPECT_GT(during.height, 0);
  EXPECT_TRUE(during.y >= edit_->GetPos().y && during.y + during.height <= edit_->GetPos().y + edit_->GetPos().height);

  // The pre-edit is underlined where it is drawn.
  cairo_surface_t* frame = host_->Render();
  bool underlined = false;
  for (int y = edit_->GetPos().y + 15; y < edit_->GetPos().y + 30 && !underlined; ++y) {
    int dark = 0;
    for (int x = before.x + 1; x < during.x - 1; ++x)
      if ((PixelAt(frame, x, y) & 0xFF) < 0x80) ++dark;
    underlined = dark >= during.x - before.x - 4;
  }
  EXPECT_TRUE(underlined);

  host_->Type("\xE4\xBD\xA0");  // the input method commits "你"
  EXPECT_EQ(edit_->GetUtf8(), "a\xE4\xBD\xA0" "b");
  EXPECT_TRUE(edit_->GetPreedit().empty());

  // Focus leaving the edit drops the pre-edit and the input method.
  host_->Preedit("x", 1);
  host_->Click(150, 75);
  EXPECT_FALSE(edit_->HasFocus());
  EXPECT_TRUE(edit_->GetPreedit().empty());
  EXPECT_FALSE(host_->TextInputActive());
  Rect none;
  EXPECT_FALSE(host_->CaretRect(none));
}

TEST_F(ToolkitEdit, MouseSelectsAndBracesStayText) {
  host_->Type("{u}abc{/u}");
  EXPECT_EQ(edit_->GetText(), L"{u}abc{/u}");
  // The braces are drawn as text: the text is wider than "abc" alone would be.
  Rect end;
  ASSERT_TRUE(host_->CaretRect(end));
  edit_->SetText(L"abc");
  Rect plainEnd;
  ASSERT_TRUE(host_->CaretRect(plainEnd));
  EXPECT_GT(end.x, plainEnd.x + 20);

  // Pressing at the left end and dragging past the right end selects everything.
  edit_->SetText(L"select me");
  const Rect& box = edit_->GetPos();
  host_->MouseMove(box.x + 1, box.y + 15);
  host_->MouseDown(box.x + 1, box.y + 15);
  EXPECT_EQ(edit_->GetCaret(), 0);
  host_->MouseMove(box.x + 250, box.y + 15);
  host_->MouseUp(box.x + 250, box.y + 15);
  EXPECT_EQ(edit_->SelBegin(), 0);
  EXPECT_EQ(edit_->SelEnd(), 9);
  host_->KeyPress(Key::Backspace);
  EXPECT_EQ(edit_->GetText(), L"");
}

TEST_F(ToolkitEdit, LongTextScrollsToKeepTheCaretInView) {
  const Rect box = edit_->GetPos();
  host_->Type("a path that is much longer than the edit field could ever show at once");
  EXPECT_GT(edit_->GetScrollX(), 0);
  Rect caret;
  ASSERT_TRUE(host_->CaretRect(caret));
  EXPECT_GE(caret.x, box.x);
  EXPECT_LT(caret.x, box.x + box.width);
  host_->KeyPress(Key::Home);
  EXPECT_EQ(edit_->GetScrollX(), 0);
  ASSERT_TRUE(host_->CaretRect(caret));
  EXPECT_GE(caret.x, box.x);
  EXPECT_LT(caret.x, box.x + 10);
}
