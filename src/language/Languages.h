#pragma once
// The twenty interface languages and their per-language tables.
#include <string>

enum EnumLanguage {
  LANG_ENGLISH = 0,
  LANG_JAPANESE,
  LANG_CHINESE,
  LANG_SPANISH,
  LANG_GERMAN,
  LANG_FRENCH,
  LANG_RUSSIAN,
  LANG_PORTUGUESE,
  LANG_ARABIC,
  LANG_ITALIANO,
  LANG_CHINESETRAD,
  LANG_KOREAN,
  LANG_NEDERLANDS,
  LANG_INDONESIAN,
  LANG_TURKISH,
  LANG_HINDI,
  LANG_THAI,
  LANG_MALAY,
  LANG_SWEDISH,
  LANG_CZECH,
  LANG_COUNT
};

struct LanguageInfo {
  const wchar_t* comboText;
  const char* eventName;        // label of the "SetLanguage" event
  const char* fileName;         // in the archive's "language/" folder
  const char* licenseControl;
  const char* productUrlLabel;  // configuration label of the product page
  const char* webCode;          // banner service and report SDK
  const char* innoCode;         // written for the installed product
  const char* captionFont;      // carousel captions
};

// The table row of a language; values outside the table give English's row.
const LanguageInfo& GetLanguageInfo(int language);
// The start language for a Windows-style language identifier (English for unlisted ones).
EnumLanguage LanguageFromLanguageId(unsigned id);
