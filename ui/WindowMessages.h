#pragma once
// What worker threads tell the main window: the custom window messages they post with
// CWindowBase::PostMessage (handled on the UI thread, in the order posted), and the window's
// timers.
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
