#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace platform {

// Milliseconds since an arbitrary start, wrapping like a 32-bit tick counter.
uint32_t GetTickCount();

struct SystemTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, milliseconds = 0;
  int dayOfWeek = 0;  // 0 = Sunday
};

SystemTime GetLocalTime();
SystemTime GetUtcTime();
// The given UTC time shifted by a fixed offset (minutes east of UTC), no daylight saving.
SystemTime UtcToFixedOffset(const SystemTime& utc, int offsetMinutes);

// "%.4d%.2d%.2d%.2d%.2d%.2d%.3d": the 17-digit stamp used in log and archive names.
std::string FormatStamp17(const SystemTime& t);

}  // namespace platform

namespace platform {

// Tests put a clock of their own behind GetTickCount (for every thread); an empty function
// restores the real one.
void SetTickCountSource(std::function<uint32_t()> source);

}  // namespace platform
