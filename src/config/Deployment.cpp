/*
 * Holds the deployment's server hosts and extra CA bundle in one process-wide object, filled from
 * the layout's labels by Load. Every getter and setter takes the same mutex and hands out copies.
 * GetCdnHostKind classifies an address's host against those hosts.
 */
#include "Deployment.h"

#include "platform/CurlSetup.h"
#include "toolkit/LayoutLabels.h"
#include "util/Helpers.h"

// A function-local static: built on the first call, the same object for every later one.
CDeployment& CDeployment::Instance() {
  static CDeployment instance;
  return instance;
}

void CDeployment::Load(const toolkit::ILabelLookup& layout) {
  auto get = [&layout](const wchar_t* key) {
    std::wstring text;
    layout.FindLabelText(key, text);
    return WideToAnsi(text);
  };
  ServerHosts h;
  h.update = get(L"Update_host");
  h.updateCn = get(L"Update_host_cn");
  h.updateTest = get(L"Update_host_test");
  h.alert = get(L"Alert_host");
  h.banner = get(L"Banner_host");
  h.bannerTest = get(L"Banner_host_test");
  h.logUpload = get(L"LogUpload_host");
  // All three keys are pushed even when a label is empty, so the list always has three entries;
  // GetCdnHostKind skips empty ones.
  for (const wchar_t* key : {L"Cdn_host_ali1", L"Cdn_host_ali2", L"Cdn_host_ali3"}) h.aliCdnHosts.push_back(get(key));
  h.awsCdnHost = get(L"Cdn_host_aws");
  SetHosts(h);
  SetCaBundle(get(L"Ca_bundle"));
}

ServerHosts CDeployment::Hosts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hosts_;
}

void CDeployment::SetHosts(const ServerHosts& hosts) {
  std::lock_guard<std::mutex> lock(mutex_);
  hosts_ = hosts;
}

std::string CDeployment::CaBundle() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return caBundle_;
}

bool CDeployment::CaBundleUsable() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return caBundleUsable_;
}

void CDeployment::SetCaBundle(const std::string& path) {
  // SetExtraCaBundle runs first and outside the lock, even for an empty path; an empty path is
  // never usable.
  const bool usable = platform::SetExtraCaBundle(path) && !path.empty();
  std::lock_guard<std::mutex> lock(mutex_);
  caBundle_ = path;
  caBundleUsable_ = usable;
}

EnumCdnHostKind GetCdnHostKind(const std::string& url) {
  const std::string host = GetUrlHost(url);
  // Checked before the deployment lists, so "cdn.ali.example" gives 10, not 12; an empty or
  // one-character host also gives 10.
  if (host.size() < 2 || host.compare(0, 3, "dl.") == 0 || host.compare(0, 4, "cdn.") == 0) return CDN_HOST_CDN_OR_DL;
  const ServerHosts hosts = CDeployment::Instance().Hosts();
  for (const std::string& ali : hosts.aliCdnHosts)
    if (!ali.empty() && host == ali) return CDN_HOST_ALI;
  // Any host containing "ali" anywhere counts as Alibaba, listed or not.
  if (host.find("ali") != std::string::npos) return CDN_HOST_ALI;
  if (!hosts.awsCdnHost.empty() && host == hosts.awsCdnHost) return CDN_HOST_AWS;
  return CDN_HOST_OTHER;
}
