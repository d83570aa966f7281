#pragma once
// Reading attribute values of layout files: numbers, "l,t,r,b" edges, "x,y,w,h" rectangles,
// "w,h" sizes, booleans and "#RRGGBB" / "#AARRGGBB" colours.
#include <cstdint>
#include <string>

#include "Control.h"

namespace toolkit {

int ParseInt(const std::string& value, int fallback = 0);
bool ParseBool(const std::string& value);
// 0xAARRGGBB; six digits are opaque. `fallback` for anything else.
uint32_t ParseColor(const std::string& value, uint32_t fallback = 0);
Edges ParseEdges(const std::string& value);
Rect ParseRect(const std::string& value);
Size ParseSize(const std::string& value);
HAlign ParseHAlign(const std::string& value);
VAlign ParseVAlign(const std::string& value);

// Logs a skipped element or attribute of a layout, once per name for the process.
void LogSkippedOnce(const std::string& what);

}  // namespace toolkit
