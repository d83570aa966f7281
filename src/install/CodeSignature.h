#pragma once
// Code signatures embedded in packages, checked with OpenSSL. Two carriers:
//  - appended, in the layout of signed kernel modules: the signed bytes, a DER CMS SignedData
//    (detached, over those bytes), a 12-byte information block (id type 2 = PKCS#7, the CMS
//    length big-endian in its last 4 bytes) and the marker "~Module signature appended~\n";
//  - the certificate table of a PE file (Authenticode: PKCS#7 over SpcIndirectDataContent
//    holding the image digest).
// The signer's certificate must chain to a trusted root (the system's certificates plus the
// configured publisher CAs), be valid now, and be meant for code signing. A signature that
// only matches the bytes proves nothing about who made them, so the chain is always checked.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace codesign {

// Result codes, with the values of the Windows trust provider that the install flow maps to
// its messages.
constexpr uint32_t kTrustOk = 0;
constexpr uint32_t kTrustProviderUnknown = 0x800B0001;
constexpr uint32_t kTrustSubjectFormUnknown = 0x800B0003;
constexpr uint32_t kTrustSubjectNotTrusted = 0x800B0004;
constexpr uint32_t kTrustNoSignature = 0x800B0100;
constexpr uint32_t kCertExpired = 0x800B0101;
constexpr uint32_t kCertUntrustedRoot = 0x800B0109;
constexpr uint32_t kCertChaining = 0x800B010A;
constexpr uint32_t kCertRevoked = 0x800B010C;
constexpr uint32_t kCertWrongUsage = 0x800B0110;
constexpr uint32_t kTrustExplicitDistrust = 0x800B0111;
constexpr uint32_t kTrustNoSignerCert = 0x80096002;
constexpr uint32_t kTrustCertSignature = 0x80096004;
constexpr uint32_t kTrustBadDigest = 0x80096010;
constexpr uint32_t kTrustBasicConstraints = 0x80096019;
constexpr uint32_t kCryptFileError = 0x80092003;
constexpr uint32_t kCryptBadMsg = 0x8009200D;
constexpr uint32_t kCryptSecuritySettings = 0x80092026;
constexpr uint32_t kBadAlgorithm = 0x80090008;

enum class Carrier { None, Appended, Authenticode };

// The one unsigned attribute a signature may carry is a time-stamp token (RFC 3161) over its
// signature value, of at most this many bytes (the DER of the whole attribute). A token that
// carries its authority's RSA-4096 certificate and the issuing CA's is about 4.5 KiB; 8 KiB
// leaves room for longer names and extensions or one more certificate, and keeps small what
// anyone could add inside a token of their own making, where the unsigned data refused
// otherwise runs to hundreds of KiB.
constexpr size_t kMaxTimestampLen = 8192;

struct TrustResult {
  uint32_t code = kTrustNoSignature;
  // What the trust provider would leave as the thread's last error: for kTrustNoSignature it
  // tells "no signature" (kTrustNoSignature, kTrustSubjectFormUnknown) from "could not read"
  // (kCryptFileError).
  uint32_t lastError = 0;
  Carrier carrier = Carrier::None;
  std::string detail;   // for the log: what exactly failed
  std::string signer;   // subject of the signer certificate, when one was found
  // Each exact-structure rule the signature breaks, one line each: data inside the signature
  // that nothing authenticates (unsigned attributes but one bounded time-stamp, certificates
  // the signer's chain does not use, bytes of a PE certificate table beyond its one entry, ...).
  // Any of them refuses the file even when the signature and chain verify; `detail` then names
  // only what else failed.
  std::vector<std::string> refusals;
};

struct TrustAnchors {
  bool systemStore = true;           // the system's trust store (platform::SystemTrustStore)
  std::vector<std::string> caFiles;  // PEM files of further trusted roots
  // The one publisher whose packages are accepted; empty accepts any signer with a trusted
  // chain. Either the SHA-256 fingerprint of the signer certificate's DER (64 hex digits;
  // colons, case and a leading "sha256:" do not matter) or the signer certificate's subject
  // exactly as TrustResult::signer gives it ("/C=.../O=.../CN=...", compared as text). A valid
  // chain from another signer, or a pin that is neither form, fails with kTrustSubjectNotTrusted.
  std::string signerPin;
};

// Whether `pin` is usable as TrustAnchors::signerPin (an empty one pins nothing and is valid).
bool IsValidSignerPin(const std::string& pin);

// Checks the file open on `fd` (a regular file): reads by offset only, so the descriptor's
// position is left as it was, and never closes it. Whoever then runs the file from the same
// descriptor runs exactly the bytes that were checked.
TrustResult VerifyDescriptor(int fd, const TrustAnchors& anchors);
// Opens the file read-only and checks it through its descriptor.
TrustResult VerifyFile(const std::string& path, const TrustAnchors& anchors);

// Length of the signed part when the file ends in an appended signature, else the whole size;
// -1 when the file cannot be read.
int64_t AppendedSignatureStart(const std::string& path);

}  // namespace codesign
