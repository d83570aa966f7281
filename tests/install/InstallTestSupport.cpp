#include "InstallTestSupport.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstdio>
#include <fstream>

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

}  // namespace kvtest
