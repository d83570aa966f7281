#pragma once
// The seam between a window's control tree and what shows it. A host owns one native surface per
// window: the GTK host a real undecorated window, the headless host a cairo image surface that
// tests drive. The window (CWindowBase) talks to its host through IWindowHost; the host feeds
// input, paint requests, timer ticks and the close button back through IHostedWindow.
//
// Threads: everything here runs on the UI thread, except IWindowHost::WakeUp, which any thread
// may call after queueing a posted message.
#include <cairo.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace toolkit {

struct Point {
  int x = 0, y = 0;
};
struct Size {
  int width = 0, height = 0;
};
struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool Contains(int px, int py) const { return px >= x && py >= y && px < x + width && py < y + height; }
  bool Empty() const { return width <= 0 || height <= 0; }
};

enum class MouseButton { Left, Middle, Right };

enum KeyModifier : unsigned { kShift = 1, kControl = 2, kAlt = 4 };

// Keys the controls act on; printable text arrives as committed text instead.
enum class Key { Other, Left, Right, Home, End, Backspace, Delete, Return, Escape, Tab, Up, Down, PageUp, PageDown };

// What a hosted window offers its host.
class IHostedWindow {
 public:
  virtual ~IHostedWindow() = default;
  // Paints the area (window coordinates) into `cr`, whose origin is the window's top left.
  virtual void Paint(cairo_t* cr, const Rect& area) = 0;
  virtual void OnMouseMove(int x, int y) = 0;
  virtual void OnMouseLeave() = 0;
  virtual void OnMouseDown(int x, int y, MouseButton button) = 0;
  virtual void OnMouseUp(int x, int y, MouseButton button) = 0;
  virtual void OnMouseWheel(int x, int y, int notches) = 0;  // positive: away from the user (up)
  virtual void OnKey(Key key, unsigned modifiers) = 0;
  // Text typed or committed by an input method.
  virtual void OnText(const std::string& utf8) = 0;
  // Pre-edit text of an input method, shown at the caret until committed (empty: none); the
  // cursor counts characters from the start of the pre-edit, as input methods do.
  virtual void OnPreedit(const std::string& utf8, int cursor) = 0;
  // Where the caret of the focused edit is, for the input method's candidate window; false when
  // no edit has the focus.
  virtual bool CaretRect(Rect& caret) const = 0;
  // The user asks the window to close (Alt+F4, the window manager). The window decides.
  virtual void OnCloseRequest() = 0;
  // A timer set with IWindowHost::StartTimer fired.
  virtual void OnTimer(uint32_t id) = 0;
  // Posted messages are waiting (after WakeUp); handle them now, in order.
  virtual void OnWakeUp() = 0;
  // The caption strip: true when a press at this point should move the window.
  virtual bool IsCaptionPoint(int x, int y) const = 0;
  // The host's surface is ready and will be shown.
  virtual void OnHostCreated() = 0;
};

struct HostWindowOptions {
  std::string className;   // identifies the window (the activation socket is named after it)
  std::string title;
  Size size;
  int cornerRadius = 0;
  bool translucent = false;  // RGBA background where the desktop composes windows
  void* owner = nullptr;     // the owner window's native handle (a modal box over the main window)
};

// What a host does for one window.
class IWindowHost {
 public:
  virtual ~IWindowHost() = default;
  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual bool IsVisible() const = 0;
  // The surface keeps the alpha of what is painted (a translucent window on a composited
  // desktop); false for an opaque window, whatever the window asked for.
  virtual bool IsTranslucent() const = 0;
  virtual void Minimize() = 0;
  virtual void Restore() = 0;
  // Brings the window to the front and gives it the focus (the activation from a second instance).
  virtual void Present() = 0;
  virtual void CenterOnScreen() = 0;
  virtual void Resize(const Size& size) = 0;
  virtual Size ClientSize() const = 0;
  virtual void MoveTo(const Point& topLeft) = 0;
  // Asks for a repaint of the area (window coordinates); it happens on a later turn of the loop.
  virtual void Invalidate(const Rect& area) = 0;
  // Repeating timer of the window; a new start with the same id replaces the old one.
  virtual void StartTimer(uint32_t id, uint32_t periodMs) = 0;
  virtual void StopTimer(uint32_t id) = 0;
  // Thread-safe: the window's OnWakeUp runs soon on the UI thread.
  virtual void WakeUp() = 0;
  // Tells the input method where the caret is / that focus entered or left an edit.
  virtual void SetTextInputActive(bool active) = 0;
  // Destroys the native surface; no call reaches the hosted window afterwards.
  virtual void Destroy() = 0;
  // The native handle an owned window passes as HostWindowOptions::owner.
  virtual void* NativeHandle() const = 0;
};

// Folder selection through the desktop's chooser. Empty when the user cancelled.
class IFolderChooser {
 public:
  virtual ~IFolderChooser() = default;
  virtual std::wstring ChooseFolder(void* ownerHandle, const std::wstring& title, const std::wstring& startFolder) = 0;
};

// A kind of host: creates hosts for windows and runs loops.
class IHostFactory {
 public:
  virtual ~IHostFactory() = default;
  virtual std::unique_ptr<IWindowHost> CreateHost(IHostedWindow& window, const HostWindowOptions& options) = 0;
  // Runs the loop until QuitLoop was called for this level. Loops nest: a modal window runs one
  // inside its owner's; QuitLoop ends the innermost running one.
  virtual void RunLoop() = 0;
  virtual void QuitLoop() = 0;
  // Milliseconds of a monotonic clock (the headless host's fake clock in tests).
  virtual uint64_t NowMs() const = 0;
  virtual IFolderChooser& FolderChooser() = 0;
};

// The process's host kind (GTK in setup, headless in tests and tools); set once at start-up.
void SetHostFactory(IHostFactory* factory);
IHostFactory& HostFactory();

}  // namespace toolkit
