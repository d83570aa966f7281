#pragma once
// The base of every control of a window's tree. A control has a rectangle in window coordinates
// (set by its parent's layout), the look the layout gives it (background, border, text in the
// skin's markup) and reacts to the input its window routes to it. Controls do not own their
// window; a container owns its children.
#include <cairo.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "TextLayout.h"
#include "WindowHost.h"

namespace toolkit {

class CControl;
class CWindowBase;

// Room around something: padding, inset, text padding.
struct Edges {
  int left = 0, top = 0, right = 0, bottom = 0;
};

// A notification of a control to its window.
struct TNotify {
  std::string type;  // "click", "link", "selectchanged", "itemselect", "textchanged", "windowinit"
  CControl* sender = nullptr;
  std::wstring text;  // the link's target, the chosen item's text, ...
};

class CControl {
 public:
  CControl();
  virtual ~CControl();
  CControl(const CControl&) = delete;
  CControl& operator=(const CControl&) = delete;

  // The element name of the control in layout files.
  virtual const char* GetClass() const { return "Control"; }

  // ---- tree
  CControl* GetParent() const { return parent_; }
  CWindowBase* GetWindow() const { return window_; }
  // Attaches the control (and its children) to a window and a parent.
  virtual void SetOwner(CWindowBase* window, CControl* parent);
  const std::wstring& GetName() const { return name_; }
  void SetName(const std::wstring& name) { name_ = name; }
  // This control or the first descendant with that name, depth first; nullptr when none.
  virtual CControl* FindControl(const std::wstring& name);
  // Calls `visit` for this control and then every descendant, in painting order.
  virtual void Visit(const std::function<void(CControl&)>& visit);

  // ---- geometry
  int GetFixedWidth() const { return fixedWidth_; }  // 0: stretches
  int GetFixedHeight() const { return fixedHeight_; }
  void SetFixedWidth(int width);
  void SetFixedHeight(int height);
  const Edges& GetPadding() const { return padding_; }
  void SetPadding(const Edges& padding);
  // In a horizontal layout the control is as wide as its text on one line (plus text padding),
  // measured at every layout; it shrinks when the row has no room for it.
  bool IsAutoWidth() const { return autoWidth_; }
  void SetAutoWidth(bool autoWidth);
  // The width of the text on one line plus the text padding.
  int TextWidth() const;
  bool IsFloat() const { return float_; }
  void SetFloat(bool isFloat);
  // Position of a floating control relative to its parent's top left corner.
  const Rect& GetFloatPos() const { return floatPos_; }
  void SetFloatPos(const Rect& pos);
  // The control's rectangle in window coordinates.
  const Rect& GetPos() const { return pos_; }
  // Places the control; containers lay their children out here.
  virtual void SetPos(const Rect& pos);

  // ---- state
  bool IsVisible() const { return visible_; }
  void SetVisible(bool visible);
  // Visible, and so is every ancestor.
  bool IsShown() const;
  bool IsEnabled() const { return enabled_; }
  virtual void SetEnabled(bool enabled);
  // Enabled, and so is every ancestor.
  bool IsEffectivelyEnabled() const;

  // ---- look
  const std::string& GetBkImage() const { return bkImage_; }
  void SetBkImage(const std::string& image);
  uint32_t GetBkColor() const { return bkColor_; }  // 0xAARRGGBB; 0: none
  void SetBkColor(uint32_t color);
  void SetBorder(uint32_t color, int size, int round);
  const std::wstring& GetText() const { return text_; }
  virtual void SetText(const std::wstring& markup);
  int GetFont() const { return font_; }
  void SetFont(int id);
  void SetTextColor(uint32_t color);
  uint32_t GetTextColor() const { return textColor_; }
  void SetHotTextColor(uint32_t color);
  void SetDisabledTextColor(uint32_t color);
  void SetLinkColor(uint32_t color);
  void SetAlign(HAlign align);
  void SetVAlign(VAlign valign);
  void SetTextPadding(const Edges& padding);
  void SetWordWrap(bool wrap);

  // Applies one attribute of a layout element; false when the control has no such attribute.
  virtual bool SetAttribute(const std::string& name, const std::string& value);

  // ---- painting (window coordinates)
  // Paints the control when it is visible and meets `dirty`: the window's paint hook, then the
  // background colour, background picture, state picture, text and border.
  virtual void DoPaint(cairo_t* cr, const Rect& dirty);
  // Paints the whole control (and its children).
  void Paint(cairo_t* cr) { DoPaint(cr, pos_); }

  // ---- input (window coordinates)
  // The deepest shown control at the point, this one included; nullptr when the point is outside.
  virtual CControl* ControlAt(int x, int y);
  // The control reacts to mouse presses (buttons, options, edits, links, ...).
  virtual bool TakesMouse() const { return false; }
  // The control takes the keyboard focus when pressed.
  virtual bool TakesFocus() const { return false; }
  virtual void OnMouseEnter() {}
  virtual void OnMouseLeave() {}
  virtual void OnMouseDown(int x, int y) {}
  // While the pointer is over the control, or while it holds the pressed button.
  virtual void OnMouseMove(int x, int y) {}
  virtual void OnMouseUp(int x, int y) {}
  // True when the wheel was used (else it goes to the parent).
  virtual bool OnMouseWheel(int x, int y, int notches) { return false; }
  // True when the key was used.
  virtual bool OnKey(Key key, unsigned modifiers) { return false; }
  virtual void OnText(const std::string& utf8) {}
  virtual void OnPreedit(const std::string& utf8, int cursor) {}
  virtual void OnFocus(bool focused) {}
  // The caret in window coordinates, for the input method; false when the control has none.
  virtual bool CaretRect(Rect& caret) const { return false; }

  // ---- changes
  // Asks the window to repaint the control.
  void Invalidate();
  // The control's size, place or visibility changed: the window lays its tree out again.
  void NeedUpdate();

 protected:
  virtual void PaintBkColor(cairo_t* cr);
  virtual void PaintBkImage(cairo_t* cr);
  virtual void PaintStatusImage(cairo_t* cr) {}
  virtual void PaintText(cairo_t* cr) {}
  virtual void PaintBorder(cairo_t* cr);
  // Draws a picture of the window's skin stretched into the rectangle; false when it is missing.
  bool DrawImage(cairo_t* cr, const std::string& image, const Rect& dest) const;
  // Sends a notification to the window.
  void SendNotify(const char* type, const std::wstring& text = std::wstring());

  // The box the text is laid out in: the rectangle less the text padding.
  Rect TextBox() const;
  // The text style of the control in its current state (colour by hot/enabled).
  virtual TextStyle MakeTextStyle() const;
  // The control's text laid out in the text box, kept until the text, style or width changes.
  const CTextLayout& TextLayoutFor(const std::wstring& markup, const TextStyle& style, int width) const;
  // Draws the markup into the text box.
  void DrawText(cairo_t* cr, const std::wstring& markup, const TextStyle& style) const;
  // Forgets the laid-out text (after a change the cache key does not see).
  void DropTextLayout() const;

  bool IsHot() const { return hot_; }
  void SetHot(bool hot);

  CWindowBase* window_ = nullptr;
  CControl* parent_ = nullptr;
  std::wstring name_;
  Rect pos_;
  int fixedWidth_ = 0, fixedHeight_ = 0;
  Edges padding_;
  bool autoWidth_ = false;
  bool float_ = false;
  Rect floatPos_;
  bool visible_ = true;
  bool enabled_ = true;
  bool hot_ = false;

  std::string bkImage_;
  uint32_t bkColor_ = 0;
  uint32_t borderColor_ = 0;
  int borderSize_ = 0;
  int borderRound_ = 0;

  std::wstring text_;
  int font_ = -1;
  uint32_t textColor_ = 0xFF000000;
  uint32_t hotTextColor_ = 0;
  uint32_t disabledTextColor_ = 0;
  uint32_t linkColor_ = 0xFF0066CC;
  HAlign align_ = HAlign::Left;
  VAlign valign_ = VAlign::Top;
  Edges textPadding_;
  bool wordWrap_ = false;

 private:
  struct TextCache;
  mutable std::unique_ptr<TextCache> textCache_;
};

}  // namespace toolkit
