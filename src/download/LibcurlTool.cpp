/*
 * Wraps libcurl for the download engine: slice transfers whose header and body callbacks check
 * each answer before writing it at the slice's offset, header probes, small body fetches, a
 * one-shot form post, and a transfer loop that a stop token can cut short. A slice transfer runs
 * httpDownloadContent, which sets the Range and If-Range headers and hands the owning
 * CDownloadThread to both callbacks. HeaderCallback fills the thread's SliceResponse and aborts on
 * a refused range, another version or a changed total. downloadFunc checks the first body bytes
 * against that response and writes under the thread's piece lock. Each request resets and reuses
 * the tool's one easy handle, and the multi handle is created on the first stop-aware transfer and
 * kept for later ones.
 */
#include "download/LibcurlTool.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "download/DownloadSession.h"
#include "download/DownloadTypes.h"
#include "download/Thread.h"
#include "log/Log.h"
#include "platform/CurlSetup.h"
#include "platform/Text.h"

namespace {

// Sent as a raw header line on slice requests only; the probes, body fetches and posts do not add
// it.
const char kUserAgent[] =
    "User-Agent:Mozilla/5.0 (Windows NT 6.1; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/62.0.3202.75 Safari/537.36";

// Receive buffer of a slice transfer: large blocks mean few callbacks and few positioned writes.
constexpr long kSliceBufferBytes = 64 * 1024;

// Bounded destination of a body fetch: overflow records that a block was refused, which the body
// fetch turns into a refusal whatever code libcurl ends with.
struct TextSink {
  std::string* text;
  size_t limit;
  bool overflow = false;
};

// Appends to a text, refusing to grow it past its limit.
size_t AppendToText(char* data, size_t size, size_t count, void* userp) {
  auto* sink = static_cast<TextSink*>(userp);
  // Returning 0 instead of n makes libcurl end the transfer with a write error; e.g. with limit
  // 100 and 90 bytes held, a 20-byte block is refused whole, not cut to 10.
  size_t n = size * count;
  if (sink->text->size() + n > sink->limit) {
    sink->overflow = true;
    return 0;
  }
  sink->text->append(data, n);
  return n;
}

// Keeps the first characters of the header text and takes everything (a probe must not fail
// because the headers are long).
size_t AppendHeaderText(char* data, size_t size, size_t count, void* userp) {
  auto* text = static_cast<std::string*>(userp);
  size_t n = size * count;
  // Returning n even when nothing is appended keeps libcurl going; e.g. with 10 characters of room
  // left, a 30-byte block keeps its first 10 and drops the rest.
  if (text->size() < kMaxHeaderChars) text->append(data, std::min(n, kMaxHeaderChars - text->size()));
  return n;
}


// "HTTP/1.1 206 Partial Content" -> 206.
int StatusOfLine(const char* line, size_t length) {
  const char* end = line + length;
  // Only the digits right after the first space count: "HTTP/2 404" gives 404, and a line with no
  // space or no digits there gives 0.
  const char* p = static_cast<const char*>(memchr(line, ' ', length));
  if (!p) return 0;
  int code = 0;
  for (++p; p < end && *p >= '0' && *p <= '9'; ++p) code = code * 10 + (*p - '0');
  return code;
}

// Value of a header line from offset from up to the line's end; callers pass the length of the
// name and colon, e.g. "CF-Cache-Status: HIT\r\n" from 17 gives "HIT". An offset past the line
// gives an empty text.
std::string LineValue(const char* line, size_t length, size_t from) {
  std::string text(line, length);
  if (from > text.size()) return std::string();
  size_t end = text.find("\r\n", from);
  if (end == std::string::npos) end = text.find('\n', from);
  if (end == std::string::npos) end = text.size();
  return text.substr(from, end - from);
}

// Appends one CDN marker of a slice response; an accumulated text equal to the size query's
// CDN status says nothing new and is dropped.
void AppendCdnInfo(CDownloadTask* task, const std::string& value) {
  if (task->CdnSliceInfo.empty()) {
    task->CdnSliceInfo = value;
  } else {
    task->CdnSliceInfo += "/" + value;
    // Compared only once a second marker is joined, so a single marker is kept even when it equals
    // the status.
    if (task->CdnSliceInfo == task->CdnStatus) task->CdnSliceInfo.clear();
  }
}

// Progress callback of a slice transfer: ends it when the download stops.
int AbortWhenCancelled(void* thread, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK; this runs only because
  // the slice transfer turns NOPROGRESS off.
  return static_cast<CDownloadThread*>(thread)->cancelled() ? 1 : 0;
}

// Progress callback of a probe: ends it when its stop is requested.
int AbortWhenStopped(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const CStopToken*>(stop)->Requested() ? 1 : 0;
}

}  // namespace

// Parses the address with libcurl's URL API; the host stays empty when the handle cannot be made
// or the address or its host cannot be read.
std::string UrlHost(const std::string& url) {
  std::string host;
  CURLU* u = curl_url();
  char* part = nullptr;
  if (u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK && part)
    host = part;
  curl_free(part);
  curl_url_cleanup(u);
  return host;
}

// The slice is the whole file from its first byte: asked for without a range, so that a server
// that refuses ranges serves it.
static bool WholeFileRequest(const CDownloadTask* task, int64_t from) {
  // Only a last slice starting at 0 covers the file; e.g. such a slice asked from 0 goes without a
  // range, but resumed from 400 it sends one.
  return from == 0 && task->StartPos == 0 && task->IsLastSlice();
}

// The file answer's ETag names another version than the one the slice belongs to. Weak ETags
// name no byte range and prove nothing.
static bool NamesAnotherVersion(const CDownloadTask* task, const SliceResponse& resp, const char* line, size_t n) {
  // Checked only when the slice recorded an ETag and the answer is 200 or 206; the value starts
  // after the 5 characters "ETag:" and is trimmed of spaces and tabs.
  if (task->ETag.empty() || (resp.status != 200 && resp.status != 206) || !IsHeaderField(line, n, "ETag"))
    return false;
  const std::string value = platform::Trim(LineValue(line, n, 5), " \t");
  return !value.empty() && value.compare(0, 2, "W/") != 0 && value != task->ETag;
}

// A range request refused as such (416 for a range inside the file, or a server failing on the
// Range header alone): the server is asked again, and a file that has not changed is fetched in
// one stream without a range.
static bool RangeRefused(const CDownloadTask* task, const SliceResponse& resp) {
  // Tied to a known size so an unknown-size download never takes this path; a whole-file request
  // carries no Range header, so its 416, 500 or 501 is not blamed on one.
  return task->ContentLength > 0 && !WholeFileRequest(task, resp.requestedStart) &&
         (resp.status == 416 || resp.status == 500 || resp.status == 501);
}

// Case-insensitive, and only with the colon right after the name; the length test keeps line[n]
// inside the line, so "ETag" matches "etag: x" but neither "ETags: x" nor a bare "ETag".
bool IsHeaderField(const char* line, size_t length, const char* name) {
  size_t n = strlen(name);
  return length > n && line[n] == ':' && strncasecmp(line, name, n) == 0;
}

// Scans line by line from from and returns the offset of the first line with that field, giving
// its value with leading spaces kept and a trailing carriage return dropped. With no match the
// value is emptied and npos returned.
size_t FindHeaderField(const std::string& text, const char* name, std::string& value, size_t from) {
  size_t pos = from;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    size_t lineEnd = eol == std::string::npos ? text.size() : eol;
    if (IsHeaderField(text.data() + pos, lineEnd - pos, name)) {
      size_t v = pos + strlen(name) + 1;
      size_t stop = lineEnd;
      if (stop > v && text[stop - 1] == '\r') --stop;
      value = text.substr(v, stop - v);
      return pos;
    }
    if (eol == std::string::npos) break;
    pos = eol + 1;
  }
  value.clear();
  return std::string::npos;
}

// Skips blanks, then reads digits up to the first non-digit: " 1048576\r\n" gives 1048576, no
// digits give 0. The test before each step stops short of overflow and returns the digits read so
// far.
int64_t ReadDecimal64(const char* text) {
  while (*text == ' ' || *text == '\t') ++text;
  int64_t n = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    if (n > (INT64_MAX - 9) / 10) return n;
    n = n * 10 + (*text - '0');
  }
  return n;
}

// curl_ is null when init fails; every method that uses it checks and returns CURLE_FAILED_INIT.
CLibcurlTool::CLibcurlTool() : curl_(curl_easy_init()) {}

CLibcurlTool::~CLibcurlTool() {
  if (curl_) curl_easy_cleanup(curl_);
  if (multi_) curl_multi_cleanup(multi_);
}

// Without a stop token the transfer blocks in curl_easy_perform. With one, the easy handle runs
// through the caller's multi handle, made here on first use. Each pass checks the stop, advances
// the transfer and polls for at most a second, which the stop's wake hook cuts short. The handle
// leaves the multi handle on every exit, so it can run again.
CURLcode PerformUntilStopped(CURL* easy, CURLM*& multi, const CStopToken* stop) {
  if (!stop) return curl_easy_perform(easy);
  if (!multi) multi = curl_multi_init();
  if (!multi || curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
  // The stop wakes the poll below, so no wait of the transfer outlasts it.
  CURLM* m = multi;
  CStopWake wake(stop, [m] { curl_multi_wakeup(m); });
  CURLcode rc = CURLE_OK;
  for (;;) {
    if (stop->Requested()) {
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      // Ending without a done message for this handle counts as a receive error.
      rc = CURLE_RECV_ERROR;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) rc = msg->data.result;
      break;
    }
    if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
  }
  curl_multi_remove_handle(multi, easy);
  return rc;
}

// Write callback of a slice transfer: any return below received makes libcurl end the transfer
// with a write error, and surplusCut or a suspicion records why when the cut is deliberate.
size_t downloadFunc(void* data, size_t size, size_t count, void* userp) {
  auto* thread = static_cast<CDownloadThread*>(userp);
  CDownloadTask* task = thread->downloadTask();
  SliceResponse& resp = thread->response();
  const size_t received = size * count;

  // A stopped download takes no more bytes; what was written stays.
  if (thread->cancelled()) return 0;
  if (!resp.checked) {
    // The first body bytes decide whether this answer may be written at the slice's offset.
    resp.checked = true;
    bool ok = false;
    if (resp.status == 206) {
      // A 206 must begin at the offset asked for; e.g. a request from 5000 answered with a range
      // starting at 0 is refused.
      ok = resp.rangeStart == resp.requestedStart;
      if (!ok) thread->suspect(kSuspectWrongRange);
    } else if (resp.status == 200) {
      // A whole-file answer is right only for a slice that starts at 0 and covers the file, and
      // only with the expected size.
      bool wholeSlice = resp.requestedStart == 0 && task->IsLastSlice();
      // A negative body length, the size not announced, is accepted.
      ok = wholeSlice && (resp.bodyLength < 0 || resp.bodyLength == task->ContentLength);
      if (!ok) thread->suspect(kSuspectWholeBody);
    }
    if (!ok) {
      if (task->logFlag)
        KVLOG << " Tasks info, answer refused, id = " << task->TaskId.load() << ", http code = " << resp.status
              << ", range start = " << resp.rangeStart << ", asked = " << resp.requestedStart;
      return 0;
    }
  }

  // Under the piece lock the driver cannot move this transfer's end while it writes.
  std::lock_guard<std::mutex> lock(thread->pieceLock());
  const int64_t pos = task->DownloadedPos.load(std::memory_order_relaxed);
  // lastWritable can lie below the slice's last offset once a helper has taken the far part of
  // this transfer.
  const int64_t last = thread->lastWritable(task);
  // Past the limit, or at it with the slice already full, nothing is written and the transfer
  // ends.
  if (pos > last || (pos == last && task->IsFull())) {
    resp.surplusCut = true;
    return 0;
  }
  size_t allowed = received;
  // Clamps to the bytes left up to last inclusive: at pos 900 with last 999, a 256-byte block
  // writes 100.
  if (static_cast<int64_t>(received) > last - pos + 1) allowed = static_cast<size_t>(last - pos + 1);
  size_t written = thread->file()->WriteAt(data, allowed, pos);
  const int64_t next = pos + static_cast<int64_t>(written);
  // Marked full, with DownloadedPos set to EndPos, only when the write reaches the slice's own
  // last byte; a transfer bounded by a helper keeps the next offset.
  if (next == last + 1 && last == task->LastOffset()) {
    task->Filled.store(true, std::memory_order_release);
    task->DownloadedPos.store(task->EndPos, std::memory_order_release);
  } else {
    task->DownloadedPos.store(next, std::memory_order_release);
  }
  if (written != allowed) {
    KVLOG << " Thread: " << task->TaskId.load() << " Write Error. Task id：" << task->TaskId.load()
          << " Download to:" << task->DownloadedPos.load() << " Receive:" << received << " Write:" << written
          << " Task EndPos:" << task->EndPos;
    // The short return ends the transfer; DownloadedPos already counts only the bytes that reached
    // the file.
    return written;
  }
  if (allowed < received) resp.surplusCut = true;  // the short return ends the transfer
  return allowed;
}

// Called once per header line, including each status line of a redirect chain; any return other
// than n aborts the transfer.
size_t CLibcurlTool::HeaderCallback(char* line, size_t size, size_t count, void* userp) {
  const size_t n = size * count;
  auto* thread = static_cast<CDownloadThread*>(userp);
  if (!line || !thread) return n;
  CDownloadTask* task = thread->downloadTask();
  SliceResponse& resp = thread->response();

  if (n > 5 && strncmp(line, "HTTP/", 5) == 0) {
    resp.beginResponse(StatusOfLine(line, n));
    if (RangeRefused(task, resp)) {
      KVLOG << " HeaderCallback: range refused with " << resp.status;
      thread->suspect(kSuspectWholeBody);
      return 0;
    }
    return n;
  }
  // "Content-Length:" is 15 characters, so the number starts right after the colon.
  if (IsHeaderField(line, n, "Content-Length")) resp.bodyLength = ReadDecimal64(line + 15);
  const bool isRange = IsHeaderField(line, n, "Content-Range");
  if (isRange) {
    std::string text(line, n);
    // Searches past the 14 characters of "Content-Range:"; e.g. "Content-Range: bytes
    // 5000-9999/20000" gives rangeStart 5000.
    size_t bytes = text.find("bytes", 14);
    if (bytes != std::string::npos) {
      const char* p = text.c_str() + bytes + 5;
      while (*p == ' ') ++p;
      if (*p >= '0' && *p <= '9') resp.rangeStart = ReadDecimal64(p);
    }
  }
  // With no known size, the version and total checks below do not apply; the range start and
  // length above are still recorded.
  if (task->ContentLength == 0) return n;
  if (NamesAnotherVersion(task, resp, line, n)) {
    KVLOG << " HeaderCallback: answer of another version: " << std::string(line, n) << " != " << task->ETag;
    thread->suspect(kSuspectSizeChanged);
    return 0;
  }

  if (IsHeaderField(line, n, "CF-RAY")) {
    std::string text(line, n);
    // Starts after the 7 characters of "CF-RAY:" and keeps what follows the value's first dash.
    size_t dash = text.find('-', 7);
    if (dash != std::string::npos) AppendCdnInfo(task, LineValue(line, n, dash + 1));
  } else if (IsHeaderField(line, n, "CF-Cache-Status")) {
    AppendCdnInfo(task, LineValue(line, n, 17));
  } else if (isRange) {
    // The total guards against the remote file changing between the size query and the slices.
    std::string text(line, n);
    // e.g. "bytes 0-999/20000" gives total 20000; a range without a slash ends the transfer with
    // no suspicion recorded.
    size_t slash = text.find('/');
    if (slash == std::string::npos) {
      KVLOG << " HeaderCallback error2: " << text;
      return 0;
    }
    int64_t total = ReadDecimal64(text.c_str() + slash + 1);
    if (total != task->ContentLength) {
      KVLOG << " HeaderCallback error1: " << task->ContentLength << " != " << text;
      thread->suspect(kSuspectSizeChanged);
      return 0;
    }
  }
  return n;
}

// Runs one transfer of from..to inclusive for owner, whose task, response and cancellation the
// callbacks read; the fourth argument is unused. The header list is detached from the handle
// before it is freed, so the kept handle points at no freed list.
CURLcode CLibcurlTool::httpDownloadContent(const char* url, int64_t from, int64_t to, int64_t,
                                           CDownloadThread* owner) {
  CDownloadTask* task = owner->downloadTask();
  const std::string range = std::to_string(from) + "-" + std::to_string(to);
  if (task->logFlag) {
    if (task->SingleStream) KVLOG << " Request whole file: (" << task->TaskId.load() << ") one stream";
    else KVLOG << " Request Range: (" << task->TaskId.load() << ", " << static_cast<uint32_t>(to - from) << ") " << range;
  }
  if (!curl_) {
    KVLOG << " curl easy init fail !!!";
    return CURLE_FAILED_INIT;
  }
  const DownloadLimits& limits = owner->context().limits();
  curl_easy_reset(curl_);
  curl_slist* headers = curl_slist_append(nullptr, kUserAgent);
  // One stream asks for no range (the server has none to give) and so no If-Range either.
  const bool single = task->SingleStream;
  // With If-Range the server sends the range only while the validator still matches; otherwise it
  // answers 200 with the whole file, which downloadFunc refuses unless the slice is the whole
  // file.
  const bool ifRange = !single && !task->Validator.empty();
  if (ifRange) headers = curl_slist_append(headers, ("If-Range: " + task->Validator).c_str());
  // Reset before the transfer so that the callbacks see this request's start and no state of the
  // previous response.
  owner->response().reset(from, ifRange);

  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl_, CURLOPT_URL, url);
  curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
  if (!single && !WholeFileRequest(task, from)) curl_easy_setopt(curl_, CURLOPT_RANGE, range.c_str());
  curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl_, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, downloadFunc);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, owner);
  curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &CLibcurlTool::HeaderCallback);
  curl_easy_setopt(curl_, CURLOPT_HEADERDATA, owner);
  // A slice's time limit would cut one stream of a large file forever; the stall rule guards it.
  curl_easy_setopt(curl_, CURLOPT_TIMEOUT, single ? 0L : limits.sliceTimeoutSec);
  curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, AbortWhenCancelled);
  curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, owner);
  curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT, 3L);
  // One connection per worker carries its slices; HTTP/1.1 keeps each stream plain.
  curl_easy_setopt(curl_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl_, CURLOPT_BUFFERSIZE, kSliceBufferBytes);
  platform::ApplySecureTransferOptions(curl_);

  CURLcode rc = PerformUntilStopped(curl_, multi_, stop_);
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) figureError(rc);
  return rc;
}

// Header probe: with NOBODY and HEADER on, the headers of every answer in the redirect chain reach
// the write callback, capped at kMaxHeaderChars, and status is the last answer's code. The numeric
// arguments are unused.
CURLcode CLibcurlTool::httpGet(const char* url, int64_t, int64_t, int, std::string& headers, long& status) {
  headers.clear();
  status = 0;
  if (!curl_) {
    KVLOG << " curl easy init fail !!!";
    return CURLE_FAILED_INIT;
  }
  curl_easy_reset(curl_);
  curl_easy_setopt(curl_, CURLOPT_URL, url);
  curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl_, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl_, CURLOPT_HEADER, 1L);
  curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl_, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, AppendHeaderText);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &headers);
  curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (stop_) {
    curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, AbortWhenStopped);
    curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, stop_);
  }
  platform::ApplySecureTransferOptions(curl_);
  CURLcode rc = PerformUntilStopped(curl_, multi_, stop_);
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) figureError(rc);
  return rc;
}

CURLcode CLibcurlTool::httpGet(const char* url, std::string& headers, long& status) {
  return httpGet(url, 0, 0, 0, headers, status);
}

// Small body fetch with a five-second limit: the answer collects in a local text and is swapped
// into body only if it fits kMaxBodyBytes, so a refused answer leaves body empty; MAXFILESIZE
// refuses early when the server announces a larger size.
CURLcode CLibcurlTool::httpGet(const char* url, std::string& body, bool) {
  body.clear();
  if (!curl_) {
    KVLOG << " curl easy init fail !!!";
    return CURLE_FAILED_INIT;
  }
  std::string received;
  TextSink sink{&received, kMaxBodyBytes};
  curl_easy_reset(curl_);
  curl_easy_setopt(curl_, CURLOPT_URL, url);
  curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl_, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(curl_, CURLOPT_HEADER, 0L);
  curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl_, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, AppendToText);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 5L);
  curl_easy_setopt(curl_, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxBodyBytes));
  // The second argument is true only for a loopback HTTP address on a tool that has loopbackHttp_
  // set.
  platform::ApplySecureTransferOptions(curl_, loopbackHttp_ && platform::IsLoopbackHttpUrl(url));
  CURLcode rc = PerformUntilStopped(curl_, multi_, stop_);
  if (sink.overflow || rc == CURLE_FILESIZE_EXCEEDED) {
    KVLOG << " httpGet answer refused: larger than " << kMaxBodyBytes << " bytes";
    return rc == CURLE_OK ? CURLE_FILESIZE_EXCEEDED : rc;
  }
  body.swap(received);
  return rc;
}

// Posts through a handle of its own rather than curl_, with no stop token; at most 4096 bytes of
// the answer are kept and appended to response. The last argument is unused, and the CURLcode
// comes back as an int.
int CLibcurlTool::HttpPost(const std::string& url, const std::string& body, std::string& response, const char*) {
  CURL* curl = curl_easy_init();
  if (!curl) {
    KVLOG << " curl easy init fail !!!";
    return CURLE_FAILED_INIT;
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, nullptr);
  // An acknowledgement: a few KiB at most are kept.
  platform::CShortAnswer answer(4096);
  platform::CollectShortAnswer(curl, answer);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 8L);
  platform::ApplySecureTransferOptions(curl);
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  if (answer.tooLong) KVLOG << " HttpPost answer cut: longer than " << answer.limit << " bytes";
  response.append(answer.text);
  return rc;
}

// Logs a fixed text for each listed code and the bare number for any other; the result is always
// 1.
int CLibcurlTool::figureError(CURLcode code) {
  const char* text = nullptr;
  switch (static_cast<int>(code)) {
    case 1: text = " ProtoControl Unsupport!"; break;
    case 2: text = " Init Failed!"; break;
    case 3: text = " Curl RemotePath Error"; break;
    case 4: text = " libcurl InitFailed，Please Try again!"; break;
    case 5: text = " Cannt resovlve proxy!"; break;
    case 6: text = " cannt resovlve server!"; break;
    case 7: text = " Curl Connect Server Error"; break;
    case 8: text = " FTP服务器非法回复"; break;
    case 9: text = " Acess Denied!"; break;
    case 10: text = " FTP连接失败"; break;
    case 11: text = " FTP服务器未知回复"; break;
    case 12: text = " FTP连接超时"; break;
    case 13:
    case 14: text = " Curl unknow error!"; break;
    case 15: text = " 内部故障"; break;
    case 16: text = " HTTP2错误"; break;
    case 17: text = " FTP获取传输类型失败"; break;
    case 18: text = " 服务器返回文件大小非法"; break;
    case 22: text = " HTTP请求错误"; break;
    case 23: text = " 接收数据错误"; break;
    case 25: text = " 上传数据错误"; break;
    case 26: text = " 本地文件读取错误"; break;
    case 27: text = " 内存不足"; break;
    case 28: text = " Curl Time out"; break;
    case 30: text = " FTP端口失败"; break;
    case 33: text = " 请求的数据范围错误"; break;
    default: break;
  }
  if (text) KVLOG << text;
  else KVLOG << " Curl Else Error: " << static_cast<int>(code);
  return 1;
}

// Joins name=value pairs with '&', each side percent-escaped by libcurl, and an escape that fails
// gives an empty text; e.g. ("a","1 2") and ("b","x&y") give "a=1%202&b=x%26y".
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  auto escape = [](const std::string& text) {
    std::string out;
    // The handle argument has been unused since libcurl 7.82.
    if (char* e = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()))) {
      out = e;
      curl_free(e);
    }
    return out;
  };
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += escape(name) + "=" + escape(value);
  }
  return body;
}
