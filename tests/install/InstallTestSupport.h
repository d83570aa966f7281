#pragma once
// Fixtures of the install tests: certificates made on the spot (expired, wrong purpose, other
// CAs, intermediates) and a minimal valid PE image for the Authenticode path.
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

}  // namespace kvtest
