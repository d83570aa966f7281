#include "XSession.h"

#include <sstream>

// Before Xlib, whose macros (Success, None, ...) collide with the HTTP header it includes.
#include "TestSupport.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

namespace kvtest {
namespace {

GPid g_xvfb = 0;
// Recent files, bookmarks and settings the dialogs write stay in a scratch home.
std::unique_ptr<ScratchHome> g_home;

// Xvfb goes when the test process goes, however it ends.
void EndWithParent(gpointer) { prctl(PR_SET_PDEATHSIG, SIGTERM); }

std::string ProgramPath(const char* name) {
  gchar* found = g_find_program_in_path(name);
  std::string path = found ? found : "";
  g_free(found);
  return path;
}

}  // namespace

bool StartXSession(std::string& error) {
  std::string xvfb = ProgramPath("Xvfb");
  if (xvfb.empty()) {
    error = "Xvfb is not installed";
    return false;
  }
  // -displayfd: the server takes the first free display number and writes it to our pipe once
  // it accepts connections.
  std::vector<std::string> args = {xvfb, "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  gint out = -1;
  GError* spawnError = nullptr;
  if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr,
                                GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDERR_TO_DEV_NULL), EndWithParent,
                                nullptr, &g_xvfb, nullptr, &out, nullptr, &spawnError)) {
    error = std::string("Xvfb could not start: ") + spawnError->message;
    g_error_free(spawnError);
    return false;
  }
  std::string number;
  for (;;) {
    pollfd pfd{out, POLLIN, 0};
    char c = 0;
    if (poll(&pfd, 1, 15000) <= 0 || read(out, &c, 1) != 1) break;
    if (c == '\n') break;
    number += c;
  }
  close(out);
  if (number.empty()) {
    error = "Xvfb did not report its display";
    StopXSession();
    return false;
  }
  setenv("DISPLAY", (":" + number).c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  setenv("GDK_BACKEND", "x11", 1);
  // The desktop's input method and accessibility services are not part of these tests.
  setenv("GTK_IM_MODULE", "gtk-im-context-simple", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  g_home = std::make_unique<ScratchHome>();
  if (!gtk_init_check(nullptr, nullptr)) {
    error = "GTK could not open display :" + number;
    StopXSession();
    return false;
  }
  return true;
}

void StopXSession() {
  // GDK's connection is left open: nothing reads from it once the tests are over, and closing
  // the default display trips over GTK's own settings object.
  if (g_xvfb > 0) {
    kill(g_xvfb, SIGTERM);
    int status = 0;
    waitpid(g_xvfb, &status, 0);
    g_spawn_close_pid(g_xvfb);
    g_xvfb = 0;
  }
  g_home.reset();
}

bool PumpUntil(const std::function<bool()>& done, int timeoutMs) {
  gint64 deadline = g_get_monotonic_time() + gint64(timeoutMs) * 1000;
  while (!done()) {
    if (g_get_monotonic_time() >= deadline) return done();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (done()) break;
    g_usleep(2000);
  }
  return true;
}

void PumpFor(int ms) {
  PumpUntil([] { return false; }, ms);
}

bool Xdotool(const std::vector<std::string>& args) {
  static const std::string program = ProgramPath("xdotool");
  if (program.empty()) return false;
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult result = RunProcess(argv, 30000);
  if (result.exitCode != 0) fprintf(stderr, "xdotool failed (%d): %s\n", result.exitCode, result.output.c_str());
  return result.exitCode == 0;
}

std::vector<XWindow> WindowsOfProcess(int pid) {
  std::vector<XWindow> windows;
  static const std::string program = ProgramPath("xdotool");
  if (program.empty()) return windows;
  // Nothing found is exit status 1: not an error here. (A search pattern or a chained command
  // would make xdotool drop the process filter.)
  ProcessResult found = RunProcess({program, "search", "--onlyvisible", "--pid", std::to_string(pid)}, 30000);
  std::istringstream ids(found.output);
  std::string id, geometry;
  while (std::getline(ids, id))
    if (!id.empty() && id.find_first_not_of("0123456789") == std::string::npos)
      geometry += RunProcess({program, "getwindowgeometry", "--shell", id}, 30000).output;
  std::istringstream lines(geometry);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
    if (key == "WINDOW") {
      windows.push_back(XWindow{value, {}});
    } else if (!windows.empty()) {
      toolkit::Rect& r = windows.back().rect;
      const int number = std::atoi(value.c_str());
      if (key == "X") r.x = number;
      else if (key == "Y") r.y = number;
      else if (key == "WIDTH") r.width = number;
      else if (key == "HEIGHT") r.height = number;
    }
  }
  return windows;
}

bool ClickWindowAt(const std::string& id, int x, int y) {
  // No --sync: it waits for the pointer to move, and the pointer may already be there (the same
  // button clicked twice). The server takes the motion and the click in order.
  return Xdotool({"mousemove", "--window", id, std::to_string(x), std::to_string(y), "click", "1"});
}

bool FocusWindow(void* nativeHandle) {
  GdkWindow* window = nativeHandle ? gtk_widget_get_window(GTK_WIDGET(nativeHandle)) : nullptr;
  if (!window) return false;
  return Xdotool({"windowfocus", "--sync", std::to_string(GDK_WINDOW_XID(window))});
}

toolkit::Rect ScreenRect(void* nativeHandle) {
  toolkit::Rect rect;
  GdkWindow* window = nativeHandle ? gtk_widget_get_window(GTK_WIDGET(nativeHandle)) : nullptr;
  if (!window) return rect;
  gdk_window_get_origin(window, &rect.x, &rect.y);
  rect.width = gdk_window_get_width(window);
  rect.height = gdk_window_get_height(window);
  return rect;
}

GdkPixbuf* GrabScreen() {
  gdk_display_sync(gdk_display_get_default());
  GdkWindow* root = gdk_get_default_root_window();
  return gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
}

std::string SaveScreenshot(GdkPixbuf* picture, const std::string& name) {
  if (!picture) return {};
  std::string dir = KV_SCREENS_DIR;
  g_mkdir_with_parents(dir.c_str(), 0755);
  std::string path = dir + "/" + name + ".png";
  GError* error = nullptr;
  if (!gdk_pixbuf_save(picture, path.c_str(), "png", &error, nullptr)) {
    fprintf(stderr, "screenshot %s: %s\n", path.c_str(), error->message);
    g_error_free(error);
    return {};
  }
  return path;
}

uint32_t PixelAt(GdkPixbuf* picture, int x, int y) {
  if (!picture || x < 0 || y < 0 || x >= gdk_pixbuf_get_width(picture) || y >= gdk_pixbuf_get_height(picture))
    return 0xFFFFFFFF;
  const guchar* p = gdk_pixbuf_get_pixels(picture) + y * gdk_pixbuf_get_rowstride(picture) +
                    x * gdk_pixbuf_get_n_channels(picture);
  return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
}

namespace {

void SendDeleteWindow(unsigned long xid) {
  // A connection of its own, as a window manager would have.
  Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = xid;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, xid, False, NoEventMask, &event);
  XCloseDisplay(display);
}

}  // namespace

void SendCloseRequest(void* nativeHandle) {
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(nativeHandle));
  if (window) SendDeleteWindow(GDK_WINDOW_XID(window));
}

void SendCloseRequest(const std::string& windowId) { SendDeleteWindow(std::strtoul(windowId.c_str(), nullptr, 0)); }

}  // namespace kvtest
