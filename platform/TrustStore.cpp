#include "TrustStore.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>

#include "Encoding.h"
#include "FileDescriptor.h"
#include "FileSystem.h"
#include "PlatformLog.h"

namespace platform {

namespace {

// A bundle's first certificate comes long before this; a huge or endless file is not read whole.
constexpr int64_t kProbeBytes = 1 << 20;
// Hashed names tried per folder before the folder is given up (links may dangle).
constexpr int kFolderProbes = 16;

std::string ErrorText(int error) { return std::error_code(error, std::generic_category()).message(); }

// A readable regular file (links followed: distributions link their bundles) whose first MiB
// holds a PEM certificate. `why` says otherwise; `missing` when nothing is at the path.
bool HoldsCertificate(const std::string& path, std::string& why, bool* missing = nullptr) {
  if (missing) *missing = false;
  int error = 0;
  CFileDescriptor fd(OpenForReading(path, false, error));
  if (!fd.IsOpen()) {
    if (missing) *missing = error == ENOENT || error == ENOTDIR;
    why = ErrorText(error);
    return false;
  }
  const int64_t size = RegularFileSize(fd.Get());
  if (size < 0) {
    why = "not a regular file";
    return false;
  }
  std::string data(static_cast<size_t>(std::min(size, kProbeBytes)), '\0');
  const int64_t got = data.empty() ? 0 : ReadAt(fd.Get(), &data[0], data.size(), 0);
  if (got < 0) {
    why = "cannot be read";
    return false;
  }
  data.resize(static_cast<size_t>(got));
  bool found = false;
  if (BIO* bio = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()))) {
    // Other PEM blocks (keys, CRLs) before the first certificate are passed over.
    if (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      found = true;
      X509_free(cert);
    }
    BIO_free(bio);
  }
  ERR_clear_error();
  if (!found) why = "holds no PEM certificate";
  return found;
}

// The names OpenSSL looks up in a hashed folder: 8 hex digits, a dot, a sequence number.
bool IsHashedCertificateName(const std::string& name) {
  if (name.size() < 10 || name[8] != '.') return false;
  for (size_t i = 0; i < 8; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  for (size_t i = 9; i < name.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

// A folder with at least one hashed name that leads to a certificate.
bool HoldsHashedCertificates(const std::string& folder, std::string& why, bool* missing = nullptr) {
  if (missing) *missing = false;
  if (!IsDirectory(FromUtf8(folder))) {
    if (missing) *missing = !PathExists(FromUtf8(folder));
    why = "not a folder";
    return false;
  }
  int probes = 0;
  std::string lastWhy;
  for (const DirEntry& e : ListDirectory(FromUtf8(folder))) {
    const std::string name = ToUtf8(e.name);
    if (e.isDirectory || !IsHashedCertificateName(name)) continue;
    if (HoldsCertificate(folder + "/" + name, lastWhy)) return true;
    if (++probes == kFolderProbes) break;
  }
  why = probes == 0 ? "no hashed certificate names in it" : "its hashed names hold no certificate (" + lastWhy + ")";
  return false;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

std::string TrustStore::SearchedText() const {
  std::string text;
  for (const std::string& place : searched) text += (text.empty() ? "" : ", ") + place;
  return text;
}

const std::vector<std::string>& KnownTrustBundles() {
  static const std::vector<std::string> bundles = {
      "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Gentoo
      "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // Fedora, RHEL
      "/etc/ssl/ca-bundle.pem",                             // openSUSE
      "/etc/ssl/cert.pem",                                  // Arch, Alpine and alike
  };
  return bundles;
}

const std::vector<std::string>& KnownTrustFolders() {
  static const std::vector<std::string> folders = {
      "/etc/ssl/certs",
      "/etc/pki/tls/certs",
      "/var/lib/ca-certificates/openssl",  // openSUSE
  };
  return folders;
}

TrustStore FindTrustStore(const std::string& root) {
  TrustStore store;
  std::string why;

  // The user's own choice comes first; a variable naming nothing usable is not trusted blindly
  // over the distribution's store, nor does it stop the search.
  const std::string envFile = Env("SSL_CERT_FILE");
  store.searched.push_back(envFile.empty() ? "SSL_CERT_FILE" : "SSL_CERT_FILE (" + envFile + ")");
  if (!envFile.empty()) {
    if (HoldsCertificate(envFile, why)) store.file = envFile;
    else PlatformLog(" Trust store: SSL_CERT_FILE " + envFile + " skipped: " + why);
  }
  const std::string envDir = Env("SSL_CERT_DIR");
  store.searched.push_back(envDir.empty() ? "SSL_CERT_DIR" : "SSL_CERT_DIR (" + envDir + ")");
  for (size_t from = 0; !envDir.empty() && from <= envDir.size();) {
    size_t colon = envDir.find(':', from);
    if (colon == std::string::npos) colon = envDir.size();
    const std::string folder = envDir.substr(from, colon - from);
    from = colon + 1;
    if (folder.empty()) continue;
    if (HoldsHashedCertificates(folder, why)) store.folder += (store.folder.empty() ? "" : ":") + folder;
    else PlatformLog(" Trust store: SSL_CERT_DIR folder " + folder + " skipped: " + why);
  }

  if (!store.Found()) {
    bool missing = false;
    for (const std::string& known : KnownTrustBundles()) {
      const std::string path = root + known;
      store.searched.push_back(path);
      if (HoldsCertificate(path, why, &missing)) {
        store.file = path;
        break;
      }
      if (!missing) PlatformLog(" Trust store: " + path + " skipped: " + why);
    }
    for (size_t i = 0; !store.Found() && i < KnownTrustFolders().size(); ++i) {
      const std::string path = root + KnownTrustFolders()[i];
      store.searched.push_back(path);
      if (HoldsHashedCertificates(path, why, &missing)) store.folder = path;
      else if (!missing) PlatformLog(" Trust store: " + path + " skipped: " + why);
    }
  }

  // What was found is for the caller to log: a hidden copy that only delivers reports keeps an
  // empty log when all is well.
  if (!store.Found()) PlatformLog(" No trust store: none of " + store.SearchedText() + " holds a certificate");
  return store;
}

namespace {
std::mutex g_storeMutex;
std::unique_ptr<TrustStore> g_store;
}  // namespace

TrustStore SystemTrustStore() {
  std::lock_guard<std::mutex> lock(g_storeMutex);
  if (!g_store) {
    std::string root = Env("KV_TRUST_STORE_ROOT");
    if (!root.empty() && root[0] != '/') root.clear();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (root == "/") root.clear();
    g_store = std::make_unique<TrustStore>(FindTrustStore(root));
  }
  return *g_store;
}

void ForgetSystemTrustStore() {
  std::lock_guard<std::mutex> lock(g_storeMutex);
  g_store.reset();
}

}  // namespace platform
