#pragma once
// Data the build adds to our executables as ELF sections (the version note, the resource
// archive); the stand-in for version and data resources.
#include <string>

namespace platform {

// Reads the named section of an ELF file. False when the file is not ELF or has no such section.
bool ReadElfSection(const std::wstring& file, const std::string& section, std::string& out);

constexpr const char* kResourceSection = ".zipres";
constexpr const char* kVersionSection = ".kvversion";

}  // namespace platform
