/*
 * Writes the installed product's language setting to the registry. Two downloader ids each get a
 * fixed per-user key with their own value form. Every other id writes the installer's language
 * code under the product's uninstall entry in the machine hive.
 */
#include "InstalledLanguage.h"

#include "language/Languages.h"
#include "log/Log.h"
#include "platform/Registry.h"

namespace {

using platform::RegHive;
using platform::RegValue;

const wchar_t kUninstall32[] = L"SoftWare\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
const wchar_t kUninstall[] = L"SoftWare\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// Only eight languages have a locale here; any other, such as LANG_KOREAN, gets "en_US".
const wchar_t* ProductLocale(int language) {
  switch (language) {
    case LANG_JAPANESE: return L"ja_JP";
    case LANG_CHINESE: return L"zh_CN";
    case LANG_SPANISH: return L"es_ES";
    case LANG_GERMAN: return L"de_DE";
    case LANG_FRENCH: return L"fr_FR";
    case LANG_RUSSIAN: return L"ru_RU";
    case LANG_PORTUGUESE: return L"pt_BR";
    case LANG_CHINESETRAD: return L"zh_TW";
    default: return L"en_US";
  }
}

}  // namespace

bool SaveInstalledLanguage(int downloaderId, int language, const std::wstring& softwareName) {
  if (downloaderId == 104) {
    // This product knows only two values, so every language but simplified Chinese is stored as
    // English.
    const wchar_t* value = language == LANG_CHINESE ? L"Chinese" : L"English";
    return platform::RegSetValue(RegHive::CurrentUser, L"Software\\Glimmerock\\Clipforge Deluxe", L"kCurrentLanguage",
                                 RegValue::String(value));
  }
  if (downloaderId == 113 || downloaderId == 114 || downloaderId == 115) {
    return platform::RegSetValue(RegHive::CurrentUser, L"Software\\Calderwise\\Roamspot", L"Lang",
                                 RegValue::String(ProductLocale(language)));
  }
  // The product's name comes from the server: it must stay one key name.
  if (softwareName.find(L'\\') != std::wstring::npos || softwareName.find(L'/') != std::wstring::npos) {
    KVLOG << " SaveInstalledLanguage: refused product name " << WideToAnsi(softwareName);
    return false;
  }
  std::wstring key;
  // The 32-bit view is tried first. When neither uninstall key exists, nothing is written and the
  // call reports false.
  if (platform::RegKeyExists(RegHive::LocalMachine, kUninstall32))
    key = L"SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{" + softwareName + L"}_is1";
  else if (platform::RegKeyExists(RegHive::LocalMachine, kUninstall))
    key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{" + softwareName + L"}_is1";
  else
    return false;
  // The code comes from the language table, for example "zhcn" for LANG_CHINESE. The result is
  // whatever RegSetValue reports, so a machine-hive write that is refused returns false.
  const std::wstring code = Utf8ToWide(GetLanguageInfo(language).innoCode);
  return platform::RegSetValue(RegHive::LocalMachine, key, L"Inno Setup: Language", RegValue::String(code));
}
