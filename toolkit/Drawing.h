#pragma once
// Small cairo helpers shared by the controls and the window.
#include <cairo.h>

#include <cstdint>

#include "WindowHost.h"

namespace toolkit {

void SetSourceColor(cairo_t* cr, uint32_t argb);
// A rectangle path with rounded corners (radius 0: square).
void RoundedRectPath(cairo_t* cr, double x, double y, double width, double height, double radius);
void FillRect(cairo_t* cr, const Rect& rect, uint32_t argb, int radius = 0);
// A border of `size` pixels drawn inside the rectangle.
void StrokeRect(cairo_t* cr, const Rect& rect, uint32_t argb, int size, int radius = 0);
Rect Intersect(const Rect& a, const Rect& b);
Rect Union(const Rect& a, const Rect& b);

}  // namespace toolkit
