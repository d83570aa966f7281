#pragma once
// The exact-structure rules of a package signature, shared by both carriers (the appended CMS and
// the PE certificate table hold the same DER SignedData). A signature proves only the bytes it
// covers: the signed attributes, and through them the content. Everything else a SignedData may
// carry (unsigned attributes, spare certificates, revocation lists, algorithm parameters) can be
// filled by anyone without the key, so a signature is accepted only when each of those parts is
// what the check itself uses: the signer's chain, and at most one bounded time-stamp.
// Internal to the signature check.
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace codesign {
namespace internal {

// One broken rule: the trust code it gives and the line that names it.
struct Refusal {
  uint32_t code;
  std::string rule;
};
using Refusals = std::vector<Refusal>;

// The parts of a ContentInfo holding a SignedData with one signer that its signature does not
// cover, each as its own DER (the signature value as its octets).
struct SignedDataShape {
  std::vector<std::string> digestAlgorithms;   // the SignedData's list of AlgorithmIdentifiers
  std::vector<std::string> certificates;       // each CertificateChoices entry
  bool revocationInfo = false;                 // a crls field is present
  std::string signerDigestAlgorithm;
  std::string signatureAlgorithm;
  std::string signatureValue;
  std::vector<std::string> unsignedAttributes;  // each Attribute
};

// Walks the DER of `der` (definite lengths only, nothing after any value); false with `problem`
// set when it is not a SignedData with exactly one signer in that form.
bool ReadSignedDataShape(const std::string& der, SignedDataShape& shape, std::string& problem);

// The rules the message alone decides: no unsigned attribute but one time-stamp token over this
// signature within kMaxTimestampLen, no revocation information, a digest algorithm list that is
// the signer's algorithm, and no algorithm parameters where none belong. One refusal per broken
// rule.
void CheckUnsignedParts(const SignedDataShape& shape, Refusals& refusals);

// Every included certificate must be a link of the verified `chain` (signer first), each link
// standing for at most one of them.
void CheckCertificatesUsed(const SignedDataShape& shape, STACK_OF(X509) * chain, Refusals& refusals);

}  // namespace internal
}  // namespace codesign
