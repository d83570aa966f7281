#pragma once
// Worker threads and the pool that hands them tasks. A worker sleeps on its own event until it
// is given one task, runs it, turns idle and sleeps again. The download variants add the shared
// output file and one HTTP tool per worker.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "download/DownloadContext.h"
#include "download/LibcurlTool.h"
#include "download/Task.h"
#include "platform/Event.h"
#include "platform/PositionedFile.h"

// Worker states.
constexpr int kThreadExit = 0;
constexpr int kThreadTask = 1;
constexpr int kThreadIdle = 2;

class CThread {
 public:
  CThread();
  virtual ~CThread();
  CThread(const CThread&) = delete;
  CThread& operator=(const CThread&) = delete;

  // The work to do for the current task.
  virtual int taskBusiness() = 0;

  // Starts the thread procedure. 1, or 0 when the thread could not be started.
  int init();
  // Gives the worker its task and wakes it. Returns 1.
  int doTask(CTask* task);
  // Sets the state to exit and wakes the worker.
  void signalExit();
  // Waits for the thread procedure to end; true when it has.
  bool waitExit(uint32_t timeoutMs);
  bool hasEnded() const { return ended_.IsSet(); }
  // Event the worker sets each time it turns idle (the pool's), may be null.
  void setIdleNotifier(platform::CEvent* idle) { idleNotifier_ = idle; }

  std::atomic<int> state{kThreadIdle};

 protected:
  CTask* currentTask() const { return task_.load(std::memory_order_acquire); }

 private:
  static unsigned ThreadFunc(void* self);

  std::atomic<CTask*> task_{nullptr};  // not owned
  platform::CEvent wake_{false};
  platform::CEvent ended_{true};
  platform::CEvent* idleNotifier_ = nullptr;
  std::thread thread_;
};

// What a slice transfer learned from the response headers; reset for every transfer.
struct SliceResponse {
  int64_t requestedStart = 0;
  bool sentIfRange = false;
  int status = 0;              // of the current (last) response
  int64_t rangeStart = -1;     // Content-Range first offset, -1 when absent or "*"
  int64_t bodyLength = -1;     // Content-Length, -1 when absent
  bool checked = false;        // the first body bytes were checked
  bool surplusCut = false;     // bytes past the slice were refused after it was full

  void reset(int64_t start, bool ifRange) { *this = SliceResponse(); requestedStart = start; sentIfRange = ifRange; }
  void beginResponse(int code) {
    status = code;
    rangeStart = -1;
    bodyLength = -1;
  }
};

// Why a slice refused an answer that suggests the remote file is not the one being assembled.
enum RemoteSuspicion {
  kSuspectNone = 0,
  kSuspectWholeBody = 1,    // a range request answered with the whole file (200)
  kSuspectWrongRange = 2,   // a range answer starting elsewhere than asked
  kSuspectSizeChanged = 3,  // a range answer naming another total size
};

// Retries of a failed slice transfer within one attempt.
struct SliceRetryPolicy {
  int maxFruitless = 5;         // consecutive failures that brought no byte before the slice fails
  uint32_t firstBackoffMs = 20; // pause before a retry, doubled per fruitless failure ...
  uint32_t maxBackoffMs = 1000; // ... up to this
  uint32_t BackoffMs(int fruitless) const {
    uint64_t ms = firstBackoffMs;
    for (int i = 0; i < fruitless && ms < maxBackoffMs; ++i) ms *= 2;
    return static_cast<uint32_t>(ms < maxBackoffMs ? ms : maxBackoffMs);
  }
};

// Last offset of a transfer that runs to the natural end of its slice.
constexpr int64_t kNoPieceLimit = INT64_MAX;

class CDownloadThread : public CThread {
 public:
  // `file`, `suspicion` and `cancel` belong to the pool, `context` to the download.
  CDownloadThread(platform::CPositionedFile* file, std::atomic<int>* suspicion, const CStopToken* cancel,
                  CDownloadContext* context);
  int taskBusiness() override;

  // The transfer of the current task ends after offset `last` (driver, before the task is given).
  void setPieceLimit(int64_t last) {
    std::lock_guard<std::mutex> lock(pieceLock_);
    pieceLimit_ = last;
  }
  // Bytes the current transfer still has to write.
  int64_t remainingBytes();
  // Hands the far half of what is left to someone else: this transfer now ends before `at`;
  // `oldLast` is the offset where it would have ended. False when less than twice `minPiece`
  // is left.
  bool splitRemaining(int64_t minPiece, int64_t& at, int64_t& oldLast);
  // Called by the write callback with the piece lock held: the last offset this transfer writes.
  int64_t lastWritable(const CDownloadTask* task) const {
    const int64_t last = task->LastOffset();
    return pieceLimit_ < last ? pieceLimit_ : last;
  }
  std::mutex& pieceLock() { return pieceLock_; }
  bool cancelled() const { return cancel_->Requested(); }
  CDownloadContext& context() const { return *ctx_; }

  CDownloadTask* downloadTask() const { return static_cast<CDownloadTask*>(currentTask()); }
  platform::CPositionedFile* file() const { return file_; }
  SliceResponse& response() { return response_; }
  void suspect(RemoteSuspicion why) {
    int none = kSuspectNone;
    suspicion_->compare_exchange_strong(none, why);
  }

 private:
  // The current transfer's piece is written up to its limit (the rest went to a helper).
  bool pieceDone(const CDownloadTask* task);
  // Sleeps up to `ms`, less when the pool is stopping.
  void pause(uint32_t ms);

  platform::CPositionedFile* file_;
  std::atomic<int>* suspicion_;
  const CStopToken* cancel_;
  CDownloadContext* ctx_;
  CLibcurlTool tool_;
  SliceResponse response_;
  const SliceRetryPolicy retry_;
  std::mutex pieceLock_;            // pieceLimit_ and the writes of the current transfer
  int64_t pieceLimit_ = kNoPieceLimit;
};

class CThreadManager {
 public:
  CThreadManager();
  virtual ~CThreadManager();
  CThreadManager(const CThreadManager&) = delete;
  CThreadManager& operator=(const CThreadManager&) = delete;

  // Starts that many workers; returns the number started.
  virtual int createThreads(int count);

  CThread* getOneFreeThreads();
  int giveTaskToAThreadTodo(CTask* task);
  // As giveTaskToAThreadTodo; returns the worker, or null.
  CThread* giveTask(CTask* task);
  // Moves idle busy workers to the free list; `recycled`, when given, receives them.
  int recycleIdleThreads(std::vector<CThread*>* recycled = nullptr);
  // Ends the idle workers and waits for every started worker (limit per worker).
  int stopThreads();
  // Releases every worker and empties the lists (workers still running are left alive).
  void releaseThreads();

  bool busyEmpty() const { return busy_.empty(); }
  size_t freeCount() const { return free_.size(); }
  size_t busyCount() const { return busy_.size(); }
  bool hasFreeThread() const { return !free_.empty(); }
  size_t startedCount() const { return threads_.size(); }
  // Waits until some worker turned idle, at most `ms` milliseconds.
  void waitForIdleWorker(uint32_t ms) { idle_.Wait(ms); }
  void setStopWait(uint32_t ms) { stopWaitMs_ = ms; }

 protected:
  void addBusy(CThread* t) { busy_.push_back(t); }
  // Makes one worker for createThreads; the base pool has no kind of worker of its own.
  virtual std::unique_ptr<CThread> newWorker() { return nullptr; }

 private:
  std::vector<CThread*> free_;
  std::vector<CThread*> busy_;
  std::vector<std::unique_ptr<CThread>> threads_;  // every started worker
  platform::CEvent idle_{false};
  uint32_t stopWaitMs_ = 30000;
};

class CDownloadThreadManager : public CThreadManager {
 public:
  // `context` (not owned) is the download's; without one the pool keeps a default of its own.
  explicit CDownloadThreadManager(const std::string& localPath, CDownloadContext* context = nullptr);
  ~CDownloadThreadManager() override;

  // Opens the output file and starts the workers. The number started, 0 when none, -1 when the
  // file could not be opened.
  int createThreads(int count) override;
  void closeFile() { file_.Close(); }
  platform::CPositionedFile& file() { return file_; }
  int suspicion() const { return suspicion_.load(); }
  // Gives a slice or a piece of one to a free worker whose transfer ends after `last`.
  CDownloadThread* giveDownloadTask(CDownloadTask* task, int64_t last = kNoPieceLimit);
  // Running transfers end at once and failed ones are not tried again (the download stops).
  void cancelTransfers() { cancel_.Request(); }

 protected:
  std::unique_ptr<CThread> newWorker() override;

 private:
  std::unique_ptr<CDownloadContext> ownContext_;
  CDownloadContext& ctx_;
  std::string localPath_;
  platform::CPositionedFile file_;
  std::atomic<int> suspicion_{kSuspectNone};
  CStopToken cancel_;
};
