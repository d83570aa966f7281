// Package signatures: the appended CMS signature and the PE certificate table, checked against
// real certificate chains, with osslsigncode as the independent judge of the PE path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <map>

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
  static void SetUpTestSuite() {
    dir_ = new ScopedTempDir();
    pki_ = new TestPki(dir_->path());
    ASSERT_TRUE(pki_->MakeRoot("otherca"));
    ASSERT_TRUE(pki_->MakeRoot("testca"));
    CertOptions expired;
    expired.notBeforeDays = -30;
    expired.notAfterDays = -1;
    CertOptions noEku;
    noEku.eku.clear();
    CertOptions serverAuth;
    serverAuth.eku = "serverAuth";
    CertOptions encipherOnly;
    encipherOnly.keyUsage = "critical,keyEncipherment";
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
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }

  TrustAnchors Anchors(const std::string& ca) const {
    TrustAnchors a;
    a.caFiles.push_back(ca);
    return a;
  }
  std::string Package(const std::string& name, size_t size = 300000) {
    std::string path = work_ / name, data;
    for (size_t i = 0; i < size; ++i) data.push_back(static_cast<char>((i * 7919) >> 3));
    EXPECT_TRUE(WriteFile(path, data));
    return path;
  }
  void Sign(const std::string& path, const std::string& who, const std::string& chain = "") {
    std::string error;
    ASSERT_TRUE(SignAppended(path, pki_->Cert(who), pki_->Key(who), chain, error)) << error;
  }

  // The same layout made with the openssl tool's CMS signer.
  void SignWithOpensslTool(const std::string& path, const std::string& who) {
    const std::string sig = path + ".cms";
    ProcessResult r = RunProcess({"/usr/bin/openssl", "cms", "-sign", "-binary", "-nosmimecap", "-outform", "DER", "-in",
                                  path, "-signer", pki_->Cert(who), "-inkey", pki_->Key(who), "-out", sig});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::string data, der;
    ASSERT_TRUE(ReadFile(path, data) && ReadFile(sig, der));
    unlink(sig.c_str());
    std::string info(12, '\0');
    info[2] = 2;  // PKCS#7
    for (int i = 0; i < 4; ++i) info[8 + i] = static_cast<char>((der.size() >> (8 * (3 - i))) & 0xff);
    ASSERT_TRUE(WriteFile(path, data + der + info + "~Module signature appended~\n"));
  }

  static ScopedTempDir* dir_;
  static TestPki* pki_;
  ScopedTempDir work_;
};

ScopedTempDir* SignatureTest::dir_ = nullptr;
TestPki* SignatureTest::pki_ = nullptr;

int64_t SizeOf(const std::string& path) {
  std::string data;
  return ReadFile(path, data) ? static_cast<int64_t>(data.size()) : -1;
}

}  // namespace

TEST_F(SignatureTest, AppendedSignatureVerifiesToTheTrustedCaAndResigningReplacesIt) {
  std::string pkg = Package("pkg.exe");
  Sign(pkg, "good");
  TrustResult r = VerifyFile(pkg, Anchors(pki_->Cert("testca")));
  EXPECT_EQ(r.code, kTrustOk) << r.detail;
  EXPECT_EQ(r.carrier, Carrier::Appended);
  EXPECT_NE(r.signer.find("good"), std::string::npos);
  EXPECT_EQ(AppendedSignatureStart(pkg), 300000);

  int64_t signedSize = SizeOf(pkg);
  Sign(pkg, "good");
  EXPECT_EQ(AppendedSignatureStart(pkg), 300000);
  EXPECT_NEAR(static_cast<double>(SizeOf(pkg)), static_cast<double>(signedSize), 8.0);
  EXPECT_EQ(VerifyFile(pkg, Anchors(pki_->Cert("testca"))).code, kTrustOk);

  // Only the system's certificates: the development CA is not among them.
  TrustAnchors systemOnly;
  EXPECT_EQ(VerifyFile(pkg, systemOnly).code, kCertUntrustedRoot);
}

// The system's certificates are the store found on disk, bundle or hashed folder: a static
// library's compiled-in default paths play no part.
TEST_F(SignatureTest, TheSystemStoreFoundOnDiskAnchorsTheSignature) {
  std::string pkg = Package("pkg.exe");
  Sign(pkg, "good");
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pkg = Package("pkg.bin");
    if (c.signer) {
      std::string chain;
      if (c.withChain) chain = std::string(c.signer) == "leaf" ? pki_->Cert("inter") : pki_->Cert("mailca");
      if (c.byOpensslTool)
        SignWithOpensslTool(pkg, c.signer);
      else
        Sign(pkg, c.signer, chain);
    }
    if (c.flipAt != -1) {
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
  size_t lenAt = data.size() - 28 - 4;
  tooLong[lenAt] = '\x7f';
  tooShort[lenAt + 3] = static_cast<char>(tooShort[lenAt + 3] - 16);
  // Not a PKCS#7 id type.
  std::string wrongType = data;
  wrongType[data.size() - 28 - 12 + 2] = 1;
  for (const auto& [name, bytes] : {std::pair<const char*, std::string>{"too long", tooLong},
                                    {"too short", tooShort},
                                    {"wrong id type", wrongType}}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(WriteFile(pkg, bytes));
    TrustResult r = VerifyFile(pkg, Anchors(pki_->Cert("testca")));
    EXPECT_NE(r.code, kTrustOk);
    EXPECT_NE(r.code, kTrustNoSignature) << "a damaged signature is not a missing one";
  }
}

TEST_F(SignatureTest, VerifyEmbeddedSignatureMessages) {
  std::string pkg = Package("pkg.bin");
  std::wstring message;
  FuntionImpl::SetPublisherCa(pki_->Cert("testca"));
  std::wstring wpkg(pkg.begin(), pkg.end());
  EXPECT_FALSE(FuntionImpl::VerifyEmbeddedSignature(wpkg.c_str(), message));
  EXPECT_EQ(message, L"The file \"" + wpkg + L"\" is not signed.");
  Sign(pkg, "good");
  EXPECT_TRUE(FuntionImpl::VerifyEmbeddedSignature(wpkg.c_str(), message));
  EXPECT_EQ(message, L"The file \"" + wpkg + L"\" is signed and the signature was verified.");
  ASSERT_TRUE(FlipByte(pkg, 10));
  EXPECT_FALSE(FuntionImpl::VerifyEmbeddedSignature(wpkg.c_str(), message));
  EXPECT_EQ(message, L"Error is: 0x80096010.");
  std::wstring missing = wpkg + L".missing";
  EXPECT_FALSE(FuntionImpl::VerifyEmbeddedSignature(missing.c_str(), message));
  EXPECT_EQ(message, L"An unknown error occurred trying to verify the signature of the \"" + missing + L"\" file.");
  FuntionImpl::SetPublisherCa("");
  EXPECT_FALSE(FuntionImpl::VerifyEmbeddedSignature(L"/dev/null", message));

  // The rows of the table that no check of ours produces still read as documented.
  EXPECT_EQ(FuntionImpl::TrustMessage(kTrustExplicitDistrust, 0, L"x"),
            L"The signature is present, but specifically disallowed.");
  EXPECT_EQ(FuntionImpl::TrustMessage(kTrustSubjectNotTrusted, 0, L"x"), L"The signature is present, but not trusted.");
  EXPECT_EQ(FuntionImpl::TrustMessage(kTrustNoSignature, kTrustProviderUnknown, L"x"), L"The file \"x\" is not signed.");
  EXPECT_EQ(FuntionImpl::TrustMessage(kCryptSecuritySettings, 0, L"x").rfind(L"CRYPT_E_SECURITY_SETTINGS - ", 0), 0u);
  EXPECT_EQ(FuntionImpl::TrustMessage(kTrustOk, 0, std::wstring(400, L'a')).size(), 255u);
  EXPECT_EQ(FuntionImpl::TrustMessage(0x12345, 0, L"x"), L"Error is: 0x12345.");
}

TEST_F(SignatureTest, KvsignCommandLine) {
  std::string pkg = Package("MarkawaySetup.exe");
  const std::string ca = pki_->Cert("testca");
  ProcessResult r = RunProcess({KV_KVSIGN_PATH, "verify", "--ca", ca, pkg});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.output.find("is not signed."), std::string::npos) << r.output;
  r = RunProcess({KV_KVSIGN_PATH, "sign", "--cert", pki_->Cert("leaf"), "--key", pki_->Key("leaf"), "--chain",
                  pki_->Cert("inter"), pkg});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  r = RunProcess({KV_KVSIGN_PATH, "verify", "--ca", ca, pkg});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("is signed and the signature was verified."), std::string::npos) << r.output;
  r = RunProcess({KV_KVSIGN_PATH, "verify", pkg});
  EXPECT_EQ(r.exitCode, 1) << r.output;
  // A key that does not belong to the certificate, and a bad command line.
  r = RunProcess({KV_KVSIGN_PATH, "sign", "--cert", pki_->Cert("good"), "--key", pki_->Key("leaf"), pkg});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.output.find("does not belong"), std::string::npos) << r.output;
  EXPECT_EQ(RunProcess({KV_KVSIGN_PATH, "verify", "--cert", "x", pkg}).exitCode, 2);
  EXPECT_EQ(RunProcess({KV_KVSIGN_PATH, "sign", pkg}).exitCode, 2);
}

TEST_F(SignatureTest, TheOpenDescriptorIsCheckedAndKeepsItsPosition) {
  std::string pkg = Package("pkg.bin");
  Sign(pkg, "good");
  int fd = open(pkg.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(lseek(fd, 123, SEEK_SET), 123);
  // The name now holds other, unsigned bytes: the descriptor still holds the signed file.
  std::string other = Package("other.bin");
  ASSERT_EQ(rename(other.c_str(), pkg.c_str()), 0);
  EXPECT_EQ(VerifyFile(pkg, Anchors(pki_->Cert("testca"))).code, kTrustNoSignature);

  TrustResult r = VerifyDescriptor(fd, Anchors(pki_->Cert("testca")));
  EXPECT_EQ(r.code, kTrustOk) << r.detail;
  FuntionImpl::SetPublisherCa(pki_->Cert("testca"));
  std::wstring message;
  EXPECT_TRUE(FuntionImpl::VerifyEmbeddedSignature(fd, L"/shown/name.exe", message));
  FuntionImpl::SetPublisherCa("");
  EXPECT_EQ(message, L"The file \"/shown/name.exe\" is signed and the signature was verified.");
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 123) << "the position belongs to whoever runs the file next";
  EXPECT_EQ(close(fd), 0) << "the descriptor stays open";

  // Only regular files are checked.
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  r = VerifyDescriptor(pipeFds[0], Anchors(pki_->Cert("testca")));
  EXPECT_EQ(r.code, kTrustNoSignature);
  EXPECT_EQ(r.lastError, kCryptFileError);
  close(pipeFds[0]);
  close(pipeFds[1]);
}

struct FileState {
  bool exists = false;
  bool isLink = false;
  ino_t inode = 0;
  mode_t mode = 0;
  std::string target;  // of a link
  std::string bytes;   // of a file
};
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
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    if (n > 0) f.target.assign(buf, static_cast<size_t>(n));
  } else {
    ReadFile(path, f.bytes);
  }
  return f;
}
bool operator==(const FileState& a, const FileState& b) {
  return a.exists == b.exists && a.isLink == b.isLink && a.inode == b.inode && a.mode == b.mode &&
         a.target == b.target && a.bytes == b.bytes;
}

// kvsign refuses what would end in a package that never verifies, or in a signed copy where the
// original was meant, and leaves everything as it was.
TEST_F(SignatureTest, KvsignSignRefusesAndLeavesTheFileAlone) {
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
    const FileState linkBefore = StateOf(link), realBefore = StateOf(real);
    ProcessResult r = RunProcess({KV_KVSIGN_PATH, "sign", "--cert", pki_->Cert(c.signer), "--key", pki_->Key(c.signer),
                                  c.package});
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    EXPECT_TRUE(StateOf(link) == linkBefore) << "the link was replaced";
    EXPECT_TRUE(StateOf(real) == realBefore) << "the package changed";
    EXPECT_EQ(ListFiles(work_.path()).size(), 2u) << "something was left behind";
  }
}

TEST_F(SignatureTest, KvsignSignWritesOnlyAFileOfItsOwn) {
  // Someone who can write to the package's folder plants a link where a temporary file of a
  // predictable name would go: it must neither receive the signed bytes nor become the package.
  const std::string pkg = Package("pkg.exe"), victim = Package("victim.bin");
  ASSERT_EQ(chmod(pkg.c_str(), 0751), 0);
  ASSERT_EQ(symlink(victim.c_str(), (work_ / "pkg.exe.kvsign-tmp").c_str()), 0);
  const FileState victimBefore = StateOf(victim);
  ProcessResult r = RunProcess({KV_KVSIGN_PATH, "sign", "--cert", pki_->Cert("good"), "--key", pki_->Key("good"), pkg});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(StateOf(victim) == victimBefore);
  FileState signedPkg = StateOf(pkg);
  EXPECT_FALSE(signedPkg.isLink);
  EXPECT_EQ(signedPkg.mode & 07777, 0751u);
  EXPECT_EQ(VerifyFile(pkg, Anchors(pki_->Cert("testca"))).code, kTrustOk);
  EXPECT_EQ(ListFiles(work_.path()).size(), 3u) << "a temporary file was left behind";
}

// The PE path against osslsigncode: what it signs we verify, and where we refuse, it refuses.
class PeSignatureTest : public SignatureTest {
 protected:
  std::string UnsignedPe() {
    std::string path = work_ / "plain.exe";
    EXPECT_TRUE(WriteFile(path, MinimalPe()));
    return path;
  }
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
    ProcessResult r = RunProcess({"/usr/bin/osslsigncode", "verify", "-CAfile", pki_->Cert("testca"), "-in", file});
    return r.exitCode == 0;
  }
  int signings_ = 0;
};

TEST_F(PeSignatureTest, WhatOsslsigncodeSignsWeVerify) {
  std::string plain = UnsignedPe();
  ASSERT_FALSE(OsslVerifies(plain));
  TrustResult r = VerifyFile(plain, Anchors(pki_->Cert("testca")));
  EXPECT_EQ(r.code, kTrustNoSignature);
  EXPECT_EQ(r.lastError, kTrustNoSignature);

  // A certificate file holding the signer and its intermediate.
  std::string leaf, inter, key;
  ASSERT_TRUE(ReadFile(pki_->Cert("leaf"), leaf) && ReadFile(pki_->Cert("inter"), inter));
  ASSERT_TRUE(ReadFile(pki_->Key("leaf"), key));
  ASSERT_TRUE(WriteFile(pki_->Cert("leafchain"), leaf + inter) && WriteFile(pki_->Key("leafchain"), key));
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
    EXPECT_FALSE(OsslVerifies(pe));
  }
}


uint32_t GetLe32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}
void SetLe32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
// Where the certificate-table entry of the data directory lies (PE32+).
size_t SecurityEntry(const std::string& pe) { return GetLe32(pe, 0x3C) + 24 + 144; }
// Bytes of zero padding after the DER signature in the file's single certificate entry.
size_t EntryPadding(const std::string& pe) {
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

// Bytes inside the signature block that no signature covers: every variant is made from a good
// signed file, and each would verify if the block were not checked to be exact.
TEST_F(PeSignatureTest, SlackInsideTheSignatureBlockIsMalformed) {
  std::string appended, pe, paddedPe;
  std::string pkg = Package("pkg.bin");
  Sign(pkg, "good");
  ASSERT_TRUE(ReadFile(pkg, appended));
  // The EC signature's length varies: sign until the entry needs padding.
  const std::string plain = UnsignedPe();
  for (int i = 0; i < 24 && paddedPe.empty(); ++i) {
    std::string data;
    ASSERT_TRUE(ReadFile(OsslSign(plain, "good"), data));
    if (pe.empty()) pe = data;
    if (EntryPadding(data) > 0) paddedPe = data;
  }
  ASSERT_FALSE(paddedPe.empty()) << "no signing needed padding";

  const size_t infoAt = appended.size() - 28 - 12;
  const size_t dir = SecurityEntry(pe);
  const uint32_t tableAt = GetLe32(pe, dir), tableSize = GetLe32(pe, dir + 4);
  struct Case {
    const char* name;
    const std::string* base;
    std::function<void(std::string&)> edit;
  };
  const Case cases[] = {
      {"appended: bytes before the information block, length grown", &appended,
       [&](std::string& f) {
         f.insert(infoAt, "sixteen slack by");
         const size_t lenAt = infoAt + 16 + 8;  // big-endian
         uint32_t len = 0;
         for (int i = 0; i < 4; ++i) len = (len << 8) | static_cast<unsigned char>(f[lenAt + i]);
         len += 16;
         for (int i = 0; i < 4; ++i) f[lenAt + i] = static_cast<char>((len >> (8 * (3 - i))) & 0xff);
       }},
      {"appended: information block byte that the signer leaves zero", &appended,
       [&](std::string& f) { f[infoAt] = 1; }},
      {"PE: table size grown over zero bytes", &pe,
       [&](std::string& f) {
         f.append(8, '\0');
         SetLe32(f, dir + 4, tableSize + 8);
       }},
      {"PE: entry length and table size grown", &pe,
       [&](std::string& f) {
         f.append(8, '\0');
         SetLe32(f, dir + 4, tableSize + 8);
         SetLe32(f, tableAt, GetLe32(f, tableAt) + 8);
       }},
      {"PE: a second entry", &pe,
       [&](std::string& f) {
         f += f.substr(tableAt, tableSize);
         SetLe32(f, dir + 4, tableSize * 2);
       }},
      {"PE: padding that is not zero", &paddedPe, [&](std::string& f) { f.back() = 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = work_ / "variant.bin";
    ASSERT_TRUE(WriteFile(file, *c.base));
    ASSERT_EQ(VerifyFile(file, Anchors(pki_->Cert("testca"))).code, kTrustOk) << "the unaltered file verifies";
    std::string bytes = *c.base;
    c.edit(bytes);
    ASSERT_TRUE(WriteFile(file, bytes));
    TrustResult r = VerifyFile(file, Anchors(pki_->Cert("testca")));
    EXPECT_EQ(r.code, kCryptBadMsg) << std::hex << r.code << " " << r.detail;
  }
}

// What the openssl tool says of a certificate: "-subject" in the one-line form, or
// "-fingerprint" as "AB:CD:...".
std::string CertField(const std::string& pem, const std::string& what) {
  ProcessResult r = RunProcess({"/usr/bin/openssl", "x509", "-in", pem, "-noout", "-" + what, "-sha256", "-nameopt", "compat"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  std::string line = r.output.substr(0, r.output.find('\n'));
  return line.substr(line.find('=') + 1);
}

// A pinned publisher: a chain to the trusted CA is not enough, the signer must be the one named.
TEST_F(PeSignatureTest, PublisherPinAcceptsOnlyThatSigner) {
  const std::string goodSubject = CertField(pki_->Cert("good"), "subject");
  const std::string goodPrint = CertField(pki_->Cert("good"), "fingerprint");  // upper case, colons
  ASSERT_EQ(goodSubject, "/CN=good");
  ASSERT_EQ(goodPrint.size(), 95u);
  std::string plainPrint = goodPrint;
  plainPrint.erase(std::remove(plainPrint.begin(), plainPrint.end(), ':'), plainPrint.end());
  std::transform(plainPrint.begin(), plainPrint.end(), plainPrint.begin(), ::tolower);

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
  for (const auto& c : cases) {
    for (const char* carrier : {" appended", " PE"}) {
      SCOPED_TRACE(std::string(c.name) + carrier);
      TrustAnchors anchors = Anchors(pki_->Cert("testca"));
      anchors.signerPin = c.pin;
      TrustResult r = VerifyFile(packages[c.signer + std::string(carrier)], anchors);
      EXPECT_EQ(r.code, c.code) << std::hex << r.code << " " << r.detail;
    }
  }
  for (const char* bad : {"CN=good", "sha256:", "abc", "sha1:0123"}) EXPECT_FALSE(IsValidSignerPin(bad)) << bad;
  for (const std::string& ok : {std::string(), goodSubject, goodPrint}) EXPECT_TRUE(IsValidSignerPin(ok)) << ok;

  // The configuration's label, the installer's message, and the tool's switch.
  toolkit::CLayoutLabels labels;
  ASSERT_TRUE(labels.Parse("<VerticalLayout><VerticalLayout><Label name=\"Publisher_ca\" text=\"" +
                           pki_->Cert("testca") + "\" /><Label name=\"Publisher_signer\" text=\"" + goodSubject +
                           "\" /></VerticalLayout></VerticalLayout>"));
  FuntionImpl::LoadTrustSettings(labels);
  std::wstring message;
  EXPECT_TRUE(FuntionImpl::VerifyEmbeddedSignature(Utf8ToWide(packages["good appended"]).c_str(), message));
  EXPECT_FALSE(FuntionImpl::VerifyEmbeddedSignature(Utf8ToWide(packages["sibling appended"]).c_str(), message));
  EXPECT_EQ(message, L"The signature is present, but not trusted.");
  FuntionImpl::SetPublisherCa("");
  FuntionImpl::SetPublisherSigner("");

  const std::string ca = pki_->Cert("testca");
  ProcessResult r = RunProcess({KV_KVSIGN_PATH, "verify", "--ca", ca, "--signer", goodPrint, packages["good PE"]});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  r = RunProcess({KV_KVSIGN_PATH, "verify", "--ca", ca, "--signer", goodSubject, packages["sibling appended"]});
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_NE(r.output.find("The signature is present, but not trusted."), std::string::npos) << r.output;
  r = RunProcess({KV_KVSIGN_PATH, "verify", "--ca", ca, "--signer", "CN=good", packages["good appended"]});
  EXPECT_EQ(r.exitCode, 2) << r.output;
}

TEST_F(PeSignatureTest, AppendedSignatureOnAPeFileTakesPrecedence) {
  std::string pe = OsslSign(UnsignedPe(), "stranger");
  Sign(pe, "good");
  TrustResult r = VerifyFile(pe, Anchors(pki_->Cert("testca")));
  EXPECT_EQ(r.code, kTrustOk) << r.detail;
  EXPECT_EQ(r.carrier, Carrier::Appended);
}
