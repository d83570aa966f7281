// The size query of the task manager: a header probe that follows redirects itself, notes which
// CDN answered, and remembers the size per address for the rest of the process.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "download/LibcurlTool.h"
#include "download/TaskManager.h"
#include "log/Log.h"
#include "platform/CurlSetup.h"
#include "platform/Text.h"

namespace {

std::mutex g_remoteMutex;
std::set<std::string> g_stale;
std::map<std::string, RemoteIdentity> g_identities;

bool IsStale(const std::string& address) {
  std::lock_guard<std::mutex> lock(g_remoteMutex);
  return g_stale.count(address) != 0;
}

void RememberIdentity(const std::string& address, const RemoteIdentity& id) {
  std::lock_guard<std::mutex> lock(g_remoteMutex);
  g_stale.erase(address);
  g_identities[address] = id;
}

RemoteIdentity LookUpIdentity(const std::string& address) {
  std::lock_guard<std::mutex> lock(g_remoteMutex);
  auto it = g_identities.find(address);
  return it == g_identities.end() ? RemoteIdentity() : it->second;
}

// The header block of the last response in the probe's text.
std::string LastResponse(const std::string& headers) {
  size_t pos = 0, last = 0;
  while ((pos = headers.find("HTTP/", pos)) != std::string::npos) {
    if (pos == 0 || headers[pos - 1] == '\n') last = pos;
    pos += 5;
  }
  return headers.substr(last);
}

// Header values are set off by blanks and tabs only.
std::string Trimmed(const std::string& v) { return platform::Trim(v, " \t"); }

// A Location value is resolved against the address it came from (it may be relative).
std::string ResolveLocation(const std::string& base, const std::string& location) {
  std::string resolved = location;
  CURLU* u = curl_url();
  if (u && curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
    char* full = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK && full) resolved = full;
    curl_free(full);
  }
  if (u) curl_url_cleanup(u);
  return resolved;
}

// Reports the CDN that answered; the X-Cache text becomes the CDN status of the slices.
void ReportCdnMarkers(IDownloadHost& host, const std::string& headers, std::string& cdnStatus) {
  std::string cacheStatus, ray, xcache;
  size_t statusPos = FindHeaderField(headers, "CF-Cache-Status", cacheStatus);
  size_t rayPos = FindHeaderField(headers, "CF-RAY", ray);
  size_t xPos = FindHeaderField(headers, "X-Cache", xcache);
  size_t dash = ray.find('-');
  if (statusPos != std::string::npos && rayPos != std::string::npos && dash != std::string::npos) {
    std::string location = ray.substr(dash + 1);
    KVLOG << " Cdn result: " << cacheStatus << ", " << location;
    host.AddUserEvent("Download", "3.CDNStatus", (location + "/" + cacheStatus).c_str(), kNoWait);
  } else if (xPos != std::string::npos) {
    cdnStatus = xcache.size() && xcache[0] == ' ' ? xcache.substr(1) : xcache;
    KVLOG << " Cdn result: " << cdnStatus;
    host.AddUserEvent("Download", "3.CDNStatus", cdnStatus.c_str(), kNoWait);
  }
}

// The header probe by GET keeps the header text (bounded) ...
size_t KeepHeaderText(char* data, size_t size, size_t count, void* userp) {
  auto* text = static_cast<std::string*>(userp);
  const size_t n = size * count;
  if (text->size() < kMaxHeaderChars) text->append(data, std::min(n, kMaxHeaderChars - text->size()));
  return n;
}

// ... and stops at the first body byte.
size_t StopAtBody(char*, size_t, size_t, void*) { return 0; }

// Failures of the transfer itself that no repetition mends.
EnumErrorCode FailureOfTransfer(CURLcode code) {
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_CACERT_BADFILE:
      return ERR_TLS;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ERR_BAD_URL;
    case CURLE_TOO_MANY_REDIRECTS:
      return ERR_TOO_MANY_REDIRECTS;
    default:
      return ERR_GET_LENGTH;
  }
}

// Answers that say the file is not there for us, now or later.
EnumErrorCode FailureOfStatus(long status) {
  switch (status) {
    case 401:
    case 403:
    case 404:
    case 410:
      return ERR_REMOTE_REFUSED;
    default:
      return ERR_GET_LENGTH;
  }
}

std::string DetailOf(EnumErrorCode failure, CURLcode code, long status) {
  switch (failure) {
    case ERR_TLS: return "certificate does not verify";
    case ERR_BAD_URL: return "malformed address or unsupported scheme";
    case ERR_TOO_MANY_REDIRECTS: return "too many redirects";
    case ERR_REMOTE_REFUSED: return "HTTP " + std::to_string(status);
    default: break;
  }
  if (code == CURLE_COULDNT_RESOLVE_HOST) return "name not resolved";
  if (code != CURLE_OK) return curl_easy_strerror(code);
  return "size not found (HTTP " + std::to_string(status) + ")";
}

}  // namespace

void MarkRemoteStale(const std::string& address) {
  std::lock_guard<std::mutex> lock(g_remoteMutex);
  g_stale.insert(address);
}

int64_t CDownloadTaskManager::probeWithRangedGet(std::string& headers, long& status, CURLcode& code, bool ranged) {
  headers.clear();
  status = 0;
  CURL* curl = curl_easy_init();
  if (!curl) return 0;
  curl_easy_setopt(curl, CURLOPT_URL, address_.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (ranged) curl_easy_setopt(curl, CURLOPT_RANGE, "0-0");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, KeepHeaderText);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, StopAtBody);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  platform::ApplySecureTransferOptions(curl);
  CURLM* multi = nullptr;
  code = PerformUntilStopped(curl, multi, ctx_.stopToken());
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (multi) curl_multi_cleanup(multi);
  // The body was refused on purpose once the headers were in.
  if (code == CURLE_WRITE_ERROR && status > 0) code = CURLE_OK;
  KVLOG << " size query by GET" << (ranged ? " of the first byte: " : ": ") << status << ", "
        << static_cast<int>(code);
  return 0;
}

int64_t CDownloadTaskManager::getContentLength(CURLcode& code, std::string& cdnStatus, int logFlag) {
  probed_ = false;
  knownEmpty_ = false;
  sizeFailure_ = ERR_GET_LENGTH;
  IDownloadHost& cache = ctx_.host();
  if (!IsStale(address_)) {
    int64_t known = cache.LookUpContentLength(address_);
    if (known > 0) {
      cdnStatus = "";
      probedIdentity_ = LookUpIdentity(address_);
      if (identity_.empty()) identity_ = probedIdentity_;
      return known;
    }
  }
  code = CURLE_OK;
  CLibcurlTool tool;
  tool.setStop(ctx_.stopToken());
  // A stop ends the query with nothing learnt and nothing recorded against the server.
  auto stopped = [this, &cdnStatus] {
    if (!ctx_.stopped()) return false;
    KVLOG << " size query stopped";
    sizeFailure_ = ERR_STOPPED;
    cdnStatus = "";
    return true;
  };
  for (int rounds = 1;; ++rounds) {
    if (stopped()) return 0;
    KVLOG << " before getContentLength GetHeader";
    std::string headers;
    long status = 0;
    code = tool.httpGet(address_.c_str(), 0, 0, 0, headers, status);
    KVLOG << " after getContentLength GetHeader";
    if (stopped()) return 0;
    ReportCdnMarkers(ctx_.host(), headers, cdnStatus);
    sizeFailure_ = FailureOfTransfer(code);
    // HEAD refused, or answered without a size: a GET of the first byte asks again.
    std::string ignored;
    const bool sized = FindHeaderField(LastResponse(headers), "Content-Length", ignored) != std::string::npos;
    if (sizeFailure_ == ERR_GET_LENGTH && status > 0 && (status != 200 || !sized)) {
      probeWithRangedGet(headers, status, code, true);
      // Ranges refused as well: the headers of a plain GET name the size.
      std::string range;
      if (code == CURLE_OK && (status == 500 || status == 501 ||
                               (status == 416 && FindHeaderField(LastResponse(headers), "Content-Range", range) ==
                                                     std::string::npos)))
        probeWithRangedGet(headers, status, code, false);
      if (stopped()) return 0;
      ReportCdnMarkers(ctx_.host(), headers, cdnStatus);
      sizeFailure_ = FailureOfTransfer(code);
    }
    if (sizeFailure_ == ERR_GET_LENGTH) sizeFailure_ = FailureOfStatus(status);
    if (sizeFailure_ != ERR_GET_LENGTH) {
      ctx_.recordFailure({sizeFailure_, status, UrlHost(address_), DetailOf(sizeFailure_, code, status)});
      KVLOG << " size query refused for good: " << DetailOf(sizeFailure_, code, status);
      cdnStatus = "";
      return 0;
    }
    if (status != 200 && status != 206 && status != 416) {
      if (status > 0 || code != CURLE_OK)
        ctx_.recordFailure({ERR_GET_LENGTH, status, UrlHost(address_), DetailOf(ERR_GET_LENGTH, code, status)});
      cdnStatus = "";
      return 0;
    }
    std::string location;
    if (FindHeaderField(headers, "Location", location) != std::string::npos) {
      // libcurl followed the chain; ask the target itself, so that the slices go there directly.
      address_ = ResolveLocation(address_, Trimmed(location));
      // A chain that keeps answering with new addresses is given up like a redirect loop.
      if (rounds >= 10) {
        if (code != CURLE_TOO_MANY_REDIRECTS) code = CURLE_TOO_MANY_REDIRECTS;
        if (logFlag) KVLOG << " Get Contentlength = " << 0 << ", error CURLE_TOO_MANY_REDIRECTS";
        sizeFailure_ = ERR_TOO_MANY_REDIRECTS;
        cdnStatus = "";
        return 0;
      }
      continue;
    }
    const std::string last = LastResponse(headers);
    int64_t size = 0;
    bool explicitSize = false;
    std::string value;
    size_t rangePos = FindHeaderField(last, "Content-Range", value);
    if (rangePos != std::string::npos) {
      size_t slash = value.find('/');
      size = slash == std::string::npos ? 0 : ReadDecimal64(value.c_str() + slash + 1);
      explicitSize = slash != std::string::npos && value.find_first_of("0123456789", slash) == slash + 1;
    } else if (status != 416 && FindHeaderField(last, "Content-Length", value) != std::string::npos) {
      size = ReadDecimal64(value.c_str());
      explicitSize = value.find_first_of("0123456789") != std::string::npos;
    }
    // A file of no bytes is a size like any other: "Content-Length: 0", or a first byte that
    // is out of range of "*/0".
    knownEmpty_ = size == 0 && explicitSize;
    if (logFlag) KVLOG << " Get Contentlength = " << size;
    RemoteIdentity id;
    std::string etag;
    if (FindHeaderField(last, "ETag", etag) != std::string::npos) {
      etag = Trimmed(etag);
      if (etag.compare(0, 2, "W/") != 0) id.etag = etag;  // only a strong ETag can name a range
    }
    std::string date;
    if (FindHeaderField(last, "Last-Modified", date) != std::string::npos) id.lastModified = Trimmed(date);
    probed_ = true;
    probedIdentity_ = id;
    if (size > 0) {
      cache.RememberContentLength(address_, size);
      RememberIdentity(address_, id);
    }
    return size;
  }
}
