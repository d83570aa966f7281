#pragma once
// Result codes of the download engine and the time limits it works with.
#include <cstdint>
#include <string>

// Result of a download attempt, also carried by the window's download-failure message.
enum EnumErrorCode {
  ERR_SUCCESS = 1,
  ERR_GET_LENGTH = 6,          // remote size not found in 10 attempts
  ERR_OPEN_FILE = 7,           // output file not opened
  ERR_CREATE_THREADS = 8,      // no worker thread started
  ERR_NETWORK = 9,             // the system reports no network
  ERR_NO_SPEED = 10,           // no progress for the stall time
  ERR_CDN_FAIL = 11,           // too many failed slice requests on a CDN address
  ERR_LENGTH_SHORT = 12,       // fewer bytes than the remote size
  ERR_TOO_MANY_REDIRECTS = 13, // the size query ended in too many redirects
  ERR_NO_URL = 14,             // no usable download address (install flow only)
  ERR_FILE_TOO_SMALL = 15,     // finished main package smaller than 1 MiB
  // Results that no further attempt can mend: the download ends at once.
  ERR_DISK_FULL = 16,          // the download volume has no room for the file
  ERR_REMOTE_REFUSED = 17,     // a permanent answer (404, 410, 401, 403)
  ERR_TLS = 18,                // the server's certificate does not verify
  ERR_BAD_URL = 19,            // a malformed address or a scheme we do not speak
  ERR_BAD_OUTPUT = 20,         // the output is a folder, or its folder is missing or not writable
  ERR_STOPPED = 21,            // the caller stopped the download; what was written is kept
};

// True for the results after which another attempt is pointless (these, a redirect loop and a
// stop).
bool IsPermanentDownloadError(EnumErrorCode code);

// Why a download failed, in words for a person: recorded where the failure is seen, handed back
// with the download's result (kvget prints it).
struct DownloadFailure {
  EnumErrorCode code = ERR_SUCCESS;
  long httpStatus = 0;   // the server's answer, 0 when none
  std::string host;      // the server asked, empty when none
  std::string detail;    // e.g. "certificate does not verify", "name not resolved"
};

// Time limits and sizes of one download. The defaults are the product's; tests and the
// command-line tool shorten some of them.
struct DownloadLimits {
  uint32_t stallTimeoutMs = 60000;   // no new bytes for this long ends an attempt
  // ... and so does less than this many bytes a second over as long: a server that trickles a
  // few bytes holds no download forever. 1 KiB/s is below any real link, even a poor mobile one.
  int64_t floorBytesPerSec = 1024;
  long sliceTimeoutSec = 20;         // total time of one slice transfer
  uint32_t driverWaitMs = 180000;    // wait for the driver thread to end
  uint32_t threadStopWaitMs = 30000; // wait for each worker to end
  uint32_t networkPauseMs = 1100;    // pause before reporting a lost network
  uint32_t saveIntervalMs = 200;     // task-file saves while bytes arrive, besides every 10 %
  int threadCount = 0;               // workers per download; 0: from the processor count
};

// Workers for one download: processors x 8 / 5, at least 4, or the limits' thread count.
int DownloadThreadCount(const DownloadLimits& limits);

