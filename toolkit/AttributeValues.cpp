/*
 * Turns layout attribute strings into numbers, colours, edges, rectangles, sizes and alignments,
 * answering a default for input it cannot read instead of failing. Skipped layout parts are logged
 * through a process-wide set guarded by a mutex.
 */
#include "AttributeValues.h"

#include <cstdlib>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "platform/PlatformLog.h"

namespace toolkit {

namespace {
// Splits on commas and reads each piece with ParseInt's default of 0, so "4,,8" gives {4, 0, 8}
// and an empty string gives no numbers.
std::vector<int> ParseInts(const std::string& value) {
  std::vector<int> numbers;
  std::stringstream stream(value);
  std::string part;
  while (std::getline(stream, part, ',')) numbers.push_back(ParseInt(part));
  return numbers;
}
}  // namespace

int ParseInt(const std::string& value, int fallback) {
  const char* begin = value.c_str();
  char* end = nullptr;
  long n = std::strtol(begin, &end, 10);
  // strtol skips leading spaces and stops at the first non-digit, so "12px" reads as 12; only text
  // with no leading number falls back.
  if (end == begin) return fallback;
  // Clamped to ±1,000,000 so the narrowing to int cannot overflow.
  if (n > 1000000) n = 1000000;
  if (n < -1000000) n = -1000000;
  return static_cast<int>(n);
}

bool ParseBool(const std::string& value) { return value == "true" || value == "1"; }

uint32_t ParseColor(const std::string& value, uint32_t fallback) {
  if (value.size() != 7 && value.size() != 9) return fallback;
  if (value[0] != '#') return fallback;
  uint32_t color = 0;
  for (size_t i = 1; i < value.size(); ++i) {
    char c = value[i];
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return fallback;
    color = color << 4 | static_cast<uint32_t>(digit);
  }
  // Six digits leave the top byte zero, so they are made opaque: "#336699" becomes 0xFF336699,
  // while "#80336699" keeps its 0x80 alpha.
  if (value.size() == 7) color |= 0xFF000000u;
  return color;
}

Edges ParseEdges(const std::string& value) {
  std::vector<int> n = ParseInts(value);
  n.resize(4, 0);
  return Edges{n[0], n[1], n[2], n[3]};
}

Rect ParseRect(const std::string& value) {
  std::vector<int> n = ParseInts(value);
  n.resize(4, 0);
  return Rect{n[0], n[1], n[2], n[3]};
}

Size ParseSize(const std::string& value) {
  std::vector<int> n = ParseInts(value);
  n.resize(2, 0);
  return Size{n[0], n[1]};
}

HAlign ParseHAlign(const std::string& value) {
  if (value == "center") return HAlign::Center;
  if (value == "right") return HAlign::Right;
  return HAlign::Left;
}

VAlign ParseVAlign(const std::string& value) {
  if (value == "center" || value == "vcenter") return VAlign::Center;
  if (value == "bottom") return VAlign::Bottom;
  return VAlign::Top;
}

void LogSkippedOnce(const std::string& what) {
  static std::mutex mutex;
  static std::set<std::string> logged;
  std::lock_guard<std::mutex> lock(mutex);
  if (logged.insert(what).second) platform::PlatformLog(" Layout: skipped " + what);
}

}  // namespace toolkit
