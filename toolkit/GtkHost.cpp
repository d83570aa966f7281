/*
 * GTK 3 backend of the window host. CGtkWindowHost owns an undecorated toplevel with one drawing
 * area and an input-method context, and turns their signals into calls on the hosted window for
 * painting, mouse, wheel, keys, text, focus and close requests. Timers and wake-ups are GLib
 * sources. The shared HostLife lets callbacks that run after Destroy find the window gone.
 * CGtkHostFactory opens the display, makes hosts, runs nested main loops as a stack, turns
 * termination signals into a callback and offers a folder chooser.
 */
#include "GtkHost.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/Encoding.h"
#include "platform/PlatformLog.h"

namespace toolkit {
namespace {

// What outlives the host for callbacks that may come late: idle sources queued by other threads,
// and the host's own handlers after a call into the window destroyed the host. `window` is null
// once the host is destroyed.
struct HostLife {
  // Guards window and wakePending, which WakeUp may touch from any thread while the UI thread runs
  // idles or destroys the host.
  std::mutex mutex;
  IHostedWindow* window = nullptr;
  // Set while an idle wake-up is queued, so a burst of WakeUp calls queues only one.
  bool wakePending = false;
};
using LifeRef = std::shared_ptr<HostLife>;

// Callers copy the LifeRef before calling into the window, so the HostLife survives even when the
// host does not.
bool Alive(const LifeRef& life) {
  std::lock_guard<std::mutex> lock(life->mutex);
  return life->window != nullptr;
}

// The rounded-rectangle region of a window: a pixel is kept when its centre lies inside the
// corner circles.
cairo_region_t* RoundedRegion(int width, int height, int radius) {
  // The radius is capped at half the smaller side. For each of the top and bottom radius rows, the
  // inset is where the circle crosses the row's centre, rounded: with radius 4, row 0 (dy 3.5)
  // gets inset 2 and row 3 (dy 0.5) gets inset 0. The middle band spans the full width.
  radius = std::min(radius, std::min(width, height) / 2);
  cairo_region_t* region = cairo_region_create();
  for (int y = 0; y < radius; ++y) {
    double dy = radius - (y + 0.5);
    int inset = static_cast<int>(std::ceil(radius - std::sqrt(double(radius) * radius - dy * dy) - 0.5));
    cairo_rectangle_int_t top{inset, y, width - 2 * inset, 1};
    cairo_rectangle_int_t bottom{inset, height - 1 - y, width - 2 * inset, 1};
    cairo_region_union_rectangle(region, &top);
    cairo_region_union_rectangle(region, &bottom);
  }
  cairo_rectangle_int_t middle{0, radius, width, height - 2 * radius};
  cairo_region_union_rectangle(region, &middle);
  return region;
}

// Keys without an entry become Other, which OnKeyPress passes back to GTK unhandled.
Key KeyFromKeyval(guint keyval) {
  switch (keyval) {
    case GDK_KEY_Left: case GDK_KEY_KP_Left: return Key::Left;
    case GDK_KEY_Right: case GDK_KEY_KP_Right: return Key::Right;
    case GDK_KEY_Up: case GDK_KEY_KP_Up: return Key::Up;
    case GDK_KEY_Down: case GDK_KEY_KP_Down: return Key::Down;
    case GDK_KEY_Home: case GDK_KEY_KP_Home: return Key::Home;
    case GDK_KEY_End: case GDK_KEY_KP_End: return Key::End;
    case GDK_KEY_Page_Up: case GDK_KEY_KP_Page_Up: return Key::PageUp;
    case GDK_KEY_Page_Down: case GDK_KEY_KP_Page_Down: return Key::PageDown;
    case GDK_KEY_BackSpace: return Key::Backspace;
    case GDK_KEY_Delete: case GDK_KEY_KP_Delete: return Key::Delete;
    case GDK_KEY_Return: case GDK_KEY_KP_Enter: case GDK_KEY_ISO_Enter: return Key::Return;
    case GDK_KEY_Escape: return Key::Escape;
    case GDK_KEY_Tab: case GDK_KEY_KP_Tab: case GDK_KEY_ISO_Left_Tab: return Key::Tab;
    default: return Key::Other;
  }
}

// Only Shift, Control and Alt (Mod1) are kept; other modifier bits are dropped.
unsigned ModifiersFromState(guint state) {
  unsigned modifiers = 0;
  if (state & GDK_SHIFT_MASK) modifiers |= kShift;
  if (state & GDK_CONTROL_MASK) modifiers |= kControl;
  if (state & GDK_MOD1_MASK) modifiers |= kAlt;
  return modifiers;
}

// Buttons other than the three main ones give false, and their events are left to GTK.
bool ButtonFromNumber(guint number, MouseButton& button) {
  switch (number) {
    case GDK_BUTTON_PRIMARY: button = MouseButton::Left; return true;
    case GDK_BUTTON_MIDDLE: button = MouseButton::Middle; return true;
    case GDK_BUTTON_SECONDARY: button = MouseButton::Right; return true;
    default: return false;
  }
}

// floor rather than truncation, so -0.5 becomes -1 and not 0.
int Pixel(double coordinate) { return static_cast<int>(std::floor(coordinate)); }

class CGtkWindowHost : public IWindowHost {
 public:
  CGtkWindowHost(IHostedWindow& window, const HostWindowOptions& options);
  ~CGtkWindowHost() override { Destroy(); }
  CGtkWindowHost(const CGtkWindowHost&) = delete;
  CGtkWindowHost& operator=(const CGtkWindowHost&) = delete;

  void Show() override;
  void Hide() override;
  bool IsVisible() const override { return toplevel_ && gtk_widget_get_visible(toplevel_); }
  bool IsTranslucent() const override { return rgba_; }
  void Minimize() override;
  void Restore() override;
  void Present() override;
  void CenterOnScreen() override;
  void Resize(const Size& size) override;
  Size ClientSize() const override { return size_; }
  void MoveTo(const Point& topLeft) override;
  void Invalidate(const Rect& area) override;
  void StartTimer(uint32_t id, uint32_t periodMs) override;
  void StopTimer(uint32_t id) override;
  void WakeUp() override;
  void SetTextInputActive(bool active) override;
  void Destroy() override;
  void* NativeHandle() const override { return toplevel_; }

 private:
  // One per timer source: allocated in StartTimer and freed by the source's destroy notify.
  struct TimerTick {
    CGtkWindowHost* host;
    uint32_t id;
  };

  void ApplyShape();
  void EnsureCreated();
  void UpdateCaret();
  bool HasFocus() const;

  static gboolean OnDraw(GtkWidget*, cairo_t* cr, gpointer self);
  static gboolean OnMotion(GtkWidget*, GdkEventMotion* event, gpointer self);
  static gboolean OnLeave(GtkWidget*, GdkEventCrossing* event, gpointer self);
  static gboolean OnButtonPress(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean OnButtonRelease(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean OnScroll(GtkWidget*, GdkEventScroll* event, gpointer self);
  static gboolean OnKeyPress(GtkWidget*, GdkEventKey* event, gpointer self);
  static gboolean OnKeyRelease(GtkWidget*, GdkEventKey* event, gpointer self);
  void PasteClipboard();
  static gboolean OnFocusIn(GtkWidget*, GdkEventFocus*, gpointer self);
  static gboolean OnFocusOut(GtkWidget*, GdkEventFocus*, gpointer self);
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);
  static void OnToplevelDestroyed(GtkWidget*, gpointer self);
  static void OnAreaRealize(GtkWidget*, gpointer self);
  static void OnAreaUnrealize(GtkWidget*, gpointer self);
  static void OnCommit(GtkIMContext*, const char* text, gpointer self);
  static void OnPreeditChanged(GtkIMContext* context, gpointer self);
  static gboolean OnTimerTick(gpointer tick);
  static gboolean OnWakeUpIdle(gpointer life);

  IHostedWindow& window_;
  Size size_;
  int cornerRadius_;
  bool rgba_ = false;
  GtkWidget* toplevel_ = nullptr;
  GtkWidget* area_ = nullptr;
  GtkIMContext* im_ = nullptr;
  bool created_ = false;
  bool textInput_ = false;
  bool focused_ = false;
  // The fraction of a wheel notch left over from smooth scrolling.
  double scrollRest_ = 0;
  // Timer ids of the window, mapped to GLib source ids.
  std::map<uint32_t, guint> timers_;
  // Shared with queued idle sources and clipboard requests, which may outlive the host.
  const LifeRef life_ = std::make_shared<HostLife>();
};

CGtkWindowHost::CGtkWindowHost(IHostedWindow& window, const HostWindowOptions& options)
    : window_(window), size_(options.size), cornerRadius_(options.cornerRadius) {
  // Set first, so WakeUp works from the start.
  life_->window = &window;
  toplevel_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gtkWindow = GTK_WINDOW(toplevel_);
  gtk_window_set_title(gtkWindow, options.title.c_str());
  if (!options.className.empty()) gtk_window_set_role(gtkWindow, options.className.c_str());
  gtk_window_set_decorated(gtkWindow, FALSE);
  gtk_window_set_resizable(gtkWindow, FALSE);
  // With an owner window the host becomes a modal dialog of it, centred on it; an owner handle
  // that is not a GTK window is ignored.
  if (options.owner && GTK_IS_WINDOW(options.owner)) {
    gtk_window_set_transient_for(gtkWindow, GTK_WINDOW(options.owner));
    gtk_window_set_modal(gtkWindow, TRUE);
    gtk_window_set_type_hint(gtkWindow, GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_position(gtkWindow, GTK_WIN_POS_CENTER_ON_PARENT);
  }

  // Translucency needs a compositor; without one the window stays opaque and its corners are
  // cut out of it instead.
  GdkScreen* screen = gtk_widget_get_screen(toplevel_);
  if (options.translucent && screen && gdk_screen_is_composited(screen)) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
      gtk_widget_set_visual(toplevel_, visual);
      rgba_ = true;
    }
  }
  // Only an RGBA toplevel is app-paintable, so GTK draws no opaque background under its
  // transparent corners.
  gtk_widget_set_app_paintable(toplevel_, rgba_);

  area_ = gtk_drawing_area_new();
  // The size request fixes the client size, since the toplevel is not resizable.
  gtk_widget_set_size_request(area_, size_.width, size_.height);
  // Pointer events are taken on the drawing area; keys, focus and close requests are taken on the
  // toplevel.
  gtk_widget_add_events(area_, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                   GDK_LEAVE_NOTIFY_MASK | GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK);
  gtk_container_add(GTK_CONTAINER(toplevel_), area_);
  gtk_widget_show(area_);
  ApplyShape();

  // Its client window is set when the area is realized and cleared when it is unrealized.
  im_ = gtk_im_multicontext_new();
  g_signal_connect(im_, "commit", G_CALLBACK(OnCommit), this);
  g_signal_connect(im_, "preedit-changed", G_CALLBACK(OnPreeditChanged), this);

  g_signal_connect(area_, "draw", G_CALLBACK(OnDraw), this);
  g_signal_connect(area_, "motion-notify-event", G_CALLBACK(OnMotion), this);
  g_signal_connect(area_, "leave-notify-event", G_CALLBACK(OnLeave), this);
  g_signal_connect(area_, "button-press-event", G_CALLBACK(OnButtonPress), this);
  g_signal_connect(area_, "button-release-event", G_CALLBACK(OnButtonRelease), this);
  g_signal_connect(area_, "scroll-event", G_CALLBACK(OnScroll), this);
  g_signal_connect(area_, "realize", G_CALLBACK(OnAreaRealize), this);
  g_signal_connect(area_, "unrealize", G_CALLBACK(OnAreaUnrealize), this);
  g_signal_connect(toplevel_, "key-press-event", G_CALLBACK(OnKeyPress), this);
  g_signal_connect(toplevel_, "key-release-event", G_CALLBACK(OnKeyRelease), this);
  g_signal_connect(toplevel_, "focus-in-event", G_CALLBACK(OnFocusIn), this);
  g_signal_connect(toplevel_, "focus-out-event", G_CALLBACK(OnFocusOut), this);
  g_signal_connect(toplevel_, "delete-event", G_CALLBACK(OnDelete), this);
  g_signal_connect(toplevel_, "destroy", G_CALLBACK(OnToplevelDestroyed), this);
}

void CGtkWindowHost::ApplyShape() {
  // An RGBA window draws its own transparent corners; an opaque one has them cut away, for the
  // picture and for the mouse alike. Clicks in the transparent corners of an RGBA window fall
  // through as well.
  if (cornerRadius_ <= 0 || size_.width <= 0 || size_.height <= 0) return;
  cairo_region_t* region = RoundedRegion(size_.width, size_.height, cornerRadius_);
  if (!rgba_) gtk_widget_shape_combine_region(toplevel_, region);
  gtk_widget_input_shape_combine_region(toplevel_, region);
  cairo_region_destroy(region);
}

// Runs once, and realizes first so the native window exists when OnHostCreated runs.
void CGtkWindowHost::EnsureCreated() {
  if (created_ || !toplevel_) return;
  created_ = true;
  gtk_widget_realize(toplevel_);
  window_.OnHostCreated();
}

void CGtkWindowHost::Show() {
  // OnHostCreated may destroy the host, so the life is copied and checked before the host is
  // touched again.
  LifeRef life = life_;
  EnsureCreated();
  if (Alive(life) && toplevel_) gtk_widget_show(toplevel_);
}

void CGtkWindowHost::Hide() {
  if (!toplevel_) return;
  gtk_widget_hide(toplevel_);
  // Off the screen now, even when the loop ends next and the process has work left.
  gdk_display_flush(gtk_widget_get_display(toplevel_));
}

void CGtkWindowHost::Minimize() {
  if (toplevel_) gtk_window_iconify(GTK_WINDOW(toplevel_));
}

void CGtkWindowHost::Restore() {
  if (!toplevel_) return;
  // Also shows the window, so a hidden window comes back as well.
  gtk_window_deiconify(GTK_WINDOW(toplevel_));
  gtk_widget_show(toplevel_);
}

void CGtkWindowHost::Present() {
  LifeRef life = life_;
  // Same order as Show; presenting also raises the window and asks for focus.
  EnsureCreated();
  if (Alive(life) && toplevel_) gtk_window_present(GTK_WINDOW(toplevel_));
}

void CGtkWindowHost::CenterOnScreen() {
  if (!toplevel_) return;
  GdkDisplay* display = gtk_widget_get_display(toplevel_);
  GdkMonitor* monitor = nullptr;
  GdkWindow* native = gtk_widget_get_window(toplevel_);
  // The window's own monitor is used only while the window is mapped; otherwise the primary
  // monitor, then the first one.
  if (native && gtk_widget_get_mapped(toplevel_)) monitor = gdk_display_get_monitor_at_window(display, native);
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) {
    platform::PlatformLog(" CenterOnScreen: the display reports no monitor");
    return;
  }
  GdkRectangle work{};
  gdk_monitor_get_workarea(monitor, &work);
  // Centres in the work area, which leaves out panels: with a work area at 0,0 of 1920 by 1040 and
  // a 400 by 300 window, the top left is 760,370.
  MoveTo({work.x + (work.width - size_.width) / 2, work.y + (work.height - size_.height) / 2});
}

void CGtkWindowHost::Resize(const Size& size) {
  // Non-positive sizes are ignored; the shape is cut again for the new size.
  if (!toplevel_ || size.width <= 0 || size.height <= 0) return;
  size_ = size;
  gtk_widget_set_size_request(area_, size.width, size.height);
  gtk_window_resize(GTK_WINDOW(toplevel_), size.width, size.height);
  ApplyShape();
}

void CGtkWindowHost::MoveTo(const Point& topLeft) {
  if (toplevel_) gtk_window_move(GTK_WINDOW(toplevel_), topLeft.x, topLeft.y);
}

void CGtkWindowHost::Invalidate(const Rect& area) {
  if (area_ && !area.Empty()) gtk_widget_queue_draw_area(area_, area.x, area.y, area.width, area.height);
}

void CGtkWindowHost::StartTimer(uint32_t id, uint32_t periodMs) {
  if (!toplevel_) return;
  // Starting an id that is already running restarts it with the new period; the source repeats
  // until StopTimer.
  StopTimer(id);
  timers_[id] = g_timeout_add_full(G_PRIORITY_DEFAULT, periodMs, &OnTimerTick, new TimerTick{this, id},
                                   [](gpointer tick) { delete static_cast<TimerTick*>(tick); });
}

void CGtkWindowHost::StopTimer(uint32_t id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  // Removing the source runs its destroy notify, which frees the TimerTick.
  g_source_remove(it->second);
  timers_.erase(it);
}

gboolean CGtkWindowHost::OnTimerTick(gpointer data) {
  auto* tick = static_cast<TimerTick*>(data);
  // The handler may stop or restart this very timer, or destroy the host: the source is then
  // already removed and what is returned here no longer matters.
  tick->host->window_.OnTimer(tick->id);
  return G_SOURCE_CONTINUE;
}

void CGtkWindowHost::WakeUp() {
  // Callable from any thread. After Destroy, or while a wake-up is already queued, nothing is
  // added. The heap LifeRef keeps HostLife alive until the idle has run and its destroy notify
  // deletes it.
  LifeRef life = life_;
  std::lock_guard<std::mutex> lock(life->mutex);
  if (!life->window || life->wakePending) return;
  life->wakePending = true;
  // Default priority: posted messages go before redraws, as on the desktop's own message queue.
  g_idle_add_full(G_PRIORITY_DEFAULT, &OnWakeUpIdle, new LifeRef(life),
                  [](gpointer ref) { delete static_cast<LifeRef*>(ref); });
}

gboolean CGtkWindowHost::OnWakeUpIdle(gpointer data) {
  LifeRef life = *static_cast<LifeRef*>(data);
  IHostedWindow* window = nullptr;
  {
    std::lock_guard<std::mutex> lock(life->mutex);
    // Cleared before the window runs: a message posted while it runs wakes it again.
    life->wakePending = false;
    window = life->window;
  }
  // Called outside the lock: OnWakeUp may call WakeUp, which locks the same non-recursive mutex.
  if (window) window->OnWakeUp();
  return G_SOURCE_REMOVE;
}

bool CGtkWindowHost::HasFocus() const {
  // Either a focus-in has been seen or GTK reports toplevel focus.
  return focused_ || (toplevel_ && gtk_window_has_toplevel_focus(GTK_WINDOW(toplevel_)));
}

void CGtkWindowHost::SetTextInputActive(bool active) {
  if (!im_) return;
  // The input method is focused only while the window has focus. Turning text input off resets it
  // first, which drops any composition.
  if (active != textInput_) {
    textInput_ = active;
    if (active) {
      if (HasFocus()) gtk_im_context_focus_in(im_);
    } else {
      gtk_im_context_reset(im_);
      gtk_im_context_focus_out(im_);
    }
  }
  // The caret location is sent on every call that keeps input active, even when nothing else
  // changed.
  if (active) UpdateCaret();
}

void CGtkWindowHost::UpdateCaret() {
  Rect caret;
  // Without text input, or when the window reports no caret, the last location stays.
  if (!textInput_ || !im_ || !window_.CaretRect(caret)) return;
  GdkRectangle location{caret.x, caret.y, caret.width, caret.height};
  gtk_im_context_set_cursor_location(im_, &location);
}

// Clears the window first, so queued idles, clipboard replies and late handlers see the host as
// gone. Handlers are disconnected before gtk_widget_destroy, so OnToplevelDestroyed does not run
// for this destruction. A second call finds everything cleared and does nothing.
void CGtkWindowHost::Destroy() {
  {
    std::lock_guard<std::mutex> lock(life_->mutex);
    life_->window = nullptr;
  }
  while (!timers_.empty()) StopTimer(timers_.begin()->first);
  if (im_) {
    g_signal_handlers_disconnect_by_data(im_, this);
    // Detached from the native window before the context is released.
    gtk_im_context_set_client_window(im_, nullptr);
    g_object_unref(im_);
    im_ = nullptr;
  }
  if (toplevel_) {
    GtkWidget* toplevel = toplevel_;
    g_signal_handlers_disconnect_by_data(area_, this);
    g_signal_handlers_disconnect_by_data(toplevel, this);
    toplevel_ = nullptr;
    area_ = nullptr;
    gtk_widget_destroy(toplevel);
  }
}

gboolean CGtkWindowHost::OnDraw(GtkWidget*, cairo_t* cr, gpointer data) {
  auto* self = static_cast<CGtkWindowHost*>(data);
  GdkRectangle clip{};
  // No clip rectangle means nothing to draw.
  if (!gdk_cairo_get_clip_rectangle(cr, &clip)) return TRUE;
  if (self->rgba_) {
    cairo_save(cr);
    // SOURCE replaces the pixels, so the RGBA surface starts fully transparent instead of blending
    // over what was there.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
  }
  // Paint may destroy the host, hence the copy checked afterwards.
  LifeRef life = self->life_;
  cairo_save(cr);
  self->window_.Paint(cr, Rect{clip.x, clip.y, clip.width, clip.height});
  cairo_restore(cr);
  // The caret may have moved with what was painted; the input method's candidates follow it.
  if (Alive(life)) self->UpdateCaret();
  return TRUE;
}

gboolean CGtkWindowHost::OnMotion(GtkWidget*, GdkEventMotion* event, gpointer data) {
  static_cast<CGtkWindowHost*>(data)->window_.OnMouseMove(Pixel(event->x), Pixel(event->y));
  return TRUE;
}

gboolean CGtkWindowHost::OnLeave(GtkWidget*, GdkEventCrossing* event, gpointer data) {
  // Moving onto a child surface of our own is not leaving.
  if (event->detail == GDK_NOTIFY_INFERIOR) return FALSE;
  static_cast<CGtkWindowHost*>(data)->window_.OnMouseLeave();
  return TRUE;
}

gboolean CGtkWindowHost::OnButtonPress(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<CGtkWindowHost*>(data);
  // A double or triple click comes as extra events after an ordinary press each time.
  if (event->type != GDK_BUTTON_PRESS) return TRUE;
  MouseButton button;
  if (!ButtonFromNumber(event->button, button)) return FALSE;
  int x = Pixel(event->x), y = Pixel(event->y);
  // A left press on a caption point hands the drag to the window manager, and the window gets no
  // OnMouseDown for it.
  if (button == MouseButton::Left && self->window_.IsCaptionPoint(x, y)) {
    gtk_window_begin_move_drag(GTK_WINDOW(self->toplevel_), static_cast<gint>(event->button), Pixel(event->x_root),
                               Pixel(event->y_root), event->time);
    return TRUE;
  }
  self->window_.OnMouseDown(x, y, button);
  return TRUE;
}

gboolean CGtkWindowHost::OnButtonRelease(GtkWidget*, GdkEventButton* event, gpointer data) {
  MouseButton button;
  if (!ButtonFromNumber(event->button, button)) return FALSE;
  static_cast<CGtkWindowHost*>(data)->window_.OnMouseUp(Pixel(event->x), Pixel(event->y), button);
  return TRUE;
}

gboolean CGtkWindowHost::OnScroll(GtkWidget*, GdkEventScroll* event, gpointer data) {
  auto* self = static_cast<CGtkWindowHost*>(data);
  int notches = 0;
  switch (event->direction) {
    // A notch up counts +1, a notch down -1.
    case GDK_SCROLL_UP: notches = 1; break;
    case GDK_SCROLL_DOWN: notches = -1; break;
    case GDK_SCROLL_SMOOTH:
      // Touchpads scroll in fractions; whole notches are passed on, the rest is kept.
      self->scrollRest_ -= event->delta_y;
      notches = static_cast<int>(self->scrollRest_);
      self->scrollRest_ -= notches;
      break;
    default: return FALSE;
  }
  if (notches != 0) self->window_.OnMouseWheel(Pixel(event->x), Pixel(event->y), notches);
  return TRUE;
}

gboolean CGtkWindowHost::OnKeyPress(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* self = static_cast<CGtkWindowHost*>(data);
  // Copied because OnKey may destroy the host.
  LifeRef life = self->life_;
  // An input method that is composing takes every key, arrows and Return included.
  if (self->textInput_ && gtk_im_context_filter_keypress(self->im_, event)) return TRUE;
  const unsigned modifiers = ModifiersFromState(event->state);
  // Modifiers must match exactly, so Ctrl+Shift+V is not a paste; paste is taken only while text
  // input is active.
  const bool paste = (modifiers == kControl && (event->keyval == GDK_KEY_v || event->keyval == GDK_KEY_V)) ||
                     (modifiers == kShift && (event->keyval == GDK_KEY_Insert || event->keyval == GDK_KEY_KP_Insert));
  if (self->textInput_ && paste) {
    self->PasteClipboard();
    return TRUE;
  }
  Key key = KeyFromKeyval(event->keyval);
  if (key == Key::Other) return FALSE;
  // The window's answer is not used: every mapped key counts as handled.
  self->window_.OnKey(key, ModifiersFromState(event->state));
  if (Alive(life)) self->UpdateCaret();
  return TRUE;
}

// The clipboard's text arrives later, as if it had been typed: one line, its breaks as blanks.
void CGtkWindowHost::PasteClipboard() {
  // The heap LifeRef is taken over by the callback's unique_ptr, which frees it whichever way the
  // callback returns.
  auto* life = new LifeRef(life_);
  gtk_clipboard_request_text(
      gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
      [](GtkClipboard*, const gchar* text, gpointer data) {
        std::unique_ptr<LifeRef> life(static_cast<LifeRef*>(data));
        if (!text || !*text || !Alive(*life)) return;
        std::string line = text;
        // Replaced byte by byte, so CR LF becomes two blanks.
        for (char& c : line)
          if (c == '\n' || c == '\r' || c == '\t') c = ' ';
        IHostedWindow* window = nullptr;
        {
          std::lock_guard<std::mutex> lock((*life)->mutex);
          window = (*life)->window;
        }
        if (window) window->OnText(line);
      },
      life);
}

gboolean CGtkWindowHost::OnKeyRelease(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* self = static_cast<CGtkWindowHost*>(data);
  // Releases go to the input method only while text input is active.
  return self->textInput_ && gtk_im_context_filter_keypress(self->im_, event);
}

gboolean CGtkWindowHost::OnFocusIn(GtkWidget*, GdkEventFocus*, gpointer data) {
  auto* self = static_cast<CGtkWindowHost*>(data);
  self->focused_ = true;
  if (self->textInput_) gtk_im_context_focus_in(self->im_);
  // FALSE lets GTK's own focus handling run as well.
  return FALSE;
}

gboolean CGtkWindowHost::OnFocusOut(GtkWidget*, GdkEventFocus*, gpointer data) {
  auto* self = static_cast<CGtkWindowHost*>(data);
  self->focused_ = false;
  if (self->textInput_) gtk_im_context_focus_out(self->im_);
  return FALSE;
}

gboolean CGtkWindowHost::OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
  // The window decides whether and how it closes; GTK must never destroy it by itself.
  static_cast<CGtkWindowHost*>(data)->window_.OnCloseRequest();
  return TRUE;
}

void CGtkWindowHost::OnToplevelDestroyed(GtkWidget*, gpointer data) {
  // Only reached when something else destroyed the native window (our own Destroy disconnects
  // first): from now on there is nothing to show or to feed.
  platform::PlatformLog(" GTK host: the native window was destroyed from outside");
  static_cast<CGtkWindowHost*>(data)->Destroy();
}

void CGtkWindowHost::OnAreaRealize(GtkWidget* widget, gpointer data) {
  auto* self = static_cast<CGtkWindowHost*>(data);
  // Cursor locations given to the input method are then relative to the drawing area's window.
  gtk_im_context_set_client_window(self->im_, gtk_widget_get_window(widget));
}

void CGtkWindowHost::OnAreaUnrealize(GtkWidget*, gpointer data) {
  gtk_im_context_set_client_window(static_cast<CGtkWindowHost*>(data)->im_, nullptr);
}

void CGtkWindowHost::OnCommit(GtkIMContext*, const char* text, gpointer data) {
  if (text && *text) static_cast<CGtkWindowHost*>(data)->window_.OnText(text);
}

void CGtkWindowHost::OnPreeditChanged(GtkIMContext* context, gpointer data) {
  gchar* text = nullptr;
  gint cursor = 0;
  // Attributes are not requested; the cursor comes in characters and is clamped to the pre-edit's
  // length before it reaches the window.
  gtk_im_context_get_preedit_string(context, &text, nullptr, &cursor);
  std::string preedit = text ? text : "";
  const int chars = text ? static_cast<int>(g_utf8_strlen(text, -1)) : 0;
  g_free(text);
  static_cast<CGtkWindowHost*>(data)->window_.OnPreedit(preedit, std::clamp<int>(cursor, 0, chars));
}

// The nearest folder of `path` that exists, so the chooser opens where the user was heading
// even when the folder itself is still to be made.
std::string ExistingFolderOf(std::string path) {
  // Walks up with g_path_get_dirname until a folder exists: "/home/u/new/sub" with only "/home/u"
  // present returns "/home/u". When dirname returns the path unchanged, as for "/" or ".", the
  // walk ends with an empty result.
  while (!path.empty()) {
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) return path;
    gchar* parent = g_path_get_dirname(path.c_str());
    std::string up = parent;
    g_free(parent);
    if (up == path) break;
    path = up;
  }
  return {};
}

}  // namespace

std::wstring CGtkFolderChooser::ChooseFolder(void* ownerHandle, const std::wstring& title,
                                             const std::wstring& startFolder) {
  // An owner handle that is not a GTK window is ignored, and the chooser then has no parent.
  GtkWindow* owner = ownerHandle && GTK_IS_WINDOW(ownerHandle) ? GTK_WINDOW(ownerHandle) : nullptr;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      platform::ToUtf8(title).c_str(), owner, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  std::string start = ExistingFolderOf(platform::ToUtf8(startFolder));
  if (!start.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());

  std::wstring chosen;
  // gtk_native_dialog_run blocks in its own loop until the user answers; cancelling gives an empty
  // result.
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      GError* error = nullptr;
      // The filename is in the file-system encoding and is converted to UTF-8 before it becomes a
      // wide string.
      if (gchar* utf8 = g_filename_to_utf8(path, -1, nullptr, nullptr, &error)) {
        chosen = platform::FromUtf8(utf8);
        g_free(utf8);
      } else {
        platform::PlatformLog(std::string(" ChooseFolder: the chosen path is not valid text: ") +
                              (error ? error->message : ""));
        g_clear_error(&error);
      }
      g_free(path);
    } else {
      platform::PlatformLog(" ChooseFolder: the chooser was accepted without a local folder");
    }
  }
  g_object_unref(dialog);
  return chosen;
}

CGtkHostFactory::CGtkHostFactory() = default;

CGtkHostFactory::~CGtkHostFactory() {
  // The signal sources are removed, so their callbacks can never reach a destroyed factory.
  for (const auto& watch : signals_) g_source_remove(watch->source);
}

void CGtkHostFactory::OnTerminate(std::function<void(int signal)> handler) {
  // A later call only replaces the handler; the three signal sources are installed once.
  onTerminate_ = std::move(handler);
  if (!signals_.empty()) return;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    // Each watch is a heap object owned by signals_, so the pointer given to GLib stays valid when
    // the vector grows.
    auto watch = std::make_unique<SignalWatch>(SignalWatch{this, signal, 0});
    watch->source = g_unix_signal_add(
        signal,
        [](gpointer data) -> gboolean {
          auto* w = static_cast<SignalWatch*>(data);
          if (w->factory->onTerminate_) w->factory->onTerminate_(w->signal);
          // The source stays in place, so a repeated signal calls the handler again.
          return G_SOURCE_CONTINUE;
        },
        watch.get());
    signals_.push_back(std::move(watch));
  }
}

bool CGtkHostFactory::OpenDisplay() {
  // Checked first so a missing display is logged as such; gtk_init_check then reports failure
  // instead of ending the process.
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
    platform::PlatformLog(" GTK host: no display to open (DISPLAY and WAYLAND_DISPLAY are unset)");
    return false;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    platform::PlatformLog(" GTK host: the display could not be opened");
    return false;
  }
  return true;
}

std::unique_ptr<IWindowHost> CGtkHostFactory::CreateHost(IHostedWindow& window, const HostWindowOptions& options) {
  return std::make_unique<CGtkWindowHost>(window, options);
}

void CGtkHostFactory::RunLoop() {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // Loops form a stack: a RunLoop inside a running loop pushes the inner loop, and QuitLoop ends
  // the innermost one.
  loops_.push_back(loop);
  g_main_loop_run(loop);
  // QuitLoop has taken it off the stack already.
  loops_.erase(std::remove(loops_.begin(), loops_.end(), loop), loops_.end());
  g_main_loop_unref(loop);
}

void CGtkHostFactory::QuitLoop() {
  if (loops_.empty()) {
    // Nothing to end; a later loop must not end at its start because of it.
    platform::PlatformLog(" GTK host: QuitLoop without a running loop");
    return;
  }
  // Off the stack at once, so that a second QuitLoop in the same turn ends the loop around it.
  GMainLoop* loop = loops_.back();
  loops_.pop_back();
  g_main_loop_quit(loop);
}

// Monotonic time in microseconds, divided down to milliseconds; changes to the wall clock do not
// affect it.
uint64_t CGtkHostFactory::NowMs() const { return static_cast<uint64_t>(g_get_monotonic_time() / 1000); }

IFolderChooser& CGtkHostFactory::FolderChooser() { return chooser_; }

}  // namespace toolkit
