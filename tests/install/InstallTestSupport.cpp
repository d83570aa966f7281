#include "InstallTestSupport.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstdio>
#include <fstream>

#include "TestSupport.h"

namespace kvtest {

namespace {

bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

bool WritePem(const std::string& certPath, X509* cert, const std::string& keyPath, EVP_PKEY* key) {
  FILE* f = std::fopen(certPath.c_str(), "w");
  if (!f) return false;
  bool ok = PEM_write_X509(f, cert) == 1;
  std::fclose(f);
  f = std::fopen(keyPath.c_str(), "w");
  if (!f) return false;
  ok = ok && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  return ok;
}

X509* ReadCert(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return nullptr;
  X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return c;
}

EVP_PKEY* ReadKey(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return nullptr;
  EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return k;
}

bool Make(const std::string& dir, const std::string& name, X509* issuerCert, EVP_PKEY* issuerKey,
          const CertOptions& o) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  bool ok = key && cert;
  if (ok) {
    X509_set_version(cert, 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(cert), o.notBeforeDays * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(cert), o.notAfterDays * 86400L);
    X509_NAME* subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(cert, issuerCert ? X509_get_subject_name(issuerCert) : subject);
    X509_set_pubkey(cert, key);
    X509* issuerForExt = issuerCert ? issuerCert : cert;
    ok = AddExt(cert, issuerForExt, NID_basic_constraints, o.isCa ? "critical,CA:TRUE" : "CA:FALSE") &&
         AddExt(cert, issuerForExt, NID_key_usage,
                !o.keyUsage.empty() ? o.keyUsage
                : o.isCa            ? "critical,keyCertSign,cRLSign"
                                    : "critical,digitalSignature") &&
         AddExt(cert, issuerForExt, NID_subject_key_identifier, "hash");
    if (ok && issuerCert) ok = AddExt(cert, issuerForExt, NID_authority_key_identifier, "keyid");
    if (ok && !o.eku.empty()) ok = AddExt(cert, issuerForExt, NID_ext_key_usage, o.eku);
    ok = ok && X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256()) > 0;
    ok = ok && WritePem(dir + "/" + name + ".pem", cert, dir + "/" + name + ".key", key);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

void Put16(std::string& s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v & 0xff);
  s[at + 1] = static_cast<char>(v >> 8);
}
void Put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
void Put64(std::string& s, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

bool TestPki::MakeRoot(const std::string& name) {
  CertOptions o;
  o.isCa = true;
  o.eku.clear();
  o.notAfterDays = 3650;
  return Make(dir_, name, nullptr, nullptr, o);
}

bool TestPki::MakeCert(const std::string& name, const std::string& issuer, const CertOptions& options) {
  X509* ic = ReadCert(Cert(issuer));
  EVP_PKEY* ik = ReadKey(Key(issuer));
  bool ok = ic && ik && Make(dir_, name, ic, ik, options);
  X509_free(ic);
  EVP_PKEY_free(ik);
  return ok;
}

std::string MinimalPe() {
  const size_t peOff = 0x80, optOff = peOff + 24, sectOff = optOff + 240;
  std::string pe(0x400, '\0');
  pe[0] = 'M';
  pe[1] = 'Z';
  Put32(pe, 0x3C, peOff);
  pe.replace(peOff, 4, std::string("PE\0\0", 4));
  Put16(pe, peOff + 4, 0x8664);   // x86-64
  Put16(pe, peOff + 6, 1);        // one section
  Put16(pe, peOff + 20, 240);     // optional header size
  Put16(pe, peOff + 22, 0x0022);  // executable, large-address aware
  Put16(pe, optOff, 0x20b);       // PE32+
  Put32(pe, optOff + 4, 0x200);   // size of code
  Put32(pe, optOff + 16, 0x1000); // entry point
  Put32(pe, optOff + 20, 0x1000); // base of code
  Put64(pe, optOff + 24, 0x140000000ULL);
  Put32(pe, optOff + 32, 0x1000);  // section alignment
  Put32(pe, optOff + 36, 0x200);   // file alignment
  Put16(pe, optOff + 40, 6);       // OS version
  Put16(pe, optOff + 48, 6);       // subsystem version
  Put32(pe, optOff + 56, 0x2000);  // size of image
  Put32(pe, optOff + 60, 0x200);   // size of headers
  Put16(pe, optOff + 68, 3);       // console
  Put16(pe, optOff + 70, 0x8160);
  Put64(pe, optOff + 72, 0x100000);
  Put64(pe, optOff + 80, 0x1000);
  Put64(pe, optOff + 88, 0x100000);
  Put64(pe, optOff + 96, 0x1000);
  Put32(pe, optOff + 108, 16);  // data directories
  pe.replace(sectOff, 5, ".text");
  Put32(pe, sectOff + 8, 0x10);      // virtual size
  Put32(pe, sectOff + 12, 0x1000);   // virtual address
  Put32(pe, sectOff + 16, 0x200);    // raw size
  Put32(pe, sectOff + 20, 0x200);    // raw offset
  Put32(pe, sectOff + 36, 0x60000020);
  const unsigned char code[] = {0x31, 0xC0, 0xC3};  // xor eax, eax; ret
  pe.replace(0x200, sizeof code, reinterpret_cast<const char*>(code), sizeof code);
  return pe;
}

bool FlipByte(const std::string& path, long long offset) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  if (!f) return false;
  f.seekg(offset);
  char c;
  if (!f.get(c)) return false;
  c = static_cast<char>(c ^ 0x01);
  f.seekp(offset);
  f.put(c);
  return static_cast<bool>(f);
}

namespace {

uint32_t Le32At(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

template <typename T, typename Fn>
bool Encode(T* object, Fn encode, std::string& out) {
  unsigned char* der = nullptr;
  int n = encode(object, &der);
  if (n <= 0) return false;
  out.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return true;
}

}  // namespace

bool EditAppendedSignature(const std::string& path, const std::function<bool(CMS_ContentInfo*)>& edit) {
  static const std::string kMarker = "~Module signature appended~\n";
  std::string file;
  if (!ReadFile(path, file) || file.size() < kMarker.size() + 12) return false;
  const size_t infoAt = file.size() - kMarker.size() - 12;
  uint32_t len = 0;
  for (int i = 0; i < 4; ++i) len = (len << 8) | static_cast<unsigned char>(file[infoAt + 8 + i]);
  if (len > infoAt) return false;
  const size_t sigAt = infoAt - len;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(file.data()) + sigAt;
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, len);
  std::string der;
  bool ok = cms && edit(cms) && Encode(cms, i2d_CMS_ContentInfo, der);
  CMS_ContentInfo_free(cms);
  if (!ok) return false;
  std::string info = file.substr(infoAt, 8);
  for (int i = 3; i >= 0; --i) info.push_back(static_cast<char>((der.size() >> (8 * i)) & 0xff));
  return WriteFile(path, file.substr(0, sigAt) + der + info + kMarker);
}

bool EditPeSignature(const std::string& path, const std::function<bool(PKCS7*)>& edit) {
  std::string file;
  if (!ReadFile(path, file) || file.size() < 0x40) return false;
  const size_t peAt = Le32At(file, 0x3C);
  if (peAt + 24 + 152 > file.size()) return false;
  const bool plus = static_cast<unsigned char>(file[peAt + 24]) == 0x0b && file[peAt + 25] == 2;
  const size_t dir = peAt + 24 + (plus ? 144 : 128);
  const size_t tableAt = Le32At(file, dir);
  if (tableAt == 0 || tableAt + 8 > file.size()) return false;
  const uint32_t length = Le32At(file, tableAt);
  if (length < 8 || tableAt + length > file.size()) return false;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(file.data()) + tableAt + 8;
  PKCS7* p7 = d2i_PKCS7(nullptr, &p, length - 8);
  std::string der;
  bool ok = p7 && edit(p7) && Encode(p7, i2d_PKCS7, der);
  PKCS7_free(p7);
  if (!ok) return false;
  std::string entry(8, '\0');
  const uint32_t entryLen = static_cast<uint32_t>((8 + der.size() + 7) & ~size_t{7});
  Put32(entry, 0, entryLen);
  Put16(entry, 4, 0x0200);  // revision 2
  Put16(entry, 6, 0x0002);  // PKCS#7 SignedData
  entry += der;
  entry.resize(entryLen, '\0');
  file = file.substr(0, tableAt) + entry;
  Put32(file, dir + 4, entryLen);
  return WriteFile(path, file);
}

std::string MakeTimestampToken(const std::string& tsaCert, const std::string& tsaKey, const std::string& stamped,
                               int extraCerts) {
  X509* cert = ReadCert(tsaCert);
  EVP_PKEY* key = ReadKey(tsaKey);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  TS_MSG_IMPRINT* imprint = TS_MSG_IMPRINT_new();
  X509_ALGOR* alg = X509_ALGOR_new();
  TS_REQ* req = TS_REQ_new();
  BIO* reqBio = BIO_new(BIO_s_mem());
  TS_RESP_CTX* ctx = TS_RESP_CTX_new();
  ASN1_OBJECT* policy = OBJ_txt2obj("1.3.6.1.4.1.55555.2", 1);
  STACK_OF(X509)* extra = sk_X509_new_null();
  bool ok = cert && key && imprint && alg && req && reqBio && ctx && policy && extra &&
            EVP_Digest(stamped.data(), stamped.size(), md, &mdLen, EVP_sha256(), nullptr) == 1 &&
            X509_ALGOR_set0(alg, OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr) == 1 &&
            TS_MSG_IMPRINT_set_algo(imprint, alg) == 1 && TS_MSG_IMPRINT_set_msg(imprint, md, mdLen) == 1 &&
            TS_REQ_set_version(req, 1) == 1 && TS_REQ_set_msg_imprint(req, imprint) == 1 &&
            TS_REQ_set_cert_req(req, 1) == 1 && i2d_TS_REQ_bio(reqBio, req) == 1 &&
            TS_RESP_CTX_set_signer_cert(ctx, cert) == 1 && TS_RESP_CTX_set_signer_key(ctx, key) == 1 &&
            TS_RESP_CTX_set_def_policy(ctx, policy) == 1 && TS_RESP_CTX_add_md(ctx, EVP_sha256()) == 1;
  for (int i = 0; ok && i < extraCerts; ++i) ok = sk_X509_push(extra, cert) > 0;
  ok = ok && (extraCerts == 0 || TS_RESP_CTX_set_certs(ctx, extra) == 1);
  TS_RESP* resp = ok ? TS_RESP_create_response(ctx, reqBio) : nullptr;
  std::string token;
  if (resp && ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(TS_RESP_get_status_info(resp))) == TS_STATUS_GRANTED)
    Encode(TS_RESP_get_token(resp), i2d_PKCS7, token);
  TS_RESP_free(resp);
  sk_X509_free(extra);
  ASN1_OBJECT_free(policy);
  TS_RESP_CTX_free(ctx);
  BIO_free(reqBio);
  TS_REQ_free(req);
  X509_ALGOR_free(alg);
  TS_MSG_IMPRINT_free(imprint);
  EVP_PKEY_free(key);
  X509_free(cert);
  return token;
}

}  // namespace kvtest
