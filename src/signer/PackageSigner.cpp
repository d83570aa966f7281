// The package signer: only the publisher's tools (kvsign) and the tests link it; the installer
// only checks signatures.
#include "signer/PackageSigner.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "install/SignatureInternals.h"
#include "platform/FileDescriptor.h"

namespace codesign {

using namespace internal;

bool SignAppended(const std::string& path, const std::string& certFile, const std::string& keyFile,
                  const std::string& chainFile, std::string& error) {
  ERR_clear_error();
  auto fail = [&error](const std::string& what) {
    error = what;
    std::string ssl = OpenSslErrors();
    if (!ssl.empty()) error += ": " + ssl;
    return false;
  };
  BioPtr certBio(BIO_new_file(certFile.c_str(), "r"));
  X509Ptr cert(certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return fail("cannot read the certificate " + certFile);
  BioPtr keyBio(BIO_new_file(keyFile.c_str(), "r"));
  // No pass-phrase prompt: a build tool must not wait for a terminal.
  pem_password_cb* noPrompt = [](char*, int, int, void*) { return 0; };
  KeyPtr key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPrompt, nullptr) : nullptr);
  if (!key) return fail("cannot read the private key " + keyFile);
  if (X509_check_private_key(cert.get(), key.get()) != 1) return fail("the key does not belong to the certificate");
  // The check every installer applies: a signature by any other certificate never verifies.
  if (!MeantForCodeSigning(cert.get(), true))
    return fail("the certificate " + certFile + " (" + SubjectOf(cert.get()) +
                ") is not meant for code signing: its extended key usage lacks codeSigning or its key usage "
                "lacks digitalSignature");
  CertStackPtr chain(sk_X509_new_null());
  if (!chainFile.empty()) {
    BioPtr chainBio(BIO_new_file(chainFile.c_str(), "r"));
    if (!chainBio) return fail("cannot read the chain " + chainFile);
    while (X509* c = PEM_read_bio_X509(chainBio.get(), nullptr, nullptr, nullptr)) sk_X509_push(chain.get(), c);
    ERR_clear_error();
    if (sk_X509_num(chain.get()) == 0) return fail("no certificate in " + chainFile);
  }

  // The package is replaced by a new file under its name: through a symbolic link that would
  // swap the link for a signed copy and leave the file it points to unsigned.
  int openError = 0;
  platform::CFileDescriptor in(platform::OpenForReading(path, true, openError));
  if (!in.IsOpen() && openError == platform::SymlinkError())
    return fail(path + " is a symbolic link; sign the file it points to");
  if (!in.IsOpen()) return fail("cannot open " + path + ": " + std::strerror(openError));
  const int permissions = platform::FilePermissions(in.Get());
  int64_t dataLen = AppendedSignatureStart(in.Get());
  if (dataLen < 0 || permissions < 0) return fail(path + " is not a readable regular file");
  RangeSource source{in.Get(), 0, static_cast<uint64_t>(dataLen), false};
  BioPtr data = NewRangeBio(source);
  const unsigned flags = CMS_BINARY | CMS_DETACHED | CMS_NOSMIMECAP | CMS_PARTIAL;
  CmsPtr cms(CMS_sign(cert.get(), key.get(), chain.get(), nullptr, flags));
  if (!cms || CMS_final(cms.get(), data.get(), nullptr, flags & ~CMS_PARTIAL) != 1 || source.failed)
    return fail("signing failed");
  unsigned char* der = nullptr;
  int derLen = i2d_CMS_ContentInfo(cms.get(), &der);
  if (derLen <= 0) return fail("cannot encode the signature");
  std::string signature(reinterpret_cast<char*>(der), static_cast<size_t>(derLen));
  OPENSSL_free(der);

  unsigned char info[kInfoLen] = {};
  std::memcpy(info, kInfoHead, sizeof kInfoHead);
  uint32_t len = static_cast<uint32_t>(derLen);
  info[8] = static_cast<unsigned char>(len >> 24);
  info[9] = static_cast<unsigned char>(len >> 16);
  info[10] = static_cast<unsigned char>(len >> 8);
  info[11] = static_cast<unsigned char>(len);

  // The signed file replaces the original in one step, with the original's permissions. The
  // temporary file is new and ours: an unpredictable name, created exclusively, never through a
  // link someone else put in the folder.
  std::string tmp;
  platform::CFileDescriptor out;
  for (int attempt = 0; attempt < 8 && !out.IsOpen(); ++attempt) {
    unsigned char random[8];
    if (RAND_bytes(random, sizeof random) != 1) return fail("no random bytes for a temporary name");
    static const char kHex[] = "0123456789abcdef";
    tmp = path + ".kvsign-";
    for (unsigned char b : random) {
      tmp.push_back(kHex[b >> 4]);
      tmp.push_back(kHex[b & 0x0f]);
    }
    int createError = 0;
    out.Reset(platform::CreateExclusive(tmp, 0600, createError));
    if (!out.IsOpen() && createError != platform::AlreadyExistsError())
      return fail("cannot create " + tmp + ": " + std::strerror(createError));
  }
  if (!out.IsOpen()) return fail("cannot create a temporary file next to " + path);
  bool ok = true;
  std::vector<char> buf(1 << 16);
  for (uint64_t at = 0; ok && at < static_cast<uint64_t>(dataLen);) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(dataLen) - at, buf.size()));
    ok = ReadAt(in.Get(), at, buf.data(), n) && platform::WriteFully(out.Get(), buf.data(), n);
    at += n;
  }
  ok = ok && platform::WriteFully(out.Get(), signature.data(), signature.size()) &&
       platform::WriteFully(out.Get(), info, kInfoLen) && platform::WriteFully(out.Get(), kMarker, kMarkerLen);
  ok = platform::FinishFile(out, static_cast<unsigned>(permissions)) && ok;
  if (!ok) {
    platform::RemoveName(tmp);
    return fail("cannot write the signed copy " + tmp);
  }
  int renameError = 0;
  if (!platform::RenameOver(tmp, path, renameError)) {
    platform::RemoveName(tmp);
    return fail("cannot replace " + path + ": " + std::strerror(renameError));
  }
  return true;
}

}  // namespace codesign
