/*
 * Gives log names to window message numbers and implements the bounded queue that worker threads
 * post to and the UI thread drains. A post holds the mutex only to append and then wakes one
 * waiter. Get waits on the same condition variable until an item exists or the timeout passes.
 * Close only refuses later posts, so items already queued can still be read.
 */
#include "Common/WindowMessages.h"

#include <chrono>
#include <cstdio>

std::string WindowMessageName(unsigned int message) {
  switch (message) {
    case WM_CLOSE: return "WM_CLOSE";
    case WM_TIMER: return "WM_TIMER";
    case WM_CLEARAPPDATA: return "WM_CLEARAPPDATA";
    case WM_DOWNLOADFAIL: return "WM_DOWNLOADFAIL";
    case WM_NOINSTALLFINISH: return "WM_NOINSTALLFINISH";
    case WM_DOWNLOADFINISH: return "WM_DOWNLOADFINISH";
    case WM_INSTALLSTART: return "WM_INSTALLSTART";
    case WM_INSTALLTIMEOUT: return "WM_INSTALLTIMEOUT";
    case WM_INSTALLFINISH: return "WM_INSTALLFINISH";
    case WM_VERIFYFAIL: return "WM_VERIFYFAIL";
    case WM_BANNERREADY: return "WM_BANNERREADY";
    default: break;
  }
  // 32 bytes are enough for "WM_USER+" and any unsigned value. An unnamed 0x0400+5000 prints
  // "WM_USER+5000", and an unnamed 0x0200 prints "0x0200".
  char text[32];
  if (message >= WM_USER) std::snprintf(text, sizeof text, "WM_USER+%u", message - WM_USER);
  else std::snprintf(text, sizeof text, "0x%04x", message);
  return text;
}

bool CWindowMessageQueue::Post(const WindowMessage& message) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || items_.size() >= kCapacity) return false;
    items_.push_back(message);
  }
  // The notify comes after the lock is released, so the woken reader does not block at once on the
  // mutex.
  posted_.notify_one();
  return true;
}

bool CWindowMessageQueue::PostMessage(unsigned int message, uintptr_t wParam, intptr_t lParam) {
  WindowMessage m;
  m.message = message;
  m.wParam = wParam;
  m.lParam = lParam;
  return Post(m);
}

bool CWindowMessageQueue::PostNotify(const std::wstring& type, const std::wstring& sender) {
  WindowMessage m;
  m.isNotify = true;
  m.notifyType = type;
  m.sender = sender;
  return Post(m);
}

bool CWindowMessageQueue::Get(WindowMessage& out, uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate rules out spurious wakeups. Closing does not end the wait: a closed, empty queue
  // still waits the full timeout.
  if (!posted_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !items_.empty(); }))
    return false;
  out = std::move(items_.front());
  items_.pop_front();
  return true;
}

size_t CWindowMessageQueue::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return items_.size();
}

void CWindowMessageQueue::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
}
