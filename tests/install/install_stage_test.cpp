// The install stage's parts together, end to end: the signed demo package comes from the dev
// server over verified TLS, its signature is checked, it runs silently with the contract's
// command line, the product's language is recorded and the product starts. A package that does
// not verify is refused before anything runs.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "DevServer.h"
#include "InstallTestSupport.h"
#include "TestSupport.h"
#include "install/FuntionImpl.h"
#include "language/InstalledLanguage.h"
#include "language/Languages.h"
#include "platform/CurlSetup.h"
#include "platform/Registry.h"
#include "toolkit/LayoutLabels.h"
#include "util/Helpers.h"

using namespace kvtest;

namespace {

// The curl write callback. curl always passes size 1, so fwrite's item count equals the byte count
// curl expects; a short write makes curl abort the transfer.
size_t ToFile(char* p, size_t size, size_t n, void* f) { return std::fwrite(p, size, n, static_cast<FILE*>(f)); }

// Returns the HTTP status, or -1 when the file cannot be created or the transfer fails. The secure
// options are applied before the URL and callbacks are set.
long Download(const std::string& url, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return -1;
  CURL* curl = curl_easy_init();
  platform::ApplySecureTransferOptions(curl);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, ToFile);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, f);
  long status = -1;
  // The status is read only after a successful transfer; otherwise it stays -1.
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // The file is closed after the handle is cleaned up, so everything received is flushed before
  // the caller reads it.
  std::fclose(f);
  return status;
}

class InstallStage : public ::testing::Test {
 protected:
  void SetUp() override {
    // Adds the dev PKI's CA to the trusted bundle, so TLS to the dev server verifies.
    platform::SetExtraCaBundle(PkiDir() + "/ca.pem");
    // The trust settings the dev build ships: the dev CA and the dev publisher.
    std::string xml;
    ASSERT_TRUE(ReadFile(BuildDir() + "/resources-staged/configure/configure.xml", xml));
    toolkit::CLayoutLabels shipped;
    ASSERT_TRUE(shipped.Parse(xml));
    // Loads trust from the configuration staged with the build; the next line confirms it names
    // the dev PKI's CA as the publisher CA.
    FuntionImpl::LoadTrustSettings(shipped);
    ASSERT_EQ(FuntionImpl::GetPublisherCa(), PkiDir() + "/ca.pem");
  }
  // Resets the process-wide trust state (extra bundle, publisher CA and signer) so later tests
  // start from empty values. The server is stopped only if Serve created one.
  void TearDown() override {
    if (server_) server_->Stop();
    platform::SetExtraCaBundle("");
    FuntionImpl::SetPublisherCa("");
    FuntionImpl::SetPublisherSigner("");
  }
  // Serves root over HTTPS with the dev PKI. Tests reach the server only through Url(), so they
  // never depend on a fixed port. An ASSERT here leaves only this helper, so the calling test goes
  // on after a failed start.
  void Serve(const std::string& root) {
    devserver::Settings s;
    s.pkiDir = PkiDir();
    s.root = root;
    s.httpsPort = 0;
    s.httpPort = -1;
    server_ = std::make_unique<devserver::CDevServer>(s);
    std::string error;
    ASSERT_TRUE(server_->Start(error)) << error;
  }
  std::unique_ptr<devserver::CDevServer> server_;
};

}  // namespace

TEST_F(InstallStage, SignedPackageFromTheDevServerInstallsRecordsItsLanguageAndStarts) {
  ScratchHome home;
  // Temporary files go into the scratch home, and are removed with it.
  ScopedEnv tmp("TMPDIR", home.path().c_str());
  ScopedEnv headless("KV_MARKAWAY_HEADLESS", "1");
  Serve(BuildDir() + "/www");
  // The package is saved under the scratch home's cache folder, with a version in its name.
  const std::string downloads = home / "home/.cache/ZOZozeviveri/MarkawaySetup", logs = home / "logs";
  ASSERT_EQ(RunProcess({"/bin/mkdir", "-p", downloads, logs}).exitCode, 0);
  const std::string package = downloads + "/MarkawaySetup_1.0.0.0.exe";
  // Requested under the virtual host download.localhost, which the server's request records
  // confirm at the end.
  ASSERT_EQ(Download(server_->Url("download.localhost") + "/markaway/MarkawaySetup.exe", package), 200);

  // The downloaded file must carry a signature the loaded trust settings accept before anything
  // runs.
  ASSERT_TRUE(FuntionImpl::VerifyEmbeddedSignature(Utf8ToWide(package).c_str()));

  const std::string dir = home / "home/.local/opt/Molvix Markaway";
  // A fixed time makes the log name predictable: 2024-03-07 09:05:02 gives 20240307090502.
  platform::SystemTime now;
  now.year = 2024, now.month = 3, now.day = 7, now.hour = 9, now.minute = 5, now.second = 2;
  // The language and product index choose the /LANG value, and this tracking token comes out as
  // null; the log check below expects /LANG=ja /sptrack null.
  auto line = FuntionImpl::BuildSilentCommandLine(Utf8ToWide(dir), LANG_JAPANESE, 127, Utf8ToWide(logs),
                                                  L"Molvix Markaway", FuntionImpl::TrackingToken(true, L"/x/setup.exe"),
                                                  now);
  // The run starts from the opened, checked package rather than from its path.
  CVerifiedPackage checked;
  ASSERT_TRUE(checked.Open(Utf8ToWide(package)));
  FuntionImpl::CInstallerRun run;
  ASSERT_TRUE(run.Start(checked, line.args));
  // A limit of 242 steps of 100 ms; the step test in process_test shows a run ends after the limit
  // plus two timed-out steps.
  FuntionImpl::InstallerRunResult result = run.Wait(242, 100);
  ASSERT_TRUE(result.finished);

  EXPECT_EQ(access((dir + "/Markaway.exe").c_str(), X_OK), 0);
  std::string setupLog;
  ASSERT_TRUE(ReadFile(logs + "/Molvix Markaway_Setup_20240307090502.log", setupLog));
  EXPECT_NE(setupLog.find("/LANG=ja /sptrack null"), std::string::npos) << setupLog;

  // Writes the language into the scratch home's registry store, under the 32-bit uninstall key of
  // the product.
  ASSERT_TRUE(SaveInstalledLanguage(127, LANG_JAPANESE, L"Molvix Markaway"));
  platform::RegValue v;
  ASSERT_TRUE(platform::RegGetValue(platform::RegHive::LocalMachine,
                                    L"SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
                                    L"{Molvix Markaway}_is1",
                                    L"Inno Setup: Language", v));
  EXPECT_EQ(v.sz, L"ja");

  // Mode 1 starts the product directly; the quotes keep the path whole despite the space in the
  // folder name.
  ASSERT_EQ(FuntionImpl::StartTargetMainExe(L"\"" + Utf8ToWide(dir) + L"/Markaway.exe\"", 1), 0);
  std::string starts;
  // The product writes its line some time after the file appears.
  for (int i = 0; i < 500 && !(ReadFile(dir + "/markaway-starts.log", starts) && starts.find('\n') != std::string::npos);
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(starts.find("cwd=" + dir), std::string::npos) << starts;

  // Exactly one request reached the /markaway/ path, and it named the download host.
  auto records = server_->Records("/markaway/");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["host"].asString(), "download.localhost");
}

TEST_F(InstallStage, PackagesThatDoNotVerifyAreRefusedBeforeTheyRun) {
  ScopedTempDir root, work, pki;
  ASSERT_EQ(mkdir((root / "markaway").c_str(), 0755), 0);
  // One byte of the signed package changed on the server, a package signed by someone the
  // configuration does not trust, and one signed by another publisher of the dev CA (named like
  // the dev publisher, without its organisation).
  const std::string tampered = root / "markaway/MarkawaySetup.exe", foreign = root / "markaway/Foreign.exe",
                    sibling = root / "markaway/Sibling.exe";
  ASSERT_EQ(RunProcess({"/bin/cp", BuildDir() + "/www/markaway/MarkawaySetup.exe", tampered}).exitCode, 0);
  // Changes one byte inside the signed file, so its content no longer matches the signature.
  ASSERT_TRUE(FlipByte(tampered, 4096));
  // A second, unrelated PKI: its own root "otherca" and a certificate it issues.
  TestPki stranger(pki.path());
  ASSERT_TRUE(stranger.MakeRoot("otherca"));
  ASSERT_TRUE(stranger.MakeCert("mallory", "otherca", CertOptions()));
  ASSERT_EQ(RunProcess({"/bin/cp", BuildDir() + "/tools/demoinstaller/demoinstaller", foreign}).exitCode, 0);
  ASSERT_EQ(RunProcess({BuildDir() + "/tools/kvsign/kvsign", "sign", "--cert", stranger.Cert("mallory"), "--key",
                        stranger.Key("mallory"), foreign})
                .exitCode,
            0);
  // Copies the dev CA's certificate and key into the stranger's folder, so MakeCert can issue from
  // "ca" a certificate that chains to the trusted CA but bears the publisher's name.
  ASSERT_EQ(RunProcess({"/bin/cp", PkiDir() + "/ca.pem", PkiDir() + "/ca.key", pki.path()}).exitCode, 0);
  ASSERT_TRUE(stranger.MakeCert("Molvix Development Publisher", "ca", CertOptions()));
  ASSERT_EQ(RunProcess({"/bin/cp", BuildDir() + "/tools/demoinstaller/demoinstaller", sibling}).exitCode, 0);
  ASSERT_EQ(RunProcess({BuildDir() + "/tools/kvsign/kvsign", "sign", "--cert", stranger.Cert("Molvix Development Publisher"),
                        "--key", stranger.Key("Molvix Development Publisher"), sibling})
                .exitCode,
            0);
  Serve(root.path());

  const std::pair<const char*, const wchar_t*> cases[] = {{"MarkawaySetup.exe", L"Error is: 0x80096010."},
                                                          {"Foreign.exe", L"Error is: 0x800b0109."},
                                                          {"Sibling.exe", L"The signature is present, but not trusted."}};
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    const std::string package = work / name;
    // Fetched over verified TLS like the real package: the refusal must come from the signature
    // check, not from the transfer.
    ASSERT_EQ(Download(server_->Url("dl.localhost") + "/markaway/" + name, package), 200);
    std::wstring message;
    // The overload with a message reports why a package was refused; each case expects its own
    // text.
    EXPECT_FALSE(FuntionImpl::VerifyEmbeddedSignature(Utf8ToWide(package).c_str(), message));
    EXPECT_EQ(message, expected);
  }
}
