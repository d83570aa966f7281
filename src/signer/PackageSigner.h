#pragma once
// Signing packages with an appended signature (the layout install/CodeSignature.h checks).
#include <string>

namespace codesign {

// Signs `path` in place with an appended signature (an earlier appended signature is replaced):
// certificate and key in PEM, optional PEM file of intermediate certificates to include.
bool SignAppended(const std::string& path, const std::string& certFile, const std::string& keyFile,
                  const std::string& chainFile, std::string& error);

}  // namespace codesign
