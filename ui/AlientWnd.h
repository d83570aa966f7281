#pragma once
// The launch overlay: a small borderless card with the product's logo and name over a looping
// frame animation, shown for a few seconds while the product starts. A thread of the window
// starts the product at once; after a successful start the card stays `durationSeconds`, then
// the thread posts WM_CLOSE and the modal run ends. A failed start is reported (DL019), the user
// is told to use the shortcut, and the card closes without the wait.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "ui/WindowMessages.h"
#include "language/Languages.h"
#include "platform/Event.h"
#include "toolkit/Window.h"

namespace toolkit {
class CControl;
}

class MessageBoxWnd;

// The overlay's frame timer: one frame of the waiting animation per tick.
constexpr unsigned int TIMER_GIFFRAME_ID = 1000;
constexpr unsigned int TIMER_GIFFRAME_MS = 50;

class CAlientWnd : public toolkit::CWindowBase {
 public:
  static constexpr unsigned int kGifFrames = 21;
  // The start thread could not start the product (UI thread: the shortcut hint, then close).
  static constexpr uint32_t WM_ALIENT_STARTFAILED = WM_USER + 1950;

  // `quotedPath`: the product's executable in double quotation marks; `startMode`: how it is
  // started (the configuration's admin_flag).
  CAlientWnd(int startMode, std::wstring quotedPath, std::wstring title, int durationSeconds, EnumLanguage language);
  // Ends the start thread's wait and joins it.
  ~CAlientWnd() override;

  // Creates the card, centres and shows it, and runs it modally until the start thread closes
  // it; the close code (-1 when the card could not be created).
  int DoModal();

  // The process-wide counter that picks the next frame ("gif/bg%02d.png" of counter mod 21).
  static unsigned int FrameCounter();

  void OnTimer(uint32_t id) override;

  // How long the card stays after a successful start; durationSeconds x 1000 unless a test sets
  // it before DoModal.
  uint32_t m_nStayMs;
  // What starts the product (quoted path, start mode) -> 0 or -1; tests put a stand-in here.
  std::function<int(const std::wstring&, int)> m_startProduct;

  // What starting the product gave once DoModal returned: 0, or -1 (also when it never ran).
  int StartResult() const { return startResult_.load(); }
  // The overlay was shown (its thread started the product, or tried to): a closed overlay
  // returns -1 too, and the product must not be started a second time.
  bool WasCreated() const { return created_; }
  int StartMode() const { return startMode_; }
  const std::wstring& Title() const { return title_; }

 protected:
  void Notify(const toolkit::TNotify& msg) override;
  void HandleCustomMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) override;
  // Runs the shortcut hint (tests answer it here).
  virtual int RunMessageBox(MessageBoxWnd& box);

 private:
  void InitWindow();
  void StartThreadBody();
  void StopStartThread();

  const int startMode_;
  const std::wstring path_;
  const std::wstring title_;
  const int durationSeconds_;
  const EnumLanguage language_;

  toolkit::CControl* closeBtn_ = nullptr;
  toolkit::CControl* minBtn_ = nullptr;
  toolkit::CControl* foreImage_ = nullptr;
  toolkit::CControl* version_ = nullptr;

  std::atomic<int> startResult_{-1};
  bool created_ = false;
  std::thread startThread_;
  // Set when the window ends: the thread's wait after a successful start stops early.
  platform::CEvent stop_{true, false};
};
