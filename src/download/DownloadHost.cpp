/*
 * Stores a standalone host's content lengths per address, under its mutex.
 */
#include "download/DownloadHost.h"

void CStandaloneDownloadHost::RememberContentLength(const std::string& url, int64_t size) {
  // An empty address or a zero size is ignored; a later size replaces an earlier one.
  if (url.empty() || size == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  lengths_[url] = size;
}

int64_t CStandaloneDownloadHost::LookUpContentLength(const std::string& url) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = lengths_.find(url);
  return it == lengths_.end() ? 0 : it->second;
}
