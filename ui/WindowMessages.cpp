/*
 * Turns a window message number into a name for logs: each listed message by its own name, any
 * other number from WM_USER up as "WM_USER+n", and lower numbers as hex with at least four digits.
 */
#include "ui/WindowMessages.h"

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
  char text[32];
  // Example: WM_USER + 1927 has no name of its own, so it gives "WM_USER+1927"; 0x0200 gives
  // "0x0200".
  if (message >= WM_USER) std::snprintf(text, sizeof text, "WM_USER+%u", message - WM_USER);
  else std::snprintf(text, sizeof text, "0x%04x", message);
  return text;
}
