#pragma once
// Real windows under an X server of the test's own: Xvfb on a free display for the whole test
// process, GTK opened on it, real input through xdotool, screenshots through GDK.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "toolkit/WindowHost.h"

namespace kvtest {

// Starts Xvfb (1280x800x24) on a display number it picks itself, points DISPLAY at it and opens
// GTK there. The server ends with the test process (Stop, or the process's death).
bool StartXSession(std::string& error);
void StopXSession();

// The X session for a whole test program: register it once with
// ::testing::AddGlobalTestEnvironment(new kvtest::XSessionEnvironment).
class XSessionEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(StartXSession(error)) << error;
  }
  void TearDown() override { StopXSession(); }
};

// Turns the main loop until `done` holds or the time is up; returns done().
bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 5000);
// Turns the main loop for a while (to see that something does NOT happen).
void PumpFor(int ms);

// Runs xdotool with these arguments; true when it exited with 0.
bool Xdotool(const std::vector<std::string>& args);

// A visible top-level window of another process, as the X server sees it.
struct XWindow {
  std::string id;
  toolkit::Rect rect;  // on the screen
};
// The visible windows of a process (empty while it shows none).
std::vector<XWindow> WindowsOfProcess(int pid);
// Moves the pointer to (x, y) of the window, in its own coordinates, and clicks there.
bool ClickWindowAt(const std::string& id, int x, int y);

// Gives the host's window the keyboard focus (there is no window manager to do it).
bool FocusWindow(void* nativeHandle);

// Where the host's window is on the screen, and its size, as the X server sees them.
toolkit::Rect ScreenRect(void* nativeHandle);

// The whole screen as the X server shows it (unref with g_object_unref).
GdkPixbuf* GrabScreen();
// Writes the picture as <build>/screens/<name>.png; returns the path, empty on failure.
std::string SaveScreenshot(GdkPixbuf* picture, const std::string& name);
// 0xRRGGBB of a pixel.
uint32_t PixelAt(GdkPixbuf* picture, int x, int y);

// Asks the window to close the way a window manager does (WM_DELETE_WINDOW).
void SendCloseRequest(void* nativeHandle);
// The same for a window of another process, by the id WindowsOfProcess gives.
void SendCloseRequest(const std::string& windowId);

}  // namespace kvtest
