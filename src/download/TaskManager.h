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
};

// Slice size and count for a file: Slice_num slices, else slices of Slice_size (4 MiB when 0).
int64_t ComputeSliceSize(int64_t contentLength, int sliceNum, int sliceSize, int64_t& count);

class CDownloadTaskManager : public CTaskManager {
 public:
  CDownloadTaskManager(const std::string& address, const std::string& localPath, const std::string& taskFilePath);
  ~CDownloadTaskManager() override;

  // Prepares the lists from the task file when it is usable, else by generation. 1 or the code
  // of generateDownloadTask.
  EnumErrorCode loadDownloadTask(bool, const std::string& label, int logFlag);
  // Queries the size and builds fresh slices. 1, 6 or 13.
  EnumErrorCode generateDownloadTask(bool, const std::string& label, int logFlag);
  // Reads the task file; true when every loaded slice is complete.
  bool loadTaskFromFile(int logFlag);
  // 1 consistent, 2 remote file differs, 3 slices inconsistent.
  int verifyLoadedTasks(int logFlag);
  // Writes the task file (replacing it as a whole); false when it could not be written.
  bool saveTaskToFile();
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
  int64_t sliceSize() const { return sliceSize_; }
  // The last generation made new slices (the local file holds nothing of them).
  bool generated() const { return generated_; }
  // The file is fetched in one stream (makeSingleStream, or a task file that says so).
  bool singleStream() const { return singleStream_; }

  std::atomic<int> TasksCount{0};
  std::atomic<int64_t> ContentLength{0};
  std::atomic<int64_t> DownloadTime{0};

 private:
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
  bool generated_ = false;
  bool singleStream_ = false;
};

// The size cache skips addresses marked stale here until they were probed again: a slice saw
// an answer that says the remote file is not the one remembered.
void MarkRemoteStale(const std::string& address);
