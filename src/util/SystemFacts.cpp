/*
 * Answers the machine-fact queries declared in SystemFacts.h by delegating to the platform layer,
 * keeping no state between calls. The interface language goes from the locale to a language
 * identifier through the language table, and back to a display name through the same table. File
 * versions and product strings come from a "Key=Value" text note stored in an ELF section of the
 * given file, and that section is read again for each value asked for.
 */
#include "SystemFacts.h"

#include <cstdio>
#include <sstream>

#include "platform/ElfSection.h"
#include "platform/Encoding.h"
#include "platform/SystemInfo.h"
#include "platform/Time.h"
#include "util/LanguageTable.h"

std::string GetOSName(float& number) {
  number = 10;
  return platform::OsPrettyName();
}

bool IsWow64() { return platform::IsOs64Bit(); }

unsigned short GetUserDefaultUILanguage() { return LanguageIdFromLocale(platform::UiLocale()); }

std::string GetUILanguageName() { return GetUILanguageName(GetUserDefaultUILanguage()); }

std::string GetUILanguageName(unsigned short languageId) {
  if (const LanguageEntry* e = FindLanguageById(languageId)) return e->text;
  char buf[32];
  // An identifier missing from the table is printed twice in hex, so 0x1234 gives "0x1234_0x1234".
  std::snprintf(buf, sizeof buf, "0x%.4x_0x%.4x", languageId, languageId);
  return buf;
}

double GetScreenInfo(int& width, int& height) { return platform::ScreenInfo(width, height); }

std::string GetChinaTime() {
  // The offset is in minutes: 8 * 60 = 480 minutes ahead of UTC.
  platform::SystemTime t = platform::UtcToFixedOffset(platform::GetUtcTime(), 8 * 60);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  return buf;
}

namespace {
// The version note is "Key=Value" lines.
std::string NoteValue(const std::wstring& path, const std::string& key) {
  std::string note;
  if (!platform::ReadElfSection(path, platform::kVersionSection, note)) return std::string();
  std::istringstream in(note);
  std::string line;
  while (std::getline(in, line)) {
    // The key must start the line and be followed directly by "=", so "FileVersion" does not match
    // a "FileVersionX=" line; the first matching line wins and the rest of it after "=" is the
    // value.
    if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
  }
  return std::string();
}

// Four numbers joined by dots, as a fixed file version prints; anything else is no version.
std::string NormaliseVersion(const std::string& text) {
  unsigned a, b, c, d;
  char tail;
  if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4) return std::string();
  char buf[64];
  // Each part is cut to 16 bits, as in a fixed file version, so 70000 prints as 4464.
  std::snprintf(buf, sizeof buf, "%d.%d.%d.%d", a & 0xFFFF, b & 0xFFFF, c & 0xFFFF, d & 0xFFFF);
  return buf;
}
}  // namespace

std::string GetFileVersionA(const std::wstring& path) { return NormaliseVersion(NoteValue(path, "FileVersion")); }

std::wstring GetFileVersionW(const std::wstring& path) { return platform::FromUtf8(GetFileVersionA(path)); }

FileVersionStrings GetFileVersionStrings(const std::wstring& path) {
  FileVersionStrings s;
  s.productName = platform::FromUtf8(NoteValue(path, "ProductName"));
  s.productVersion = platform::FromUtf8(NoteValue(path, "ProductVersion"));
  s.legalCopyright = platform::FromUtf8(NoteValue(path, "LegalCopyright"));
  s.fileDescription = platform::FromUtf8(NoteValue(path, "FileDescription"));
  return s;
}
