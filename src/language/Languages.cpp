/*
 * Holds the per-language table and maps a Windows language identifier to a start language.
 * GetLanguageInfo indexes the table directly by EnumLanguage value, with English as the fallback
 * row. LanguageFromLanguageId turns a system locale number into one of those enum values.
 */
#include "Languages.h"

namespace {

// Rows are indexed by EnumLanguage, so their order must match the enum exactly: row 2 is what
// LANG_CHINESE reads. Sizing the array by LANG_COUNT makes an extra row a compile error, but a
// missing row would be zero-filled and its pointers null. The columns follow LanguageInfo's field
// order: combo text, event label, archive file, license control, product page label, web code,
// installer code, caption font.
const LanguageInfo kLanguages[LANG_COUNT] = {
    {L"English", "English", "language_english.xml", "license_english", "product_url_english", "en", "en", "Microsoft YaHei"},
    {L"日本語", "Japanese", "language_japanese.xml", "license_japanese", "product_url_japanese", "ja", "ja", "Meiryo UI"},
    {L"简体中文", "Chinese", "language_chinese.xml", "license_chinese", "product_url_chinesesimp", "zh-cn", "zhcn", "Microsoft YaHei"},
    {L"Español", "Spanish", "language_spanish.xml", "license_spanish", "product_url_spanish", "es", "es", "Times New Roman"},
    {L"Deutsch", "German", "language_german.xml", "license_german", "product_url_german", "de", "de", "Times New Roman"},
    {L"Français", "French", "language_french.xml", "license_french", "product_url_french", "fr", "fr", "Times New Roman"},
    {L"Русский", "Russian", "language_russian.xml", "license_russian", "product_url_russian", "ru", "ru", "Times New Roman"},
    {L"Português", "Portuguese", "language_portuguese.xml", "license_portuguese", "product_url_portuguese", "pt", "pt", "Times New Roman"},
    {L"العربية", "Arabic", "language_arabic.xml", "license_arabic", "product_url_arabic", "ar", "ar", "Times New Roman"},
    {L"Italiano", "Italiano", "language_italiano.xml", "license_italiano", "product_url_italiano", "it", "it", "Times New Roman"},
    {L"繁體中文", "ChineseTrad", "language_chinesetrad.xml", "license_chinesetrad", "product_url_chinesetrad", "zh-tw", "zhtw", "Microsoft YaHei"},
    {L"한국어", "Korean", "language_korean.xml", "license_korean", "product_url_korean", "ko", "ko", "batang"},
    {L"Nederlands", "Nederlands", "language_nederland.xml", "license_nederlands", "product_url_nederlands", "nl", "nl", "Microsoft YaHei"},
    {L"Bahasa Indonesia", "Indonesian", "language_indonesian.xml", "license_indonesian", "product_url_indonesian", "id", "id", "Microsoft YaHei"},
    {L"Türkçe", "Turkish", "language_turkish.xml", "license_turkish", "product_url_turkish", "tr", "tr", "Microsoft YaHei"},
    {L"हिंदी", "Hindi", "language_hindi.xml", "license_hindi", "product_url_hindi", "hi", "hi", "Microsoft YaHei"},
    {L"ภาษาไทย", "Thai", "language_thai.xml", "license_thai", "product_url_thai", "th", "th", "Microsoft YaHei"},
    {L"Bahasa Melayu", "Malay", "language_malay.xml", "license_malay", "product_url_malay", "my", "my", "Microsoft YaHei"},
    {L"Svenska", "Swedish", "language_swedish.xml", "license_swedish", "product_url_swedish", "se", "se", "Microsoft YaHei"},
    {L"Čeština", "Czech", "language_czech.xml", "license_czech", "product_url_czech", "cz", "cz", "Microsoft YaHei"},
};

}  // namespace

const LanguageInfo& GetLanguageInfo(int language) {
  // Negative or too-large values, for example -1 or LANG_COUNT itself (20), fall back to the
  // English row rather than reading outside the table.
  if (language < 0 || language >= LANG_COUNT) return kLanguages[LANG_ENGLISH];
  return kLanguages[language];
}

EnumLanguage LanguageFromLanguageId(unsigned id) {
  switch (id) {
    case 1041: return LANG_JAPANESE;
    // Only 2052 maps to simplified Chinese. Traditional Chinese uses 1028 and 3076, handled below.
    case 2052: return LANG_CHINESE;
    // Identifiers keep the primary language in the low ten bits and the region above them, so each
    // regional variant is 1024 more than the one before. Spanish 1034 (0x040A) continues as 2058,
    // 3082 and so on up to 20490. The German, French and other groups follow the same step.
    case 1034: case 2058: case 3082: case 4106: case 5130: case 6154: case 7178: case 8202: case 9226: case 10250:
    case 11274: case 12298: case 13322: case 14346: case 15370: case 16394: case 17418: case 18442: case 19466:
    case 20490:
      return LANG_SPANISH;
    case 1031: case 2055: case 3079: case 4103: case 5127: return LANG_GERMAN;
    case 1036: case 2060: case 3084: case 4108: case 5132: return LANG_FRENCH;
    case 1049: return LANG_RUSSIAN;
    case 1046: case 2070: return LANG_PORTUGUESE;
    case 1025: return LANG_ARABIC;
    case 1040: case 2064: return LANG_ITALIANO;
    case 1028: case 3076: return LANG_CHINESETRAD;
    case 1042: case 2066: return LANG_KOREAN;
    case 1043: case 2067: return LANG_NEDERLANDS;
    case 1057: return LANG_INDONESIAN;
    case 1055: return LANG_TURKISH;
    case 1081: return LANG_HINDI;
    case 1054: return LANG_THAI;
    case 1086: case 2110: return LANG_MALAY;
    case 1053: case 2077: return LANG_SWEDISH;
    case 1029: return LANG_CZECH;
    // Any unlisted identifier, including regional variants not named above (for example 4100),
    // starts in English.
    default: return LANG_ENGLISH;
  }
}
