/*
 * A one-line text editor that keeps its text as UTF-8, with caret and anchor as byte offsets on
 * character boundaries and the selection as the range between them. Every user edit goes through
 * ReplaceSelection and then Changed, which refreshes the wide text, scrolls and notifies. For hit
 * tests, scrolling and painting, BuildDisplay makes markup with the input-method pre-edit inserted
 * at the caret, plus a map from text offsets to laid-out offsets. Set, typed and pasted text all
 * pass CleanLine and the character limit.
 */
#include "Edit.h"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "AttributeValues.h"
#include "Drawing.h"
#include "platform/Encoding.h"

namespace toolkit {

namespace {

// A word joiner after each "{" keeps typed text from being read as markup; it has no width.
const char kJoiner[] = "\xE2\x81\xA0";

// Valid UTF-8 of one line: invalid bytes become U+FFFD, control characters are dropped.
std::string CleanLine(const std::string& utf8) {
  // The round trip through the wide form replaces invalid sequences. The byte filter afterwards
  // can only hit ASCII controls, because every byte of a multi-byte character is 0x80 or above.
  std::string valid = platform::ToUtf8(platform::FromUtf8(utf8));
  std::string out;
  out.reserve(valid.size());
  for (char c : valid) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) continue;
    out.push_back(c);
  }
  return out;
}

int CharCount(const std::string& utf8) { return static_cast<int>(g_utf8_strlen(utf8.data(), utf8.size())); }

// The first `chars` characters.
std::string FirstChars(const std::string& utf8, int chars) {
  // A count of 0 or less gives an empty string, and a count of at least the whole length gives the
  // input unchanged; otherwise the result is the bytes up to the start of character `chars`.
  if (chars <= 0) return std::string();
  if (chars >= CharCount(utf8)) return utf8;
  return utf8.substr(0, g_utf8_offset_to_pointer(utf8.c_str(), chars) - utf8.c_str());
}

int NextChar(const std::string& utf8, int offset) {
  // Offsets at or beyond the end stay at the end; PrevChar likewise stops at 0.
  if (offset >= static_cast<int>(utf8.size())) return static_cast<int>(utf8.size());
  return static_cast<int>(g_utf8_next_char(utf8.c_str() + offset) - utf8.c_str());
}

int PrevChar(const std::string& utf8, int offset) {
  if (offset <= 0) return 0;
  const char* prev = g_utf8_find_prev_char(utf8.c_str(), utf8.c_str() + offset);
  return prev ? static_cast<int>(prev - utf8.c_str()) : 0;
}

// A boundary of a character at or before the offset.
int CharBoundary(const std::string& utf8, int offset) {
  offset = std::min(std::max(offset, 0), static_cast<int>(utf8.size()));
  // Bytes of the form 10xxxxxx continue a character, so the offset steps back until it sits on a
  // lead byte; it is clamped into [0, size] first.
  while (offset > 0 && offset < static_cast<int>(utf8.size()) && (static_cast<unsigned char>(utf8[offset]) & 0xC0) == 0x80)
    --offset;
  return offset;
}

void AppendEscaped(const std::string& utf8, std::string& markup, std::string& plain) {
  for (char c : utf8) {
    markup.push_back(c);
    plain.push_back(c);
    // The joiner goes into both strings, so the plain string matches what is laid out, while
    // markup also gets the underline tags.
    if (c == '{') {
      markup += kJoiner;
      plain += kJoiner;
    }
  }
}

}  // namespace

// What is laid out: the text with the pre-edit at the caret, and where each offset of the
// text lands in the laid-out plain text.
struct CEdit::Display {
  std::wstring markup;
  std::vector<int> plainOf;  // per byte offset of the text (and its end)
  int caret = 0;             // the drawn caret, in the plain text

  // plainOf never decreases, so upper_bound finds the last text offset whose plain offset is at or
  // before the given one. With "ab", caret 1 and pre-edit "xy", plainOf is 0, 1, 4, and the plain
  // offsets 2 and 3 inside the pre-edit map back to 1.
  int ToText(int plainOffset) const {
    auto it = std::upper_bound(plainOf.begin(), plainOf.end(), plainOffset);
    return it == plainOf.begin() ? 0 : static_cast<int>(it - plainOf.begin()) - 1;
  }
};

CEdit::CEdit() {
  valign_ = VAlign::Center;
  textPadding_ = Edges{4, 0, 4, 0};
}

// Only "maxchar" and "readonly" are applied here; every other name except "wordwrap" goes to the
// base control.
bool CEdit::SetAttribute(const std::string& name, const std::string& value) {
  if (name == "maxchar") SetMaxChar(ParseInt(value));
  else if (name == "readonly") SetReadOnly(ParseBool(value));
  else if (name == "wordwrap") return true;  // one line only
  else return CControl::SetAttribute(name, value);
  return true;
}

void CEdit::SetText(const std::wstring& text) {
  // Set text is cleaned and cut to the limit like typed text. Caret and anchor move to its end,
  // any pre-edit is dropped, and no "textchanged" is sent.
  utf8_ = CleanLine(platform::ToUtf8(text));
  if (maxChar_ > 0) utf8_ = FirstChars(utf8_, maxChar_);
  caret_ = anchor_ = static_cast<int>(utf8_.size());
  preedit_.clear();
  text_ = platform::FromUtf8(utf8_);
  ScrollToCaret();
  Invalidate();
}

void CEdit::SetMaxChar(int maxChar) {
  // A negative limit counts as 0, which means no limit. A limit below the current length cuts the
  // text through SetText, which also moves the caret to the end.
  maxChar_ = std::max(0, maxChar);
  if (maxChar_ > 0 && CharCount(utf8_) > maxChar_) SetText(platform::FromUtf8(FirstChars(utf8_, maxChar_)));
}

int CEdit::SelBegin() const { return std::min(caret_, anchor_); }
int CEdit::SelEnd() const { return std::max(caret_, anchor_); }

void CEdit::SetSel(int anchor, int caret) {
  // Both ends are clamped and moved back to character boundaries, so any byte offset may be passed
  // in.
  anchor_ = CharBoundary(utf8_, anchor);
  caret_ = CharBoundary(utf8_, caret);
  ScrollToCaret();
  Invalidate();
}

void CEdit::SelectAll() { SetSel(0, static_cast<int>(utf8_.size())); }

// Walks every byte offset, the end included, and records where each lands in the plain text. At
// the caret the pre-edit is inserted underlined, and the drawn caret is placed preeditCursor_
// characters into it. Example: "ab" with caret 1 and pre-edit "xy" at cursor 1 gives markup
// "a{u}xy{/u}b" and a drawn caret of 2.
CEdit::Display CEdit::BuildDisplay() const {
  Display display;
  std::string markup, plain;
  const int size = static_cast<int>(utf8_.size());
  display.plainOf.resize(size + 1);
  for (int i = 0; i <= size; ++i) {
    display.plainOf[i] = static_cast<int>(plain.size());
    if (i == caret_) {
      display.caret = static_cast<int>(plain.size());
      if (!preedit_.empty()) {
        std::string preMarkup, prePlain;
        AppendEscaped(FirstChars(preedit_, preeditCursor_), preMarkup, prePlain);
        display.caret += static_cast<int>(prePlain.size());
        preMarkup.clear();
        prePlain.clear();
        AppendEscaped(preedit_, preMarkup, prePlain);
        markup += "{u}" + preMarkup + "{/u}";
        plain += prePlain;
      }
    }
    // The text is appended one byte at a time, so every byte offset, even one inside a character,
    // gets its own entry in plainOf.
    if (i < size) AppendEscaped(utf8_.substr(i, 1), markup, plain);
  }
  display.markup = platform::FromUtf8(markup);
  return display;
}

int CEdit::OffsetAtPoint(int x, int y) const {
  const Rect box = TextBox();
  const Display display = BuildDisplay();
  const CTextLayout& layout = TextLayoutFor(display.markup, MakeTextStyle(), 0);
  // Layout coordinates start at the text box and add the scroll. The hit offset in the laid-out
  // text is mapped back to the text and snapped to a character boundary, so a click inside the
  // pre-edit lands at the caret.
  const int plain = layout.OffsetAt(x - box.x + scrollX_, y - box.y, box.height);
  return CharBoundary(utf8_, display.ToText(plain));
}

void CEdit::ScrollToCaret() {
  const Rect box = TextBox();
  // Nothing to scroll before the control has a text box.
  if (box.Empty()) return;
  const Display display = BuildDisplay();
  const CTextLayout& layout = TextLayoutFor(display.markup, MakeTextStyle(), 0);
  double x = 0, top = 0, bottom = 0;
  layout.CaretAt(display.caret, box.height, x, top, bottom);
  const int caretX = static_cast<int>(x);
  const int room = box.width - 1;  // the caret's own pixel stays inside
  // Example with a 100 px box, so room is 99: a caret at x 150 with scrollX_ 0 scrolls to 51. If
  // the text then shrinks to 80 px, 80 - 51 is below 99, so scrollX_ becomes max(0, min(51, -19))
  // = 0.
  if (caretX - scrollX_ > room) scrollX_ = caretX - room;
  if (caretX < scrollX_) scrollX_ = caretX;
  // No empty room at the right while text is hidden at the left.
  if (layout.Width() - scrollX_ < room) scrollX_ = std::max(0, std::min(scrollX_, layout.Width() - room));
  scrollX_ = std::max(0, scrollX_);
}

// Only user edits reach this method; SetText does not, so "textchanged" is not sent for text set
// in code.
void CEdit::Changed() {
  text_ = platform::FromUtf8(utf8_);
  ScrollToCaret();
  Invalidate();
  SendNotify("textchanged");
}

void CEdit::MoveCaret(int caret, bool extend) {
  caret_ = CharBoundary(utf8_, caret);
  // Without extend the anchor follows the caret and the selection collapses; with extend the
  // anchor stays, and the selection grows or shrinks.
  if (!extend) anchor_ = caret_;
  ScrollToCaret();
  Invalidate();
}

// Edits only the bytes and leaves the caret after the inserted text with no selection; callers
// follow with Changed.
void CEdit::ReplaceSelection(const std::string& utf8) {
  const int begin = SelBegin();
  utf8_.replace(begin, SelEnd() - begin, utf8);
  caret_ = anchor_ = begin + static_cast<int>(utf8.size());
}

void CEdit::OnMouseDown(int x, int y) {
  // A disabled control ignores clicks. The press sets caret and anchor together, and the drag that
  // follows moves only the caret.
  if (!IsEffectivelyEnabled()) return;
  caret_ = anchor_ = OffsetAtPoint(x, y);
  dragging_ = true;
  ScrollToCaret();
  Invalidate();
}

void CEdit::OnMouseMove(int x, int y) {
  if (dragging_) MoveCaret(OffsetAtPoint(x, y), true);
}

void CEdit::OnMouseUp(int x, int y) {
  if (dragging_) MoveCaret(OffsetAtPoint(x, y), true);
  dragging_ = false;
}

bool CEdit::OnKey(Key key, unsigned modifiers) {
  const bool shift = (modifiers & kShift) != 0;
  // With a selection and no Shift, Left and Right collapse it to its start or end instead of
  // moving one character.
  const bool selection = caret_ != anchor_;
  switch (key) {
    case Key::Left:
      MoveCaret(selection && !shift ? SelBegin() : PrevChar(utf8_, caret_), shift);
      return true;
    case Key::Right:
      MoveCaret(selection && !shift ? SelEnd() : NextChar(utf8_, caret_), shift);
      return true;
    case Key::Home:
      MoveCaret(0, shift);
      return true;
    case Key::End:
      MoveCaret(static_cast<int>(utf8_.size()), shift);
      return true;
    case Key::Backspace:
    case Key::Delete:
      if (readOnly_) return true;
      // Without a selection, the anchor moves one character back or forward to make a
      // one-character selection, which is then deleted. At the start for Backspace, or at the end
      // for Delete, the anchor equals the caret and nothing changes.
      if (!selection) {
        if (key == Key::Backspace) anchor_ = PrevChar(utf8_, caret_);
        else anchor_ = NextChar(utf8_, caret_);
        if (anchor_ == caret_) return true;
      }
      ReplaceSelection(std::string());
      Changed();
      return true;
    default:
      // Other keys are reported as not handled.
      return false;
  }
}

void CEdit::OnText(const std::string& utf8) {
  if (readOnly_ || !IsEffectivelyEnabled()) return;
  std::string text = CleanLine(utf8);
  // Committed text ends any composition, so the pre-edit goes.
  preedit_.clear();
  if (maxChar_ > 0) {
    // Counts the characters that survive the replacement. With a limit of 10, a text of 8
    // characters and 2 of them selected, 6 are kept, so at most 4 new characters go in; if none
    // fit, the text stays as it was.
    const int kept = CharCount(utf8_) - CharCount(utf8_.substr(SelBegin(), SelEnd() - SelBegin()));
    text = FirstChars(text, maxChar_ - kept);
  }
  if (text.empty()) {
    // Still repaints, since the pre-edit was just cleared.
    Invalidate();
    return;
  }
  ReplaceSelection(text);
  Changed();
}

void CEdit::OnPreedit(const std::string& utf8, int cursor) {
  if (readOnly_) return;
  preedit_ = CleanLine(utf8);
  // The input method's cursor is clamped to [0, the number of characters in the cleaned pre-edit].
  preeditCursor_ = std::min(std::max(cursor, 0), CharCount(preedit_));
  ScrollToCaret();
  Invalidate();
}

void CEdit::OnFocus(bool focused) {
  focused_ = focused;
  // Losing focus ends a drag and drops the pre-edit; the caret and the selection band are drawn
  // only while focused.
  if (!focused) {
    dragging_ = false;
    preedit_.clear();
  }
  Invalidate();
}

bool CEdit::CaretRect(Rect& caret) const {
  if (!focused_) return false;
  const Rect box = TextBox();
  const Display display = BuildDisplay();
  double x = 0, top = 0, bottom = 0;
  TextLayoutFor(display.markup, MakeTextStyle(), 0).CaretAt(display.caret, box.height, x, top, bottom);
  // Window position is the text box minus the scroll plus the caret's x in the layout. The caret
  // is one pixel wide and at least one pixel high.
  caret = Rect{box.x - scrollX_ + static_cast<int>(x), box.y + static_cast<int>(top), 1,
               std::max(1, static_cast<int>(bottom - top))};
  return true;
}

void CEdit::PaintText(cairo_t* cr) {
  const Rect box = TextBox();
  if (box.Empty()) return;
  // Scrolled again before drawing, since the box may have changed size since the last edit.
  ScrollToCaret();
  const Display display = BuildDisplay();
  const TextStyle style = MakeTextStyle();
  const CTextLayout& layout = TextLayoutFor(display.markup, style, 0);
  const double originX = box.x - scrollX_;
  cairo_save(cr);
  cairo_rectangle(cr, box.x, box.y, box.width, box.height);
  cairo_clip(cr);
  // The selection band is painted before the text, so the glyphs stay on top; its ends are the
  // plain offsets of SelBegin and SelEnd.
  if (focused_ && caret_ != anchor_) {
    double x1 = 0, x2 = 0, top = 0, bottom = 0;
    layout.CaretAt(display.plainOf[SelBegin()], box.height, x1, top, bottom);
    layout.CaretAt(display.plainOf[SelEnd()], box.height, x2, top, bottom);
    cairo_save(cr);
    SetSourceColor(cr, selectionColor_);
    cairo_rectangle(cr, originX + std::min(x1, x2), box.y + top, std::abs(x2 - x1), bottom - top);
    cairo_fill(cr);
    cairo_restore(cr);
  }
  layout.Draw(cr, originX, box.y, box.height);
  if (focused_) {
    double x = 0, top = 0, bottom = 0;
    layout.CaretAt(display.caret, box.height, x, top, bottom);
    SetSourceColor(cr, style.color);
    // The caret x is truncated to a whole pixel before the one-pixel bar is filled.
    cairo_rectangle(cr, static_cast<int>(originX + x), box.y + top, 1, bottom - top);
    cairo_fill(cr);
  }
  cairo_restore(cr);
}

}  // namespace toolkit
