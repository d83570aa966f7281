/*
 * Cairo drawing helpers and rectangle arithmetic. Colours arrive as 0xAARRGGBB and are split into
 * cairo's 0..1 channels. FillRect and StrokeRect share RoundedRectPath and save and restore the
 * context around their own source and line width. Intersect and Union treat a rectangle of zero
 * size as empty.
 */
#include "Drawing.h"

#include <algorithm>
#include <cmath>

namespace toolkit {

void SetSourceColor(cairo_t* cr, uint32_t argb) {
  // Example: 0x80FF0000 gives red 1.0, green 0, blue 0 and alpha 128/255, about 0.5.
  cairo_set_source_rgba(cr, ((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0, (argb & 0xFF) / 255.0,
                        ((argb >> 24) & 0xFF) / 255.0);
}

void RoundedRectPath(cairo_t* cr, double x, double y, double width, double height, double radius) {
  // The radius is capped at half the smaller side, so a 20 by 10 box with radius 8 gets radius 5
  // and fully rounded ends; a non-positive radius falls back to a plain rectangle.
  radius = std::min({radius, width / 2, height / 2});
  if (radius <= 0) {
    cairo_rectangle(cr, x, y, width, height);
    return;
  }
  // A new sub-path, so no line joins the previous current point; the arcs run clockwise from the
  // top-right corner, with cairo's y growing downwards.
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + width - radius, y + radius, radius, -M_PI / 2, 0);
  cairo_arc(cr, x + width - radius, y + height - radius, radius, 0, M_PI / 2);
  cairo_arc(cr, x + radius, y + height - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cr, x + radius, y + radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

void FillRect(cairo_t* cr, const Rect& rect, uint32_t argb, int radius) {
  if (rect.Empty() || (argb >> 24) == 0) return;
  cairo_save(cr);
  SetSourceColor(cr, argb);
  RoundedRectPath(cr, rect.x, rect.y, rect.width, rect.height, radius);
  cairo_fill(cr);
  cairo_restore(cr);
}

void StrokeRect(cairo_t* cr, const Rect& rect, uint32_t argb, int size, int radius) {
  if (rect.Empty() || size <= 0 || (argb >> 24) == 0) return;
  cairo_save(cr);
  SetSourceColor(cr, argb);
  cairo_set_line_width(cr, size);
  // Cairo centres the stroke on the path, so the path is inset by half the width: size 2 on x 10
  // with width 20 gives a path from 11 to 29 and ink from 10 to 30.
  double half = size / 2.0;
  RoundedRectPath(cr, rect.x + half, rect.y + half, rect.width - size, rect.height - size, radius);
  cairo_stroke(cr);
  cairo_restore(cr);
}

Rect Intersect(const Rect& a, const Rect& b) {
  int left = std::max(a.x, b.x), top = std::max(a.y, b.y);
  int right = std::min(a.x + a.width, b.x + b.width), bottom = std::min(a.y + a.height, b.y + b.height);
  // Without overlap the result is an empty rectangle placed at the larger corner.
  if (right <= left || bottom <= top) return Rect{left, top, 0, 0};
  return Rect{left, top, right - left, bottom - top};
}

Rect Union(const Rect& a, const Rect& b) {
  if (a.Empty()) return b;
  if (b.Empty()) return a;
  int left = std::min(a.x, b.x), top = std::min(a.y, b.y);
  int right = std::max(a.x + a.width, b.x + b.width), bottom = std::max(a.y + a.height, b.y + b.height);
  return Rect{left, top, right - left, bottom - top};
}

}  // namespace toolkit
