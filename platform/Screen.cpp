/*
 * Reports the size of the primary monitor, or else the first, in device pixels and returns its
 * scale factor: a 1920x1080 monitor at scale 2 gives 3840x2160 and 2.0. Without a display it
 * returns 0 with both sizes 0.
 */
#include <gdk/gdk.h>

#include <cstdlib>

#include "SystemInfo.h"

namespace platform {

double ScreenInfo(int& width, int& height) {
  width = height = 0;
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) return 0;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) {
    if (!gdk_init_check(nullptr, nullptr)) return 0;
    display = gdk_display_get_default();
  }
  if (!display) return 0;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return 0;
  GdkRectangle geometry{};
  gdk_monitor_get_geometry(monitor, &geometry);
  int scale = gdk_monitor_get_scale_factor(monitor);
  width = geometry.width * scale;
  height = geometry.height * scale;
  return static_cast<double>(scale);
}

}  // namespace platform
