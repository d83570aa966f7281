#pragma once
// A small HTTP/1.1 file server on 127.0.0.1 whose answers to range requests can be made wrong
// on purpose: ignored ranges, surplus bytes, wrong offsets, dropped connections, slow bodies,
// error codes, redirect chains and loops, CDN headers, a file that changes between requests.
// The file's bytes come from a function of the offset, so very large files cost no memory.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvtest {

// Byte `offset` of version `version` of the served file.
inline unsigned char PatternByte(int64_t offset, int version = 1) {
  uint64_t x = static_cast<uint64_t>(offset) * 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(version) * 0x632BE59BD9B4E019ull;
  x ^= x >> 29;
  return static_cast<unsigned char>(x ^ (x >> 17));
}

std::string PatternBytes(int64_t offset, size_t length, int version = 1);

class RangeServer {
 public:
  struct Options {
    Options() = default;
    Options(int64_t fileSize) : size(fileSize) {}  // NOLINT: a file of that size, served faithfully
    int64_t size = 0;
    int version = 1;               // content variant (PatternByte)
    std::string etag;              // sent when not empty ("\"v1\"")
    std::string lastModified;      // sent when not empty
    bool ignoreRange = false;      // answer every GET with 200 and the whole file
    int64_t surplusBytes = 0;      // bytes sent past the asked range (206 answers)
    int64_t wrongStart = 0;        // added to the Content-Range start (the bytes match it)
    int64_t dropAfterBytes = -1;   // close the connection after this many body bytes ...
    int dropCount = 0;             // ... for this many GET answers
    int status = 0;                // answer every request with this code (404, 500)
    int getStatus = 0;             // answer the next GETs with this code (503) ...
    int getStatusCount = 0;        // ... this many of them
    int64_t bytesPerSecond = 0;    // slow body
    std::vector<std::string> extraHeaders;  // e.g. "CF-RAY: 1a2b-FRA"
    // After the first HEAD, serve this size and version (the file changes under the download).
    int64_t sizeAfterProbe = -1;
    int versionAfterProbe = 0;
    std::string etagAfterProbe;
    // ... or after this many GET answers (the file changes in the middle of the download).
    int changeAfterGets = -1;
    int headStatus = 0;            // answer HEAD with this code (405), GET as usual
    bool ignoreIfRange = false;    // serve the range even when If-Range names another version
    int rangeStatus = 0;           // answer GETs with a Range with this code (416, 500), plain ones as usual
  };

  RangeServer();
  ~RangeServer();
  bool Start();
  void Stop();
  int port() const { return port_; }
  // "http://127.0.0.1:port" + path; the file is served at any path outside /r/ and /loop/.
  std::string Url(const std::string& path = "/file.bin") const;

  void Set(const Options& o);
  Options Get();
  // Changes the file for the requests to come.
  void ChangeFile(int64_t size, int version, const std::string& etag);

  int64_t bodyBytesSent() const { return bodyBytes_.load(); }
  int getCount() const { return gets_.load(); }
  int headCount() const { return heads_.load(); }
  std::vector<std::string> ifRangeSeen();
  // First offsets of the GETs that asked for a range, in order of arrival.
  std::vector<int64_t> rangeStarts();

 private:
  void AcceptLoop();
  void Serve(int fd);

  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  Options opt_;
  bool probed_ = false;
  std::vector<std::thread> conns_;
  std::vector<int> fds_;
  std::atomic<int64_t> bodyBytes_{0};
  std::atomic<int> gets_{0}, heads_{0};
  std::vector<std::string> ifRange_;
  std::vector<int64_t> rangeStarts_;
};

}  // namespace kvtest
