/*
 * Turns download progress and failure records into text for a person. CProgressMeter::Update lifts
 * the reported byte count to what was on disk at the start, keeps (time, bytes) samples over a
 * sliding window to measure the rate, and builds a line from the percentage, HumanBytes figures
 * and an ETA from HumanDuration. FailureSentence picks the sentence for a result code and adds the
 * engine's recorded detail, HTTP status and host.
 */
#include "Report.h"

#include <cstdio>

std::string HumanBytes(double bytes) {
  static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  // Divides down one unit per step, capped at TiB: 1536 bytes gives 1.5 "KiB", while 2048 TiB
  // stays "2048.0 TiB".
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  char buf[32];
  // Plain bytes are whole numbers, so they print with no decimal.
  snprintf(buf, sizeof buf, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
  return buf;
}

std::string HumanDuration(int64_t seconds) {
  char buf[32];
  // Hours appear only from one hour up: 3723 gives "1:02:03", 245 gives "4:05".
  if (seconds >= 3600)
    snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
             static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  else
    snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(seconds / 60), static_cast<long long>(seconds % 60));
  return buf;
}

std::string CProgressMeter::Update(int64_t done, int64_t total, int64_t nowMs) {
  // Until the engine has counted the slices on disk it reports less than is there.
  if (done < onDisk_) done = onDisk_;
  samples_.emplace_back(nowMs, done);
  while (samples_.size() > 2 && nowMs - samples_[1].first >= windowMs_) samples_.pop_front();
  const auto& oldest = samples_.front();
  // The first call has no elapsed time, so its rate is zero.
  rate_ = nowMs > oldest.first ? (done - oldest.second) * 1000.0 / static_cast<double>(nowMs - oldest.first) : 0;
  double percent = total > 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(total) : 0;
  if (percent > 100) percent = 100;
  std::string eta = "--:--";
  if (total > 0 && done >= total) eta = "0:00";
  else if (total > 0 && rate_ >= 1) eta = HumanDuration(static_cast<int64_t>((total - done) / rate_ + 0.5));
  char buf[160];
  snprintf(buf, sizeof buf, "%5.1f%%  %s / %s  %s/s  ETA %s", percent, HumanBytes(static_cast<double>(done)).c_str(),
           HumanBytes(static_cast<double>(total)).c_str(), HumanBytes(rate_).c_str(), eta.c_str());
  return buf;
}

namespace {

const char* CodeSentence(int code) {
  switch (code) {
    case ERR_GET_LENGTH: return "the size of the remote file could not be found";
    case ERR_OPEN_FILE: return "the output file could not be opened";
    case ERR_CREATE_THREADS: return "no download worker could be started";
    case ERR_NETWORK: return "the system reports no network";
    case ERR_NO_SPEED: return "no data arrived for the stall time";
    case ERR_CDN_FAIL: return "too many failed requests to the download server";
    case ERR_LENGTH_SHORT: return "fewer bytes arrived than the remote file holds";
    case ERR_TOO_MANY_REDIRECTS: return "the address redirects too many times";
    case ERR_FILE_TOO_SMALL: return "the downloaded file is smaller than expected";
    case ERR_DISK_FULL: return "the download volume has no room for the file";
    case ERR_REMOTE_REFUSED: return "the server refused the file";
    case ERR_TLS: return "the server's certificate does not verify";
    case ERR_BAD_URL: return "the address is malformed or not http or https";
    case ERR_BAD_OUTPUT: return "the output is a folder, or its folder is missing or not writable";
    default: return "the download failed";
  }
}

}  // namespace

std::string FailureSentence(int code, const DownloadFailure& recorded) {
  if (recorded.code == ERR_SUCCESS) return CodeSentence(code);
  std::string text = recorded.detail.empty() ? CodeSentence(recorded.code) : recorded.detail;
  if (recorded.httpStatus > 0) text += ": HTTP " + std::to_string(recorded.httpStatus);
  // With a status the host follows as " from HOST", otherwise it is set in parentheses.
  if (!recorded.host.empty())
    text += (recorded.httpStatus > 0 ? " from " : " (") + recorded.host + (recorded.httpStatus > 0 ? "" : ")");
  // A record of another result is what went wrong on the way to this one.
  return recorded.code == code ? text : std::string(CodeSentence(code)) + "; last error: " + text;
}
