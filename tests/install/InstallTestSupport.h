#pragma once
// Fixtures of the install tests: certificates made on the spot (expired, wrong purpose, other
// CAs, intermediates) and a minimal valid PE image for the Authenticode path.
#include <openssl/cms.h>
#include <openssl/pkcs7.h>

#include <functional>
#include <string>
#include <vector>

namespace kvtest {

struct CertOptions {
  bool isCa = false;
  std::string eku = "codeSigning";  // extendedKeyUsage value; empty for none
  std::string keyUsage;             // keyUsage value; empty for the usual one of a CA or a signer
  long notBeforeDays = -1;           // validity relative to now
  long notAfterDays = 365;
};

// Certificates and EC keys written as PEM files into one folder: NAME.pem and NAME.key.
class TestPki {
 public:
  explicit TestPki(const std::string& dir) : dir_(dir) {}
  // A self-signed root.
  bool MakeRoot(const std::string& name);
  // A certificate for `name` issued by `issuer` (a name made here before).
  bool MakeCert(const std::string& name, const std::string& issuer, const CertOptions& options);
  std::string Cert(const std::string& name) const { return dir_ + "/" + name + ".pem"; }
  std::string Key(const std::string& name) const { return dir_ + "/" + name + ".key"; }

 private:
  std::string dir_;
};

// A small PE32+ console program (one .text section), unsigned.
std::string MinimalPe();

// Flips one bit of the byte at `offset` in the file.
bool FlipByte(const std::string& path, long long offset);

// Hostile variants of a signed package, made with OpenSSL from a good one: the signature is
// decoded, `edit` changes it, and it is encoded back in place (an appended signature with its
// length; a PE certificate table as one entry padded with zeros, the directory entry updated).
// Edits that touch only what the signature does not cover leave it verifying cryptographically.
bool EditAppendedSignature(const std::string& path, const std::function<bool(CMS_ContentInfo*)>& edit);
bool EditPeSignature(const std::string& path, const std::function<bool(PKCS7*)>& edit);

// An RFC 3161 time-stamp token (the DER of its ContentInfo) whose imprint is the SHA-256 of
// `stamped`, signed by the TSA certificate and key given, which it carries, with `extraCerts`
// more copies of that certificate.
std::string MakeTimestampToken(const std::string& tsaCert, const std::string& tsaKey, const std::string& stamped,
                               int extraCerts = 0);

}  // namespace kvtest
