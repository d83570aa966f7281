#pragma once
// A single line of text the user types: caret, selection by mouse and shift with the arrows,
// Backspace, Delete, Home, End; text committed by typing, pasting or an input method, with the
// input method's pre-edit shown underlined at the caret. The text scrolls to keep the caret in
// view. Reports "textchanged" after each change by the user.
#include <string>

#include "Control.h"

namespace toolkit {

class CEdit : public CControl {
 public:
  CEdit();
  const char* GetClass() const override { return "Edit"; }
  bool SetAttribute(const std::string& name, const std::string& value) override;
  bool TakesMouse() const override { return true; }
  bool TakesFocus() const override { return true; }
  void SetText(const std::wstring& text) override;  // plain text, no markup
  void OnMouseDown(int x, int y) override;
  void OnMouseMove(int x, int y) override;
  void OnMouseUp(int x, int y) override;
  bool OnKey(Key key, unsigned modifiers) override;
  void OnText(const std::string& utf8) override;
  void OnPreedit(const std::string& utf8, int cursor) override;
  void OnFocus(bool focused) override;
  bool CaretRect(Rect& caret) const override;

  const std::string& GetUtf8() const { return utf8_; }
  // Characters (code points); 0: no limit.
  int GetMaxChar() const { return maxChar_; }
  void SetMaxChar(int maxChar);
  bool IsReadOnly() const { return readOnly_; }
  void SetReadOnly(bool readOnly) { readOnly_ = readOnly; }
  // Byte offsets into the UTF-8 text.
  int GetCaret() const { return caret_; }
  void SetSel(int anchor, int caret);
  void SelectAll();
  // The selected range [begin, end); empty when begin == end.
  int SelBegin() const;
  int SelEnd() const;
  const std::string& GetPreedit() const { return preedit_; }
  bool HasFocus() const { return focused_; }
  // How far the text is scrolled to the left, in pixels.
  int GetScrollX() const { return scrollX_; }

 protected:
  void PaintText(cairo_t* cr) override;

 private:
  struct Display;
  Display BuildDisplay() const;
  int OffsetAtPoint(int x, int y) const;
  void ReplaceSelection(const std::string& utf8);
  void MoveCaret(int caret, bool extend);
  void Changed();
  void ScrollToCaret();

  std::string utf8_;
  int caret_ = 0;
  int anchor_ = 0;
  std::string preedit_;
  int preeditCursor_ = 0;  // characters into the pre-edit
  int maxChar_ = 0;
  bool readOnly_ = false;
  bool focused_ = false;
  bool dragging_ = false;
  int scrollX_ = 0;
  uint32_t selectionColor_ = 0x663399FF;
};

}  // namespace toolkit
