// The system's trust store: the order of the places it is looked for in, what counts as a store,
// the answer kept for the process, and transfers that trust exactly what was found.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "TestSupport.h"
#include "platform/CurlSetup.h"
#include "platform/TrustStore.h"

using namespace kvtest;
using platform::FindTrustStore;
using platform::TrustStore;

namespace {

const char kKey[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIBm5FKMDDYBIBR+/VAG6GcZlY+C7OwmKcITQFEWjFKxF\n"
    "-----END PRIVATE KEY-----\n";

class TrustStoreSearch : public ::testing::Test {
 protected:
  std::string Ca() const {
    std::string pem;
    EXPECT_TRUE(ReadFile(PkiDir() + "/ca.pem", pem));
    return pem;
  }
  // Writes a file at `path` under the scratch root (its folders made); returns its full path.
  std::string Put(const std::string& path, const std::string& data) {
    const std::string full = root_.path() + path;
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    EXPECT_TRUE(WriteFile(full, data));
    return full;
  }
  std::string At(const std::string& path) const { return root_.path() + path; }

  ScopedTempDir root_;
  ScopedEnv noFile_{"SSL_CERT_FILE", nullptr}, noDir_{"SSL_CERT_DIR", nullptr};
};

}  // namespace

TEST_F(TrustStoreSearch, NothingAnywhereNamesEveryPlaceInOrder) {
  std::filesystem::create_directories(At("/etc/ssl/certs"));  // a folder without hashed names
  const TrustStore store = FindTrustStore(root_.path());
  EXPECT_FALSE(store.Found());
  EXPECT_EQ(store.file, "");
  EXPECT_EQ(store.folder, "");
  const std::string r = root_.path();
  EXPECT_EQ(store.SearchedText(),
            "SSL_CERT_FILE, SSL_CERT_DIR, " + r + "/etc/ssl/certs/ca-certificates.crt, " + r +
                "/etc/pki/tls/certs/ca-bundle.crt, " + r + "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem, " + r +
                "/etc/ssl/ca-bundle.pem, " + r + "/etc/ssl/cert.pem, " + r + "/etc/ssl/certs, " + r +
                "/etc/pki/tls/certs, " + r + "/var/lib/ca-certificates/openssl");
}

TEST_F(TrustStoreSearch, TheFirstKnownPlaceHoldingACertificateWins) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string file, folder;  // expected, under the root
  } cases[] = {
      {"a bundle without a certificate is passed over, a later one is not reached",
       [&] {
         Put("/etc/ssl/certs/ca-certificates.crt", "# no certificates here\n");
         Put("/etc/pki/tls/certs/ca-bundle.crt", Ca());
         Put("/etc/ssl/cert.pem", Ca());
       },
       "/etc/pki/tls/certs/ca-bundle.crt", ""},
      {"a key alone, an empty file, a folder and a pipe are no bundles",
       [&] {
         Put("/etc/ssl/certs/ca-certificates.crt", kKey);
         Put("/etc/pki/tls/certs/ca-bundle.crt", "");
         std::filesystem::create_directories(At("/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"));
         std::filesystem::create_directories(At("/etc/ssl"));
         ASSERT_EQ(mkfifo(At("/etc/ssl/ca-bundle.pem").c_str(), 0600), 0);
         Put("/etc/ssl/cert.pem", Ca());
       },
       "/etc/ssl/cert.pem", ""},
      {"other PEM blocks before the first certificate", [&] { Put("/etc/ssl/certs/ca-certificates.crt", kKey + Ca()); },
       "/etc/ssl/certs/ca-certificates.crt", ""},
      {"a linked bundle is followed and named by its link",
       [&] {
         Put("/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", Ca());
         std::filesystem::create_directories(At("/etc/pki/tls/certs"));
         std::filesystem::create_symlink("../../ca-trust/extracted/pem/tls-ca-bundle.pem",
                                         At("/etc/pki/tls/certs/ca-bundle.crt"));
       },
       "/etc/pki/tls/certs/ca-bundle.crt", ""},
      {"a bundle comes before a hashed folder",
       [&] {
         ASSERT_TRUE(AddHashedCertificate(At("/etc/ssl/certs"), PkiDir() + "/ca.pem"));
         Put("/etc/ssl/ca-bundle.pem", Ca());
       },
       "/etc/ssl/ca-bundle.pem", ""},
      {"only a folder with a hashed name that leads to a certificate counts",
       [&] {
         Put("/etc/ssl/certs/README", "no certificates\n");
         Put("/etc/ssl/certs/ca.pem", Ca());            // a certificate, but not under a hashed name
         Put("/etc/ssl/certs/0123abcd.r0", Ca());       // a revocation list's name
         std::filesystem::create_directories(At("/etc/pki/tls/certs"));
         std::filesystem::create_symlink("gone.pem", At("/etc/pki/tls/certs/89abcdef.0"));  // dangling
         ASSERT_TRUE(AddHashedCertificate(At("/var/lib/ca-certificates/openssl"), PkiDir() + "/ca.pem"));
       },
       "", "/var/lib/ca-certificates/openssl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(At("/etc"));
    std::filesystem::remove_all(At("/var"));
    c.arrange();
    const TrustStore store = FindTrustStore(root_.path());
    EXPECT_EQ(store.file, c.file.empty() ? "" : At(c.file));
    EXPECT_EQ(store.folder, c.folder.empty() ? "" : At(c.folder));
    EXPECT_TRUE(store.Found());
  }
}

TEST_F(TrustStoreSearch, TheEnvironmentComesFirstAndWhatItNamesMustHoldCertificates) {
  ScopedTempDir own;
  const std::string ownCa = own / "mine.pem", noCa = own / "empty.pem";
  ASSERT_TRUE(WriteFile(ownCa, Ca()));
  ASSERT_TRUE(WriteFile(noCa, kKey));
  ASSERT_TRUE(AddHashedCertificate(own / "hashed", PkiDir() + "/ca.pem"));
  std::filesystem::create_directories(own / "plain");
  const std::string known = Put("/etc/ssl/certs/ca-certificates.crt", Ca());

  const auto unset = [](const std::string& v) { return v.empty() ? nullptr : v.c_str(); };
  struct Case {
    const char* name;
    std::string file, dir;  // SSL_CERT_FILE and SSL_CERT_DIR; empty: unset
    std::string expectFile, expectFolder;
    size_t placesLooked;
  } cases[] = {
      {"a usable file wins; the known places are not looked at", ownCa, "", ownCa, "", 2},
      {"a missing file is skipped", "/nonexistent/ca.pem", "", known, "", 3},
      {"a file without a certificate is skipped", noCa, "", known, "", 3},
      {"of the folders listed, those holding hashed certificates are kept", "",
       own / "missing:" + own / "hashed:" + own / "plain", "", own / "hashed", 2},
      {"a folder without hashed certificates is skipped", "", own / "plain", known, "", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv file("SSL_CERT_FILE", unset(c.file)), dir("SSL_CERT_DIR", unset(c.dir));
    const TrustStore store = FindTrustStore(root_.path());
    EXPECT_EQ(store.file, c.expectFile);
    EXPECT_EQ(store.folder, c.expectFolder);
    EXPECT_EQ(store.searched.size(), c.placesLooked) << store.SearchedText();
    if (!c.file.empty()) {
      EXPECT_EQ(store.searched[0], "SSL_CERT_FILE (" + c.file + ")");
    }
  }
}

TEST_F(TrustStoreSearch, TheProcessKeepsItsAnswerUntilToldToForget) {
  const std::string bundle = Put("/etc/ssl/cert.pem", Ca());
  ScopedTrustStore scoped(root_.path());
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = platform::SystemTrustStore().file; });
  for (auto& t : threads) t.join();
  for (const std::string& file : seen) EXPECT_EQ(file, bundle);

  ASSERT_EQ(unlink(bundle.c_str()), 0);
  EXPECT_EQ(platform::SystemTrustStore().file, bundle);
  platform::ForgetSystemTrustStore();
  EXPECT_FALSE(platform::SystemTrustStore().Found());
}

namespace {

// One GET over the secure transfer options; the libcurl result.
CURLcode Fetch(const std::string& url, std::string& body) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  platform::ApplySecureTransferOptions(curl);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  return rc;
}

}  // namespace

TEST(TrustStoreTransfer, VerifiesWithTheStoreFoundAndFailsWithoutOne) {
  LoopbackServer server(true);
  server.server().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
  ASSERT_TRUE(server.Start());
  const std::string ca = PkiDir() + "/ca.pem";
  ScopedTempDir empty, hashed;
  ASSERT_TRUE(AddHashedCertificate(hashed / "etc/ssl/certs", ca));
  platform::SetExtraCaBundle("");

  struct Case {
    const char* name;
    std::string root;
    const char* certFile;
    bool extraBundle;
    CURLcode expected;
  } cases[] = {
      {"SSL_CERT_FILE names the CA", empty.path(), ca.c_str(), false, CURLE_OK},
      {"a known hashed folder holds the CA", hashed.path(), nullptr, false, CURLE_OK},
      {"no store anywhere: the peer does not verify", empty.path(), nullptr, false, CURLE_PEER_FAILED_VERIFICATION},
      {"no store, but the extra bundle holds the CA", empty.path(), nullptr, true, CURLE_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTrustStore store(c.root, c.certFile);
    ASSERT_TRUE(platform::SetExtraCaBundle(c.extraBundle ? ca : ""));
    std::string body;
    EXPECT_EQ(Fetch(server.Url() + "/", body), c.expected);
    EXPECT_EQ(body, c.expected == CURLE_OK ? "hello" : "");
  }
  platform::SetExtraCaBundle("");
}
