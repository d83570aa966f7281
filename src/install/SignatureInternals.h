#pragma once
// What the signature check and the package signer share of the appended-signature layout and
// of OpenSSL handling. Internal to the two: nothing else includes it.
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace codesign {
namespace internal {

inline constexpr char kMarker[] = "~Module signature appended~\n";
inline constexpr size_t kMarkerLen = sizeof(kMarker) - 1;  // 28
inline constexpr size_t kInfoLen = 12;
inline constexpr uint8_t kIdPkcs7 = 2;
// The first 8 bytes of the information block as the signer writes them: algorithm, hash, key
// id length and signer name length are unused for PKCS#7 and stay zero; only the id type is set.
inline constexpr unsigned char kInfoHead[8] = {0, 0, kIdPkcs7, 0, 0, 0, 0, 0};
inline constexpr size_t kMaxSignatureLen = 1 << 20;  // a CMS with a few certificates is a few KiB
inline constexpr char kSpcIndirectDataOid[] = "1.3.6.1.4.1.311.2.1.4";

template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
inline void FreeX509Stack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
inline void FreeX509StackShallow(STACK_OF(X509) * s) { sk_X509_free(s); }
inline void FreeTypeStack(STACK_OF(ASN1_TYPE) * s) { sk_ASN1_TYPE_pop_free(s, ASN1_TYPE_free); }
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using Pkcs7Ptr = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using CertStackPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), FreeX509Stack>>;
// A stack whose certificates belong to someone else (the signers of a message).
using SignerStackPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), FreeX509StackShallow>>;
using TypeStackPtr = std::unique_ptr<STACK_OF(ASN1_TYPE), Deleter<STACK_OF(ASN1_TYPE), FreeTypeStack>>;
using SigPtr = std::unique_ptr<X509_SIG, Deleter<X509_SIG, X509_SIG_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using ObjPtr = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT, ASN1_OBJECT_free>>;

// A read-only BIO over bytes [offset, offset + length) of an open file, so that large packages
// stream through OpenSSL's digests instead of being held in memory. It reads by offset: the
// descriptor's own position is never used.
struct RangeSource {
  int fd;
  uint64_t offset;
  uint64_t left;
  bool failed;
};

// The queued OpenSSL errors as one line (the queue is emptied).
std::string OpenSslErrors();
// Reads exactly `len` bytes at `offset`; false when it cannot.
bool ReadAt(int fd, uint64_t offset, void* out, size_t len);
BioPtr NewRangeBio(RangeSource& source);
// Length of the signed part when the file ends in an appended signature, else the whole size;
// -1 when the file cannot be read.
int64_t AppendedSignatureStart(int in);
bool MeantForCodeSigning(X509* cert, bool isSigner);
std::string SubjectOf(X509* cert);

}  // namespace internal
}  // namespace codesign
