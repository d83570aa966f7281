#pragma once
// What kvget tells a person: the progress line while bytes arrive and the sentence for a failure.
#include <cstdint>
#include <deque>
#include <string>
#include <utility>

#include "download/DownloadTypes.h"

// The progress of one attempt. Bytes already on disk when it starts count toward the percentage
// and the byte figures, never toward the rate, which is measured over the last few seconds.
class CProgressMeter {
 public:
  explicit CProgressMeter(int64_t alreadyOnDisk = 0, int64_t windowMs = 5000)
      : onDisk_(alreadyOnDisk), windowMs_(windowMs) {}
  // The line for `done` of `total` bytes at a steady clock time in milliseconds: percentage,
  // bytes, rate, time left ("--:--" while unknown).
  std::string Update(int64_t done, int64_t total, int64_t nowMs);
  double BytesPerSecond() const { return rate_; }

 private:
  int64_t onDisk_;
  int64_t windowMs_;
  double rate_ = 0;
  std::deque<std::pair<int64_t, int64_t>> samples_;  // (time, bytes) within the window
};

// "1.5 MiB"-style size and "1:02:03"/"4:05" duration texts.
std::string HumanBytes(double bytes);
std::string HumanDuration(int64_t seconds);

// The sentence for a failed download: what the engine recorded about the failure (of this attempt),
// after the result's own sentence when the record is of another result; without a record, the
// sentence for the result code.
std::string FailureSentence(int code, const DownloadFailure& recorded);
