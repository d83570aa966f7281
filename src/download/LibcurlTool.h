#pragma once
// The installer's HTTP transfers: a byte range of a file straight into the shared output file,
// a header probe, a body GET and a form POST. Every handle is set up with the secure transfer
// options (verified TLS, http and https only, also on redirects).
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class CDownloadThread;
class CStopToken;

// Runs a transfer of `easy` until it ends or `stop` is requested (then CURLE_ABORTED_BY_CALLBACK
// at once, also while connecting or waiting for an answer). With a stop the transfer runs on
// `multi` (made when null; it keeps the connections for the next transfer); without one it is a
// plain perform.
CURLcode PerformUntilStopped(CURL* easy, CURLM*& multi, const CStopToken* stop);

// Largest answer the body GET accepts; a larger one is refused (the result is then
// CURLE_FILESIZE_EXCEEDED or CURLE_WRITE_ERROR and the text is empty).
constexpr size_t kMaxBodyBytes = 1 << 20;
// The header probe keeps at most this many characters of header text.
constexpr size_t kMaxHeaderChars = 2000;

// libcurl write callback of a slice transfer; `thread` is the CDownloadThread.
size_t downloadFunc(void* data, size_t size, size_t count, void* thread);

class CLibcurlTool {
 public:
  CLibcurlTool();
  ~CLibcurlTool();
  CLibcurlTool(const CLibcurlTool&) = delete;
  CLibcurlTool& operator=(const CLibcurlTool&) = delete;

  bool hasHandle() const { return curl_ != nullptr; }
  // Every transfer of this tool ends at once when `stop` is requested (not owned; null: never).
  void setStop(const CStopToken* stop) { stop_ = stop; }
  // The next small GET may use plain HTTP when its address is this machine (a test set-up).
  void allowLoopbackHttp() { loopbackHttp_ = true; }

  // Transfers the inclusive offsets `from`..`to` of the address into the worker's output file.
  CURLcode httpDownloadContent(const char* url, int64_t from, int64_t to, int64_t unused, CDownloadThread* owner);
  // Header probe: the header blocks of every response of the redirect chain (at most
  // kMaxHeaderChars characters) and the last status code.
  CURLcode httpGet(const char* url, int64_t, int64_t, int, std::string& headers, long& status);
  CURLcode httpGet(const char* url, std::string& headers, long& status);
  // Body GET (5 s, redirects followed): `body` is replaced by what was received.
  CURLcode httpGet(const char* url, std::string& body, bool);
  // POST of a form text; the answer is appended to `response`. Returns the CURLcode.
  int HttpPost(const std::string& url, const std::string& body, std::string& response, const char*);

  static int figureError(CURLcode code);
  // libcurl header callback of a slice transfer; `thread` is the CDownloadThread.
  static size_t HeaderCallback(char* line, size_t size, size_t count, void* thread);

 private:
  bool loopbackHttp_ = false;
  CURL* curl_;
  CURLM* multi_ = nullptr;
  const CStopToken* stop_ = nullptr;
};

// Header field helpers shared by the transfer layer and the size query. Field names are matched
// at the start of a line without regard to case (HTTP/2 sends them in lower case).
// Position of the first line of `text` whose field is `name`, or npos. `value` gets the text
// after the colon up to the line end.
size_t FindHeaderField(const std::string& text, const char* name, std::string& value, size_t from = 0);
// True when the line (with or without its line end) is a field named `name`.
bool IsHeaderField(const char* line, size_t length, const char* name);
// Host name of an address ("" when it has none).
std::string UrlHost(const std::string& url);
// "name=value&name=value" with every name and value URL-encoded (RFC 3986 unreserved characters
// kept), so that an "&", "=" or "%" inside a value arrives as part of it: a form body or a query.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields);
// Leading decimal digits after blanks, as a 64-bit number (0 when there are none).
int64_t ReadDecimal64(const char* text);
