#pragma once
// One byte-range slice of a download and its status.
#include <atomic>
#include <cstdint>
#include <string>

// Status values of a task.
constexpr int kTaskWaiting = 0;
constexpr int kTaskComplete = 1;
constexpr int kTaskFailed = 2;
constexpr int kTaskHanded = 3;

// What the worker threads know of a task.
class CTask {
 public:
  virtual ~CTask() = default;
  std::atomic<int> status{kTaskWaiting};
  std::atomic<int> TaskId{0};
  int logFlag = 0;  // non-zero: the slice's log lines are written
};

class CDownloadTask : public CTask {
 public:
  std::string RemotePath;
  std::string LocalPath;
  std::string CdnStatus;     // CDN status found by the size query; not saved
  std::string CdnSliceInfo;  // CDN markers of this slice's own responses; not saved
  int64_t StartPos = 0;
  // Last offset of the slice; for the last slice the file size (one past the last byte).
  int64_t EndPos = 0;
  // Next offset to write; stops at EndPos when the slice is full.
  std::atomic<int64_t> DownloadedPos{0};
  int64_t ContentLength = 0;  // size of the whole remote file
  std::atomic<int> RequestTimes{0};
  // Value of If-Range for this slice's requests (the remote file's ETag or Last-Modified), empty
  // when the server gave neither.
  std::string Validator;
  // The server does not serve ranges: the slice covers the file and is fetched in one stream
  // from its first byte, without a Range header and without a time limit of its own.
  bool SingleStream = false;
  // Strong ETag of the version the slice belongs to, empty when unknown: an answer naming another
  // ETag carries bytes of another version.
  std::string ETag;

  // DownloadedPos = EndPos also when a block ended one byte before EndPos; this flag tells that
  // the byte at the slice's last offset has really been written.
  std::atomic<bool> Filled{false};

  // The last offset this slice may write: EndPos, or for the last slice the last byte of the file.
  int64_t LastOffset() const {
    return (ContentLength > 0 && EndPos >= ContentLength) ? ContentLength - 1 : EndPos;
  }
  bool IsLastSlice() const { return ContentLength > 0 && EndPos >= ContentLength; }
  bool IsFull() const { return Filled.load(std::memory_order_acquire); }
};
