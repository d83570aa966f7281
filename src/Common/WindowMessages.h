#pragma once
// What worker threads tell the main window: the custom window messages and the toolkit
// notifications they post, and the thread-safe queue that carries them to the UI thread. A
// poster never blocks; the UI thread drains the queue with a bounded wait.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

constexpr unsigned int WM_CLOSE = 0x0010;
constexpr unsigned int WM_TIMER = 0x0113;
constexpr unsigned int WM_USER = 0x0400;

// Custom messages of the main window.
constexpr unsigned int WM_CLEARAPPDATA = WM_USER + 1919;    // discard the downloaded data
constexpr unsigned int WM_DOWNLOADFAIL = WM_USER + 1920;    // wParam: the EnumErrorCode
constexpr unsigned int WM_NOINSTALLFINISH = WM_USER + 1921; // downloaded file is not a program
constexpr unsigned int WM_DOWNLOADFINISH = WM_USER + 1922;  // verification follows
constexpr unsigned int WM_INSTALLSTART = WM_USER + 1923;    // the product's installer runs
constexpr unsigned int WM_INSTALLTIMEOUT = WM_USER + 1924;  // it outran InstallTimeout
constexpr unsigned int WM_INSTALLFINISH = WM_USER + 1925;   // installation complete
constexpr unsigned int WM_VERIFYFAIL = WM_USER + 1926;      // MD5 or signature check failed
constexpr unsigned int WM_BANNERREADY = WM_USER + 1928;     // banner pictures downloaded

// Timers of the main window.
constexpr unsigned int TIMER_VERIFYPROGRESS_ID = 1920;
constexpr unsigned int TIMER_INSTALLPROGRESS_ID = 1921;
constexpr unsigned int TIMER_FIRSTPROGRESS_ID = 1922;
constexpr unsigned int TIMER_ATLASTPROGRESS_ID = 1923;
constexpr unsigned int TIMER_CAROUSEL_ID = 2000;
constexpr unsigned int TIMER_AUTOINSTALL_ID = 666;
constexpr unsigned int TIMER_AUTORETRY_ID = 888;

// "WM_INSTALLFINISH" and the like, for logs; "WM_USER+n" / "0x...." for the rest.
std::string WindowMessageName(unsigned int message);

// One posted item: a window message, or a notification ("click", ...) from a named control.
struct WindowMessage {
  unsigned int message = 0;
  uintptr_t wParam = 0;
  intptr_t lParam = 0;
  bool isNotify = false;
  std::wstring notifyType;  // "click"
  std::wstring sender;      // control name, "start_app"
};

class CWindowMessageQueue {
 public:
  // Like the system's per-thread queue, it refuses posts once this many are waiting.
  static constexpr size_t kCapacity = 10000;

  // False when the queue is full or closed; never waits.
  bool Post(const WindowMessage& message);
  bool PostMessage(unsigned int message, uintptr_t wParam = 0, intptr_t lParam = 0);
  bool PostNotify(const std::wstring& type, const std::wstring& sender);

  // The oldest item, waiting at most timeoutMs for one. False when none came.
  bool Get(WindowMessage& out, uint32_t timeoutMs);
  size_t Size() const;
  // Posts are refused from now on (the window is gone); waiting items stay readable.
  void Close();

 private:
  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<WindowMessage> items_;
  bool closed_ = false;
};
