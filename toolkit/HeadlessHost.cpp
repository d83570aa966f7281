/*
 * Implements the display-less host. Each CHeadlessHost records what its window asks for
 * (visibility, size, position, invalid area) and passes driver input on to the window until it is
 * destroyed, painting into an ARGB32 cairo image only when asked. The factory keeps the live
 * hosts, a vector of timers searched for the earliest due, and a mutex-guarded queue of posted
 * tasks and wake-ups that other threads may fill. Each RunLoop pushes its own quit flag, so loops
 * nest, and QuitLoop ends only the innermost one. Hosts unregister on Destroy and in the
 * destructor, so no timer or queued wake-up keeps a pointer to a dead host.
 */
#include "HeadlessHost.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "Drawing.h"
#include "platform/PlatformLog.h"

namespace toolkit {

// ---- CHeadlessHost

CHeadlessHost::CHeadlessHost(CHeadlessHostFactory& factory, IHostedWindow& window, const HostWindowOptions& options)
    : factory_(factory), window_(window), options_(options), size_(options.size) {
  // Registering here means HostOf and Hosts can see this host as soon as it is constructed.
  factory_.Register(this);
}

CHeadlessHost::~CHeadlessHost() {
  // After Destroy this second Unregister finds nothing to remove and leaves the lists unchanged.
  factory_.Unregister(this);
  if (surface_) cairo_surface_destroy(surface_);
}

void CHeadlessHost::Show() {
  if (destroyed_) return;
  visible_ = true;
  minimized_ = false;
}

void CHeadlessHost::Hide() { visible_ = false; }

bool CHeadlessHost::IsTranslucent() const { return options_.translucent && factory_.composited_; }

void CHeadlessHost::Present() {
  if (destroyed_) return;
  visible_ = true;
  minimized_ = false;
  ++presents_;
}

void CHeadlessHost::CenterOnScreen() {
  // Integer division rounds toward zero: a window 801 wide on a 1920-wide screen lands at x = 1119
  // / 2 = 559. A window larger than the screen gets a negative position.
  position_ = Point{(factory_.screen_.width - size_.width) / 2, (factory_.screen_.height - size_.height) / 2};
}

void CHeadlessHost::Resize(const Size& size) {
  size_ = size;
  // The whole new area is invalidated, and Invalidate clips it to the new size.
  Invalidate(Rect{0, 0, size.width, size.height});
}

// The area is clipped to the client rectangle before it joins the running union, so areas outside
// the window are not recorded.
void CHeadlessHost::Invalidate(const Rect& area) { invalid_ = Union(invalid_, Intersect(area, Rect{0, 0, size_.width, size_.height})); }

void CHeadlessHost::StartTimer(uint32_t id, uint32_t periodMs) {
  // No timer starts after Destroy. StopTimer needs no such check because Unregister has already
  // dropped this host's timers.
  if (!destroyed_) factory_.StartTimer(this, id, periodMs);
}

void CHeadlessHost::StopTimer(uint32_t id) { factory_.StopTimer(this, id); }

void CHeadlessHost::WakeUp() { factory_.NoteWakeUp(this); }

void CHeadlessHost::Destroy() {
  if (destroyed_) return;
  destroyed_ = true;
  visible_ = false;
  textInput_ = false;
  // Unregistering drops this host's timers and queued wake-ups. The surface stays until the
  // destructor.
  factory_.Unregister(this);
}

void CHeadlessHost::MouseMove(int x, int y) {
  if (!destroyed_) window_.OnMouseMove(x, y);
}

void CHeadlessHost::MouseDown(int x, int y, MouseButton button) {
  if (!destroyed_) window_.OnMouseDown(x, y, button);
}

void CHeadlessHost::MouseUp(int x, int y, MouseButton button) {
  if (!destroyed_) window_.OnMouseUp(x, y, button);
}

void CHeadlessHost::Click(int x, int y) {
  MouseMove(x, y);
  // MouseDown and MouseUp default to the left button.
  MouseDown(x, y);
  MouseUp(x, y);
}

void CHeadlessHost::Wheel(int x, int y, int notches) {
  if (!destroyed_) window_.OnMouseWheel(x, y, notches);
}

void CHeadlessHost::MouseLeave() {
  if (!destroyed_) window_.OnMouseLeave();
}

void CHeadlessHost::KeyPress(Key key, unsigned modifiers) {
  if (!destroyed_) window_.OnKey(key, modifiers);
}

void CHeadlessHost::Type(const std::string& utf8) {
  if (!destroyed_) window_.OnText(utf8);
}

void CHeadlessHost::Preedit(const std::string& utf8, int cursor) {
  if (!destroyed_) window_.OnPreedit(utf8, cursor);
}

void CHeadlessHost::RequestClose() {
  if (!destroyed_) window_.OnCloseRequest();
}

bool CHeadlessHost::IsCaptionPoint(int x, int y) const { return !destroyed_ && window_.IsCaptionPoint(x, y); }

bool CHeadlessHost::CaretRect(Rect& caret) const { return !destroyed_ && window_.CaretRect(caret); }

cairo_surface_t* CHeadlessHost::Render() {
  // An empty or negative size gives nullptr and creates no surface.
  if (size_.width <= 0 || size_.height <= 0) return nullptr;
  // The surface is reused while its size matches and is recreated after a resize.
  if (!surface_ || cairo_image_surface_get_width(surface_) != size_.width ||
      cairo_image_surface_get_height(surface_) != size_.height) {
    if (surface_) cairo_surface_destroy(surface_);
    surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size_.width, size_.height);
  }
  cairo_t* cr = cairo_create(surface_);
  // Clearing before painting with OVER starts every frame fully transparent, so no earlier frame
  // shows through translucent areas.
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  // The whole client area is painted whatever invalid_ holds, and the invalid area is then reset.
  window_.Paint(cr, Rect{0, 0, size_.width, size_.height});
  cairo_destroy(cr);
  cairo_surface_flush(surface_);
  invalid_ = Rect();
  return surface_;
}

bool CHeadlessHost::SavePng(const std::string& path) {
  cairo_surface_t* surface = Render();
  if (!surface) return false;
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  // A folder that cannot be created only sets `error`; the failure then shows up as cairo's write
  // status.
  if (!folder.empty()) std::filesystem::create_directories(folder, error);
  if (cairo_surface_write_to_png(surface, path.c_str()) != CAIRO_STATUS_SUCCESS) {
    platform::PlatformLog(" Headless window not saved to " + path);
    return false;
  }
  return true;
}

// ---- CHeadlessHostFactory

CHeadlessHostFactory::CHeadlessHostFactory(Size screen) : screen_(screen) {}

CHeadlessHostFactory::~CHeadlessHostFactory() = default;

std::unique_ptr<IWindowHost> CHeadlessHostFactory::CreateHost(IHostedWindow& window, const HostWindowOptions& options) {
  auto host = std::make_unique<CHeadlessHost>(*this, window, options);
  // The window hears about its host before CreateHost returns it. The host is already registered,
  // so HostOf finds it.
  window.OnHostCreated();
  return host;
}

void CHeadlessHostFactory::Register(CHeadlessHost* host) { hosts_.push_back(host); }

void CHeadlessHostFactory::Unregister(CHeadlessHost* host) {
  hosts_.erase(std::remove(hosts_.begin(), hosts_.end(), host), hosts_.end());
  timers_.erase(std::remove_if(timers_.begin(), timers_.end(), [host](const Timer& t) { return t.host == host; }),
                timers_.end());
  std::lock_guard<std::mutex> lock(mutex_);
  wakeUps_.erase(std::remove(wakeUps_.begin(), wakeUps_.end(), host), wakeUps_.end());
}

CHeadlessHost* CHeadlessHostFactory::HostOf(const IHostedWindow& window) const {
  // The search runs newest first, so a window with two hosts maps to the most recent one.
  for (auto it = hosts_.rbegin(); it != hosts_.rend(); ++it)
    if (&(*it)->Window() == &window) return *it;
  return nullptr;
}

void CHeadlessHostFactory::StartTimer(CHeadlessHost* host, uint32_t id, uint32_t periodMs) {
  // Starting an id that is already running replaces that timer, with a fresh due time and start
  // order.
  StopTimer(host, id);
  // A period of 0 becomes 1. A zero period would keep the timer due at the same instant, and
  // AdvanceMs would never finish.
  const uint32_t period = std::max<uint32_t>(1, periodMs);
  // The monotonic clock counts whole milliseconds: started part-way through one, a timer due a
  // whole period later would fire up to a millisecond early. It waits for the next one instead.
  timers_.push_back(Timer{host, id, period, ClockMs() + period + (realTime_ ? 1 : 0), timerOrder_++});
}

void CHeadlessHostFactory::StopTimer(CHeadlessHost* host, uint32_t id) {
  timers_.erase(std::remove_if(timers_.begin(), timers_.end(),
                               [host, id](const Timer& t) { return t.host == host && t.id == id; }),
                timers_.end());
}

bool CHeadlessHostFactory::FireNextTimer(uint64_t limit) {
  auto next = timers_.end();
  for (auto it = timers_.begin(); it != timers_.end(); ++it)
    if (it->due <= limit && (next == timers_.end() || it->due < next->due || (it->due == next->due && it->order < next->order)))
      next = it;
  if (next == timers_.end()) return false;
  // The fake clock jumps forward to the timer's due time and never moves backwards.
  now_ = std::max<uint64_t>(now_, next->due);
  // A real timer that fell behind (a long handler) fires once and keeps its period from now,
  // as window timers do, rather than catching up tick by tick.
  next->due = realTime_ ? std::max(next->due + next->period, ClockMs() + next->period) : next->due + next->period;
  // The host and id are copied first because OnTimer may erase timers and leave `next` dangling.
  CHeadlessHost* host = next->host;
  const uint32_t id = next->id;
  host->Window().OnTimer(id);  // may start and stop timers
  return true;
}

void CHeadlessHostFactory::AdvanceMs(uint64_t ms) {
  // Example: with now_ at 0 and a 100 ms timer due at 100, AdvanceMs(250) fires it at 100 and 200
  // and leaves the clock at 250. The next due time, 300, waits.
  const uint64_t target = now_ + ms;
  while (FireNextTimer(target)) {
  }
  now_ = target;
}

uint64_t CHeadlessHostFactory::NowMs() const { return ClockMs(); }

uint64_t CHeadlessHostFactory::ClockMs() const {
  if (!realTime_) return now_;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void CHeadlessHostFactory::NoteWakeUp(CHeadlessHost* host) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Repeated wake-ups for a host collapse into one queue entry until it is handled.
  if (std::find(wakeUps_.begin(), wakeUps_.end(), host) == wakeUps_.end()) wakeUps_.push_back(host);
  wake_.notify_all();
}

void CHeadlessHostFactory::Post(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mutex_);
  tasks_.push_back(std::move(task));
  wake_.notify_all();
}

bool CHeadlessHostFactory::RunOnePending() {
  std::function<void()> task;
  CHeadlessHost* host = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Posted tasks always run before any queued wake-up.
    if (!tasks_.empty()) {
      task = std::move(tasks_.front());
      tasks_.pop_front();
    } else if (!wakeUps_.empty()) {
      host = wakeUps_.front();
      wakeUps_.pop_front();
    } else {
      return false;
    }
  }
  // This runs outside the lock, so a task or OnWakeUp can Post or WakeUp without deadlocking.
  if (task) task();
  // A host leaves the queue when it is destroyed, so this one is alive.
  else if (host && !host->IsDestroyed()) host->Window().OnWakeUp();
  return true;
}

int CHeadlessHostFactory::RunPosted() {
  int handled = 0;
  while (RunOnePending()) ++handled;
  return handled;
}

void CHeadlessHostFactory::RunRealTime(size_t level) {
  // The loop checks its own level rather than back(), because nested loops push flags above it
  // while they run.
  while (!quit_[level]) {
    if (RunOnePending()) continue;
    const uint64_t now = ClockMs();
    if (FireNextTimer(now)) continue;
    uint64_t next = UINT64_MAX;
    for (const Timer& t : timers_) next = std::min(next, t.due);
    std::unique_lock<std::mutex> lock(mutex_);
    auto work = [this] { return !tasks_.empty() || !wakeUps_.empty(); };
    // With no timers it waits only for work. Otherwise it waits until the next due time, or not at
    // all when a timer is already overdue.
    if (next == UINT64_MAX) wake_.wait(lock, work);
    else wake_.wait_for(lock, std::chrono::milliseconds(next > now ? next - now : 0), work);
  }
}

void CHeadlessHostFactory::RunLoop() {
  quit_.push_back(false);
  const size_t level = quit_.size() - 1;
  if (realTime_) {
    RunRealTime(level);
    quit_.pop_back();
    return;
  }
  // Fake time is measured from this loop's start, so the limit counts only what this loop
  // consumed.
  const uint64_t fakeStart = now_;
  auto idleSince = std::chrono::steady_clock::now();
  while (!quit_[level]) {
    if (RunOnePending()) {
      idleSince = std::chrono::steady_clock::now();
      continue;
    }
    if (!timers_.empty()) {
      // With nothing pending, the fake clock jumps straight to the next timer, however far away it
      // is.
      FireNextTimer(UINT64_MAX);
      idleSince = std::chrono::steady_clock::now();
      // Without this limit, a repeating timer in a loop that never quits would spin forever.
      if (now_ - fakeStart > fakeLimitMs_) {
        platform::PlatformLog(" Headless loop: timers ran " + std::to_string(now_ - fakeStart) +
                              " ms of fake time without the loop ending; giving up");
        gaveUp_ = true;
        break;
      }
      continue;
    }
    // Nothing here: only another thread can bring work.
    std::unique_lock<std::mutex> lock(mutex_);
    // The wait happens in 20 ms slices so the idle limit below gets checked.
    wake_.wait_for(lock, std::chrono::milliseconds(20), [this] { return !tasks_.empty() || !wakeUps_.empty(); });
    const auto idle = std::chrono::steady_clock::now() - idleSince;
    // Any task or timer resets idleSince, so the limit measures only unbroken idleness.
    if (tasks_.empty() && wakeUps_.empty() &&
        idle > std::chrono::milliseconds(static_cast<int64_t>(idleLimitMs_))) {
      lock.unlock();
      platform::PlatformLog(" Headless loop: idle for " + std::to_string(idleLimitMs_) + " ms; giving up");
      gaveUp_ = true;
      break;
    }
  }
  // Both giving up and quitting reach this line, so the flag is always popped.
  quit_.pop_back();
}

void CHeadlessHostFactory::QuitLoop() {
  if (quit_.empty()) {
    platform::PlatformLog(" Headless loop: QuitLoop without a running loop");
    return;
  }
  // Only the innermost loop ends, and calling again before it exits still leaves the outer loops
  // running.
  quit_.back() = true;
}

bool CHeadlessHostFactory::TakeGaveUp() {
  const bool gaveUp = gaveUp_;
  // Reading the flag clears it, so each give-up is reported once.
  gaveUp_ = false;
  return gaveUp;
}

std::wstring CHeadlessHostFactory::ChooseFolder(void* ownerHandle, const std::wstring& title,
                                                const std::wstring& startFolder) {
  // The call is counted, and the preset folder is returned whatever the arguments are.
  ++chooserCalls_;
  return chosenFolder_;
}

}  // namespace toolkit
