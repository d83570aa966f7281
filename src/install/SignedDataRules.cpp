/*
 * Walks the DER of a CMS SignedData by hand to fill a SignedDataShape, then applies
 * exact-structure rules to it, adding one Refusals line per rule broken (each with kCryptBadMsg).
 * ReadSignedDataShape must run first: it insists on exactly one signer and records the raw DER of
 * the digest list, certificates and unsigned attributes. CheckUnsignedParts then checks the
 * time-stamp, revocation data and algorithm parameters using only the shape. CheckCertificatesUsed
 * also needs the signer's certificate chain, which is built elsewhere, so that every certificate
 * carried in the message is matched against it.
 */
#include "SignedDataRules.h"

#include <openssl/asn1.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/opensslconf.h>
#ifndef OPENSSL_NO_TS
#include <openssl/ts.h>
#endif
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "CodeSignature.h"
#include "SignatureInternals.h"

namespace codesign {
namespace internal {

namespace {

using AlgorPtr = std::unique_ptr<X509_ALGOR, Deleter<X509_ALGOR, X509_ALGOR_free>>;
using AttributePtr = std::unique_ptr<X509_ATTRIBUTE, Deleter<X509_ATTRIBUTE, X509_ATTRIBUTE_free>>;
#ifndef OPENSSL_NO_TS
using TstInfoPtr = std::unique_ptr<TS_TST_INFO, Deleter<TS_TST_INFO, TS_TST_INFO_free>>;
#endif

// The RFC 3161 signature time-stamp attribute, and the identifier Authenticode files use for
// the same token.
constexpr char kTimestampTokenOid[] = "1.2.840.113549.1.9.16.2.14";
constexpr char kAuthenticodeTimestampOid[] = "1.3.6.1.4.1.311.3.3.1";

// At most this many items are named in one rule's line.
constexpr size_t kNamedPerRule = 4;

// One DER value inside a buffer.
struct Tlv {
  int tag = 0;
  int cls = 0;
  bool constructed = false;
  // begin is the first byte of the tag, content the first byte after the length, and end one past
  // the last content byte, so Der() covers the whole encoding and Content() only its contents.
  const unsigned char* begin = nullptr;
  const unsigned char* content = nullptr;
  const unsigned char* end = nullptr;

  // All three parts must agree. For example, a constructed [0] (certificates) and a primitive [0]
  // (a key-id sid) are different.
  bool Is(int c, int t, bool cons) const { return cls == c && tag == t && constructed == cons; }
  std::string Der() const { return std::string(reinterpret_cast<const char*>(begin), static_cast<size_t>(end - begin)); }
  std::string Content() const {
    return std::string(reinterpret_cast<const char*>(content), static_cast<size_t>(end - content));
  }
};

// Reads the value at `p` (below `end`) and moves past it; false at the end, on an indefinite
// length and on a length that overruns.
bool NextTlv(const unsigned char*& p, const unsigned char* end, Tlv& out) {
  if (p >= end) return false;
  const unsigned char* q = p;
  long len = 0;
  int tag = 0, cls = 0;
  // The remaining span is passed as the bound, so a length that overruns it comes back with the
  // 0x80 error bit. 0x21 is a constructed value of indefinite length, which DER forbids. The error
  // queue is emptied so that a later OpenSslErrors line does not carry this stale error.
  int flags = ASN1_get_object(&q, &len, &tag, &cls, static_cast<long>(end - p));
  if ((flags & 0x80) || flags == 0x21) {
    ERR_clear_error();
    return false;
  }
  out.tag = tag;
  out.cls = cls;
  out.constructed = (flags & V_ASN1_CONSTRUCTED) != 0;
  out.begin = p;
  out.content = q;
  out.end = q + len;
  // Stepping p past the whole value lets repeated calls walk siblings in order.
  p = out.end;
  return true;
}

// Each value inside the constructed `outer`, which they must fill exactly.
bool Elements(const Tlv& outer, std::vector<Tlv>& out) {
  // On failure, out keeps the values read so far; callers then return false without using them.
  out.clear();
  const unsigned char* p = outer.content;
  Tlv t;
  while (p < outer.end) {
    if (!NextTlv(p, outer.end, t)) return false;
    out.push_back(t);
  }
  return p == outer.end;
}

std::vector<std::string> DerOf(const std::vector<Tlv>& values) {
  std::vector<std::string> out;
  for (const Tlv& t : values) out.push_back(t.Der());
  return out;
}

// SignerInfo in order: INTEGER version, sid (a SEQUENCE issuer-and-serial or a primitive [0] key
// id), digest algorithm, optional [0] signed attributes, signature algorithm, OCTET STRING
// signature, then optional [1] unsigned attributes and nothing after them.
bool ReadSignerInfo(const Tlv& info, SignedDataShape& shape) {
  const unsigned char* p = info.content;
  const unsigned char* end = info.end;
  Tlv version, sid, digest, next;
  if (!NextTlv(p, end, version) || !version.Is(V_ASN1_UNIVERSAL, V_ASN1_INTEGER, false)) return false;
  if (!NextTlv(p, end, sid) || !(sid.Is(V_ASN1_UNIVERSAL, V_ASN1_SEQUENCE, true) ||
                                 sid.Is(V_ASN1_CONTEXT_SPECIFIC, 0, false)))
    return false;
  if (!NextTlv(p, end, digest) || !digest.Is(V_ASN1_UNIVERSAL, V_ASN1_SEQUENCE, true)) return false;
  shape.signerDigestAlgorithm = digest.Der();
  if (!NextTlv(p, end, next)) return false;
  // Signed attributes are skipped without being recorded; signature verification deals with them.
  if (next.Is(V_ASN1_CONTEXT_SPECIFIC, 0, true) && !NextTlv(p, end, next)) return false;  // signed attributes
  if (!next.Is(V_ASN1_UNIVERSAL, V_ASN1_SEQUENCE, true)) return false;
  shape.signatureAlgorithm = next.Der();
  if (!NextTlv(p, end, next) || !next.Is(V_ASN1_UNIVERSAL, V_ASN1_OCTET_STRING, false)) return false;
  shape.signatureValue = next.Content();
  // With no [1] block, unsignedAttributes stays empty.
  if (p == end) return true;
  std::vector<Tlv> attributes;
  if (!NextTlv(p, end, next) || !next.Is(V_ASN1_CONTEXT_SPECIFIC, 1, true) || !Elements(next, attributes)) return false;
  shape.unsignedAttributes = DerOf(attributes);
  return p == end;
}

// For example, six items give "a, b, c, d and 2 more", so a long list cannot bloat the line.
std::string Join(const std::vector<std::string>& items) {
  std::string text;
  for (size_t i = 0; i < items.size() && i < kNamedPerRule; ++i) text += (i ? ", " : "") + items[i];
  if (items.size() > kNamedPerRule) text += " and " + std::to_string(items.size() - kNamedPerRule) + " more";
  return text;
}

std::string Bytes(size_t n) { return std::to_string(n) + " bytes"; }

std::string OidText(const ASN1_OBJECT* obj) {
  char buf[128];
  // no_name = 1 always gives the dotted form. The returned length can exceed the buffer, so it is
  // clamped to the 127 characters that were actually written.
  int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  return n > 0 ? std::string(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1)) : "?";
}

bool IsOid(const ASN1_OBJECT* obj, const char* dotted) {
  // The wanted object is rebuilt on each call; dotted text that does not parse matches nothing.
  ObjPtr wanted(OBJ_txt2obj(dotted, 1));
  return wanted && OBJ_cmp(obj, wanted.get()) == 0;
}

AlgorPtr ReadAlgorithm(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  AlgorPtr alg(d2i_X509_ALGOR(nullptr, &p, static_cast<long>(der.size())));
  // Trailing bytes after the algorithm count as a failed parse. The errors are cleared in both
  // cases, because a failure here becomes a refusal, not an OpenSSL error line.
  if (!alg || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) alg.reset();
  ERR_clear_error();
  return alg;
}

// Absent, or the NULL that older encoders write.
bool WithoutParameters(const X509_ALGOR* alg) {
  int type = V_ASN1_UNDEF;
  const void* value = nullptr;
  // Only the parameter type is needed; a null object pointer skips the OID.
  X509_ALGOR_get0(nullptr, &type, &value, alg);
  return type == V_ASN1_UNDEF || type == V_ASN1_NULL;
}

// A time-stamp token (RFC 3161: a SignedData over a TSTInfo) signed by the certificate it
// carries, whose message imprint is the digest of `signatureValue`. Its time is not used: the
// chain is checked against now. It is only tolerated, and only as what it claims to be.
bool IsTimestampOver(X509_ATTRIBUTE* attr, const std::string& signatureValue, std::string& why) {
  // RFC 3161 puts exactly one token in the attribute's value set.
  if (X509_ATTRIBUTE_count(attr) != 1) {
    why = "it holds " + std::to_string(X509_ATTRIBUTE_count(attr)) + " values";
    return false;
  }
  const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attr, 0);
  if (!value || value->type != V_ASN1_SEQUENCE) {
    why = "its value is not a token";
    return false;
  }
  const ASN1_STRING* seq = value->value.sequence;
  const unsigned char* p = seq->data;
  CmsPtr token(d2i_CMS_ContentInfo(nullptr, &p, seq->length));
  // The token must use the whole value with no trailing bytes, be signed data, and encapsulate a
  // TSTInfo.
  if (!token || p != seq->data + seq->length || OBJ_obj2nid(CMS_get0_type(token.get())) != NID_pkcs7_signed ||
      OBJ_obj2nid(CMS_get0_eContentType(token.get())) != NID_id_smime_ct_TSTInfo) {
    ERR_clear_error();
    why = "its value is not a signed TSTInfo";
    return false;
  }
  SignedDataShape inner;
  std::string problem;
  // Reading the token's own shape enforces the one-signer rule on it as well. The next check stops
  // a token from nesting another token or bringing revocation data.
  if (!ReadSignedDataShape(std::string(reinterpret_cast<const char*>(seq->data), static_cast<size_t>(seq->length)),
                           inner, problem)) {
    why = "the token " + problem;
    return false;
  }
  if (!inner.unsignedAttributes.empty() || inner.revocationInfo) {
    why = "the token carries unsigned attributes or revocation information of its own";
    return false;
  }
  BioPtr content(BIO_new(BIO_s_mem()));
  // No store and CMS_NO_SIGNER_CERT_VERIFY: only the signature is checked, against a certificate
  // the token carries, not any chain. The TSTInfo content is written into the memory BIO.
  if (!content || CMS_verify(token.get(), nullptr, nullptr, nullptr, content.get(),
                             CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
    why = "the token's signature does not verify: " + OpenSslErrors();
    return false;
  }
#ifdef OPENSSL_NO_TS
  // A library built without time-stamps cannot read the token's imprint: not tolerated then.
  why = "this build reads no time-stamp tokens";
  return false;
#else
  BUF_MEM* buf = nullptr;
  // The BIO's own buffer is read in place without copying; `content` keeps it alive until the
  // function ends.
  BIO_get_mem_ptr(content.get(), &buf);
  const unsigned char* tp = reinterpret_cast<const unsigned char*>(buf->data);
  TstInfoPtr info(d2i_TS_TST_INFO(nullptr, &tp, static_cast<long>(buf->length)));
  if (!info || tp != reinterpret_cast<const unsigned char*>(buf->data) + buf->length) {
    ERR_clear_error();
    why = "the token's TSTInfo does not parse";
    return false;
  }
  TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(info.get());
  const X509_ALGOR* alg = TS_MSG_IMPRINT_get_algo(imprint);
  const ASN1_OCTET_STRING* expected = TS_MSG_IMPRINT_get_msg(imprint);
  const EVP_MD* md = EVP_get_digestbyobj(alg->algorithm);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The imprint's algorithm decides the digest, and it is taken over the raw bytes of the outer
  // signature. For example, a SHA-256 imprint must equal the 32-byte SHA-256 of signatureValue.
  if (!md || EVP_Digest(signatureValue.data(), signatureValue.size(), digest, &len, md, nullptr) != 1) {
    ERR_clear_error();
    why = "unknown imprint digest " + OidText(alg->algorithm);
    return false;
  }
  if (static_cast<int>(len) != ASN1_STRING_length(expected) ||
      std::memcmp(digest, ASN1_STRING_get0_data(expected), len) != 0) {
    why = "its imprint is not the digest of this signature";
    return false;
  }
  return true;
#endif
}

}  // namespace

bool ReadSignedDataShape(const std::string& der, SignedDataShape& shape, std::string& problem) {
  // `problem` is set up front so that every early false carries it; it is cleared only on success.
  shape = SignedDataShape();
  problem = "is not a DER SignedData with one signer";
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = p + der.size();
  // ContentInfo ::= SEQUENCE { contentType OID, content [0] EXPLICIT SignedData }
  Tlv info, type, wrapper, data;
  // The buffer must hold exactly one value; p != end rejects trailing bytes.
  if (!NextTlv(p, end, info) || !info.Is(V_ASN1_UNIVERSAL, V_ASN1_SEQUENCE, true) || p != end) return false;
  p = info.content;
  if (!NextTlv(p, info.end, type) || !type.Is(V_ASN1_UNIVERSAL, V_ASN1_OBJECT, false) ||
      !NextTlv(p, info.end, wrapper) || !wrapper.Is(V_ASN1_CONTEXT_SPECIFIC, 0, true) || p != info.end)
    return false;
  p = wrapper.content;
  if (!NextTlv(p, wrapper.end, data) || !data.Is(V_ASN1_UNIVERSAL, V_ASN1_SEQUENCE, true) || p != wrapper.end)
    return false;
  // SignedData ::= SEQUENCE { version, digestAlgorithms SET, encapContentInfo,
  //   certificates [0] IMPLICIT OPTIONAL, crls [1] IMPLICIT OPTIONAL, signerInfos SET }
  p = data.content;
  Tlv version, digests, encap, next;
  std::vector<Tlv> items;
  if (!NextTlv(p, data.end, version) || !version.Is(V_ASN1_UNIVERSAL, V_ASN1_INTEGER, false)) return false;
  if (!NextTlv(p, data.end, digests) || !digests.Is(V_ASN1_UNIVERSAL, V_ASN1_SET, true) || !Elements(digests, items))
    return false;
  shape.digestAlgorithms = DerOf(items);
  if (!NextTlv(p, data.end, encap) || !encap.Is(V_ASN1_UNIVERSAL, V_ASN1_SEQUENCE, true)) return false;
  if (!NextTlv(p, data.end, next)) return false;
  // Certificates [0] and revocation data [1] are both optional and, when present, come in that
  // order before signerInfos.
  if (next.Is(V_ASN1_CONTEXT_SPECIFIC, 0, true)) {
    if (!Elements(next, items) || !NextTlv(p, data.end, next)) return false;
    // Each element's DER is kept as it stands. An entry that is not a certificate is caught later
    // by CheckCertificatesUsed.
    shape.certificates = DerOf(items);
  }
  if (next.Is(V_ASN1_CONTEXT_SPECIFIC, 1, true)) {
    shape.revocationInfo = true;
    if (!NextTlv(p, data.end, next)) return false;
  }
  // The signerInfos SET must be the last field and hold exactly one SignerInfo.
  if (!next.Is(V_ASN1_UNIVERSAL, V_ASN1_SET, true) || p != data.end || !Elements(next, items) || items.size() != 1 ||
      !items[0].Is(V_ASN1_UNIVERSAL, V_ASN1_SEQUENCE, true) || !ReadSignerInfo(items[0], shape))
    return false;
  problem.clear();
  return true;
}

// Each rule adds at most one line, so this adds at most five refusals however many items break a
// rule.
void CheckUnsignedParts(const SignedDataShape& shape, Refusals& refusals) {
  // Unsigned attributes: one time-stamp at most, bounded and bound to this signature.
  std::vector<std::string> notAllowed;
  const std::string* timestamp = nullptr;
  AttributePtr timestampAttr;
  for (const std::string& der : shape.unsignedAttributes) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    AttributePtr attr(d2i_X509_ATTRIBUTE(nullptr, &p, static_cast<long>(der.size())));
    ERR_clear_error();
    if (!attr || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
      notAllowed.push_back("an attribute that does not parse (" + Bytes(der.size()) + ")");
      continue;
    }
    const ASN1_OBJECT* oid = X509_ATTRIBUTE_get0_object(attr.get());
    const bool isTimestamp = IsOid(oid, kTimestampTokenOid) || IsOid(oid, kAuthenticodeTimestampOid);
    // Only the first time-stamp is held back for checking; any later one is listed as "(a second
    // time-stamp, N bytes)".
    if (isTimestamp && !timestamp) {
      timestamp = &der;
      // The parsed attribute is kept so that IsTimestampOver does not parse it again.
      timestampAttr = std::move(attr);
      continue;
    }
    notAllowed.push_back(OidText(oid) + (isTimestamp ? " (a second time-stamp, " : " (") + Bytes(der.size()) + ")");
  }
  if (!notAllowed.empty())
    refusals.push_back({kCryptBadMsg, "unsigned attributes other than one time-stamp: " + Join(notAllowed)});
  // An over-size token is refused without being parsed or verified.
  if (timestamp && timestamp->size() > kMaxTimestampLen) {
    refusals.push_back({kCryptBadMsg, "time-stamp of " + Bytes(timestamp->size()) + " is over the bound of " +
                                          Bytes(kMaxTimestampLen)});
  } else if (timestamp) {
    std::string why;
    if (!IsTimestampOver(timestampAttr.get(), shape.signatureValue, why))
      refusals.push_back({kCryptBadMsg, "time-stamp is not a token over this signature: " + why});
  }

  // Revocation lists: nothing here consults them, so they are only room.
  if (shape.revocationInfo) refusals.push_back({kCryptBadMsg, "revocation information, which nothing checks"});

  // The SignedData lists the digest algorithms of its signers: with one signer, its one.
  AlgorPtr signerDigest = ReadAlgorithm(shape.signerDigestAlgorithm);
  AlgorPtr signature = ReadAlgorithm(shape.signatureAlgorithm);
  std::vector<AlgorPtr> listed;
  // listOk starts false unless exactly one algorithm is listed and the signer's one parsed. For
  // example, SHA-256 plus SHA-1 gives "(2 listed)".
  bool listOk = shape.digestAlgorithms.size() == 1 && signerDigest;
  for (const std::string& der : shape.digestAlgorithms) {
    listed.push_back(ReadAlgorithm(der));
    // listOk being false on a null signerDigest short-circuits the dereference of signerDigest.
    listOk = listOk && listed.back() && OBJ_cmp(listed.back()->algorithm, signerDigest->algorithm) == 0;
  }
  if (!listOk)
    refusals.push_back({kCryptBadMsg, "digest algorithm list is not the signer's one algorithm (" +
                                          std::to_string(shape.digestAlgorithms.size()) + " listed)"});

  // Digest algorithms take no parameters, and signature algorithms none but RSA-PSS's, which the
  // signature check itself reads.
  std::vector<std::string> withParameters;
  // A signer digest that does not parse is reported here as well.
  if (!signerDigest || !WithoutParameters(signerDigest.get())) withParameters.push_back("the signer's digest");
  for (const AlgorPtr& alg : listed)
    if (alg && !WithoutParameters(alg.get())) withParameters.push_back("a listed digest " + OidText(alg->algorithm));
  // RSA-PSS is the one signature algorithm whose parameters are allowed; others need them absent
  // or NULL.
  if (!signature || (!WithoutParameters(signature.get()) && OBJ_obj2nid(signature->algorithm) != NID_rsassaPss))
    withParameters.push_back("the signature algorithm");
  if (!withParameters.empty())
    refusals.push_back({kCryptBadMsg, "algorithm parameters where none belong: " + Join(withParameters)});
}

// Only surplus in the message is refused: chain entries the message lacks pass. Certificates are
// matched with X509_cmp.
void CheckCertificatesUsed(const SignedDataShape& shape, STACK_OF(X509) * chain, Refusals& refusals) {
  const int links = sk_X509_num(chain);
  // taken marks chain entries already matched, so a duplicate cannot reuse one. For example, chain
  // [leaf, CA] and message [leaf, leaf, CA] report the second leaf as "(a second copy)".
  std::vector<bool> taken(links > 0 ? static_cast<size_t>(links) : 0, false);
  std::vector<std::string> spare;
  for (const std::string& der : shape.certificates) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    ERR_clear_error();
    if (!cert || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
      spare.push_back("an entry that is not an X.509 certificate (" + Bytes(der.size()) + ")");
      continue;
    }
    int link = -1;
    bool copy = false;
    // The scan stops at the first untaken match. Meeting a taken match first only sets copy, which
    // counts when no untaken one follows.
    for (int i = 0; i < links && link < 0; ++i) {
      if (X509_cmp(sk_X509_value(chain, i), cert.get()) != 0) continue;
      if (taken[static_cast<size_t>(i)])
        copy = true;
      else
        link = i;
    }
    if (link >= 0)
      taken[static_cast<size_t>(link)] = true;
    else
      spare.push_back(SubjectOf(cert.get()) + (copy ? " (a second copy)" : ""));
  }
  if (!spare.empty()) refusals.push_back({kCryptBadMsg, "certificates the signer's chain does not use: " + Join(spare)});
}

}  // namespace internal
}  // namespace codesign
