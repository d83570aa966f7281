#pragma once
// A host without a display: every window renders into a cairo image surface, time is a fake
// clock that only moves when the test (or an idle loop) moves it, and a driver feeds input the
// way a real window would. Window logic is tested through it, and tools render windows to PNG.
// In real-time mode (unattended installs) the same host runs windows with nobody watching:
// timers keep the monotonic clock and the loop waits as long as the work takes.
#include <cairo.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "WindowHost.h"

namespace toolkit {

class CHeadlessHostFactory;

class CHeadlessHost : public IWindowHost {
 public:
  CHeadlessHost(CHeadlessHostFactory& factory, IHostedWindow& window, const HostWindowOptions& options);
  ~CHeadlessHost() override;

  // ---- IWindowHost
  void Show() override;
  void Hide() override;
  bool IsVisible() const override { return visible_; }
  // Translucent when the window asked for it and the factory plays a composited desktop.
  bool IsTranslucent() const override;
  void Minimize() override { minimized_ = true; }
  void Restore() override { minimized_ = false; }
  void Present() override;
  void CenterOnScreen() override;
  void Resize(const Size& size) override;
  Size ClientSize() const override { return size_; }
  void MoveTo(const Point& topLeft) override { position_ = topLeft; }
  void Invalidate(const Rect& area) override;
  void StartTimer(uint32_t id, uint32_t periodMs) override;
  void StopTimer(uint32_t id) override;
  void WakeUp() override;
  void SetTextInputActive(bool active) override { textInput_ = active; }
  void Destroy() override;
  void* NativeHandle() const override { return const_cast<CHeadlessHost*>(this); }

  // ---- driver: input as a real window would deliver it (ignored once destroyed)
  void MouseMove(int x, int y);
  void MouseDown(int x, int y, MouseButton button = MouseButton::Left);
  void MouseUp(int x, int y, MouseButton button = MouseButton::Left);
  // Move, press and release at the point.
  void Click(int x, int y);
  void Wheel(int x, int y, int notches);
  void MouseLeave();
  void KeyPress(Key key, unsigned modifiers = 0);
  void Type(const std::string& utf8);
  void Preedit(const std::string& utf8, int cursor);
  void RequestClose();
  bool IsCaptionPoint(int x, int y) const;
  bool CaretRect(Rect& caret) const;

  // Paints the whole window into the host's surface (kept until the next Render).
  cairo_surface_t* Render();
  // Renders and writes a PNG, creating the folder; false when it cannot be written.
  bool SavePng(const std::string& path);

  // ---- what the window asked for
  IHostedWindow& Window() const { return window_; }
  const HostWindowOptions& Options() const { return options_; }
  bool IsMinimized() const { return minimized_; }
  bool IsDestroyed() const { return destroyed_; }
  bool TextInputActive() const { return textInput_; }
  Point Position() const { return position_; }
  int PresentCount() const { return presents_; }
  // The union of the areas invalidated since the last ClearInvalidated.
  Rect Invalidated() const { return invalid_; }
  void ClearInvalidated() { invalid_ = Rect(); }

 private:
  CHeadlessHostFactory& factory_;
  IHostedWindow& window_;
  HostWindowOptions options_;
  Size size_;
  Point position_;
  bool visible_ = false;
  bool minimized_ = false;
  bool destroyed_ = false;
  bool textInput_ = false;
  int presents_ = 0;
  Rect invalid_;
  cairo_surface_t* surface_ = nullptr;
};

class CHeadlessHostFactory : public IHostFactory, public IFolderChooser {
 public:
  // `screen`: the size CenterOnScreen centres on.
  explicit CHeadlessHostFactory(Size screen = Size{1920, 1080});
  ~CHeadlessHostFactory() override;

  // ---- IHostFactory
  std::unique_ptr<IWindowHost> CreateHost(IHostedWindow& window, const HostWindowOptions& options) override;
  // Runs tasks, posted messages and timers until QuitLoop. When nothing is pending, the fake
  // clock jumps to the next due timer; with no timer either, it waits for wake-ups from other
  // threads, giving up (logged) after the idle limit. It also gives up when the fake clock has
  // run further than the fake-time limit in this loop. In real-time mode timers fire when the
  // monotonic clock reaches them, the loop sleeps until the next timer or a wake-up, and it
  // never gives up.
  void RunLoop() override;
  void QuitLoop() override;
  uint64_t NowMs() const override;
  IFolderChooser& FolderChooser() override { return *this; }

  // ---- IFolderChooser: answers what the test set
  std::wstring ChooseFolder(void* ownerHandle, const std::wstring& title, const std::wstring& startFolder) override;
  void SetChosenFolder(const std::wstring& folder) { chosenFolder_ = folder; }
  int ChooserCalls() const { return chooserCalls_; }

  // ---- driver
  // Moves the fake clock forward, firing the timers that fall due, in order of due time.
  void AdvanceMs(uint64_t ms);
  // Runs a function on the loop (thread-safe), in order with posted messages.
  void Post(std::function<void()> task);
  // Runs queued tasks and posted messages now, without waiting; how many were handled.
  int RunPosted();
  // The host of a window; nullptr when it has none.
  CHeadlessHost* HostOf(const IHostedWindow& window) const;
  // Hosts alive, oldest first.
  std::vector<CHeadlessHost*> Hosts() const { return hosts_; }
  int LoopDepth() const { return static_cast<int>(quit_.size()); }
  // Real time a loop waits with nothing to do before it gives up.
  void SetIdleLimitMs(uint64_t ms) { idleLimitMs_ = ms; }
  // Fake time one loop may run before it gives up.
  void SetFakeTimeLimitMs(uint64_t ms) { fakeLimitMs_ = ms; }
  // A loop gave up since the last call.
  bool TakeGaveUp();
  // Real time instead of the fake clock; set before any timer starts.
  void SetRealTime(bool on) { realTime_ = on; }
  // Whether the desktop played composes windows (default): without, windows that ask for a
  // translucent background get an opaque one, as on such a desktop.
  void SetComposited(bool on) { composited_ = on; }
  bool Composited() const { return composited_; }
  bool RealTime() const { return realTime_; }
  Size Screen() const { return screen_; }

 private:
  friend class CHeadlessHost;
  struct Timer {
    CHeadlessHost* host;
    uint32_t id;
    uint32_t period;
    uint64_t due;
    uint64_t order;  // start order: timers due at the same time fire in it
  };
  void Register(CHeadlessHost* host);
  void Unregister(CHeadlessHost* host);
  void StartTimer(CHeadlessHost* host, uint32_t id, uint32_t periodMs);
  void StopTimer(CHeadlessHost* host, uint32_t id);
  void NoteWakeUp(CHeadlessHost* host);
  // Fires the earliest timer due at or before `limit`; false when there is none.
  bool FireNextTimer(uint64_t limit);
  bool RunOnePending();
  // The clock timers are due on: the fake one, or the monotonic one in real-time mode.
  uint64_t ClockMs() const;
  void RunRealTime(size_t level);

  Size screen_;
  std::vector<CHeadlessHost*> hosts_;
  std::vector<Timer> timers_;
  uint64_t timerOrder_ = 0;
  uint64_t now_ = 0;
  std::vector<bool> quit_;  // one flag per running loop, innermost last
  uint64_t idleLimitMs_ = 10000;
  uint64_t fakeLimitMs_ = 3600 * 1000;
  bool gaveUp_ = false;
  bool realTime_ = false;
  bool composited_ = true;
  std::wstring chosenFolder_;
  int chooserCalls_ = 0;

  // Shared with other threads.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::deque<CHeadlessHost*> wakeUps_;
};

}  // namespace toolkit
