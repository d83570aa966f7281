#pragma once
// The attempts of one download, written once for every caller: each attempt continues from the
// task file the last one left; a result no attempt can mend, or the stop, ends them at once; a
// short pause between attempts keeps a brief outage from using them all up in milliseconds.
#include <cstdint>
#include <functional>
#include <string>

#include "download/DownloadSession.h"

struct DownloadAttemptPolicy {
  int attempts = 12;
  // Pause before the second attempt, doubled before each further one, up to maxPauseMs. None
  // after a stall: that attempt already waited the stall time for nothing.
  uint32_t firstPauseMs = 1000;
  uint32_t maxPauseMs = 8000;
  // The pause after `failed` failed attempts (1 for the first), given the last result.
  uint32_t PauseMs(int failed, EnumErrorCode last) const;
};

// What the caller does around each attempt (either may be empty).
struct DownloadAttemptHandlers {
  // Before attempt `attempt` (from 1) of `total`.
  std::function<void(int attempt, int total)> begin;
  // After it, with its result; `final` tells that no attempt follows (success, a result no
  // attempt can mend, or the last attempt).
  std::function<void(int attempt, int total, const DownloadResult& result, bool final)> end;
};

// Runs the attempts; the result is the last attempt's, or ERR_STOPPED when the stop came during
// a pause (no handler is called then).
DownloadResult RunDownloadAttempts(const std::wstring& url, const std::wstring& localPath,
                                   const DownloadSession& session, const DownloadAttemptPolicy& policy,
                                   const DownloadAttemptHandlers& handlers);
