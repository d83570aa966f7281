#pragma once
// The dev server: every server the installer talks to, on loopback, over HTTPS with the dev CA
// (and plain HTTP for the test environment's update host):
//   /queryDownloaderV2     update server: a Downloader element built from the settings
//   /api/exception/send    alert server (error reports)
//   /collect, /collector   analytics collectors (funnel documents), answer 200
//   /g/collect             GA4 collection endpoint, answers 204
//   /api/v1/banners        banner service (request signature checked)
//   /v1/productLogUpload   crash-log upload (multipart)
//   anything else (GET)    files from the root folder: ranges, HEAD, redirects
// Fault rules make matching requests fail in chosen ways (status codes, slow answers, dropped or
// stalled bodies, wrong sizes, ignored ranges, replaced bodies, redirects, CDN headers). Every
// request is recorded, in memory and, when asked, as JSON lines in a file that tests read.
#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace devserver {

// A fault applies to the requests it matches, the first `times` of them (-1: all).
struct FaultRule {
  std::string host;    // host name without port; empty: any
  std::string path;    // path prefix; empty: any
  std::string method;  // empty: any
  int times = -1;

  int status = 0;             // answer with this status and a short text instead
  int delayMs = 0;            // wait this long before answering
  int64_t dropAfter = -1;     // close the connection after this many body bytes
  int64_t stallAfter = -1;    // after this many body bytes send nothing for stallMs, then close
  int stallMs = 120000;
  int64_t bytesPerSecond = 0; // send the body this slowly
  int64_t sizeDelta = 0;      // files: announce a size this far off the real one
  bool ignoreRange = false;   // files: answer a range request with 200 and the whole file
  bool hasBody = false;
  std::string body;           // answer with this body (status 200 unless `status` is set)
  std::string redirect;       // answer 302 to this address; "self" for the request's own address
  std::map<std::string, std::string> headers;  // added to the answer (e.g. CDN markers)

  int hits = 0;
};

struct Settings {
  std::string pkiDir;   // ca.pem, server.pem, server.key
  std::string root;     // folder served for file requests
  std::string recordFile;
  std::string bind = "127.0.0.1";
  int httpsPort = 8443;  // 0: any free port
  int httpPort = 8080;   // 0: any free port; -1: none
  // The package the update server names; its MD5 and size go into the answer.
  std::string packagePath = "/markaway/MarkawaySetup.exe";
  // Host names of the package addresses in the answer (port: the HTTPS port in use).
  std::string downloadHost = "dl.localhost";
  std::string extraDownloadHost = "download.localhost";
  // Answer elements: a value replaces or adds the element; null removes it.
  Json::Value downloader = Json::Value(Json::objectValue);
  // Banner answer; null: three banners with pictures made here.
  Json::Value banners = Json::Value(Json::nullValue);
  std::vector<FaultRule> faults;
};

// Settings from JSON: {"downloader": {...}, "banners": [...], "package_path": "...",
// "download_host": "...", "extra_download_host": "...", "faults": [{"host", "path", "method",
// "times", "status", "delay_ms", "drop_after", "stall_after", "stall_ms", "bytes_per_second",
// "size_delta", "ignore_range", "body", "redirect", "headers": {...}, "cdn": "cloudflare" |
// "cloudfront"}]}. Members that are absent keep their values. False with a reason on bad input.
bool ApplyJson(const Json::Value& config, Settings& settings, std::string& error);
bool ParseFaultRule(const Json::Value& json, FaultRule& rule, std::string& error);

class CDevServer {
 public:
  explicit CDevServer(Settings settings);
  ~CDevServer();
  CDevServer(const CDevServer&) = delete;
  CDevServer& operator=(const CDevServer&) = delete;

  // Binds both ports and starts serving. False with a reason when a port cannot be bound or the
  // certificate cannot be loaded.
  bool Start(std::string& error);
  void Stop();

  int httpsPort() const { return httpsPort_; }
  int httpPort() const { return httpPort_; }
  // "https://HOST:PORT", for a host that resolves to loopback.
  std::string Url(const std::string& host = "localhost") const;

  // Changes while serving.
  void AddFault(const FaultRule& rule);
  void ClearFaults();
  void SetDownloaderValue(const std::string& element, const Json::Value& value);
  void SetBanners(const Json::Value& banners);
  bool Configure(const Json::Value& config, std::string& error);

  // What was received, oldest first; each entry as written to the record file.
  std::vector<Json::Value> Records() const;
  std::vector<Json::Value> Records(const std::string& pathPrefix) const;
  void ClearRecords();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int httpsPort_ = 0;
  int httpPort_ = -1;
};

// The signature the banner service expects: lower-case hex MD5 of the query's fields and salt.
std::string BannerVerify(const std::string& langCode, const std::string& parentPid, const std::string& timestamp);

}  // namespace devserver
