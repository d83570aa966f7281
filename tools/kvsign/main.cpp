// kvsign sign --cert CERT --key KEY [--chain FILE] PACKAGE
// kvsign verify [--ca FILE] [--signer PIN] PACKAGE
//
// `sign` appends a CMS signature to the package (replacing an earlier appended one). `verify`
// runs the installer's own signature check on any package (appended signature or PE
// certificate table), with the system's certificates plus the given CA as trust anchors,
// prints its message and exits 0 when the signature verifies, 1 when it does not. Each
// exact-structure rule the signature breaks (data inside it that nothing authenticates) follows
// the message on a line of its own, "refused: RULE". `--signer` accepts only that publisher, as
// the configuration's Publisher_signer does: the SHA-256 fingerprint of the signer certificate
// or its subject line (as printed after "signed by").
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "install/CodeSignature.h"
#include "signer/PackageSigner.h"
#include "install/FuntionImpl.h"
#include "log/Log.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: kvsign sign --cert CERT --key KEY [--chain FILE] PACKAGE\n"
               "       kvsign verify [--ca FILE] [--signer SHA256-FINGERPRINT|/SUBJECT] PACKAGE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The check logs through the application logger; this tool speaks for itself.
  el::Loggers::reconfigureAllLoggers(el::ConfigurationType::Enabled, "false");
  if (argc < 2) return Usage();
  std::string command = argv[1], cert, key, chain, ca, signer, package;
  bool signerGiven = false;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    bool ok = true;
    if (arg == "--cert") ok = value(cert);
    else if (arg == "--key") ok = value(key);
    else if (arg == "--chain") ok = value(chain);
    else if (arg == "--ca") ok = value(ca);
    else if (arg == "--signer") ok = signerGiven = value(signer);
    else if (!arg.empty() && arg[0] == '-') ok = false;
    else if (package.empty()) package = arg;
    else ok = false;
    if (!ok) return Usage();
  }
  if (package.empty()) return Usage();

  if (command == "sign") {
    if (cert.empty() || key.empty() || !ca.empty() || signerGiven) return Usage();
    std::string error;
    if (!codesign::SignAppended(package, cert, key, chain, error)) {
      std::fprintf(stderr, "kvsign: %s\n", error.c_str());
      return 1;
    }
    return 0;
  }
  if (command == "verify") {
    if (!cert.empty() || !key.empty() || !chain.empty()) return Usage();
    if (!codesign::IsValidSignerPin(signer)) {
      std::fprintf(stderr, "kvsign: --signer takes a SHA-256 fingerprint (64 hex digits) or a subject starting with /\n");
      return 2;
    }
    FuntionImpl::SetPublisherCa(ca);
    FuntionImpl::SetPublisherSigner(signer);
    std::wstring message;
    std::string detail;
    std::vector<std::string> refusals;
    bool ok = FuntionImpl::VerifyEmbeddedSignature(Utf8ToWide(package).c_str(), message, &detail, &refusals);
    std::printf("%s\n", WideToUtf8(message).c_str());
    for (const std::string& rule : refusals) std::printf("refused: %s\n", rule.c_str());
    std::fflush(stdout);
    if (!detail.empty()) std::fprintf(stderr, "%s\n", detail.c_str());
    return ok ? 0 : 1;
  }
  return Usage();
}
