#pragma once
// The base of every skinned window. It builds its control tree from a layout file of the
// resource archive, gets a host (a GTK window, or a headless surface in tests) from the process's
// host factory, routes the host's input to the controls and the controls' notifications to
// Notify, and runs timers and posted messages on the UI thread. The window owns its tree.
#include <cairo.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "Control.h"
#include "LayoutBuilder.h"
#include "WindowHost.h"

namespace toolkit {

class CCombo;

class CWindowBase : public IHostedWindow {
 public:
  // `skinFile` is the layout of the window, relative to `skinFolder` of the archive.
  CWindowBase(std::string className, std::string skinFolder, std::string skinFile);
  ~CWindowBase() override;
  CWindowBase(const CWindowBase&) = delete;
  CWindowBase& operator=(const CWindowBase&) = delete;

  // Builds the tree, asks the host factory for a surface of the layout's size, caption, corners
  // and translucency, and sends "windowinit". The window stays hidden until ShowWindow. False
  // (logged) when the layout cannot be built.
  bool Create(CWindowBase* owner = nullptr);
  bool IsCreated() const { return host_ != nullptr && !destroyed_; }
  void ShowWindow(bool show = true);
  void Hide() { ShowWindow(false); }
  bool IsVisible() const;
  void CenterWindow();
  void Resize(const Size& size);
  void Minimize();
  void Restore();
  // Brings the window to the front (activation by a second instance).
  void Present();
  // Shows the window and runs a nested loop until Close; returns the code given to Close.
  // Creates the window first when needed; -1 when it cannot be created.
  int ShowModal();
  bool IsModal() const { return modal_; }
  // Closes the window: ends its modal loop with `code`, hides it and destroys its surface.
  void Close(int code = 0);
  int GetCloseCode() const { return closeCode_; }

  const std::string& GetClassName() const { return className_; }
  const std::string& GetSkinFolder() const { return skinFolder_; }
  const WindowAttributes& GetAttributes() const { return attributes_; }
  void SetTitle(const std::string& title) { title_ = title; }
  IWindowHost* GetHost() const { return host_.get(); }
  Size GetClientSize() const { return clientSize_; }

  CControl* GetRoot() const { return root_.get(); }
  CControl* FindControl(const std::wstring& name) const;
  template <class T>
  T* FindControl(const std::wstring& name) const {
    return dynamic_cast<T*>(FindControl(name));
  }

  // Repeating timer; OnTimer(id) runs on the UI thread. A new start with the same id replaces
  // the old one.
  void SetTimer(uint32_t id, uint32_t periodMs);
  void KillTimer(uint32_t id);
  // Thread-safe: queues the message; HandleCustomMessage runs on the UI thread, messages in the
  // order they were posted.
  void PostMessage(uint32_t msg, uintptr_t wParam = 0, intptr_t lParam = 0);

  // ---- for controls
  void Invalidate(const Rect& area);
  void InvalidateAll();
  // The tree is laid out again before the next paint or hit test.
  void NeedLayout();
  void SendNotify(const TNotify& msg) { Notify(msg); }
  void SetFocus(CControl* control);
  CControl* GetFocus() const { return focus_; }
  // The combo whose list is open (drawn above the tree, taking the input first).
  void SetOpenCombo(CCombo* combo);
  CCombo* GetOpenCombo() const { return openCombo_; }
  // The control (or one of its descendants) is leaving the tree or can no longer take input:
  // the window drops every reference it holds to it.
  void ForgetControl(CControl* control);
  // Draws a picture (the skin's or a run-time one) stretched into the rectangle; false when
  // there is no such picture.
  bool DrawImage(cairo_t* cr, const std::string& image, const Rect& dest) const;
  // The control under the point that reacts to the mouse; nullptr when none.
  CControl* MouseTargetAt(int x, int y);

  // ---- paint hooks
  // Called after the window's background and before any control.
  virtual void OnPaintBackground(cairo_t* cr, const Rect& client) {}
  // Called for each shown control before it paints itself (so a window can draw a picture into
  // the control's rectangle and let the control paint over it).
  virtual void OnPaintControl(cairo_t* cr, CControl& control) {}

  // ---- IHostedWindow
  void Paint(cairo_t* cr, const Rect& area) override;
  void OnMouseMove(int x, int y) override;
  void OnMouseLeave() override;
  void OnMouseDown(int x, int y, MouseButton button) override;
  void OnMouseUp(int x, int y, MouseButton button) override;
  void OnMouseWheel(int x, int y, int notches) override;
  void OnKey(Key key, unsigned modifiers) override;
  void OnText(const std::string& utf8) override;
  void OnPreedit(const std::string& utf8, int cursor) override;
  bool CaretRect(Rect& caret) const override;
  void OnCloseRequest() override;
  void OnTimer(uint32_t id) override {}
  void OnWakeUp() override;
  bool IsCaptionPoint(int x, int y) const override;
  void OnHostCreated() override {}

 protected:
  // A notification of a control ("click", "link", "selectchanged", "itemselect",
  // "textchanged") or of the window itself ("windowinit", sender: the root).
  virtual void Notify(const TNotify& msg) {}
  // The user asks to close the window; false keeps it (it may hide and live on).
  virtual bool OnClose() { return true; }
  // A message given to PostMessage.
  virtual void HandleCustomMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) {}
  // Controls for elements of the layout that only this window knows.
  virtual std::unique_ptr<CControl> CreateControl(const std::string& element) { return nullptr; }
  // The code a close request of the user closes the window with.
  virtual int CloseRequestCode() const { return 0; }

 private:
  struct Posted {
    uint32_t msg;
    uintptr_t wParam;
    intptr_t lParam;
  };
  void LayoutIfNeeded();
  void SetHotControl(CControl* control);
  bool RouteToOpenCombo(int x, int y, bool down, bool up);

  std::string className_, skinFolder_, skinFile_, title_;
  WindowAttributes attributes_;
  std::unique_ptr<CControl> root_;
  std::unique_ptr<IWindowHost> host_;
  bool destroyed_ = false;
  Size clientSize_;
  bool layoutDirty_ = true;
  bool inLayout_ = false;

  CControl* hot_ = nullptr;
  CControl* capture_ = nullptr;
  CControl* focus_ = nullptr;
  CCombo* openCombo_ = nullptr;

  bool modal_ = false;
  bool modalEnded_ = false;
  bool loopRunning_ = false;  // this window's own modal loop runs
  int closeCode_ = 0;

  std::mutex postMutex_;  // the queue and the host pointer as other threads see it
  std::deque<Posted> posted_;
};

}  // namespace toolkit
