#pragma once
// The system's store of trusted CA certificates, found on disk. The libraries we link bring no
// usable default of their own (a static build looks in its build machine's folders), so every TLS
// and signature check trusts what is found here, named explicitly.
//
// Looked at in this order, the first that holds a certificate wins:
//  1. SSL_CERT_FILE and SSL_CERT_DIR (a variable that is set but names nothing usable is logged
//     and skipped; when either one is usable, the known places are not looked at);
//  2. the bundle files of the known distributions;
//  3. the hashed folders of the known distributions (only with a hashed certificate name in them).
#include <string>
#include <vector>

namespace platform {

// The package that brings the trusted CA certificates, by the same name on every distribution.
constexpr const char* kTrustStorePackage = "ca-certificates";

struct TrustStore {
  std::string file;    // a PEM bundle; empty: none
  std::string folder;  // hashed certificate folder(s), ':'-separated as OpenSSL reads them; empty: none
  // What was looked at, in order, as a person reads it ("SSL_CERT_FILE", "/etc/ssl/cert.pem", ...).
  std::vector<std::string> searched;

  bool Found() const { return !file.empty() || !folder.empty(); }
  // The searched places as one line: "SSL_CERT_FILE, SSL_CERT_DIR, /etc/...".
  std::string SearchedText() const;
};

// The store of this process: searched once (what is skipped, and finding nothing, logged), then
// kept. Thread-safe.
TrustStore SystemTrustStore();
// Forgets the kept answer, so the next SystemTrustStore() searches again (tests).
void ForgetSystemTrustStore();

// One search, nothing kept. `root` is put in front of every known place (tests: a scratch folder
// in place of "/"); the environment variables are taken as they are. SystemTrustStore() uses the
// root named by KV_TRUST_STORE_ROOT, normally unset.
TrustStore FindTrustStore(const std::string& root);

// The bundle files and hashed folders looked at after the environment, without a root.
const std::vector<std::string>& KnownTrustBundles();
const std::vector<std::string>& KnownTrustFolders();

}  // namespace platform
