/*
 * Supplies a 32-bit millisecond tick that tests can replace, calendar times broken into SystemTime
 * fields, and a 17-digit stamp. The atomic flag lets GetTickCount skip the mutex while no test
 * source is set.
 */
#include "Time.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace platform {

namespace {

std::atomic<bool> g_tickReplaced{false};
std::mutex g_tickMutex;
std::function<uint32_t()>& TickSource() {
  static std::function<uint32_t()> source;
  return source;
}

}  // namespace

void SetTickCountSource(std::function<uint32_t()> source) {
  std::lock_guard<std::mutex> lock(g_tickMutex);
  g_tickReplaced = static_cast<bool>(source);
  TickSource() = std::move(source);
}

uint32_t GetTickCount() {
  if (g_tickReplaced.load()) {
    std::lock_guard<std::mutex> lock(g_tickMutex);
    // The source is checked again under the lock because it may have been cleared after the flag
    // was read.
    if (TickSource()) return TickSource()();
  }
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The value is computed in 64 bits and then truncated, so it wraps to 0 every 2^32 ms, about
  // 49.7 days.
  uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

static SystemTime FromTm(const std::tm& tm, long nsec) {
  SystemTime t;
  // tm counts years from 1900 and months from 0, so both are shifted to calendar numbers.
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec;
  t.milliseconds = static_cast<int>(nsec / 1000000);
  t.dayOfWeek = tm.tm_wday;
  return t;
}

SystemTime GetLocalTime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  localtime_r(&ts.tv_sec, &tm);
  return FromTm(tm, ts.tv_nsec);
}

SystemTime GetUtcTime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  gmtime_r(&ts.tv_sec, &tm);
  return FromTm(tm, ts.tv_nsec);
}

SystemTime UtcToFixedOffset(const SystemTime& utc, int offsetMinutes) {
  std::tm tm{};
  tm.tm_year = utc.year - 1900;
  tm.tm_mon = utc.month - 1;
  tm.tm_mday = utc.day;
  tm.tm_hour = utc.hour;
  tm.tm_min = utc.minute;
  tm.tm_sec = utc.second;
  // timegm reads the fields as UTC, so no local zone is involved. For example, 23:30 with offset
  // 60 becomes 00:30 of the next day.
  time_t secs = timegm(&tm) + static_cast<time_t>(offsetMinutes) * 60;
  std::tm shifted{};
  gmtime_r(&secs, &shifted);
  return FromTm(shifted, static_cast<long>(utc.milliseconds) * 1000000L);
}

std::string FormatStamp17(const SystemTime& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.4d%.2d%.2d%.2d%.2d%.2d%.3d", t.year, t.month, t.day, t.hour,
                t.minute, t.second, t.milliseconds);
  return buf;
}

}  // namespace platform
