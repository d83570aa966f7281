// The record of why the last download failed.
#include <mutex>

#include "download/DownloadTypes.h"

namespace {
// One record serves the whole process, guarded by g_failureMutex. Every accessor copies it under
// the lock, and the last recorded failure wins.
std::mutex g_failureMutex;
DownloadFailure g_failure;
}  // namespace

bool IsPermanentDownloadError(EnumErrorCode code) {
  switch (code) {
    case ERR_TOO_MANY_REDIRECTS:
    case ERR_DISK_FULL:
    case ERR_REMOTE_REFUSED:
    case ERR_TLS:
    case ERR_BAD_URL:
    case ERR_BAD_OUTPUT:
      return true;
    default:
      return false;
  }
}

void RecordDownloadFailure(const DownloadFailure& failure) {
  std::lock_guard<std::mutex> lock(g_failureMutex);
  g_failure = failure;
}

DownloadFailure LastDownloadFailure() {
  std::lock_guard<std::mutex> lock(g_failureMutex);
  return g_failure;
}

void ClearDownloadFailure() {
  std::lock_guard<std::mutex> lock(g_failureMutex);
  // Resets the record to a default-constructed DownloadFailure, which LastDownloadFailure then
  // returns.
  g_failure = DownloadFailure();
}
