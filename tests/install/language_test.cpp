// The language record of the installed product, in the registry store of a scratch home.
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "language/InstalledLanguage.h"
#include "language/Languages.h"
#include "platform/Registry.h"

using namespace kvtest;
using platform::RegHive;

namespace {

const wchar_t kWow[] = L"SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
const wchar_t kNative[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

std::wstring Value(RegHive hive, const std::wstring& key, const std::wstring& name) {
  platform::RegValue v;
  return platform::RegGetValue(hive, key, name, v) ? v.sz : L"<none>";
}

void MakeKey(const std::wstring& key) {
  ASSERT_TRUE(platform::RegSetValue(RegHive::LocalMachine, key, L"DisplayName", platform::RegValue::String(L"x")));
}

}  // namespace

TEST(SaveInstalledLanguage, InnoUninstallKeyOfTheProduct) {
  ScratchHome home;
  // No uninstall key at all: nothing to write into.
  EXPECT_FALSE(SaveInstalledLanguage(127, LANG_ENGLISH, L"Molvix Markaway"));

  // Only the native key: the value goes under it (key names compare without regard to case).
  MakeKey(std::wstring(kNative) + L"\\{Other}_is1");
  EXPECT_TRUE(SaveInstalledLanguage(127, LANG_ENGLISH, L"Molvix Markaway"));
  EXPECT_EQ(Value(RegHive::LocalMachine, std::wstring(kNative) + L"\\{Molvix Markaway}_is1", L"Inno Setup: Language"),
            L"en");

  // With the 32-bit view present it wins; the code is the Inno code of the language.
  MakeKey(std::wstring(kWow) + L"\\{Molvix Markaway}_is1");
  EXPECT_TRUE(SaveInstalledLanguage(127, LANG_CHINESETRAD, L"Molvix Markaway"));
  EXPECT_EQ(Value(RegHive::LocalMachine, std::wstring(kWow) + L"\\{Molvix Markaway}_is1", L"Inno Setup: Language"),
            L"zhtw");
  EXPECT_TRUE(SaveInstalledLanguage(121, LANG_JAPANESE, L"Molvix Markaway"));
  EXPECT_EQ(Value(RegHive::LocalMachine, std::wstring(kWow) + L"\\{Molvix Markaway}_is1", L"Inno Setup: Language"),
            L"ja");
  EXPECT_TRUE(SaveInstalledLanguage(127, 42, L"Molvix Markaway"));
  EXPECT_EQ(Value(RegHive::LocalMachine, std::wstring(kWow) + L"\\{Molvix Markaway}_is1", L"Inno Setup: Language"),
            L"en");

  // A name from the server never leads to another key.
  EXPECT_FALSE(SaveInstalledLanguage(127, LANG_ENGLISH, L"x}_is1\\..\\..\\Run\\{y"));
  EXPECT_FALSE(SaveInstalledLanguage(127, LANG_ENGLISH, L"a/b"));
  EXPECT_FALSE(platform::RegKeyExists(RegHive::LocalMachine, std::wstring(kWow) + L"\\{x}_is1"));
}

TEST(SaveInstalledLanguage, ProductsWithTheirOwnLanguageValues) {
  ScratchHome home;
  const std::wstring clipforge = L"Software\\Glimmerock\\Clipforge Deluxe", roamspot = L"Software\\Calderwise\\Roamspot";
  EXPECT_TRUE(SaveInstalledLanguage(104, LANG_CHINESE, L"ignored"));
  EXPECT_EQ(Value(RegHive::CurrentUser, clipforge, L"kCurrentLanguage"), L"Chinese");
  EXPECT_TRUE(SaveInstalledLanguage(104, LANG_CHINESETRAD, L"ignored"));
  EXPECT_EQ(Value(RegHive::CurrentUser, clipforge, L"kCurrentLanguage"), L"English");
  const std::pair<int, const wchar_t*> locales[] = {{LANG_JAPANESE, L"ja_JP"},  {LANG_PORTUGUESE, L"pt_BR"},
                                                    {LANG_CHINESETRAD, L"zh_TW"}, {LANG_KOREAN, L"en_US"},
                                                    {LANG_RUSSIAN, L"ru_RU"}};
  for (int id : {113, 114, 115}) {
    for (const auto& [language, locale] : locales) {
      EXPECT_TRUE(SaveInstalledLanguage(id, language, L"ignored"));
      EXPECT_EQ(Value(RegHive::CurrentUser, roamspot, L"Lang"), locale) << id << " " << language;
    }
  }
  EXPECT_FALSE(platform::RegKeyExists(RegHive::LocalMachine, kWow));
}
