// Package signatures: the appended CMS signature and the PE certificate table, checked against
// real certificate chains, with osslsigncode as the independent judge of the PE path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>

#include "InstallTestSupport.h"
#include "TestSupport.h"
#include "install/CodeSignature.h"
#include "signer/PackageSigner.h"
#include "install/FuntionImpl.h"
#include "toolkit/LayoutLabels.h"
#include "util/Helpers.h"

using namespace kvtest;
using namespace codesign;

namespace {

// Certificates every case may use: the dev PKI of the build, plus made-up ones.
class SignatureTest : public ::testing::Test {
 protected:
  // Builds every certificate once for the whole suite in one shared temporary directory. Each
  // issuer is made before any certificate it signs: both roots first, "inter" before "leaf", and
  // "mailca" before "mailleaf". An ASSERT failure here returns from set-up early, so the
  // certificates after it are never made.
  static void SetUpTestSuite() {
    dir_ = new ScopedTempDir();
    pki_ = new TestPki(dir_->path());
    ASSERT_TRUE(pki_->MakeRoot("otherca"));
    ASSERT_TRUE(pki_->MakeRoot("testca"));
    // The whole validity window lies in the past, from 30 days ago to yesterday. The chain is
    // otherwise sound, so only expiry can fail.
    CertOptions expired;
    expired.notBeforeDays = -30;
    expired.notAfterDays = -1;
    // Clearing eku leaves the certificate with no extended key usage at all; the failure table
    // expects such a signer to be accepted.
    CertOptions noEku;
    noEku.eku.clear();
    CertOptions serverAuth;
    serverAuth.eku = "serverAuth";
    CertOptions encipherOnly;
    encipherOnly.keyUsage = "critical,keyEncipherment";
    // An intermediate CA with no EKU, so it does not narrow what "leaf" may do. "mailca" below is
    // the contrast: its e-mail-only EKU is expected to make its leaf a wrong-usage signer.
    CertOptions intermediate;
    intermediate.isCa = true;
    intermediate.eku.clear();
    CertOptions emailOnlyCa;
    emailOnlyCa.isCa = true;
    emailOnlyCa.eku = "emailProtection";
    ASSERT_TRUE(pki_->MakeCert("good", "testca", CertOptions()));
    ASSERT_TRUE(pki_->MakeCert("sibling", "testca", CertOptions()));  // another publisher of the same CA
    ASSERT_TRUE(pki_->MakeCert("stranger", "otherca", CertOptions()));
    ASSERT_TRUE(pki_->MakeCert("expired", "testca", expired));
    ASSERT_TRUE(pki_->MakeCert("noeku", "testca", noEku));
    ASSERT_TRUE(pki_->MakeCert("serverauth", "testca", serverAuth));
    ASSERT_TRUE(pki_->MakeCert("encipher", "testca", encipherOnly));
    ASSERT_TRUE(pki_->MakeCert("inter", "testca", intermediate));
    ASSERT_TRUE(pki_->MakeCert("leaf", "inter", CertOptions()));
    ASSERT_TRUE(pki_->MakeCert("mailca", "testca", emailOnlyCa));
    ASSERT_TRUE(pki_->MakeCert("mailleaf", "mailca", CertOptions()));
    // A time-stamping certificate under the other root; the attribute test signs its time-stamp
    // tokens with it.
    CertOptions timestamping;
    timestamping.eku = "critical,timeStamping";
    ASSERT_TRUE(pki_->MakeCert("tsa", "otherca", timestamping));
  }
  // pki_ keeps its files under dir_, so it is deleted before the directory.
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }

  // Makes one CA file the only anchor. A default-constructed TrustAnchors, as used in the first
  // and second tests, leaves the system store to anchor instead.
  TrustAnchors Anchors(const std::string& ca) const {
    TrustAnchors a;
    a.caFiles.push_back(ca);
    return a;
  }
  // The bytes are a fixed function of the index, so every package of one size has the same
  // content. The default size of 300000 is the offset where the tests expect an appended signature
  // to begin.
  std::string Package(const std::string& name, size_t size = 300000) {
    std::string path = work_ / name, data;
    for (size_t i = 0; i < size; ++i) data.push_back(static_cast<char>((i * 7919) >> 3));
    EXPECT_TRUE(WriteFile(path, data));
    return path;
  }
  // An empty chain adds no extra certificates. The intermediate-chain cases pass the issuer's PEM
  // path here.
  void Sign(const std::string& path, const std::string& who, const std::string& chain = "") {
    std::string error;
    ASSERT_TRUE(SignAppended(path, pki_->Cert(who), pki_->Key(who), chain, error)) << error;
  }

  // The same layout made with the openssl tool's CMS signer.
  void SignWithOpensslTool(const std::string& path, const std::string& who) {
    // The detached DER signature is written next to the package, then removed once it has been
    // read.
    const std::string sig = path + ".cms";
    // -binary signs the input bytes as they are, with no MIME canonicalisation, and -nosmimecap
    // leaves out the capabilities attribute. The DER output is the raw CMS that goes between the
    // data and the trailer.
    ProcessResult r = RunProcess({"/usr/bin/openssl", "cms", "-sign", "-binary", "-nosmimecap", "-outform", "DER", "-in",
                                  path, "-signer", pki_->Cert(who), "-inkey", pki_->Key(who), "-out", sig});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::string data, der;
    ASSERT_TRUE(ReadFile(path, data) && ReadFile(sig, der));
    unlink(sig.c_str());
    // The 12-byte information block is all zero except the id type at offset 2 and a big-endian
    // DER length in bytes 8 to 11; a 1000-byte signature gives 00 00 03 E8. The marker that
    // follows is 28 bytes with its newline, so the block starts 40 bytes before the end of the
    // file. The later offset arithmetic relies on this.
    std::string info(12, '\0');
    info[2] = 2;  // PKCS#7
    for (int i = 0; i < 4; ++i) info[8 + i] = static_cast<char>((der.size() >> (8 * (3 - i))) & 0xff);
    ASSERT_TRUE(WriteFile(path, data + der + info + "~Module signature appended~\n"));
  }

  // Suite-wide and shared by every test. work_ belongs to each test, so every test starts in an
  // empty folder.
  static ScopedTempDir* dir_;
  static TestPki* pki_;
  ScopedTempDir work_;
};

ScopedTempDir* SignatureTest::dir_ = nullptr;
TestPki* SignatureTest::pki_ = nullptr;

// Reads the whole file to get its length; returns -1 when the file cannot be read.
int64_t SizeOf(const std::string& path) {
  std::string data;
  return ReadFile(path, data) ? static_cast<int64_t>(data.size()) : -1;
}

// Adapts an OpenSSL free function to a unique_ptr deleter, so each handle declared below is
// released on every return path.
template <typename T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Free<X509, X509_free>>;
using CrlPtr = std::unique_ptr<X509_CRL, Free<X509_CRL, X509_CRL_free>>;
using ObjPtr = std::unique_ptr<ASN1_OBJECT, Free<ASN1_OBJECT, ASN1_OBJECT_free>>;
using OctetPtr = std::unique_ptr<ASN1_OCTET_STRING, Free<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;

// Yields null when the file cannot be opened or holds no PEM certificate. Only the first
// certificate in the file is read.
X509Ptr ReadCertificate(const std::string& pem) {
  std::unique_ptr<BIO, Free<BIO, BIO_free_all>> in(BIO_new_file(pem.c_str(), "r"));
  return X509Ptr(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
}

// A revocation list of no certificates, signed by the CA.
CrlPtr EmptyCrl(const std::string& caPem, const std::string& caKey) {
  X509Ptr ca = ReadCertificate(caPem);
  std::unique_ptr<BIO, Free<BIO, BIO_free_all>> in(BIO_new_file(caKey.c_str(), "r"));
  std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>> key(
      in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
  // lastUpdate is the current time; no nextUpdate and no revoked entries are ever set.
  std::unique_ptr<ASN1_TIME, Free<ASN1_TIME, ASN1_TIME_free>> now(ASN1_TIME_set(nullptr, time(nullptr)));
  CrlPtr crl(X509_CRL_new());
  // A version value of 1 encodes an X.509 v2 list. If any step fails, the pointer is reset to
  // null, and the caller asserts it is non-null.
  if (!ca || !key || !now || !crl || X509_CRL_set_version(crl.get(), 1) != 1 ||
      X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(ca.get())) != 1 ||
      X509_CRL_set1_lastUpdate(crl.get(), now.get()) != 1 || X509_CRL_sign(crl.get(), key.get(), EVP_sha256()) <= 0)
    crl.reset();
  return crl;
}

}  // namespace

TEST_F(SignatureTest, AppendedSignatureVerifiesToTheTrustedCaAndResigningReplacesIt) {
  std::string pkg = Package("pkg.exe");
  Sign(pkg, "good");
  // r.signer is searched for "good" because the test expects the signer's subject to name it.
  TrustResult r = VerifyFile(pkg, Anchors(pki_->Cert("testca")));
  EXPECT_EQ(r.code, kTrustOk) << r.detail;
  EXPECT_EQ(r.carrier, Carrier::Appended);
  EXPECT_NE(r.signer.find("good"), std::string::npos);
  // The signature starts straight after the 300000 data bytes.
  EXPECT_EQ(AppendedSignatureStart(pkg), 300000);

  // A second signing must replace the appended signature, not stack a new one on top. The start
  // stays at 300000, and the size may differ only by the few bytes a new signature's length can
  // vary.
  int64_t signedSize = SizeOf(pkg);
  Sign(pkg, "good");
  EXPECT_EQ(AppendedSignatureStart(pkg), 300000);
  EXPECT_NEAR(static_cast<double>(SizeOf(pkg)), static_cast<double>(signedSize), 8.0);
  EXPECT_EQ(VerifyFile(pkg, Anchors(pki_->Cert("testca"))).code, kTrustOk);

  // Only the system's certificates: the development CA is not among them.
  TrustAnchors systemOnly;
  // Default anchors mean the system store only, which does not hold the test CA, so the chain ends
  // at an untrusted root.
  EXPECT_EQ(VerifyFile(pkg, systemOnly).code, kCertUntrustedRoot);
}

// The system's certificates are the store found on disk, bundle or hashed folder: a static
// library's compiled-in default paths play no part.
TEST_F(SignatureTest, TheSystemStoreFoundOnDiskAnchorsTheSignature) {
  std::string pkg = Package("pkg.exe");
  Sign(pkg, "good");
  // Three roots are prepared: one with a bundle file at etc/ssl/cert.pem, one with a hashed
  // certificate folder at etc/pki/tls/certs, and one left empty.
  ScopedTempDir bundle, hashed, none;
  std::filesystem::create_directories(bundle / "etc/ssl");
  std::filesystem::copy_file(pki_->Cert("testca"), bundle / "etc/ssl/cert.pem");
  ASSERT_TRUE(AddHashedCertificate(hashed / "etc/pki/tls/certs", pki_->Cert("testca")));
  const struct {
    const char* name;
    std::string root;
    uint32_t code;
  } cases[] = {
      {"a known bundle", bundle.path(), kTrustOk},
      {"a known hashed folder", hashed.path(), kTrustOk},
      {"no store", none.path(), kCertUntrustedRoot},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The store root is set for one case at a time. Empty TrustAnchors mean only what is found
    // under c.root can anchor the signature.
    ScopedTrustStore store(c.root);
    TrustResult r = VerifyFile(pkg, TrustAnchors());
    EXPECT_EQ(r.code, c.code) << r.detail;
  }
}

TEST_F(SignatureTest, AppendedSignatureFailuresGiveTheirTrustCodes) {
  struct Case {
    const char* name;
    const char* signer;  // nullptr: unsigned
    bool withChain;
    // For example, -60 damages a byte inside the DER signature, counted back from the start of the
    // 40-byte tail (see the arithmetic below).
    long long flipAt;    // byte to damage after signing; -1 none, negative from the end: -N
    uint32_t code;
    bool byOpensslTool = false;  // signers that our own tool refuses
  };
  const Case cases[] = {
      {"unsigned", nullptr, false, -1, kTrustNoSignature},
      {"tampered data", "good", false, 1234, kTrustBadDigest},
      {"tampered signature", "good", false, -60, kTrustBadDigest},
      {"untrusted signer", "stranger", false, -1, kCertUntrustedRoot},
      {"expired signer", "expired", false, -1, kCertExpired},
      {"TLS server certificate", "serverauth", false, -1, kCertWrongUsage, true},
      {"key usage without signatures", "encipher", false, -1, kCertWrongUsage, true},
      {"no usage restriction", "noeku", false, -1, kTrustOk},
      {"intermediate not included", "leaf", false, -1, kCertUntrustedRoot},
      {"intermediate included", "leaf", true, -1, kTrustOk},
      {"issuer restricted to e-mail", "mailleaf", true, -1, kCertWrongUsage},
  };
  // Each case rewrites a fresh unsigned package under the same name, so no damage from an earlier
  // case carries over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pkg = Package("pkg.bin");
    if (c.signer) {
      std::string chain;
      // Only the two chained cases reach this: "leaf" gets its issuer "inter", and the other one,
      // "mailleaf", gets "mailca".
      if (c.withChain) chain = std::string(c.signer) == "leaf" ? pki_->Cert("inter") : pki_->Cert("mailca");
      // Our own signer refuses these certificates, so the openssl tool makes the signature and
      // only the verifier's rule is tested.
      if (c.byOpensslTool)
        SignWithOpensslTool(pkg, c.signer);
      else
        Sign(pkg, c.signer, chain);
    }
    if (c.flipAt != -1) {
      // A negative offset counts back from the start of the 12-byte block and 28-byte marker. For
      // -60 on a file of S bytes, the byte at S - 100 is flipped, which lies in the DER signature.
      ASSERT_TRUE(FlipByte(pkg, c.flipAt >= 0 ? c.flipAt : SizeOf(pkg) + c.flipAt - 40));
    }
    TrustResult r = VerifyFile(pkg, Anchors(pki_->Cert("testca")));
    EXPECT_EQ(r.code, c.code) << std::hex << r.code << " " << r.detail;
  }
}

TEST_F(SignatureTest, DamagedTrailersAreRejectedNotTrusted) {
  std::string pkg = Package("pkg.bin");
  Sign(pkg, "good");
  std::string data;
  ASSERT_TRUE(ReadFile(pkg, data));
  // A length field larger than the file, and one that cuts the CMS short.
  std::string tooLong = data, tooShort = data;
  // The last 4 bytes of the information block hold the big-endian DER length, just before the
  // 28-byte marker. Writing 0x7f into the high byte names a length of almost 2 GiB, far past the
  // file.
  size_t lenAt = data.size() - 28 - 4;
  tooLong[lenAt] = '\x7f';
  // Lowering the low byte by 16 makes the length field disagree with the DER that is actually
  // there.
  tooShort[lenAt + 3] = static_cast<char>(tooShort[lenAt + 3] - 16);
  // Not a PKCS#7 id type.
  std::string wrongType = data;
  // Offset 2 of the information block is the id type; 1 replaces the 2 that marks PKCS#7.
  wrongType[data.size() - 28 - 12 + 2] = 1;
  for (const auto& [name, bytes] : {std::pair<const char*, std::string>{"too long", tooLong},
                                    {"too short", tooShort},
                                    {"wrong id type", wrongType}}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(WriteFile(pkg, bytes));
    TrustResult r = VerifyFile(pkg, Anchors(pki_->Cert("testca")));
    // Each damaged trailer must be refused with an error, not reported as an unsigned file.
    EXPECT_NE(r.code, kTrustOk);
    EXPECT_NE(r.code, kTrustNoSignature) << "a damaged signature is not a missing one";
  }
}

TEST_F(SignatureTest, VerifyEmbeddedSignatureMessages) {
  std::string pkg = Package("pkg.bin");
  std::wstring message;
  // The CA is set on FuntionImpl itself, not on an instance, so it stays in force until it is
  // cleared at the end of the test.
  FuntionImpl::SetPublisherCa(pki_->Cert("testca"));
  std::wstring wpkg(pkg.begin(), pkg.end());
  EXPECT_FALSE(FuntionImpl::VerifyEmbeddedSignature(wpkg.c_str(), message));
  EXPECT_EQ(message, L"The file \"" + wpkg + L"\" is not signed.");
  Sign(pkg, "good");
  EXPECT_TRUE(FuntionImpl::VerifyEmbeddedSignature(wpkg.c_str(), message));
  EXPECT_EQ(message, L"The file \"" + wpkg + L"\" is signed and the signature was verified.");
  // Byte 10 lies in the signed data, so the digest no longer matches. The message then shows the
  // bare error code in hex.
  ASSERT_TRUE(FlipByte(pkg, 10));
  EXPECT_FALSE(FuntionImpl::VerifyEmbeddedSignature(wpkg.c_str(), message));
  EXPECT_EQ(message, L"Error is: 0x80096010.");
  std::wstring missing = wpkg + L".missing";
  // A path that does not exist gives the generic unknown-error message, not a trust code.
  EXPECT_FALSE(FuntionImpl::VerifyEmbeddedSignature(missing.c_str(), message));
  EXPECT_EQ(message, L"An unknown error occurred trying to verify the signature of the \"" + missing + L"\" file.");
  FuntionImpl::SetPublisherCa("");
  // With the CA cleared, an empty device file still does not verify.
  EXPECT_FALSE(FuntionImpl::VerifyEmbeddedSignature(L"/dev/null", message));

  // The rows of the table that no check of ours produces still read as documented.
  EXPECT_EQ(FuntionImpl::TrustMessage(kTrustExplicitDistrust, 0, L"x"),
            L"The signature is present, but specifically disallowed.");
  EXPECT_EQ(FuntionImpl::TrustMessage(kTrustSubjectNotTrusted, 0, L"x"), L"The signature is present, but not trusted.");
  EXPECT_EQ(FuntionImpl::TrustMessage(kTrustNoSignature, kTrustProviderUnknown, L"x"), L"The file \"x\" is not signed.");
  EXPECT_EQ(FuntionImpl::TrustMessage(kCryptSecuritySettings, 0, L"x").rfind(L"CRYPT_E_SECURITY_SETTINGS - ", 0), 0u);
  // A 400-character name is clipped so the whole message is 255 characters long.
  EXPECT_EQ(FuntionImpl::TrustMessage(kTrustOk, 0, std::wstring(400, L'a')).size(), 255u);
  // A code with no row of its own is printed in hex with a 0x prefix.
  EXPECT_EQ(FuntionImpl::TrustMessage(0x12345, 0, L"x"), L"Error is: 0x12345.");
}

TEST_F(SignatureTest, KvsignCommandLine) {
  std::string pkg = Package("MarkawaySetup.exe");
  const std::string ca = pki_->Cert("testca");
  // Exit code 1 means verification was refused; exit code 2 below means the command line was bad.
  ProcessResult r = RunProcess({KV_KVSIGN_PATH, "verify", "--ca", ca, pkg});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.output.find("is not signed."), std::string::npos) << r.output;
  // The leaf is signed together with its intermediate, so only the root has to come from --ca.
  r = RunProcess({KV_KVSIGN_PATH, "sign", "--cert", pki_->Cert("leaf"), "--key", pki_->Key("leaf"), "--chain",
                  pki_->Cert("inter"), pkg});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  r = RunProcess({KV_KVSIGN_PATH, "verify", "--ca", ca, pkg});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("is signed and the signature was verified."), std::string::npos) << r.output;
  // Without --ca only the system store anchors the chain, and it does not hold the test CA.
  r = RunProcess({KV_KVSIGN_PATH, "verify", pkg});
  EXPECT_EQ(r.exitCode, 1) << r.output;
  // A key that does not belong to the certificate, and a bad command line.
  r = RunProcess({KV_KVSIGN_PATH, "sign", "--cert", pki_->Cert("good"), "--key", pki_->Key("leaf"), pkg});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.output.find("does not belong"), std::string::npos) << r.output;
  // --cert is not a verify option, and sign without a certificate or key is incomplete; both are
  // usage errors with exit code 2.
  EXPECT_EQ(RunProcess({KV_KVSIGN_PATH, "verify", "--cert", "x", pkg}).exitCode, 2);
  EXPECT_EQ(RunProcess({KV_KVSIGN_PATH, "sign", pkg}).exitCode, 2);
}

TEST_F(SignatureTest, TheOpenDescriptorIsCheckedAndKeepsItsPosition) {
  std::string pkg = Package("pkg.bin");
  Sign(pkg, "good");
  // The descriptor is opened before the swap below, so it keeps the signed file's inode.
  int fd = open(pkg.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // This position is the one the check must leave untouched.
  ASSERT_EQ(lseek(fd, 123, SEEK_SET), 123);
  // The name now holds other, unsigned bytes: the descriptor still holds the signed file.
  std::string other = Package("other.bin");
  ASSERT_EQ(rename(other.c_str(), pkg.c_str()), 0);
  EXPECT_EQ(VerifyFile(pkg, Anchors(pki_->Cert("testca"))).code, kTrustNoSignature);

  TrustResult r = VerifyDescriptor(fd, Anchors(pki_->Cert("testca")));
  EXPECT_EQ(r.code, kTrustOk) << r.detail;
  FuntionImpl::SetPublisherCa(pki_->Cert("testca"));
  std::wstring message;
  // The shown name is used only in the message; the bytes come from fd.
  EXPECT_TRUE(FuntionImpl::VerifyEmbeddedSignature(fd, L"/shown/name.exe", message));
  FuntionImpl::SetPublisherCa("");
  EXPECT_EQ(message, L"The file \"/shown/name.exe\" is signed and the signature was verified.");
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 123) << "the position belongs to whoever runs the file next";
  // A close that succeeds here proves the check did not close the descriptor itself.
  EXPECT_EQ(close(fd), 0) << "the descriptor stays open";

  // Only regular files are checked.
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  // A pipe is not a regular file, so it gives no signature, with a file error as the last error.
  r = VerifyDescriptor(pipeFds[0], Anchors(pki_->Cert("testca")));
  EXPECT_EQ(r.code, kTrustNoSignature);
  EXPECT_EQ(r.lastError, kCryptFileError);
  close(pipeFds[0]);
  close(pipeFds[1]);
}

// A snapshot of one path taken with lstat, so links are not followed. The inode reveals a
// replacement even when the bytes are identical, and mode covers both the file type and the
// permission bits.
struct FileState {
  bool exists = false;
  bool isLink = false;
  ino_t inode = 0;
  mode_t mode = 0;
  std::string target;  // of a link
  std::string bytes;   // of a file
};
// If lstat fails, the snapshot says the path does not exist and every other field keeps its
// default.
FileState StateOf(const std::string& path) {
  FileState f;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return f;
  f.exists = true;
  f.isLink = S_ISLNK(st.st_mode);
  f.inode = st.st_ino;
  f.mode = st.st_mode;
  if (f.isLink) {
    char buf[4096];
    // readlink does not add a terminating zero, so exactly n bytes are taken. A failed call leaves
    // target empty.
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    if (n > 0) f.target.assign(buf, static_cast<size_t>(n));
  } else {
    ReadFile(path, f.bytes);
  }
  return f;
}
// Every field must match: same kind, same inode, same permissions, and the same link target or the
// same bytes.
bool operator==(const FileState& a, const FileState& b) {
  return a.exists == b.exists && a.isLink == b.isLink && a.inode == b.inode && a.mode == b.mode &&
         a.target == b.target && a.bytes == b.bytes;
}

// kvsign refuses what would end in a package that never verifies, or in a signed copy where the
// original was meant, and leaves everything as it was.
TEST_F(SignatureTest, KvsignSignRefusesAndLeavesTheFileAlone) {
  // The link target is relative, so it resolves to real.exe inside the same work folder.
  const std::string real = Package("real.exe"), link = work_ / "link.exe";
  ASSERT_EQ(symlink("real.exe", link.c_str()), 0);
  struct Case {
    const char* name;
    std::string package;
    const char* signer;
    const char* message;
  };
  const Case cases[] = {
      {"package is a symbolic link", link, "good", "is a symbolic link"},
      {"TLS server certificate", real, "serverauth", "not meant for code signing"},
      {"key usage without signatures", real, "encipher", "not meant for code signing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both paths are snapshotted again before each case, so a change is charged to the case that
    // made it.
    const FileState linkBefore = StateOf(link), realBefore = StateOf(real);
    ProcessResult r = RunProcess({KV_KVSIGN_PATH, "sign", "--cert", pki_->Cert(c.signer), "--key", pki_->Key(c.signer),
                                  c.package});
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    EXPECT_TRUE(StateOf(link) == linkBefore) << "the link was replaced";
    EXPECT_TRUE(StateOf(real) == realBefore) << "the package changed";
    // Only real.exe and link.exe may remain, with no temporary or partial signed file beside them.
    EXPECT_EQ(ListFiles(work_.path()).size(), 2u) << "something was left behind";
  }
}

TEST_F(SignatureTest, KvsignSignWritesOnlyAFileOfItsOwn) {
  // Someone who can write to the package's folder plants a link where a temporary file of a
  // predictable name would go: it must neither receive the signed bytes nor become the package.
  const std::string pkg = Package("pkg.exe"), victim = Package("victim.bin");
  // An unusual mode, so the check below can see whether the signed file keeps the original's
  // permissions.
  ASSERT_EQ(chmod(pkg.c_str(), 0751), 0);
  // The planted link points at victim.bin from the name pkg.exe.kvsign-tmp.
  ASSERT_EQ(symlink(victim.c_str(), (work_ / "pkg.exe.kvsign-tmp").c_str()), 0);
  const FileState victimBefore = StateOf(victim);
  ProcessResult r = RunProcess({KV_KVSIGN_PATH, "sign", "--cert", pki_->Cert("good"), "--key", pki_->Key("good"), pkg});
  // Signing still has to succeed despite the planted link.
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(StateOf(victim) == victimBefore);
  FileState signedPkg = StateOf(pkg);
  EXPECT_FALSE(signedPkg.isLink);
  // Only the permission and special bits are compared; the file-type bits are masked off.
  EXPECT_EQ(signedPkg.mode & 07777, 0751u);
  EXPECT_EQ(VerifyFile(pkg, Anchors(pki_->Cert("testca"))).code, kTrustOk);
  // The three expected entries are pkg.exe, victim.bin and the planted link's name.
  EXPECT_EQ(ListFiles(work_.path()).size(), 3u) << "a temporary file was left behind";
}

// The PE path against osslsigncode: what it signs we verify, and where we refuse, it refuses.
class PeSignatureTest : public SignatureTest {
 protected:
  // MinimalPe is written to plain.exe again on each call, overwriting the earlier copy.
  std::string UnsignedPe() {
    std::string path = work_ / "plain.exe";
    EXPECT_TRUE(WriteFile(path, MinimalPe()));
    return path;
  }
  // The counter gives each output its own name, so several signings in one test do not overwrite
  // each other. Extra switches go before -in.
  std::string OsslSign(const std::string& in, const std::string& who, const std::vector<std::string>& extra = {}) {
    std::string out = work_ / (who + "-signed-" + std::to_string(++signings_) + ".exe");
    std::vector<std::string> argv = {"/usr/bin/osslsigncode", "sign", "-certs", pki_->Cert(who), "-key", pki_->Key(who)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {"-in", in, "-out", out});
    ProcessResult r = RunProcess(argv);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return out;
  }
  bool OsslVerifies(const std::string& file) {
    // Only the test CA is trusted, and exit code 0 counts as verified.
    ProcessResult r = RunProcess({"/usr/bin/osslsigncode", "verify", "-CAfile", pki_->Cert("testca"), "-in", file});
    return r.exitCode == 0;
  }
  int signings_ = 0;
};

TEST_F(PeSignatureTest, WhatOsslsigncodeSignsWeVerify) {
  std::string plain = UnsignedPe();
  // The baseline: osslsigncode does not accept the unsigned file either.
  ASSERT_FALSE(OsslVerifies(plain));
  TrustResult r = VerifyFile(plain, Anchors(pki_->Cert("testca")));
  EXPECT_EQ(r.code, kTrustNoSignature);
  // lastError also holds the no-signature code, not a file error.
  EXPECT_EQ(r.lastError, kTrustNoSignature);

  // A certificate file holding the signer and its intermediate.
  std::string leaf, inter, key;
  ASSERT_TRUE(ReadFile(pki_->Cert("leaf"), leaf) && ReadFile(pki_->Cert("inter"), inter));
  ASSERT_TRUE(ReadFile(pki_->Key("leaf"), key));
  // The files are written under TestPki's own naming, so Cert("leafchain") and Key("leafchain")
  // find them. osslsigncode -certs then embeds both the signer and its intermediate.
  ASSERT_TRUE(WriteFile(pki_->Cert("leafchain"), leaf + inter) && WriteFile(pki_->Key("leafchain"), key));
  // Three digest algorithms with the plain signer, plus a signer with no EKU and a signer that
  // needs its intermediate.
  const std::pair<const char*, const char*> signings[] = {
      {"good", "sha256"}, {"good", "sha1"}, {"good", "sha512"}, {"noeku", "sha256"}, {"leafchain", "sha256"}};
  for (const auto& [who, hash] : signings) {
    SCOPED_TRACE(std::string(who) + " " + hash);
    std::string pe = OsslSign(plain, who, {"-h", hash});
    ASSERT_TRUE(OsslVerifies(pe));
    r = VerifyFile(pe, Anchors(pki_->Cert("testca")));
    EXPECT_EQ(r.code, kTrustOk) << std::hex << r.code << " " << r.detail;
    EXPECT_EQ(r.carrier, Carrier::Authenticode);
  }
}

TEST_F(PeSignatureTest, WhatWeRejectOsslsigncodeRejects) {
  std::string plain = UnsignedPe();
  struct Case {
    const char* name;
    const char* signer;
    long long flipAt;  // -1: none
    std::string append;
    uint32_t code;
  };
  const Case cases[] = {
      {"code byte changed", "good", 0x200, "", kTrustBadDigest},
      {"header byte changed", "good", 0x81 + 24 + 4, "", kTrustBadDigest},
      {"untrusted signer", "stranger", -1, "", kCertUntrustedRoot},
      {"expired signer", "expired", -1, "", kCertExpired},
      {"TLS server certificate", "serverauth", -1, "", kCertWrongUsage},
      {"data after the table", "good", -1, std::string(16, 'x'), kTrustBadDigest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pe = OsslSign(plain, c.signer);
    // A negative flipAt means no byte is damaged.
    if (c.flipAt >= 0) {
      ASSERT_TRUE(FlipByte(pe, c.flipAt));
    }
    if (!c.append.empty()) {
      std::string data;
      ASSERT_TRUE(ReadFile(pe, data));
      ASSERT_TRUE(WriteFile(pe, data + c.append));
    }
    TrustResult r = VerifyFile(pe, Anchors(pki_->Cert("testca")));
    EXPECT_EQ(r.code, c.code) << std::hex << r.code << " " << r.detail;
    // Every case must be refused by osslsigncode too, so the two verifiers agree.
    EXPECT_FALSE(OsslVerifies(pe));
  }
}


// Reads a little-endian 32-bit value; bytes 78 56 34 12 give 0x12345678. The caller must ensure
// four bytes exist from at.
uint32_t GetLe32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}
// The inverse of GetLe32: writes the least significant byte first.
void SetLe32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
// Where the certificate-table entry of the data directory lies (PE32+).
size_t SecurityEntry(const std::string& pe) { return GetLe32(pe, 0x3C) + 24 + 144; }
// Bytes of zero padding after the DER signature in the file's single certificate entry.
size_t EntryPadding(const std::string& pe) {
  // Adding 8 skips the entry's length, revision and type fields to reach the DER SEQUENCE, whose
  // length byte is at der + 1. In short form that byte is the length; in long form, for example 30
  // 82 05 1A, the header is 4 bytes and the length is 0x51A = 1306. Everything after the DER up to
  // the end of the file is counted as padding.
  const size_t der = GetLe32(pe, SecurityEntry(pe)) + 8;
  const unsigned char lenByte = static_cast<unsigned char>(pe[der + 1]);
  size_t derLen = lenByte & 0x7f, header = 2;
  if (lenByte & 0x80) {
    derLen = 0;
    for (size_t i = 0; i < (lenByte & 0x7fu); ++i) derLen = (derLen << 8) | static_cast<unsigned char>(pe[der + 2 + i]);
    header += lenByte & 0x7f;
  }
  return pe.size() - der - header - derLen;
}

// Data inside a signature that nothing authenticates: every variant is made from a good signed
// file with OpenSSL, changes only what the signature does not cover (so the signature itself still
// verifies), and is refused with the rule it breaks, named in the result and by kvsign, one line
// each. Only the parts the check itself uses are accepted: the signer's chain, and one bounded
// time-stamp over this signature.
TEST_F(PeSignatureTest, DataNothingAuthenticatesIsRefusedByItsRule) {
  std::string appended, pe, paddedPe;
  std::string pkg = Package("pkg.bin");
  Sign(pkg, "good");
  ASSERT_TRUE(ReadFile(pkg, appended));
  // The EC signature's length varies: sign until the entry needs padding.
  const std::string plain = UnsignedPe();
  // pe keeps the first signing, which most PE cases edit. Signing is repeated at most 24 times
  // until one entry needs padding, for the non-zero padding case.
  for (int i = 0; i < 24 && paddedPe.empty(); ++i) {
    std::string data;
    ASSERT_TRUE(ReadFile(OsslSign(plain, "good"), data));
    if (pe.empty()) pe = data;
    if (EntryPadding(data) > 0) paddedPe = data;
  }
  ASSERT_FALSE(paddedPe.empty()) << "no signing needed padding";

  // 150 KiB is 153600 bytes, which is why the expected messages read "(153".
  const std::string slack(150 * 1024, 'S');
  const std::string tsaCert = pki_->Cert("tsa"), tsaKey = pki_->Key("tsa");
  // A time-stamp over a signature value, as a timestamping authority would return it: the token's
  // size does not depend on what it stamps.
  auto stampOf = [&](const ASN1_OCTET_STRING* sig, int extraCerts = 0) {
    return MakeTimestampToken(tsaCert, tsaKey, std::string(reinterpret_cast<const char*>(sig->data), sig->length),
                              extraCerts);
  };
  OctetPtr otherSignature(ASN1_OCTET_STRING_new());
  ASSERT_TRUE(ASN1_OCTET_STRING_set(otherSignature.get(), reinterpret_cast<const unsigned char*>("another"), 7));
  // An ordinary token fits under kMaxTimestampLen with 32 bytes to spare, and one with 20 extra
  // certificates exceeds it. The past-the-bound case therefore fails on size alone.
  ASSERT_LE(stampOf(otherSignature.get()).size() + 32, kMaxTimestampLen);
  ASSERT_GT(stampOf(otherSignature.get(), 20).size(), kMaxTimestampLen);
  X509Ptr stranger = ReadCertificate(pki_->Cert("stranger")), good = ReadCertificate(pki_->Cert("good"));
  X509Ptr ca = ReadCertificate(pki_->Cert("testca"));
  CrlPtr crl = EmptyCrl(pki_->Cert("testca"), pki_->Key("testca"));
  ASSERT_TRUE(stranger && good && ca && crl);

  using CmsEdit = std::function<bool(CMS_ContentInfo*, CMS_SignerInfo*)>;
  using Pkcs7Edit = std::function<bool(PKCS7*, PKCS7_SIGNER_INFO*)>;
  using ByteEdit = std::function<void(std::string&)>;
  // cms() turns an edit of the CMS and its first signer info into an edit of a file, through
  // EditAppendedSignature. pkcs7() does the same for the PE table's PKCS#7, and bytes() edits the
  // raw file.
  auto cms = [](CmsEdit edit) {
    return [edit](const std::string& f) {
      return EditAppendedSignature(
          f, [&](CMS_ContentInfo* c) { return edit(c, sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(c), 0)); });
    };
  };
  auto pkcs7 = [](Pkcs7Edit edit) {
    return [edit](const std::string& f) {
      return EditPeSignature(f, [&](PKCS7* p) { return edit(p, sk_PKCS7_SIGNER_INFO_value(p->d.sign->signer_info, 0)); });
    };
  };
  auto bytes = [](ByteEdit edit) {
    return [edit](const std::string& f) {
      std::string data;
      if (!ReadFile(f, data)) return false;
      edit(data);
      return WriteFile(f, data);
    };
  };
  // OBJ_txt2obj with 1 accepts only the numeric dotted form. The value is added as an unsigned
  // attribute of the given ASN.1 type; the result is true only on success.
  auto cmsAttr = [](CMS_SignerInfo* si, const char* oid, int type, const std::string& value) {
    ObjPtr obj(OBJ_txt2obj(oid, 1));
    return CMS_unsigned_add1_attr_by_OBJ(si, obj.get(), type, value.data(), static_cast<int>(value.size())) == 1;
  };
  auto pkcs7Attr = [](PKCS7_SIGNER_INFO* si, const char* oid, int type, const std::string& value) {
    ObjPtr obj(OBJ_txt2obj(oid, 1));
    return X509at_add1_attr_by_OBJ(&si->unauth_attr, obj.get(), type,
                                   reinterpret_cast<const unsigned char*>(value.data()),
                                   static_cast<int>(value.size())) != nullptr;
  };
  // kSlackOid is an attribute the checker does not know. kStampOid is the CMS time-stamp token
  // attribute, and kPeStampOid is the attribute the PE cases use to carry a time-stamp.
  const char* kSlackOid = "1.3.6.1.4.1.55555.1";
  const char* kStampOid = "1.2.840.113549.1.9.16.2.14";
  const char* kPeStampOid = "1.3.6.1.4.1.311.3.3.1";

  // The start of the 12-byte information block: 28 marker bytes plus 12, so 40 bytes before the
  // end of the file.
  const size_t infoAt = appended.size() - 28 - 12;
  const size_t dir = SecurityEntry(pe);
  // The certificate table's file offset and size, read from the first PE signing. Only cases based
  // on pe use these values.
  const uint32_t tableAt = GetLe32(pe, dir), tableSize = GetLe32(pe, dir + 4);
  struct Case {
    const char* name;
    const std::string* base;
    std::function<bool(const std::string&)> edit;
    uint32_t code;                   // kTrustOk: accepted
    std::vector<std::string> lines;  // what each broken rule says, in the result and by kvsign
  };
  const Case cases[] = {
      {"appended: re-encoded unchanged", &appended, cms([](auto, auto) { return true; }), kTrustOk, {}},
      {"appended: unsigned attribute of 150 KiB", &appended,
       cms([&](auto, auto si) { return cmsAttr(si, kSlackOid, V_ASN1_OCTET_STRING, slack); }), kCryptBadMsg,
       {"unsigned attributes other than one time-stamp: 1.3.6.1.4.1.55555.1 (153"}},
      {"appended: time-stamp token over the signature", &appended,
       cms([&](auto, auto si) {
         return cmsAttr(si, kStampOid, V_ASN1_SEQUENCE, stampOf(CMS_SignerInfo_get0_signature(si)));
       }),
       kTrustOk, {}},
      {"appended: time-stamp token over other bytes", &appended,
       cms([&](auto, auto si) {
         return cmsAttr(si, kStampOid, V_ASN1_SEQUENCE, stampOf(otherSignature.get()));
       }),
       kCryptBadMsg, {"time-stamp is not a token over this signature: its imprint is not the digest of this signature"}},
      {"appended: time-stamp token past the bound", &appended,
       cms([&](auto, auto si) {
         return cmsAttr(si, kStampOid, V_ASN1_SEQUENCE, stampOf(CMS_SignerInfo_get0_signature(si), 20));
       }),
       kCryptBadMsg, {"is over the bound of 8192 bytes"}},
      {"appended: 150 KiB under the time-stamp's name", &appended,
       cms([&](auto, auto si) { return cmsAttr(si, kStampOid, V_ASN1_OCTET_STRING, slack); }), kCryptBadMsg,
       {"is over the bound of 8192 bytes"}},
      {"appended: two time-stamps", &appended,
       cms([&](auto, auto si) {
         const std::string stamp = stampOf(CMS_SignerInfo_get0_signature(si));
         return cmsAttr(si, kStampOid, V_ASN1_SEQUENCE, stamp) && cmsAttr(si, kStampOid, V_ASN1_SEQUENCE, stamp);
       }),
       kCryptBadMsg, {"unsigned attributes other than one time-stamp: 1.2.840.113549.1.9.16.2.14 (a second time-stamp"}},
      {"appended: a certificate the chain does not use", &appended,
       cms([&](auto c, auto) { return CMS_add1_cert(c, stranger.get()) == 1; }), kCryptBadMsg,
       {"certificates the signer's chain does not use: /CN=stranger"}},
      {"appended: the trusted CA's own certificate, a link of the chain", &appended,
       cms([&](auto c, auto) { return CMS_add1_cert(c, ca.get()) == 1; }), kTrustOk, {}},
      {"appended: a revocation list", &appended, cms([&](auto c, auto) { return CMS_add1_crl(c, crl.get()) == 1; }),
       kCryptBadMsg, {"revocation information, which nothing checks"}},
      {"appended: bytes before the information block, length grown", &appended,
       bytes([&](std::string& f) {
         // Inserting 16 bytes moves the block 16 bytes later, so its length field is now at infoAt
         // + 16 + 8. Adding 16 to the length makes it cover the inserted bytes, so the length and
         // the DER disagree by exactly 16.
         f.insert(infoAt, "sixteen slack by");
         const size_t lenAt = infoAt + 16 + 8;  // big-endian
         uint32_t len = 0;
         for (int i = 0; i < 4; ++i) len = (len << 8) | static_cast<unsigned char>(f[lenAt + i]);
         len += 16;
         for (int i = 0; i < 4; ++i) f[lenAt + i] = static_cast<char>((len >> (8 * (3 - i))) & 0xff);
       }),
       kCryptBadMsg, {"the signature length field names 16 bytes beyond the DER signature"}},
      {"appended: information block byte that the signer leaves zero", &appended,
       bytes([&](std::string& f) { f[infoAt] = 1; }), kCryptBadMsg,
       {"unexpected values in the signature information block"}},

      {"PE: re-encoded unchanged", &pe, pkcs7([](auto, auto) { return true; }), kTrustOk, {}},
      {"PE: unsigned attribute of 150 KiB", &pe,
       pkcs7([&](auto, auto si) { return pkcs7Attr(si, kSlackOid, V_ASN1_OCTET_STRING, slack); }), kCryptBadMsg,
       {"unsigned attributes other than one time-stamp: 1.3.6.1.4.1.55555.1 (153"}},
      {"PE: time-stamp token over the signature", &pe,
       pkcs7([&](auto, auto si) { return pkcs7Attr(si, kPeStampOid, V_ASN1_SEQUENCE, stampOf(si->enc_digest)); }),
       kTrustOk, {}},
      {"PE: a certificate the chain does not use", &pe,
       pkcs7([&](auto p, auto) { return PKCS7_add_certificate(p, stranger.get()) == 1; }), kCryptBadMsg,
       {"certificates the signer's chain does not use: /CN=stranger"}},
      {"PE: the signer's certificate twice", &pe,
       pkcs7([&](auto p, auto) { return PKCS7_add_certificate(p, good.get()) == 1; }), kCryptBadMsg,
       {"certificates the signer's chain does not use: /CN=good (a second copy)"}},
      {"PE: a second digest algorithm listed, carrying 150 KiB", &pe,
       pkcs7([&](auto p, auto) {
         // Pushes SHA-512 into the digest list, carrying the 150 KiB as its parameters. This
         // breaks two rules at once, so two lines are expected.
         X509_ALGOR* alg = X509_ALGOR_new();
         ASN1_OCTET_STRING* blob = ASN1_OCTET_STRING_new();
         ASN1_OCTET_STRING_set(blob, reinterpret_cast<const unsigned char*>(slack.data()), static_cast<int>(slack.size()));
         X509_ALGOR_set0(alg, OBJ_nid2obj(NID_sha512), V_ASN1_OCTET_STRING, blob);
         return sk_X509_ALGOR_push(p->d.sign->md_algs, alg) > 0;
       }),
       kCryptBadMsg,
       {"digest algorithm list is not the signer's one algorithm (2 listed)",
        "algorithm parameters where none belong: a listed digest 2.16.840.1.101.3.4.2.3"}},
      {"PE: the signer's digest algorithm with parameters", &pe,
       pkcs7([&](auto, auto si) {
         // Gives the signer's own SHA-256 digest algorithm parameters, which it must not carry.
         ASN1_OCTET_STRING* blob = ASN1_OCTET_STRING_new();
         ASN1_OCTET_STRING_set(blob, reinterpret_cast<const unsigned char*>("slack"), 5);
         return X509_ALGOR_set0(si->digest_alg, OBJ_nid2obj(NID_sha256), V_ASN1_OCTET_STRING, blob) == 1;
       }),
       kCryptBadMsg, {"algorithm parameters where none belong: the signer's digest"}},
      {"PE: bytes after the signature in its entry, entry and table grown", &pe,
       bytes([&](std::string& f) {
         // Eight zero bytes are appended, and both the directory's table size and the entry's own
         // length field at tableAt grow by 8. The signature is then followed by more than its
         // padding.
         f.append(8, '\0');
         SetLe32(f, dir + 4, tableSize + 8);
         SetLe32(f, tableAt, GetLe32(f, tableAt) + 8);
       }),
       kCryptBadMsg, {"is not its signature padded to 8 bytes"}},
      {"PE: table grown over zero bytes", &pe,
       bytes([&](std::string& f) {
         // Only the directory size grows, so 8 bytes lie inside the table but outside its single
         // entry.
         f.append(8, '\0');
         SetLe32(f, dir + 4, tableSize + 8);
       }),
       kCryptBadMsg, {"certificate table holds 8 bytes beyond its one entry"}},
      {"PE: a second entry", &pe,
       bytes([&](std::string& f) {
         // A copy of the whole entry is appended and the table size is doubled, so the table holds
         // two entries.
         f += f.substr(tableAt, tableSize);
         SetLe32(f, dir + 4, tableSize * 2);
       }),
       kCryptBadMsg, {"bytes beyond its one entry"}},
      {"PE: padding that is not zero", &paddedPe, bytes([&](std::string& f) { f.back() = 1; }), kCryptBadMsg,
       {"certificate table entry padding is not zero"}},
      {"PE: data after the table", &pe, bytes([&](std::string& f) { f.append(16, 'x'); }), kTrustBadDigest,
       {"data after the certificate table: 16 bytes"}},
  };
  // One scratch file is reused; each case first rewrites it from its base.
  const std::string file = work_ / "variant.bin";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFile(file, *c.base));
    // Each base must verify before it is edited, so a refusal can only come from the edit.
    ASSERT_EQ(VerifyFile(file, Anchors(pki_->Cert("testca"))).code, kTrustOk) << "the unaltered file verifies";
    ASSERT_TRUE(c.edit(file));
    TrustResult r = VerifyFile(file, Anchors(pki_->Cert("testca")));
    std::string said = r.detail;
    // The detail and the refusals are joined, so an expected line may appear in either one.
    for (const std::string& rule : r.refusals) said += "\n" + rule;
    EXPECT_EQ(r.code, c.code) << std::hex << r.code << said;
    if (c.code == kTrustOk) {
      // An accepted file must carry no refusal at all.
      EXPECT_TRUE(r.refusals.empty()) << said;
    }
    for (const std::string& line : c.lines) EXPECT_NE(said.find(line), std::string::npos) << line << " in:" << said;

    // The tool names the same rules, one line each.
    ProcessResult k = RunProcess({KV_KVSIGN_PATH, "verify", "--ca", pki_->Cert("testca"), file});
    EXPECT_EQ(k.exitCode, c.code == kTrustOk ? 0 : 1) << k.output;
    std::vector<std::string> printed;
    std::istringstream lines(k.output);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("refused: ", 0) == 0) printed.push_back(line.substr(9));
    EXPECT_EQ(printed, r.refusals) << k.output;
  }
}

// What the openssl tool says of a certificate: "-subject" in the one-line form, or
// "-fingerprint" as "AB:CD:...".
std::string CertField(const std::string& pem, const std::string& what) {
  // -sha256 selects the fingerprint's digest, and compat name options print the subject in the
  // /CN=good form.
  ProcessResult r = RunProcess({"/usr/bin/openssl", "x509", "-in", pem, "-noout", "-" + what, "-sha256", "-nameopt", "compat"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  std::string line = r.output.substr(0, r.output.find('\n'));
  // Keeps the text after the first '=' of the first line, for example "/CN=good" from
  // "subject=/CN=good".
  return line.substr(line.find('=') + 1);
}

// A pinned publisher: a chain to the trusted CA is not enough, the signer must be the one named.
TEST_F(PeSignatureTest, PublisherPinAcceptsOnlyThatSigner) {
  const std::string goodSubject = CertField(pki_->Cert("good"), "subject");
  const std::string goodPrint = CertField(pki_->Cert("good"), "fingerprint");  // upper case, colons
  ASSERT_EQ(goodSubject, "/CN=good");
  // 95 characters are 32 bytes as 64 hex digits plus 31 colons.
  ASSERT_EQ(goodPrint.size(), 95u);
  std::string plainPrint = goodPrint;
  // plainPrint is the same fingerprint as 64 lower-case hex digits with no colons.
  plainPrint.erase(std::remove(plainPrint.begin(), plainPrint.end(), ':'), plainPrint.end());
  std::transform(plainPrint.begin(), plainPrint.end(), plainPrint.begin(), ::tolower);

  // The keys are the signer plus the carrier, for example "good appended" or "sibling PE".
  std::map<std::string, std::string> packages;  // by signer and carrier
  for (const char* who : {"good", "sibling", "stranger"}) {
    packages[std::string(who) + " appended"] = Package(std::string(who) + ".bin");
    Sign(packages[std::string(who) + " appended"], who);
    packages[std::string(who) + " PE"] = OsslSign(UnsignedPe(), who);
  }
  struct Case {
    const char* name;
    std::string pin;
    const char* signer;
    uint32_t code;
  };
  const Case cases[] = {
      {"no pin: any publisher of a trusted CA", "", "sibling", kTrustOk},
      {"subject of the signer", goodSubject, "good", kTrustOk},
      {"subject, with spaces around", "  " + goodSubject + " ", "good", kTrustOk},
      {"subject of another publisher", goodSubject, "sibling", kTrustSubjectNotTrusted},
      {"fingerprint as the openssl tool prints it", goodPrint, "good", kTrustOk},
      {"fingerprint, plain lower case with a prefix", "sha256:" + plainPrint, "good", kTrustOk},
      {"fingerprint, another publisher", goodPrint, "sibling", kTrustSubjectNotTrusted},
      {"fingerprint of the CA, not of the signer", CertField(pki_->Cert("testca"), "fingerprint"), "good",
       kTrustSubjectNotTrusted},
      {"part of the subject", "/CN=goo", "good", kTrustSubjectNotTrusted},
      {"the pin does not replace the chain", CertField(pki_->Cert("stranger"), "subject"), "stranger",
       kCertUntrustedRoot},
      {"malformed: subject without its slash", "CN=good", "good", kTrustSubjectNotTrusted},
      {"malformed: 63 hex digits", plainPrint.substr(1), "good", kTrustSubjectNotTrusted},
      {"malformed: not hex", "sha256:" + plainPrint.substr(1) + "g", "good", kTrustSubjectNotTrusted},
      {"malformed: another digest", "sha1:" + plainPrint.substr(0, 40), "good", kTrustSubjectNotTrusted},
      {"malformed: only the prefix", "sha256:", "good", kTrustSubjectNotTrusted},
  };
  // Every case is checked on both carriers with the same pin and the same single anchor.
  for (const auto& c : cases) {
    for (const char* carrier : {" appended", " PE"}) {
      SCOPED_TRACE(std::string(c.name) + carrier);
      TrustAnchors anchors = Anchors(pki_->Cert("testca"));
      anchors.signerPin = c.pin;
      TrustResult r = VerifyFile(packages[c.signer + std::string(carrier)], anchors);
      EXPECT_EQ(r.code, c.code) << std::hex << r.code << " " << r.detail;
    }
  }
  // A pin without its slash, a bare prefix, text that is neither subject nor fingerprint, and a
  // short SHA-1 value are all rejected. An empty pin counts as valid.
  for (const char* bad : {"CN=good", "sha256:", "abc", "sha1:0123"}) EXPECT_FALSE(IsValidSignerPin(bad)) << bad;
  for (const std::string& ok : {std::string(), goodSubject, goodPrint}) EXPECT_TRUE(IsValidSignerPin(ok)) << ok;

  // The configuration's label, the installer's message, and the tool's switch.
  toolkit::CLayoutLabels labels;
  // Both labels sit in nested VerticalLayout elements; one gives the CA file and the other the
  // pinned subject.
  ASSERT_TRUE(labels.Parse("<VerticalLayout><VerticalLayout><Label name=\"Publisher_ca\" text=\"" +
                           pki_->Cert("testca") + "\" /><Label name=\"Publisher_signer\" text=\"" + goodSubject +
                           "\" /></VerticalLayout></VerticalLayout>"));
  FuntionImpl::LoadTrustSettings(labels);
  std::wstring message;
  EXPECT_TRUE(FuntionImpl::VerifyEmbeddedSignature(Utf8ToWide(packages["good appended"]).c_str(), message));
  // The sibling chains to the same CA but is not the pinned subject, so it is refused with the
  // not-trusted message.
  EXPECT_FALSE(FuntionImpl::VerifyEmbeddedSignature(Utf8ToWide(packages["sibling appended"]).c_str(), message));
  EXPECT_EQ(message, L"The signature is present, but not trusted.");
  // The settings are held by FuntionImpl itself, so they are cleared to leave later tests
  // unpinned.
  FuntionImpl::SetPublisherCa("");
  FuntionImpl::SetPublisherSigner("");

  const std::string ca = pki_->Cert("testca");
  // A fingerprint pin taken from "good" accepts the PE file that "good" signed.
  ProcessResult r = RunProcess({KV_KVSIGN_PATH, "verify", "--ca", ca, "--signer", goodPrint, packages["good PE"]});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  r = RunProcess({KV_KVSIGN_PATH, "verify", "--ca", ca, "--signer", goodSubject, packages["sibling appended"]});
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_NE(r.output.find("The signature is present, but not trusted."), std::string::npos) << r.output;
  // A malformed pin is a command-line error with exit code 2, even on a package that would verify.
  r = RunProcess({KV_KVSIGN_PATH, "verify", "--ca", ca, "--signer", "CN=good", packages["good appended"]});
  EXPECT_EQ(r.exitCode, 2) << r.output;
}

TEST_F(PeSignatureTest, AppendedSignatureOnAPeFileTakesPrecedence) {
  // A PE file signed by a signer with no trusted chain, then signed again with an appended
  // signature by "good". The file is accepted as Appended, so the untrusted PE signature does not
  // decide the result.
  std::string pe = OsslSign(UnsignedPe(), "stranger");
  Sign(pe, "good");
  TrustResult r = VerifyFile(pe, Anchors(pki_->Cert("testca")));
  EXPECT_EQ(r.code, kTrustOk) << r.detail;
  EXPECT_EQ(r.carrier, Carrier::Appended);
}
