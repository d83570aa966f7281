/*
 * Checks the code signature of a downloaded file, which it carries in one of two ways: a signature
 * appended after the data, followed by an information block and an end marker, or the certificate
 * table of a PE file. VerifyDescriptor looks for the appended trailer first and falls back to the
 * PE layout. Each path parses the signature's DER strictly and collects refusals, which are bytes
 * or structures that no signature covers. It then lets OpenSSL check the signature over the data,
 * and CheckChain builds the signer's chain to the configured anchors and applies the code-signing
 * usage rules and the publisher pin. WithRefusals turns an otherwise passing result into its first
 * refusal, so a file passes only with no refusal at all.
 */
#include "CodeSignature.h"
#include "SignatureInternals.h"
#include "SignedDataRules.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/FileDescriptor.h"
#include "platform/Text.h"
#include "platform/TrustStore.h"

namespace codesign {

namespace internal {

// Drains this thread's OpenSSL error queue, oldest first, into one "; "-separated line; an empty
// queue gives an empty string. Because it empties the queue, callers peek at an error before
// calling it.
std::string OpenSslErrors() {
  std::string text;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

// Callers build the detail, OpenSslErrors included, before the call, so clearing the queue here
// loses nothing and keeps stale errors out of a later check's ERR_peek_error.
TrustResult Fail(uint32_t code, uint32_t lastError, Carrier carrier, const std::string& detail) {
  TrustResult r;
  r.code = code;
  r.lastError = lastError;
  r.carrier = carrier;
  r.detail = detail;
  ERR_clear_error();
  return r;
}

// Callers treat false as a read error, distinct from "the layout is not there".
bool ReadAt(int fd, uint64_t offset, void* out, size_t len) { return platform::ReadFullyAt(fd, out, len, offset); }

// The top byte is widened before its shift because shifting a promoted int holding 0x80 or more
// left by 24 would overflow it. Bytes 01 02 03 04 give 0x04030201.
uint32_t Le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// BIO read callback over the file window starting at offset with left bytes to go. A failed or
// empty read marks the source failed and ends the stream, so the caller can tell a read error from
// the end of the data, which OpenSSL alone cannot.
int RangeRead(BIO* b, char* out, size_t len, size_t* readbytes) {
  auto* s = static_cast<RangeSource*>(BIO_get_data(b));
  *readbytes = 0;
  if (s->left == 0 || s->failed) return 0;
  size_t want = len < s->left ? len : static_cast<size_t>(s->left);
  int64_t n = platform::ReadAt(s->fd, out, want, s->offset);
  if (n <= 0) {
    s->failed = true;
    return 0;
  }
  size_t got = static_cast<size_t>(n);
  s->offset += got;
  s->left -= got;
  *readbytes = got;
  return 1;
}

// End of file means the window is used up; flush succeeds as a no-op, and every other control is
// unsupported.
long RangeCtrl(BIO* b, int cmd, long, void*) {
  auto* s = static_cast<RangeSource*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_EOF: return s->left == 0 ? 1 : 0;
    case BIO_CTRL_FLUSH: return 1;
    default: return 0;
  }
}

// The BIO counts as initialised at once; its data pointer is set afterwards by NewRangeBio.
int RangeCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

// Built once through a function-local static, whose initialisation C++ makes thread-safe, and
// shared by every range BIO for the life of the process.
BIO_METHOD* RangeMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "file range");
    BIO_meth_set_read_ex(m, RangeRead);
    BIO_meth_set_ctrl(m, RangeCtrl);
    BIO_meth_set_create(m, RangeCreate);
    return m;
  }();
  return method;
}

// The BIO borrows the source and does not own it: the source must outlive it, as in
// VerifyAppended, where source is declared before data and so destroyed after it.
BioPtr NewRangeBio(RangeSource& source) {
  BIO* b = BIO_new(RangeMethod());
  if (b) BIO_set_data(b, &source);
  return BioPtr(b);
}

// Length of the DER value at the start of `der` (tag, length and contents), or -1 when it has no
// definite length or does not fit.
int64_t DerValueLength(const std::string& der) {
  // Example: a value starting 30 82 01 00 has a four-byte header and 256 content bytes, giving
  // 260.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  long contentLen = 0;
  int tag = 0, cls = 0;
  int flags = ASN1_get_object(&p, &contentLen, &tag, &cls, static_cast<long>(der.size()));
  // ASN1_get_object queues errors on bad input; they are cleared so they do not turn up in a later
  // check's report.
  ERR_clear_error();
  // 0x80: error or too long for the input; 0x21: constructed with indefinite length.
  if ((flags & 0x80) || flags == 0x21) return -1;
  return static_cast<int64_t>(p - reinterpret_cast<const unsigned char*>(der.data())) + contentLen;
}

// dataLen is the number of bytes the signature covers, all of them before sigOffset; present is
// true once the marker is found, even when the length then fails its checks.
struct AppendedLayout {
  bool present = false;
  uint64_t dataLen = 0;
  uint64_t sigOffset = 0;
  uint32_t sigLen = 0;
  unsigned char head[8] = {};  // the information block before the length
};

// Reads the trailer; present is false when the file does not end in the marker.
bool ReadAppendedLayout(int in, uint64_t size, AppendedLayout& out, std::string& problem) {
  // Reset first, so a file without the trailer always comes back with present false.
  out = AppendedLayout();
  // A file too short to hold the information block and the marker simply has no trailer: true, not
  // an error.
  if (size < kMarkerLen + kInfoLen) return true;
  char marker[kMarkerLen];
  if (!ReadAt(in, size - kMarkerLen, marker, kMarkerLen)) return false;
  if (std::memcmp(marker, kMarker, kMarkerLen) != 0) return true;
  unsigned char info[kInfoLen];
  if (!ReadAt(in, size - kMarkerLen - kInfoLen, info, kInfoLen)) return false;
  out.present = true;
  std::memcpy(out.head, info, sizeof out.head);
  // The signature length is read big-endian from bytes 8..11 of the block, unlike the
  // little-endian PE fields.
  out.sigLen = (static_cast<uint32_t>(info[8]) << 24) | (info[9] << 16) | (info[10] << 8) | info[11];
  uint64_t trailer = kMarkerLen + kInfoLen;
  if (out.sigLen == 0 || out.sigLen > kMaxSignatureLen || out.sigLen > size - trailer) {
    problem = "appended signature length " + std::to_string(out.sigLen) + " does not fit the file";
    return true;
  }
  // Layout from the start: data, signature, information block, marker. For a file of S bytes with
  // a signature of L bytes, the data is the first S - trailer - L bytes.
  out.sigOffset = size - trailer - out.sigLen;
  out.dataLen = out.sigOffset;
  return true;
}

// Returns a usable store even when some anchors failed to load; problem then holds only the last
// failure, since each one overwrites it. Empty CA file names are skipped, and the queued load
// errors are cleared before returning.
X509_STORE* NewStore(const TrustAnchors& anchors, std::string& problem) {
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  if (anchors.systemStore) {
    // The system's store found on disk: a statically linked library's default paths are its
    // build machine's, not this one's.
    const platform::TrustStore system = platform::SystemTrustStore();
    if (!system.file.empty() && X509_STORE_load_file(store, system.file.c_str()) != 1)
      problem = "cannot load the system's CA file " + system.file;
    if (!system.folder.empty() && X509_STORE_load_path(store, system.folder.c_str()) != 1)
      problem = "cannot use the system's CA folder " + system.folder;
  }
  for (const auto& file : anchors.caFiles) {
    if (file.empty()) continue;
    if (X509_STORE_load_file(store, file.c_str()) != 1) problem = "cannot load CA file " + file;
  }
  ERR_clear_error();
  return store;
}

// Groups OpenSSL's verify errors into this module's codes; any error not listed, such as a chain
// that cannot be built for another reason, maps to kCertChaining.
uint32_t MapVerifyError(int err) {
  switch (err) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      return kCertExpired;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return kCertUntrustedRoot;
    case X509_V_ERR_CERT_REJECTED:
      return kTrustExplicitDistrust;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
      return kTrustCertSignature;
    case X509_V_ERR_INVALID_PURPOSE:
      return kCertWrongUsage;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
      return kTrustBasicConstraints;
    case X509_V_ERR_CERT_REVOKED:
      return kCertRevoked;
    default:
      return kCertChaining;
  }
}

// The whole subject as one line (not cut short: a publisher pin compares all of it).
std::string SubjectOf(X509* cert) {
  // OpenSSL allocates the line when given no buffer, in the "/key=value/..." form a subject pin is
  // written in; the pin is compared to it exactly, case and all.
  char* line = X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0);
  std::string text = line ? line : "";
  OPENSSL_free(line);
  return text;
}

struct SignerPin {
  enum class Kind { None, Fingerprint, Subject, Malformed } kind = Kind::None;
  std::string value;  // lower-case hex digits, or the subject line
};

// Trimmed text: empty means no pin, a leading '/' means a subject line. Anything else is
// lower-cased, loses an optional "sha256:" prefix and its colons, and must then be exactly 64 hex
// digits: "SHA256:AB:CD:..." with 32 pairs is a fingerprint, "ab:cd" is malformed.
SignerPin ParseSignerPin(const std::string& text) {
  SignerPin pin;
  std::string t = platform::Trim(text);
  if (t.empty()) return pin;
  if (t[0] == '/') {
    pin.kind = SignerPin::Kind::Subject;
    pin.value = t;
    return pin;
  }
  t = platform::Lower(t);
  if (t.compare(0, 7, "sha256:") == 0) t.erase(0, 7);
  for (char c : t) {
    if (c == ':') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      pin.kind = SignerPin::Kind::Malformed;
      return pin;
    }
    pin.value.push_back(c);
  }
  pin.kind = pin.value.size() == 64 ? SignerPin::Kind::Fingerprint : SignerPin::Kind::Malformed;
  return pin;
}

// Lower-case hex with no separators, the same form ParseSignerPin leaves a pin in; a failed digest
// gives an empty string, which never equals a 64-digit pin.
std::string Sha256FingerprintOf(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, EVP_sha256(), md, &len) != 1) return std::string();
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(kHex[md[i] >> 4]);
    hex.push_back(kHex[md[i] & 0x0f]);
  }
  return hex;
}

// Fit for code signing: a certificate that restricts its extended key usage must allow code
// signing (one without the extension is not restricted), and the signer, when it restricts its
// key usage, must allow digital signatures.
bool MeantForCodeSigning(X509* cert, bool isSigner) {
  // The extension flags are read first; both usage tests below rely on them.
  uint32_t flags = X509_get_extension_flags(cert);
  bool hasEku = (flags & EXFLAG_XKUSAGE) != 0;
  uint32_t eku = X509_get_extended_key_usage(cert);
  if (hasEku && (eku & (XKU_CODE_SIGN | XKU_ANYEKU)) == 0) return false;
  if (isSigner && (flags & EXFLAG_KUSAGE) && !(X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE)) return false;
  return true;
}

// The signer's chain to a trusted root, valid now, and every certificate in it meant for code
// signing; the message's certificates must all be links of that chain (a refusal otherwise).
TrustResult CheckChain(X509* signer, STACK_OF(X509) * untrusted, const TrustAnchors& anchors, Carrier carrier,
                       const SignedDataShape& shape, Refusals& refusals) {
  // Order: build and verify the chain, check every certificate's usage, record certificate
  // refusals, then apply the pin. A chain that fails to verify returns before the pin is looked
  // at.
  std::string storeProblem;
  StorePtr store(NewStore(anchors, storeProblem));
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  // The message's own certificates are passed as untrusted intermediates; only the store built
  // from the anchors can supply a root.
  if (!store || !ctx || X509_STORE_CTX_init(ctx.get(), store.get(), signer, untrusted) != 1)
    return Fail(kCertChaining, 0, carrier, "cannot set up the certificate check");
  if (X509_verify_cert(ctx.get()) != 1) {
    int err = X509_STORE_CTX_get_error(ctx.get());
    std::string detail = std::string("signer certificate: ") + X509_verify_cert_error_string(err) + " (" +
                         SubjectOf(signer) + ")";
    // The store's load problem is added only here, where a missing anchor could explain the
    // failure.
    if (!storeProblem.empty()) detail += "; " + storeProblem;
    TrustResult r = Fail(MapVerifyError(err), 0, carrier, detail);
    r.signer = SubjectOf(signer);
    return r;
  }
  // The chain belongs to ctx and stays valid only while ctx lives; index 0 is the signer, which
  // alone gets the key-usage test.
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    X509* cert = sk_X509_value(chain, i);
    if (!MeantForCodeSigning(cert, i == 0)) {
      TrustResult r = Fail(kCertWrongUsage, 0, carrier, "certificate not meant for code signing: " + SubjectOf(cert));
      r.signer = SubjectOf(signer);
      return r;
    }
  }
  // Certificates outside the chain become refusals, not a failure, so the pin is still checked and
  // reported.
  CheckCertificatesUsed(shape, chain, refusals);
  // A trusted chain says a known CA vouches for the signer; the pin says which of the CA's
  // publishers this product takes packages from.
  const SignerPin pin = ParseSignerPin(anchors.signerPin);
  bool pinned = true;
  std::string pinProblem;
  switch (pin.kind) {
    case SignerPin::Kind::None: break;
    case SignerPin::Kind::Subject:
      // pinProblem is set whatever the comparison gives and is used only when pinned is false.
      pinned = SubjectOf(signer) == pin.value;
      pinProblem = "signer is not the configured publisher " + pin.value;
      break;
    case SignerPin::Kind::Fingerprint:
      pinned = Sha256FingerprintOf(signer) == pin.value;
      pinProblem = "signer certificate's SHA-256 fingerprint " + Sha256FingerprintOf(signer) +
                   " is not the configured publisher's";
      break;
    case SignerPin::Kind::Malformed:
      pinned = false;
      pinProblem = "the configured publisher is neither a SHA-256 fingerprint nor a subject: " + anchors.signerPin;
      break;
  }
  if (!pinned) {
    TrustResult r = Fail(kTrustSubjectNotTrusted, 0, carrier, pinProblem + " (" + SubjectOf(signer) + ")");
    r.signer = SubjectOf(signer);
    return r;
  }
  TrustResult r;
  r.code = kTrustOk;
  r.carrier = carrier;
  r.signer = SubjectOf(signer);
  return r;
}

// The result with the exact-structure rules the signature breaks: they refuse a file whose
// signature and chain verify, and are listed beside any other failure.
TrustResult WithRefusals(TrustResult r, const Refusals& refusals) {
  // Every refusal's rule is listed, in the order found. The code changes only for an otherwise
  // passing result, to the first refusal's code, with lastError cleared; a failing result keeps
  // its own code.
  for (const Refusal& refusal : refusals) r.refusals.push_back(refusal.rule);
  if (r.code == kTrustOk && !refusals.empty()) {
    r.code = refusals.front().code;
    r.lastError = 0;
  }
  return r;
}

TrustResult VerifyAppended(int in, const AppendedLayout& layout, const TrustAnchors& anchors) {
  const Carrier carrier = Carrier::Appended;
  // The identifier byte is checked before anything is read from the signature itself.
  if (layout.head[2] != kIdPkcs7) return Fail(kCryptBadMsg, 0, carrier, "appended signature is not PKCS#7");
  // Nothing signs the trailer or the signature's own bytes except where the signature says: each
  // byte it does not account for is a refusal, and the check goes on to name the others.
  Refusals refusals;
  // The lambda captures refusals by reference, so refusals added after this line still reach each
  // result it wraps.
  auto refuse = [&refusals](const TrustResult& r) { return WithRefusals(r, refusals); };
  // The rest of the block must match kInfoHead byte for byte; a mismatch is a refusal and the
  // check goes on.
  if (std::memcmp(layout.head, kInfoHead, sizeof kInfoHead) != 0)
    refusals.push_back({kCryptBadMsg, "unexpected values in the signature information block"});
  // sigLen is at most kMaxSignatureLen here, as ReadAppendedLayout set a problem otherwise and the
  // caller refused the file.
  std::string der(layout.sigLen, '\0');
  if (!ReadAt(in, layout.sigOffset, &der[0], der.size()))
    return refuse(Fail(kTrustNoSignature, kCryptFileError, carrier, "read error"));
  // The length field must name exactly the DER value: bytes between the value and the
  // information block would be covered by nothing.
  const int64_t valueLen = DerValueLength(der);
  // A value claiming more bytes than the field holds already comes back as -1 from DerValueLength.
  if (valueLen <= 0)
    return refuse(Fail(kCryptBadMsg, 0, carrier, "the signature length field does not match the DER signature"));
  if (valueLen != static_cast<int64_t>(der.size())) {
    refusals.push_back({kCryptBadMsg, "the signature length field names " +
                                          std::to_string(der.size() - static_cast<size_t>(valueLen)) +
                                          " bytes beyond the DER signature"});
    // Only the DER value itself is parsed from here on.
    der.resize(static_cast<size_t>(valueLen));
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
  // d2i advances p past the bytes it used, which the next test compares with the end of the value.
  if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed)
    return refuse(Fail(kCryptBadMsg, 0, carrier, "appended signature is not a CMS SignedData: " + OpenSslErrors()));
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
    return refuse(Fail(kCryptBadMsg, 0, carrier, "bytes after the DER signature"));
  // The signature must be detached: what it signs are the file's data bytes, read through the
  // range BIO.
  if (CMS_is_detached(cms.get()) != 1)
    return refuse(Fail(kCryptBadMsg, 0, carrier, "appended signature carries its own content"));
  if (sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())) != 1)
    return refuse(Fail(kCryptBadMsg, 0, carrier, "appended signature must have exactly one signer"));
  SignedDataShape shape;
  std::string problem;
  if (!ReadSignedDataShape(der, shape, problem))
    return refuse(Fail(kCryptBadMsg, 0, carrier, "appended signature " + problem));
  // Unsigned parts the rules reject are added as refusals; the check goes on.
  CheckUnsignedParts(shape, refusals);

  // The window covers the data from byte 0 up to the signature.
  RangeSource source{in, 0, layout.dataLen, false};
  BioPtr data = NewRangeBio(source);
  if (!data) return refuse(Fail(kCryptBadMsg, 0, carrier, "out of memory"));
  // CMS_NO_SIGNER_CERT_VERIFY limits this call to the signature over the data; the signer's chain
  // is left to CheckChain and its own store. CMS_BINARY keeps the bytes untranslated.
  int ok = CMS_verify(cms.get(), nullptr, nullptr, data.get(), nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY);
  // A read error stops the stream early, which CMS_verify would report as a mismatch; checking
  // failed first names it as a read error.
  if (source.failed) return refuse(Fail(kTrustNoSignature, kCryptFileError, carrier, "read error"));
  if (ok != 1) {
    // Peeking leaves the queue intact for OpenSslErrors in the fallback message.
    unsigned long e = ERR_peek_error();
    if (ERR_GET_LIB(e) == ERR_LIB_CMS && ERR_GET_REASON(e) == CMS_R_SIGNER_CERTIFICATE_NOT_FOUND)
      return refuse(Fail(kTrustNoSignerCert, 0, carrier, "signer certificate not included"));
    return refuse(Fail(kTrustBadDigest, 0, carrier, "signature does not match the file: " + OpenSslErrors()));
  }
  SignerStackPtr signers(CMS_get0_signers(cms.get()));
  // The message's certificates become the untrusted intermediates CheckChain builds from.
  CertStackPtr certs(CMS_get1_certs(cms.get()));
  if (!signers || sk_X509_num(signers.get()) != 1)
    return refuse(Fail(kTrustNoSignerCert, 0, carrier, "no signer certificate"));
  TrustResult r = CheckChain(sk_X509_value(signers.get(), 0), certs.get(), anchors, carrier, shape, refusals);
  return refuse(r);
}

// All offsets are file offsets; tableOffset and tableSize stay 0 when the file has no
// certificate-table entry.
struct PeLayout {
  bool isPe = false;
  uint64_t checksumOffset = 0;
  uint64_t securityEntryOffset = 0;
  uint32_t tableOffset = 0;
  uint32_t tableSize = 0;
};

// Anything that is not a PE image gives true with isPe false; false means only a read error on the
// directory entry.
bool ReadPeLayout(int in, uint64_t size, PeLayout& out) {
  out = PeLayout();
  unsigned char dos[64];
  if (size < sizeof dos || !ReadAt(in, 0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') return true;
  // Offset 0x3C of the DOS header holds the file offset of the "PE\0\0" signature.
  uint32_t peOffset = Le32(dos + 0x3C);
  // 4 signature bytes, a 20-byte file header and the first 112 bytes of the optional header.
  unsigned char hdr[24 + 112];  // signature, file header, optional header up to the directory count
  if (static_cast<uint64_t>(peOffset) + sizeof hdr > size || !ReadAt(in, peOffset, hdr, sizeof hdr)) return true;
  if (std::memcmp(hdr, "PE\0\0", 4) != 0) return true;
  uint16_t magic = Le16(hdr + 24);
  // 0x10b is PE32 and 0x20b PE32+; any other magic is treated as not PE.
  if (magic != 0x10b && magic != 0x20b) return true;
  bool plus = magic == 0x20b;
  // The directory count sits at byte 92 of the optional header in PE32 and 108 in PE32+.
  uint32_t dirCount = Le32(hdr + 24 + (plus ? 108 : 92));
  out.isPe = true;
  out.checksumOffset = peOffset + 24 + 64;
  // The data directory starts at optional-header byte 96 (PE32) or 112 (PE32+); the security entry
  // is index 4 of 8-byte entries, hence 128 and 144.
  out.securityEntryOffset = peOffset + 24 + (plus ? 144 : 128);
  // With fewer than five directories there is no security entry; tableOffset stays 0 and the file
  // counts as unsigned.
  if (dirCount < 5 || out.securityEntryOffset + 8 > size) return true;
  unsigned char entry[8];
  if (!ReadAt(in, out.securityEntryOffset, entry, sizeof entry)) return false;
  out.tableOffset = Le32(entry);
  out.tableSize = Le32(entry + 4);
  return true;
}

// The Authenticode image digest: everything before the certificate table except the checksum
// and the certificate-table entry of the data directory.
bool PeImageDigest(int in, const PeLayout& pe, const EVP_MD* md, std::string& digest) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return false;
  const std::pair<uint64_t, uint64_t> ranges[] = {
      {0, pe.checksumOffset},
      {pe.checksumOffset + 4, pe.securityEntryOffset},
      {pe.securityEntryOffset + 8, pe.tableOffset},
  };
  std::vector<char> buf(1 << 16);
  for (const auto& [from, to] : ranges) {
    for (uint64_t at = from; at < to;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(to - at, buf.size()));
      if (!ReadAt(in, at, buf.data(), n)) return false;
      EVP_DigestUpdate(ctx.get(), buf.data(), n);
      at += n;
    }
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) return false;
  digest.assign(reinterpret_cast<char*>(out), len);
  return true;
}

TrustResult VerifyAuthenticode(int in, uint64_t size, const PeLayout& pe, const TrustAnchors& anchors) {
  const Carrier carrier = Carrier::Authenticode;
  // Without a table the file is simply unsigned, so no carrier is named.
  if (pe.tableOffset == 0 || pe.tableSize == 0)
    return Fail(kTrustNoSignature, kTrustNoSignature, Carrier::None, "PE file without a certificate table");
  uint64_t tableEnd = static_cast<uint64_t>(pe.tableOffset) + pe.tableSize;
  // The table must start after the security entry, which keeps the third digest range in order,
  // lie inside the file and hold at least an 8-byte header.
  if (pe.tableOffset < pe.securityEntryOffset + 8 || tableEnd > size || pe.tableSize < 8)
    return Fail(kTrustBadDigest, 0, carrier, "certificate table outside the file");
  // The digest covers everything before the table, the signature the table's one entry: any
  // other byte is covered by nothing. Each such rule is a refusal, and the check goes on to
  // name the others.
  Refusals refusals;
  auto refuse = [&refusals](const TrustResult& r) { return WithRefusals(r, refusals); };
  // A signed file ends with its table.
  if (tableEnd != size)
    refusals.push_back({kTrustBadDigest, "data after the certificate table: " + std::to_string(size - tableEnd) +
                                             " bytes"});
  unsigned char head[8];
  if (!ReadAt(in, pe.tableOffset, head, sizeof head))
    return refuse(Fail(kTrustNoSignature, kCryptFileError, carrier, "read error"));
  // The entry header holds the entry length, including these 8 bytes, then the revision and the
  // certificate type; 0x0200 and 0x0002 are revision 2.0 and a PKCS SignedData entry.
  uint32_t length = Le32(head);
  uint16_t revision = Le16(head + 4), type = Le16(head + 6);
  // length - 8 cannot wrap, since the length < 8 test comes first and || stops there.
  if (length < 8 || length > pe.tableSize || length - 8 > kMaxSignatureLen || revision != 0x0200 || type != 0x0002)
    return refuse(Fail(kCryptBadMsg, 0, carrier, "certificate table entry is not a PKCS#7 SignedData"));
  std::string der(length - 8, '\0');
  if (!ReadAt(in, pe.tableOffset + 8, &der[0], der.size()))
    return refuse(Fail(kTrustNoSignature, kCryptFileError, carrier, "read error"));
  // One entry holding exactly its DER signature, zero padding up to a multiple of 8, and the
  // table exactly that entry.
  int64_t derLen = DerValueLength(der);
  if (derLen < 0) return refuse(Fail(kCryptBadMsg, 0, carrier, "certificate table entry holds no DER value"));
  // Example: a DER value of 1,234 bytes gives 8 + 1234 = 1242, rounded up to 1248.
  uint64_t padded = (8 + static_cast<uint64_t>(derLen) + 7) & ~static_cast<uint64_t>(7);
  if (length != padded)
    refusals.push_back({kCryptBadMsg, "certificate table entry length " + std::to_string(length) +
                                          " is not its signature padded to 8 bytes (" + std::to_string(padded) + ")"});
  if (pe.tableSize != length)
    refusals.push_back({kCryptBadMsg, "certificate table holds " + std::to_string(pe.tableSize - length) +
                                          " bytes beyond its one entry"});
  // Every byte after the DER value up to the entry's end must be zero.
  if (der.find_first_not_of('\0', static_cast<size_t>(derLen)) != std::string::npos)
    refusals.push_back({kCryptBadMsg, "certificate table entry padding is not zero"});
  der.resize(static_cast<size_t>(derLen));

  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
  // The parse must use up the trimmed value exactly, and the signed data must carry inner content.
  if (!p7 || !PKCS7_type_is_signed(p7.get()) || !p7->d.sign || !p7->d.sign->contents ||
      p != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
    return refuse(
        Fail(kCryptBadMsg, 0, carrier, "certificate table holds no PKCS#7 SignedData: " + OpenSslErrors()));
  if (sk_PKCS7_SIGNER_INFO_num(PKCS7_get_signer_info(p7.get())) != 1)
    return refuse(Fail(kCryptBadMsg, 0, carrier, "signature must have exactly one signer"));
  SignedDataShape shape;
  std::string problem;
  if (!ReadSignedDataShape(der, shape, problem))
    return refuse(Fail(kCryptBadMsg, 0, carrier, "certificate table entry " + problem));
  CheckUnsignedParts(shape, refusals);
  PKCS7* contents = p7->d.sign->contents;
  // The OID is parsed in numeric form only (flag 1).
  ObjPtr spcOid(OBJ_txt2obj(kSpcIndirectDataOid, 1));
  if (!contents->type || OBJ_cmp(contents->type, spcOid.get()) != 0 || !contents->d.other ||
      contents->d.other->type != V_ASN1_SEQUENCE)
    return refuse(Fail(kCryptBadMsg, 0, carrier, "signed content is not SpcIndirectDataContent"));
  const ASN1_STRING* seq = contents->d.other->value.sequence;

  // SpcIndirectDataContent ::= SEQUENCE { data SpcAttributeTypeAndOptionalValue, messageDigest DigestInfo }
  const unsigned char* sp = seq->data;
  TypeStackPtr fields(d2i_ASN1_SEQUENCE_ANY(nullptr, &sp, seq->length));
  // Exactly two fields are required, and the second, the DigestInfo, must be a SEQUENCE.
  if (!fields || sk_ASN1_TYPE_num(fields.get()) != 2 || sk_ASN1_TYPE_value(fields.get(), 1)->type != V_ASN1_SEQUENCE)
    return refuse(Fail(kCryptBadMsg, 0, carrier, "malformed SpcIndirectDataContent"));
  const ASN1_STRING* digestInfo = sk_ASN1_TYPE_value(fields.get(), 1)->value.sequence;
  const unsigned char* dp = digestInfo->data;
  SigPtr sig(d2i_X509_SIG(nullptr, &dp, digestInfo->length));
  if (!sig) return refuse(Fail(kCryptBadMsg, 0, carrier, "malformed DigestInfo"));
  const X509_ALGOR* alg = nullptr;
  const ASN1_OCTET_STRING* expected = nullptr;
  X509_SIG_get0(sig.get(), &alg, &expected);
  // The DigestInfo's own algorithm chooses the hash for the image digest.
  const EVP_MD* md = EVP_get_digestbyobj(alg->algorithm);
  if (!md) return refuse(Fail(kBadAlgorithm, 0, carrier, "unknown digest algorithm"));
  std::string actual;
  if (!PeImageDigest(in, pe, md, actual))
    return refuse(Fail(kTrustNoSignature, kCryptFileError, carrier, "read error"));
  // Both the length and the bytes must match.
  if (actual.size() != static_cast<size_t>(expected->length) || std::memcmp(actual.data(), expected->data, actual.size()) != 0)
    return refuse(Fail(kTrustBadDigest, 0, carrier, "image digest does not match the signed digest"));

  // The signed attributes' message digest covers the content's value octets, without the
  // SEQUENCE tag and length.
  const unsigned char* vp = seq->data;
  long valueLen = 0;
  int tag = 0, cls = 0;
  if (ASN1_get_object(&vp, &valueLen, &tag, &cls, seq->length) & 0x80)
    return refuse(Fail(kCryptBadMsg, 0, carrier, "malformed signed content"));
  // The memory BIO reads seq's value bytes in place; seq lives inside p7, which outlives the BIO.
  BioPtr content(BIO_new_mem_buf(vp, static_cast<int>(valueLen)));
  // PKCS7_NOVERIFY limits this call to the signature over the content; the chain is checked by
  // CheckChain below.
  if (PKCS7_verify(p7.get(), nullptr, nullptr, content.get(), nullptr, PKCS7_NOVERIFY | PKCS7_BINARY) != 1) {
    unsigned long e = ERR_peek_error();
    if (ERR_GET_LIB(e) == ERR_LIB_PKCS7 && ERR_GET_REASON(e) == PKCS7_R_SIGNER_CERTIFICATE_NOT_FOUND)
      return refuse(Fail(kTrustNoSignerCert, 0, carrier, "signer certificate not included"));
    return refuse(Fail(kTrustBadDigest, 0, carrier, "signature does not verify: " + OpenSslErrors()));
  }
  SignerStackPtr signers(PKCS7_get0_signers(p7.get(), nullptr, 0));
  if (!signers || sk_X509_num(signers.get()) != 1)
    return refuse(Fail(kTrustNoSignerCert, 0, carrier, "no signer certificate"));
  // The untrusted intermediates are the certificates the PKCS#7 message carries.
  TrustResult r = CheckChain(sk_X509_value(signers.get(), 0), p7->d.sign->cert, anchors, carrier, shape, refusals);
  return refuse(r);
}

// Length of the data before a well-formed appended signature; the whole size when there is none or
// its length field fails the checks; -1 when the descriptor is not a readable regular file or the
// trailer cannot be read.
int64_t AppendedSignatureStart(int in) {
  int64_t size = platform::RegularFileSize(in);
  if (size < 0) return -1;
  AppendedLayout layout;
  std::string problem;
  if (!ReadAppendedLayout(in, static_cast<uint64_t>(size), layout, problem)) return -1;
  return layout.present && problem.empty() ? static_cast<int64_t>(layout.dataLen) : size;
}

}  // namespace internal

using namespace internal;

// An empty pin is valid: it means no pin.
bool IsValidSignerPin(const std::string& pin) { return ParseSignerPin(pin).kind != SignerPin::Kind::Malformed; }

int64_t AppendedSignatureStart(const std::string& path) {
  int error = 0;
  platform::CFileDescriptor in(platform::OpenForReading(path, false, error));
  if (!in.IsOpen()) return -1;
  return AppendedSignatureStart(in.Get());
}

// The descriptor is closed when in leaves scope; the open error number goes into the detail.
TrustResult VerifyFile(const std::string& path, const TrustAnchors& anchors) {
  int error = 0;
  platform::CFileDescriptor in(platform::OpenForReading(path, false, error));
  if (!in.IsOpen())
    return Fail(kTrustNoSignature, kCryptFileError, Carrier::None, "cannot open the file: " + std::string(std::strerror(error)));
  return VerifyDescriptor(in.Get(), anchors);
}

TrustResult VerifyDescriptor(int in, const TrustAnchors& anchors) {
  // Cleared first so that errors queued before this call never show up in this check's details.
  ERR_clear_error();
  int64_t fileSize = platform::RegularFileSize(in);
  if (fileSize < 0) return Fail(kTrustNoSignature, kCryptFileError, Carrier::None, "not a readable regular file");
  uint64_t size = static_cast<uint64_t>(fileSize);

  AppendedLayout appended;
  std::string problem;
  if (!ReadAppendedLayout(in, size, appended, problem))
    return Fail(kTrustNoSignature, kCryptFileError, Carrier::None, "read error");
  // A file with the trailer is judged only as an appended signature, even when it is also a PE
  // file.
  if (appended.present) {
    if (!problem.empty()) return Fail(kCryptBadMsg, 0, Carrier::Appended, problem);
    return VerifyAppended(in, appended, anchors);
  }
  PeLayout pe;
  if (!ReadPeLayout(in, size, pe)) return Fail(kTrustNoSignature, kCryptFileError, Carrier::None, "read error");
  if (pe.isPe) return VerifyAuthenticode(in, size, pe, anchors);
  // Neither carrier found: the result says there is no signature.
  return Fail(kTrustNoSignature, kTrustSubjectFormUnknown, Carrier::None, "no embedded signature");
}

}  // namespace codesign
