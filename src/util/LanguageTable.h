#pragma once
// The interface languages the system knows by language identifier (the Windows LANGID values
// that reports and the update server use), with their display texts and POSIX locales.
#include <cstdint>
#include <string>

struct LanguageEntry {
  uint16_t id;
  const char* text;    // "Language_Country"
  const char* locale;  // "ll_CC", or "" when no locale selects this identifier
};

const LanguageEntry* LanguageTableBegin();
const LanguageEntry* LanguageTableEnd();
const LanguageEntry* FindLanguageById(uint16_t id);
// The identifier of a locale "ll_CC"; another territory of the same language falls back to that
// language's first entry, an unknown language to English (United States).
uint16_t LanguageIdFromLocale(const std::string& locale);
