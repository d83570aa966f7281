// The main window's texts in every language, read from the archive the build embeds the way the
// window reads them: every key of the install page is there and translated, the three format
// texts keep the one conversion the window fills in, the markup survives translation, the short
// texts fit their controls, and each licence fills its scrolling panel without being cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "language/Languages.h"
#include "platform/Encoding.h"
#include "toolkit/DialogBuilder.h"
#include "toolkit/ResourceArchive.h"
#include "toolkit/TextLayout.h"

using namespace toolkit;

namespace {

// Every key of the "install_page" section; the window's buttons without a caption may be empty.
struct PageKey {
  const char* name;
  bool mayBeEmpty;
};
const PageKey kPageKeys[] = {
    {"select_language_text", false}, {"install_btn", false},     {"install_setting", false},
    {"license_link", false},         {"browser_btn", false},     {"space_need", false},
    {"space_free", false},           {"install_label", false},   {"install_path_text", false},
    {"install_minbtn", true},        {"install_closebtn", true}, {"finish_label", false},
    {"start_app", false},            {"agree_improvement", false}, {"extra_text", false},
    {"text_fail_retry", false},      {"retry_btn", false},       {"text_fail_advice", false},
    {"text_startshortcut", false},
    {"anima_text_1", false},         {"anima_text_2", false},    {"anima_text_3", false},
    {"anima_text_4", false},         {"anima_text_5", false},    {"anima_text_6", false},
    {"anima_text_7", false},         {"anima_text_8", false},    {"anima_text_9", false},
    {"anima_text_10", false}};

// The texts the window passes through printf, with the only conversion each may hold.
struct FormatKey {
  const char* name;
  const char* conversion;
};
const FormatKey kFormatKeys[] = {{"install_label", "%0.f"}, {"space_free", "%.1f"}, {"space_need", "%s"}};

// Short texts and the room their controls give them: font of the skin's table, width in pixels.
struct Room {
  const char* key;
  int fontId;
  int width;
};
const Room kRooms[] = {
    {"install_btn", 3, 220},  {"start_app", 3, 220},      {"retry_btn", 3, 220},
    {"browser_btn", 0, 80},   {"install_setting", 0, 140}, {"license_link", 0, 420},
    {"anima_text_1", 6, 600}, {"anima_text_2", 6, 600},   {"anima_text_3", 6, 600},
    {"anima_text_4", 6, 600}, {"anima_text_5", 6, 600},   {"anima_text_6", 6, 600},
    {"anima_text_7", 6, 600}, {"anima_text_8", 6, 600},   {"anima_text_9", 6, 600},
    {"anima_text_10", 6, 600}};

// Height of the licence panel per language, in the order of the languages; the licence is laid
// out in the default font, wrapped at the panel's usable width.
const int kLicensePanelHeight[LANG_COUNT] = {1540, 1490, 1265, 1610, 1655, 1580, 1615, 1465, 1365, 1515,
                                             1265, 1345, 1655, 1540, 1540, 1540, 1345, 1580, 1580, 1580};
const int kLicenseWidth = 590;

// Words that stay as they are in every language.
const char* const kUntranslated[] = {"Molvix Markaway", "MD5", "GB"};

const std::regex kConversion("%[-+ #0]*[0-9]*(\\.[0-9]*)?(hh|h|ll|l|L|z|j|t)?[diouxXeEfFgGaAcspn]");

// The printf conversions of a format, "%%" aside; a '%' that starts none counts as one of its own,
// since printf would read whatever follows it.
std::vector<std::string> Conversions(const std::string& text) {
  std::vector<std::string> found;
  for (size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at)) {
    if (at + 1 < text.size() && text[at + 1] == '%') {
      at += 2;
      continue;
    }
    std::smatch match;
    const std::string rest = text.substr(at);
    if (std::regex_search(rest, match, kConversion, std::regex_constants::match_continuous)) {
      found.push_back(match.str());
      at += match.length();
    } else {
      found.push_back(rest.substr(0, 2));
      ++at;
    }
  }
  return found;
}

// The markup marks of a text ("{a}", "{/a}", "{f 4}", ...), sorted: translation may move them,
// never lose or change one.
std::vector<std::string> Marks(const std::string& text) {
  static const std::regex mark("\\{[^{}]*\\}");
  std::vector<std::string> marks;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), mark); it != std::sregex_iterator(); ++it) {
    marks.push_back(it->str());
  }
  std::sort(marks.begin(), marks.end());
  return marks;
}

// True when nothing of the text is language: only brand names, marks and conversions.
bool OnlyNamesAndPlaceholders(std::string text) {
  text = std::regex_replace(text, std::regex("\\{[^{}]*\\}|%%"), " ");
  text = std::regex_replace(text, kConversion, " ");
  for (const char* word : kUntranslated) {
    for (size_t at; (at = text.find(word)) != std::string::npos;) text.replace(at, std::string(word).size(), " ");
  }
  const std::wstring wide = platform::FromUtf8(text);
  return std::none_of(wide.begin(), wide.end(), [](wchar_t c) { return std::iswalpha(c); });
}

std::string Suffix(EnumLanguage language) {
  return std::string(GetLanguageInfo(language).licenseControl).substr(std::string("license_").size());
}

class LanguageTexts : public ::testing::TestWithParam<int> {
 protected:
  static void SetUpTestSuite() {
    std::string zip;
    ASSERT_TRUE(kvtest::ReadFile(kvtest::BuildDir() + "/resources.zip", zip));
    ASSERT_TRUE(CResourceArchive::Instance().Mount(zip));
    ASSERT_TRUE(CFontTable::Instance().LoadFromArchive());
  }

  EnumLanguage Language() const { return static_cast<EnumLanguage>(GetParam()); }

  // A text of the install page, as the window looks it up; false when the key is missing.
  bool PageText(EnumLanguage language, const char* key, std::string& text) {
    std::wstring wide;
    const bool found = builder_.FindText(std::string("language/") + GetLanguageInfo(language).fileName,
                                         L"install_page", platform::FromUtf8(key), wide);
    text = platform::ToUtf8(wide);
    return found;
  }

  CDialogBuilder builder_;
};

TEST_P(LanguageTexts, InstallPageHasEveryTextTranslatedWithItsMarksAndFormats) {
  const EnumLanguage language = Language();
  for (const PageKey& key : kPageKeys) {
    SCOPED_TRACE(key.name);
    std::string text, english;
    if (!PageText(language, key.name, text)) {
      ADD_FAILURE() << "missing";
      continue;
    }
    if (!key.mayBeEmpty) {
      EXPECT_FALSE(text.empty());
    }
    ASSERT_TRUE(PageText(LANG_ENGLISH, key.name, english));
    EXPECT_EQ(Marks(text), Marks(english)) << text;
    if (language != LANG_ENGLISH && !OnlyNamesAndPlaceholders(english)) {
      EXPECT_NE(text, english) << "left in English";
    }
  }
  for (const FormatKey& format : kFormatKeys) {
    SCOPED_TRACE(format.name);
    std::string text;
    PageText(language, format.name, text);
    EXPECT_EQ(Conversions(text), std::vector<std::string>{format.conversion}) << text;
  }
  std::string progress;
  PageText(language, "install_label", progress);
  EXPECT_NE(progress.find("%0.f%%"), std::string::npos) << "the percentage lost its sign: " << progress;
}

TEST_P(LanguageTexts, ShortTextsFitTheirControls) {
  for (const Room& room : kRooms) {
    std::string text;
    if (!PageText(Language(), room.key, text) || text.empty()) {
      ADD_FAILURE() << room.key << ": no text to measure";
      continue;
    }
    TextStyle style;
    style.fontId = room.fontId;
    CTextLayout layout(platform::FromUtf8(text), style, 0);
    EXPECT_LE(layout.Width(), room.width) << room.key << ": " << text;
    EXPECT_EQ(layout.UnknownGlyphCount(), 0) << room.key;
  }
}

TEST_P(LanguageTexts, LicenceFillsItsPanelWithoutBeingCut) {
  const EnumLanguage language = Language();
  const std::string path = "license/license_" + Suffix(language) + ".txt";
  std::string file;
  ASSERT_TRUE(CResourceArchive::Instance().ReadFile(path, file)) << path << " is not in the archive";
  ASSERT_FALSE(file.empty()) << path;

  // One paragraph per line, shown with the lines joined by line breaks.
  std::istringstream lines(file);
  std::string line, markup;
  for (bool first = true; std::getline(lines, line); first = false) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    markup += (first ? "" : "{n}") + line;
  }
  TextStyle style;
  style.wrap = true;
  CTextLayout layout(platform::FromUtf8(markup), style, kLicenseWidth);
  const int panel = kLicensePanelHeight[language];
  EXPECT_LE(layout.Height(), panel) << path << " is cut at the bottom of its panel";
  EXPECT_GE(layout.Height(), panel * 85 / 100) << path << " leaves the panel largely empty";
  EXPECT_EQ(layout.UnknownGlyphCount(), 0) << path;
}

INSTANTIATE_TEST_SUITE_P(EveryLanguage, LanguageTexts, ::testing::Range(0, static_cast<int>(LANG_COUNT)),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(GetLanguageInfo(info.param).eventName);
                         });

}  // namespace
