#pragma once
// Shared by the report tests: a collector on 127.0.0.1 that plays the analytics collector, its
// test counterpart and the GA4 endpoint over HTTPS with the development CA, and helpers to read
// what the SDK left on disk.
#include <json/json.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "report_sdk/Management.h"

namespace kvreport {

struct Received {
  std::string path;   // "/collect", "/collector" or "/g/collect"
  std::string query;  // GA4: the parameters, decoded, as "k=v&k=v" in request order
  std::string body;
  std::string userAgent;
  std::string contentType;
  // The GA4 parameters, decoded.
  std::string Param(const std::string& name) const;
  // The funnel document.
  Json::Value Document() const;
};

class CollectorServer {
 public:
  CollectorServer();
  ~CollectorServer();
  bool Start();
  void Stop();
  // "localhost:<port>"
  std::string HostPort() const;
  std::vector<Received> Requests() const;
  size_t Count() const;
  bool WaitForCount(size_t count, int timeoutMs) const;

  std::atomic<int> funnelStatus{200};
  std::atomic<int> ga4Status{204};
  std::atomic<int> delayMs{0};

 private:
  void Record(const std::string& path, const std::string& query, const std::string& body, const std::string& ua,
              const std::string& contentType, int& status);
  kvtest::LoopbackServer server_{true};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Received> requests_;
};

// A port on 127.0.0.1 where nothing listens.
int ClosedPort();

// Delivery settings for tests: the collectors at hostPort and short pauses. The development CA is
// trusted from here on.
SdkSettings TestSettings(const std::string& hostPort);

// A scratch home and a folder playing the program's folder ("<scratch>/app/setup").
struct SdkScratch {
  SdkScratch();
  kvtest::ScratchHome home;
  std::string appDir;
  std::string exePath;
  std::wstring ExePath() const;
};

struct QueueEntry {
  std::string guid;
  int status = -1;
  std::string content;
};
// The queue as "tempga.wk" and its journal hold it; sendCount -1 when neither holds a queue. With
// an empty journal, sendCount is the document's own "send_count".
struct QueueFile {
  int sendCount = -1;
  std::vector<QueueEntry> entries;
};
QueueFile ReadQueueFile(const std::string& path);
std::string QueueFilePath(const kvtest::ScratchHome& home, int mainPid);
// Writes "tempga.wk" for the product, creating its folders.
bool WriteQueueFile(const kvtest::ScratchHome& home, int mainPid, const std::string& text);
std::string SdkLogText(const kvtest::ScratchHome& home, int mainPid);

// Polls until the condition holds; false after timeoutMs.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs);

constexpr int kMainPid = 2739;

// A funnel input document as the front end builds it.
std::string FunnelInput(const std::string& category, const std::string& action, const std::string& label = "x");
// A GA4 query as the front end builds it.
std::string Ga4Query(const std::string& category, const std::string& action, const std::string& label = "x");

}  // namespace kvreport
