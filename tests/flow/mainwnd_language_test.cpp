// The main window's languages: the start language from the locale, the combo, the texts and the
// licence of each language, the licence panel's height, and the three texts that are formats.
#include <gtest/gtest.h>

#include "FlowFixture.h"
#include "toolkit/Combo.h"
#include "util/Helpers.h"

using namespace kvflow;
using namespace kvtest;

namespace {

using MainWindowLanguage = FlowTest;

std::wstring TextOf(InstallUIMainWnd& w, const wchar_t* name) {
  toolkit::CControl* c = w.FindControl(name);
  return c ? c->GetText() : L"<none>";
}

}  // namespace

// FormatOneDouble fills in a format only when it holds exactly one floating-point conversion; a
// second conversion, %s, %n, %d, a three-digit width or a lone trailing % gives an empty string,
// while %% alone still becomes %, e.g. "no conversion, 100%%" gives "no conversion, 100%".
TEST(MainWindowFormats, OnlyOneFloatingPointConversionIsFilledIn) {
  const struct {
    const wchar_t* format;
    double value;
    const wchar_t* expected;
  } cases[] = {
      {L"{f 0}%0.f%%{/f} completed", 42, L"{f 0}42%{/f} completed"},
      {L"Available: %.1fGB", 12.345, L"Available: 12.3GB"},
      {L"%5.2f|%-6.1e|%G", 1.5, L""},  // two conversions and more
      {L"%s", 1, L""},
      {L"%n%0.f", 1, L""},
      {L"%d%%", 1, L""},
      {L"%123f", 1, L""},  // widths of three digits are not taken
      {L"no conversion, 100%%", 7, L"no conversion, 100%"},
      {L"trailing %", 7, L""},
      {L"", 7, L""},
  };
  // The format is streamed so a failing case names itself.
  for (const auto& c : cases)
    EXPECT_EQ(FormatOneDouble(c.format, c.value), c.expected) << WideToUtf8(c.format);
}

// Chinese on sites 93 and 290 gets 2070 instead of 1265, Traditional Chinese on 93 keeps 1265, and
// LANG_COUNT or -1, past the list, give 1935.
TEST(MainWindowFormats, LicencePanelHeights) {
  const struct {
    int language, site, height;
  } cases[] = {{LANG_ENGLISH, 61, 1540},    {LANG_JAPANESE, 61, 1490}, {LANG_CHINESE, 61, 1265},
               {LANG_CHINESE, 93, 2070},    {LANG_CHINESE, 290, 2070}, {LANG_CHINESETRAD, 93, 1265},
               {LANG_SPANISH, 61, 1610},    {LANG_GERMAN, 61, 1655},   {LANG_NEDERLANDS, 61, 1655},
               {LANG_FRENCH, 61, 1580},     {LANG_CZECH, 61, 1580},    {LANG_RUSSIAN, 61, 1615},
               {LANG_PORTUGUESE, 61, 1465}, {LANG_ARABIC, 61, 1365},   {LANG_ITALIANO, 61, 1515},
               {LANG_KOREAN, 61, 1345},     {LANG_THAI, 61, 1345},     {LANG_HINDI, 61, 1540},
               {LANG_COUNT, 61, 1935},      {-1, 61, 1935}};
  for (const auto& c : cases)
    EXPECT_EQ(InstallUIMainWnd::LicenseHeight(c.language, c.site), c.height) << c.language << "/" << c.site;
}

TEST_F(MainWindowLanguage, StartsInTheSystemLanguageAndFollowsTheCombo) {
  // LC_ALL decides the start language for this window.
  ScopedEnv japanese("LC_ALL", "ja_JP.UTF-8");
  auto window = MakeWindow({{"ProductSize", "850MB"}});
  CTestMainWnd& w = *window;
  auto* combo = w.FindControl<toolkit::CCombo>(L"language_combox");
  // ASSERT stops here so the dereferences below never see null.
  ASSERT_NE(combo, nullptr);
  // The combo has one entry per language, ordered by the LANG_ values, so GetCurSel compares
  // directly with LANG_JAPANESE.
  EXPECT_EQ(combo->GetCount(), LANG_COUNT);
  EXPECT_EQ(combo->GetCurSel(), LANG_JAPANESE);
  EXPECT_EQ(w.m_CurrentLanguage.load(), LANG_JAPANESE);
  EXPECT_EQ(TextOf(w, L"install_btn"), LanguageText(LANG_JAPANESE, "install_page", "install_btn"));
  // license_text takes the text of the language's own licence control.
  EXPECT_EQ(TextOf(w, L"license_text"), TextOf(w, L"license_japanese"));
  EXPECT_EQ(w.FindControl(L"license_text_layout")->GetFixedHeight(), 1490);
  // The formats are kept and shown filled in.
  std::wstring need = LanguageText(LANG_JAPANESE, "install_page", "space_need");
  // space_need is a %s format filled with ProductSize.
  ReplaceAll(need, L"%s", L"850MB");
  EXPECT_EQ(TextOf(w, L"space_need"), need);
  // space_free is the one-double format filled with 0 here.
  EXPECT_EQ(TextOf(w, L"space_free"),
            FormatOneDouble(LanguageText(LANG_JAPANESE, "install_page", "space_free"), 0));
  // The unfilled install_label format is kept for later progress updates.
  EXPECT_EQ(w.InstallLabelFormat(), LanguageText(LANG_JAPANESE, "install_page", "install_label"));

  // The user picks English from the list.
  combo->Choose(LANG_ENGLISH);
  EXPECT_EQ(w.m_CurrentLanguage.load(), LANG_ENGLISH);
  for (const char* key : {"install_btn", "select_language_text", "install_path_text", "browser_btn", "license_link"})
    EXPECT_EQ(TextOf(w, Utf8ToWide(key).c_str()), LanguageText(LANG_ENGLISH, "install_page", key)) << key;
  EXPECT_EQ(TextOf(w, L"license_text"), TextOf(w, L"license_english"));
  EXPECT_EQ(w.FindControl(L"license_text_layout")->GetFixedHeight(), 1540);
  // Rebuilt from English's own formats: "Available: %.1fGB" with 0 gives "Available: 0.0GB", and
  // %s gets "850MB" again, not the Japanese text.
  EXPECT_EQ(TextOf(w, L"space_free"), L"Available: 0.0GB");
  EXPECT_EQ(TextOf(w, L"space_need"), L"Required space: 850MB");
  EXPECT_TRUE(Contains(LogText(), " ChangeLanguageTo: language_english.xml"));
  // Dutch texts come from "language_nederland.xml", its licence from license_nederlands.
  combo->Choose(LANG_NEDERLANDS);
  EXPECT_EQ(TextOf(w, L"license_text"), TextOf(w, L"license_nederlands"));
  // The texts file name differs from the licence control's name.
  EXPECT_TRUE(Contains(LogText(), " ChangeLanguageTo: language_nederland.xml"));
}

TEST_F(MainWindowLanguage, UnlistedSystemLanguagesAndTheChineseSites) {
  const struct {
    const char* locale;
    const char* site;
    int language;
    int height;
  } cases[] = {{"es_ES.UTF-8", "61", LANG_SPANISH, 1610},
               {"zh_SG.UTF-8", "61", LANG_ENGLISH, 1540},
               {"zh_CN.UTF-8", "93", LANG_CHINESE, 2070},
               {"zh_CN.UTF-8", "61", LANG_CHINESE, 1265}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    // The locale is set inside the loop, so each window is built under its own case's locale.
    ScopedEnv locale("LC_ALL", c.locale);
    auto window = MakeWindow({{"Site_id", c.site}});
    EXPECT_EQ(window->m_CurrentLanguage.load(), c.language);
    EXPECT_EQ(window->FindControl(L"license_text_layout")->GetFixedHeight(), c.height);
  }
}
