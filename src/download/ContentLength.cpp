// The size query of the task manager: a header probe that follows redirects itself, notes which
// CDN answered, and remembers the size per address for the rest of the process.
#include <map>
#include <mutex>
#include <set>

#include "download/LibcurlTool.h"
#include "download/TaskManager.h"
#include "log/Log.h"
#include "download/DownloadHost.h"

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

std::string Trimmed(const std::string& v) {
  size_t b = v.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
  size_t e = v.find_last_not_of(" \t");
  return v.substr(b, e - b + 1);
}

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
void ReportCdnMarkers(const std::string& headers, std::string& cdnStatus) {
  std::string cacheStatus, ray, xcache;
  size_t statusPos = FindHeaderField(headers, "CF-Cache-Status", cacheStatus);
  size_t rayPos = FindHeaderField(headers, "CF-RAY", ray);
  size_t xPos = FindHeaderField(headers, "X-Cache", xcache);
  size_t dash = ray.find('-');
  if (statusPos != std::string::npos && rayPos != std::string::npos && dash != std::string::npos) {
    std::string location = ray.substr(dash + 1);
    KVLOG << " Cdn result: " << cacheStatus << ", " << location;
    DownloadHost().AddUserEvent("Download", "3.CDNStatus", (location + "/" + cacheStatus).c_str(), 0);
  } else if (xPos != std::string::npos) {
    cdnStatus = xcache.size() && xcache[0] == ' ' ? xcache.substr(1) : xcache;
    KVLOG << " Cdn result: " << cdnStatus;
    DownloadHost().AddUserEvent("Download", "3.CDNStatus", cdnStatus.c_str(), 0);
  }
}

}  // namespace

void MarkRemoteStale(const std::string& address) {
  std::lock_guard<std::mutex> lock(g_remoteMutex);
  g_stale.insert(address);
}

int64_t CDownloadTaskManager::getContentLength(CURLcode& code, std::string& cdnStatus, int logFlag) {
  probed_ = false;
  IDownloadHost& cache = DownloadHost();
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
  for (int rounds = 1;; ++rounds) {
    KVLOG << " before getContentLength GetHeader";
    std::string headers;
    long status = 0;
    code = tool.httpGet(address_.c_str(), 0, 0, 0, headers, status);
    KVLOG << " after getContentLength GetHeader";
    ReportCdnMarkers(headers, cdnStatus);
    if (status != 200) {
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
        cdnStatus = "";
        return 0;
      }
      continue;
    }
    int64_t size = 0;
    std::string value;
    size_t rangePos = FindHeaderField(headers, "Content-Range", value);
    if (rangePos != std::string::npos) {
      size_t slash = value.find('/');
      size = slash == std::string::npos ? 0 : ReadDecimal64(value.c_str() + slash + 1);
    } else if (FindHeaderField(headers, "Content-Length", value) != std::string::npos) {
      size = ReadDecimal64(value.c_str());
    }
    if (logFlag) KVLOG << " Get Contentlength = " << size;
    const std::string last = LastResponse(headers);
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
