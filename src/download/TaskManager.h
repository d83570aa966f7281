#pragma once
// Cuts a remote file into slice tasks, hands them out, and keeps them in the task file next to
// the download so that an interrupted download continues where it stopped.
#include <curl/curl.h>

#include <atomic>
#include <deque>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "download/DownloadContext.h"
#include "download/DownloadTypes.h"
#include "download/Task.h"

class CTaskManager {
 public:
  virtual ~CTaskManager() = default;
  virtual CTask* takeNextTask() = 0;
  virtual int queueWaitingTask(CTask* task) = 0;
  virtual int queueHandedTask(CTask* task) = 0;
};

// What identifies one version of the remote file besides its size.
struct RemoteIdentity {
  std::string etag;          // strong ETag, empty when absent or weak
  std::string lastModified;  // Last-Modified, empty when absent
  bool empty() const { return etag.empty() && lastModified.empty(); }
  // The If-Range value: the ETag, else the date.
  std::string validator() const { return etag.empty() ? lastModified : etag; }
  bool operator==(const RemoteIdentity& o) const { return etag == o.etag && lastModified == o.lastModified; }
  // Proof of another version: a field both name, with different values. A field one side lacks
  // proves nothing.
  bool differsFrom(const RemoteIdentity& o) const {
    return (!etag.empty() && !o.etag.empty() && etag != o.etag) ||
           (!lastModified.empty() && !o.lastModified.empty() && lastModified != o.lastModified);
  }
};

// Bounds of the slicing, whatever the server asks for: tiny slices cost a request each and a
// task-file entry each, so memory and task-file writes would grow with the claimed size.
constexpr int64_t kMinSliceSize = 64 * 1024;
constexpr int64_t kMaxSlices = 4096;
// Bounds of what a task file may say, beyond any download: a file size larger than any volume (it
// also keeps the sum of every slice's positions within 64 bits), and more failed requests than
// any run of attempts makes. A task file with a number outside them is damaged.
constexpr int64_t kMaxTaskFileContentLength = 1LL << 53;
constexpr int64_t kMaxTaskFileRequestTimes = 65535;

// Slice size and count for a file: Slice_num slices, else slices of Slice_size (4 MiB when 0);
// raised to at least kMinSliceSize and to at most kMaxSlices slices. `raised` tells that the
// asked values were overruled.
int64_t ComputeSliceSize(int64_t contentLength, int sliceNum, int sliceSize, int64_t& count, bool* raised = nullptr);

class CDownloadTaskManager : public CTaskManager {
 public:
  // `context` (not owned) is the download's; without one the manager keeps a default of its own.
  CDownloadTaskManager(const std::string& address, const std::string& localPath, const std::string& taskFilePath,
                       CDownloadContext* context = nullptr);
  ~CDownloadTaskManager() override;

  // Prepares the lists from the task file when it is usable, else by generation. 1 or the code
  // of generateDownloadTask; a task file whose remote size cannot be asked for now is kept and
  // the code of the failed size query returned.
  EnumErrorCode loadDownloadTask(bool, const std::string& label, int logFlag);
  // Queries the size and builds fresh slices. 1, 6, 13, or a permanent failure (16 to 20).
  EnumErrorCode generateDownloadTask(bool, const std::string& label, int logFlag);
  // Reads the task file; true when every loaded slice is complete. The slices take this
  // manager's address and local path: the saved ones are only a record. Every number is range
  // checked: a file that does not parse, or holds a number that is not one or is out of its range,
  // is damaged: set aside, no slices. One that cannot be set aside stays, and this download
  // neither writes nor removes it (see CDownloadContext::damagedTaskFileInPlace).
  bool loadTaskFromFile(int logFlag);
  // 1 consistent, 2 remote file differs, 3 slices inconsistent, 4 remote size unknown now
  // (progress kept; sizeFailure() tells why).
  int verifyLoadedTasks(int logFlag);
  // The slices are the ones this download would cut now: 1, else 3 (reported as DL026).
  int checkSlices();
  // Checks the local file against the loaded slices: a missing file, or one that is not a
  // regular file of ours, holds nothing; slices past its end are reset. False when no byte of
  // the file could be kept.
  bool checkLocalFile();
  // Writes the task file (replacing it as a whole) unless it would be unchanged; false when it
  // could not be written, or must not be (a damaged one that stays in place).
  bool saveTaskToFile();
  // A save while bytes arrive: skipped while the task-file bytes written would exceed 1 % of
  // the payload bytes gained since the slices were prepared.
  bool saveProgress();
  void clearTasks();
  void addTask(CDownloadTask* task);
  // One slice covering the whole file, from its first byte: for servers that answer range
  // requests with the whole file.
  void makeSingleStream();

  CTask* takeNextTask() override;
  int queueWaitingTask(CTask* task) override;
  int queueHandedTask(CTask* task) override;

  // The remote size by a header probe (following redirects itself), 0 when not found.
  int64_t getContentLength(CURLcode& code, std::string& cdnStatus, int logFlag);

  const std::vector<std::unique_ptr<CDownloadTask>>& tasks() const { return tasks_; }
  bool waitingEmpty() const { return waiting_.empty(); }
  size_t waitingCount() const { return waiting_.size(); }
  size_t handedCount() const { return handed_.size(); }
  // Every handed-out task is complete.
  bool handedAllComplete() const;
  const std::vector<CDownloadTask*>& handed() const { return handed_; }

  const std::string& address() const { return address_; }
  const std::string& localPath() const { return localPath_; }
  const std::string& taskFilePath() const { return taskFilePath_; }
  const RemoteIdentity& identity() const { return identity_; }
  // What the last size query that reached the server learnt of the version.
  const RemoteIdentity& probedIdentity() const { return probedIdentity_; }
  // Why the last size query failed: ERR_GET_LENGTH, ERR_TOO_MANY_REDIRECTS or a permanent code.
  EnumErrorCode sizeFailure() const { return sizeFailure_; }
  int64_t sliceSize() const { return sliceSize_; }
  // The last generation made new slices (the local file holds nothing of them).
  bool generated() const { return generated_; }
  // The file is fetched in one stream (makeSingleStream, or a task file that says so).
  bool singleStream() const { return singleStream_; }

  std::atomic<int> TasksCount{0};
  std::atomic<int64_t> ContentLength{0};
  std::atomic<int64_t> DownloadTime{0};

 private:
  std::unique_ptr<CDownloadContext> ownContext_;
  CDownloadContext& ctx_;
  std::vector<std::unique_ptr<CDownloadTask>> tasks_;
  std::vector<CDownloadTask*> handed_;
  std::deque<CDownloadTask*> waiting_;  // front first
  std::string taskFilePath_;
  std::string address_;
  std::string localPath_;
  int64_t sliceSize_ = 4194304;
  RemoteIdentity identity_;        // of the version the slices belong to
  RemoteIdentity probedIdentity_;  // of the last probe that reached the server
  bool probed_ = false;            // the last getContentLength asked the server
  bool knownEmpty_ = false;        // the server said the file has no bytes
  bool generated_ = false;
  bool singleStream_ = false;
  EnumErrorCode sizeFailure_ = ERR_GET_LENGTH;
  std::string lastSaved_;          // the task file's text as last written
  bool toldInPlace_ = false;       // the refusal to write over a damaged task file was logged
  int64_t savedBytes_ = 0;         // task-file bytes written since the slices were prepared
  int64_t progressAtStart_ = 0;    // payload bytes held when the slices were prepared

  void rebuildQueues();
  int64_t progressBytes() const;
  // The size query by a GET of the first byte (or, not `ranged`, of the file), for servers that
  // refuse HEAD: the answer's headers, the body refused at its first byte.
  int64_t probeWithRangedGet(std::string& headers, long& status, CURLcode& code, bool ranged);
  // Sets the damaged task file aside; when it cannot be, the download keeps off it.
  void setAsideTaskFile(const std::string& why);
};

// The size cache skips addresses marked stale here until they were probed again: a slice saw
// an answer that says the remote file is not the one remembered.
void MarkRemoteStale(const std::string& address);
