// Telling CDN addresses apart: the rules the download routine and the address choice share.
#include "config/Deployment.h"
#include "config/EarlyConfig.h"
#include "download/DownloadAddress.h"
#include "platform/Text.h"
#include "util/Helpers.h"

bool IsCdnUrl(const std::wstring& url) { return IsCdnOrDlUrl(url); }

bool IsCdnUrl(const std::string& url) { return IsCdnOrDlUrl(Utf8ToWide(url)); }

std::string GetUrlHost(const std::string& url) {
  size_t dot = url.find('.');
  if (dot == std::string::npos) return std::string();
  size_t end = url.find('/', dot);
  size_t start = url.rfind('/', dot);
  if (end == std::string::npos || start == std::string::npos) return std::string();
  return platform::Lower(url.substr(start + 1, end - start - 1));
}

EnumCdnHostKind GetCdnHostKind(const std::string& url) {
  const std::string host = GetUrlHost(url);
  if (host.size() < 2 || host.compare(0, 3, "dl.") == 0 || host.compare(0, 4, "cdn.") == 0) return CDN_HOST_CDN_OR_DL;
  const ServerHosts hosts = CDeployment::Instance().Hosts();
  for (const std::string& ali : hosts.aliCdnHosts)
    if (!ali.empty() && host == ali) return CDN_HOST_ALI;
  if (host.find("ali") != std::string::npos) return CDN_HOST_ALI;
  if (!hosts.awsCdnHost.empty() && host == hosts.awsCdnHost) return CDN_HOST_AWS;
  return CDN_HOST_OTHER;
}

