/*
 * Reads the system's name from an os-release file, falling back to uname, checks for a 64-bit
 * machine name, and derives the locale and its territory from environment variables.
 */
#include "SystemInfo.h"

#include <sys/utsname.h>

#include <cstdlib>
#include <fstream>

namespace platform {

std::string OsPrettyName(const std::string& osRelease) {
  std::ifstream in(osRelease);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    std::string v = line.substr(12);
    // Matching quotes are stripped: PRETTY_NAME="Example OS" gives Example OS; an empty value
    // keeps searching.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    if (!v.empty()) return v;
  }
  utsname u{};
  if (uname(&u) != 0) return std::string();
  return std::string(u.sysname) + " " + u.release;
}

bool IsOs64Bit() {
  utsname u{};
  if (uname(&u) != 0) return false;
  // x86_64 and aarch64 contain "64"; s390x does not, so it is named.
  return std::string(u.machine).find("64") != std::string::npos || std::string(u.machine) == "s390x";
}

std::string UiLocale() {
  const char* vars[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  std::string value;
  for (const char* var : vars) {
    const char* v = std::getenv(var);
    if (v && *v) {
      value = v;
      break;
    }
  }
  size_t cut = value.find_first_of(".@");
  // The first non-empty variable wins; "de_DE.UTF-8@euro" becomes "de_DE".
  if (cut != std::string::npos) value = value.substr(0, cut);
  if (value.empty() || value == "C" || value == "POSIX") return "en_US";
  return value;
}

std::string LocaleTerritory() {
  std::string locale = UiLocale();
  size_t us = locale.find('_');
  // "pt_BR" gives "BR"; "de" gives empty text.
  return us == std::string::npos ? std::string() : locale.substr(us + 1);
}

}  // namespace platform
