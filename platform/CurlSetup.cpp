/*
 * Configures libcurl handles for verified transfers and holds the process-wide settings they read.
 * SetExtraCaBundle parses a PEM file into a shared certificate list, which AddExtraCas adds to
 * each connection's store through the SSL context callback that ApplySecureTransferOptions
 * installs. The timeout and plain-HTTP switches are atomics read at that call. CollectShortAnswer
 * routes a response body into a size-capped CShortAnswer.
 */
#include "CurlSetup.h"

#include <arpa/inet.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "PlatformLog.h"
#include "Text.h"
#include "TrustStore.h"

namespace platform {

namespace {

// Owns one reference to each parsed certificate, dropped when the last shared_ptr to the list
// goes.
struct CertList {
  std::vector<X509*> certs;
  ~CertList() {
    for (X509* c : certs) X509_free(c);
  }
};

std::mutex g_mutex;
std::atomic<long> g_connectTimeoutMs{0};
std::atomic<bool> g_plainHttp{false};
std::shared_ptr<CertList> g_extra;

// Copies the pointer under the lock, so a concurrent SetExtraCaBundle cannot free certificates a
// callback is still adding.
std::shared_ptr<CertList> Extra() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_extra;
}

// Adds the extra CAs to the store libcurl has filled with the system's.
CURLcode AddExtraCas(CURL*, void* sslctx, void*) {
  auto extra = Extra();
  if (!extra) return CURLE_OK;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  for (X509* cert : extra->certs) X509_STORE_add_cert(store, cert);  // duplicates are ignored
  return CURLE_OK;
}

}  // namespace

bool SetExtraCaBundle(const std::string& pemPath) {
  std::shared_ptr<CertList> list;
  bool ok = true;
  if (!pemPath.empty()) {
    list = std::make_shared<CertList>();
    if (FILE* f = fopen(pemPath.c_str(), "r")) {
      while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) list->certs.push_back(cert);
      fclose(f);
    }
    // Also taken when the file cannot be opened; the old bundle is still replaced below, so a
    // failed load leaves no extra CAs.
    if (list->certs.empty()) {
      PlatformLog(" CA bundle not usable: " + pemPath);
      list.reset();
      ok = false;
    }
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  g_extra = list;
  return ok;
}

void ApplySecureTransferOptions(CURL* curl, bool plainHttpHere) {
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // The system's store, named explicitly: a statically linked library has no usable default. Where
  // none was found both stay unset, so only the extra bundle is trusted and the rest fails to verify.
  const TrustStore system = SystemTrustStore();
  curl_easy_setopt(curl, CURLOPT_CAINFO, system.file.empty() ? nullptr : system.file.c_str());
  curl_easy_setopt(curl, CURLOPT_CAPATH, system.folder.empty() ? nullptr : system.folder.c_str());
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, AddExtraCas);
  const bool plain = g_plainHttp.load();
  // plainHttpHere widens only the first request; redirects follow the process-wide switch alone.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, plain || plainHttpHere ? "http,https" : "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, plain ? "http,https" : "https");
  if (long ms = g_connectTimeoutMs.load()) curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, ms);
}

void SetConnectTimeoutMs(long ms) { g_connectTimeoutMs = ms > 0 ? ms : 0; }

void SetPlainHttpAllowed(bool allowed) { g_plainHttp = allowed; }

namespace {
size_t AppendShortAnswer(char* data, size_t size, size_t count, void* user) {
  auto* answer = static_cast<CShortAnswer*>(user);
  const size_t n = size * count;
  // Checked before appending, so text never exceeds limit: limit 100, 90 bytes held and 20
  // arriving sets tooLong and keeps the 90.
  if (answer->text.size() + n > answer->limit) {
    answer->tooLong = true;
    return 0;  // ends the transfer with a write error
  }
  answer->text.append(data, n);
  return n;
}
}  // namespace

void CollectShortAnswer(CURL* curl, CShortAnswer& answer) {
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendShortAnswer);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
}

bool IsLoopbackHttpUrl(const std::string& url) {
  const std::string scheme = "http://";
  if (url.compare(0, scheme.size(), scheme) != 0) return false;
  // The host ends at the first /, ? or #, or runs to the end when none follows.
  std::string host = url.substr(scheme.size(), url.find_first_of("/?#", scheme.size()) - scheme.size());
  if (host.find('@') != std::string::npos) return false;  // user info: not worth reading
  if (!host.empty() && host[0] == '[') return host.compare(0, 5, "[::1]") == 0 && (host.size() == 5 || host[5] == ':');
  // A port is cut off before comparing, so localhost:8080 and api.localhost both pass.
  host = Lower(host.substr(0, host.find(':')));
  const std::string dotLocalhost = ".localhost";
  if (host == "localhost" ||
      (host.size() > dotLocalhost.size() && host.compare(host.size() - dotLocalhost.size(), dotLocalhost.size(), dotLocalhost) == 0))
    return true;
  in_addr address{};
  return inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

}  // namespace platform
