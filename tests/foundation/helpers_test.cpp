// System facts, text/file/registry helpers and the channel rules.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <ctime>
#include <regex>

#include "TestSupport.h"
#include "language/Languages.h"
#include "platform/Encoding.h"
#include "platform/FileSystem.h"
#include "platform/Text.h"
#include "util/Channel.h"
#include "util/Helpers.h"
#include "util/LanguageTable.h"
#include "util/SystemFacts.h"

using namespace kvtest;

// ReplaceAll edits the text in place and returns how many replacements it made, so each case
// checks both. An empty search string changes nothing and counts 0. In the "aa" case each of the
// two "a" becomes "aa": four characters and a count of 2.
TEST(Helpers, ReplaceAll) {
  struct Case {
    std::wstring text, from, to, result;
    int count;
  } cases[] = {
      {L"a\nb\n", L"\n", L"", L"ab", 2},
      {L"a\nb", L"", L"x", L"a\nb", 0},
      {L"", L"a", L"b", L"", 0},
      {L"aa", L"a", L"aa", L"aaaa", 2},  // the replacement is not searched again
      {L"http://x/\r\nfile.exe", L"\r\n", L"", L"http://x/file.exe", 1},
  };
  // The loop copies each case by value, so ReplaceAll changes only the copy's text, and that copy
  // is what the next line compares.
  for (auto c : cases) {
    EXPECT_EQ(ReplaceAll(c.text, c.from, c.to), c.count);
    EXPECT_EQ(c.text, c.result);
  }
}

// The one Trim and Lower, over the cases their former copies told apart: which blanks each
// caller strips, and what happens to text beyond ASCII.
TEST(Helpers, TrimAndLower) {
  // Each case gives the set of characters to strip from both ends. With kAsciiSpace, tab, vertical
  // tab, form feed, CR, LF and blank go. NUL bytes and the two-byte UTF-8 no-break space are kept.
  struct TrimCase {
    std::string text, strip, result;
  } narrow[] = {
      {"\t a b \r\n", std::string(platform::kAsciiSpace), "a b"},
      {"\v\fx\f", std::string(platform::kAsciiSpace), "x"},  // all of isspace's set
      {" \t\r\n", std::string(platform::kAsciiSpace), ""},
      {"", std::string(platform::kAsciiSpace), ""},
      {std::string("\0x\0", 3), std::string(platform::kAsciiSpace), std::string("\0x\0", 3)},
      {"\xc2\xa0x\xc2\xa0", std::string(platform::kAsciiSpace), "\xc2\xa0x\xc2\xa0"},  // no-break space stays
      {" \tvalue\r\n", " \t", "value\r\n"},  // a header value: blanks and tabs only
  };
  // Streaming c.text puts the failing input into the test message.
  for (const TrimCase& c : narrow) EXPECT_EQ(platform::Trim(c.text, c.strip), c.result) << c.text;

  // With no strip set, the wide Trim drops only the trailing LF here. The leading ideographic
  // space and the no-break space stay, so the blank behind the ideographic space is inside the
  // text and stays too.
  EXPECT_EQ(platform::Trim(L"\u3000 x\u00a0\n"), L"\u3000 x\u00a0");
  // Only blanks are stripped, so the leading tab becomes the first character kept.
  EXPECT_EQ(platform::Trim(L" \t{x} ", L" "), L"\t{x}");     // a markup argument: blanks only
  // The strip set lacks LF, so the trailing "\n" ends the text and protects the blank before it.
  EXPECT_EQ(platform::Trim(L" \t/home/a b \n", L" \t"), L"/home/a b \n");  // an install folder: blanks and tabs

  // Narrow text: ASCII only, whatever the locale, so UTF-8 passes unchanged.
  EXPECT_EQ(platform::Lower("HTTPS://Dl.Example/\xc3\x84\xc3\x96.EXE"), "https://dl.example/\xc3\x84\xc3\x96.exe");
  // Empty input gives empty output.
  EXPECT_EQ(platform::Lower(""), "");
  // Wide text follows the locale's letters: ASCII only in "C", all of them in a UTF-8 locale.
  const std::string before = std::setlocale(LC_CTYPE, nullptr);
  // Under "C" the wide Lower leaves the non-ASCII capital unchanged.
  std::setlocale(LC_CTYPE, "C");
  EXPECT_EQ(platform::Lower(L"MARKAWAY.EXE \u00c4"), L"markaway.exe \u00c4");
  // A C.UTF-8 locale may not be installed. setlocale then returns null and this check is skipped.
  if (std::setlocale(LC_CTYPE, "C.UTF-8")) {
    EXPECT_EQ(platform::Lower(L"Markaway \u00c4\u0416"), L"markaway \u00e4\u0436");
  }
  // Put back the locale saved above.
  std::setlocale(LC_CTYPE, before.c_str());
}

// "SETUP.EXE" gives false, so the comparison is case-sensitive. The other rows record what
// EndsWithExe returns for each input as it stands.
TEST(Helpers, EndsWithExe) {
  struct Case {
    const wchar_t* text;
    bool result;
  } cases[] = {{L"setup.exe", true}, {L"SETUP.EXE", false}, {L"ab", true}, {L"", true}, {L"setup.zip", false}};
  // ToUtf8 turns the wide name into narrow text for the failure message.
  for (const auto& c : cases) EXPECT_EQ(EndsWithExe(c.text), c.result) << platform::ToUtf8(c.text);
}

// The file exists both at the top and three levels down. Only the deep copy is expected, so the
// search looks in subfolders only. A name found nowhere gives an empty string.
TEST(Helpers, FindFileInSubdirectoriesSearchesSubfoldersDepthFirst) {
  ScopedTempDir dir;
  // mkdir -p creates every missing parent, so one call builds a/deep/deeper.
  RunProcess({"/bin/mkdir", "-p", dir / "a/deep/deeper", dir / "b"});
  WriteFile(dir / "Markaway.exe", "top");  // directly in the folder: not considered
  WriteFile(dir / "a/deep/deeper/Markaway.exe", "x");
  // The root is passed with a trailing slash.
  const std::wstring root = platform::FromUtf8(dir.path() + "/");
  EXPECT_EQ(FindFileInSubdirectories(root, L"Markaway.exe"), platform::FromUtf8(dir / "a/deep/deeper/Markaway.exe"));
  EXPECT_EQ(FindFileInSubdirectories(root, L"Other.exe"), L"");
}

// Each case builds a fresh tree of folders and symbolic links, plants the file or leaves it out,
// and expects the relative path or an empty result. The two-second bound catches a walk that keeps
// circling through a link loop.
TEST(Helpers, FindFileInSubdirectoriesNeitherLeavesTheTreeNorLoops) {
  ScopedTempDir outside;
  RunProcess({"/bin/mkdir", "-p", outside / "pkg"});
  WriteFile(outside / "Markaway.exe", "elsewhere");
  WriteFile(outside / "pkg/Markaway.exe", "elsewhere");
  // The file at eight "n" levels is found and the one at nine is not, so the search depth stops
  // between those two.
  const std::string chain = "n/n/n/n/n/n/n/n/n/n/n/n";  // twelve levels
  struct Case {
    const char* what;
    std::vector<std::string> folders;
    // A relative target is resolved from the link's own folder. So "../real/Markaway.bin" from
    // inside a/ names real/Markaway.bin, and the expected result is the link's path, not its
    // target's.
    std::vector<std::pair<std::string, std::string>> links;  // name -> target
    const char* file;                                        // the real file, or null
    const char* found;                                       // expected result, relative
  } cases[] = {
      {"loops back to the top", {"a", "b", "c/d"}, {{"a/up", ".."}, {"b/up", ".."}}, "c/d/Markaway.exe",
       "c/d/Markaway.exe"},
      {"loops and no file", {"a", "b"}, {{"a/up", ".."}, {"b/up", ".."}}, nullptr, ""},
      {"linked folder leading out", {"a"}, {{"a/pkg", outside.path() + "/pkg"}}, nullptr, ""},
      {"linked file leading out", {"a"}, {{"a/Markaway.exe", outside / "Markaway.exe"}}, nullptr, ""},
      {"linked file inside", {"a", "real"}, {{"a/Markaway.exe", "../real/Markaway.bin"}}, "real/Markaway.bin",
       "a/Markaway.exe"},
      {"deepest level searched", {chain}, {}, "n/n/n/n/n/n/n/n/Markaway.exe", "n/n/n/n/n/n/n/n/Markaway.exe"},
      {"below the depth bound", {chain}, {}, "n/n/n/n/n/n/n/n/n/Markaway.exe", ""},
  };
  for (const auto& c : cases) {
    ScopedTempDir dir;
    for (const auto& f : c.folders) RunProcess({"/bin/mkdir", "-p", dir / f});
    // ASSERT inside the loop ends the whole test at the first link that cannot be made.
    for (const auto& [name, target] : c.links) ASSERT_EQ(symlink(target.c_str(), (dir / name).c_str()), 0) << name;
    if (c.file) WriteFile(dir / c.file, "x");
    const auto t0 = std::chrono::steady_clock::now();
    const std::wstring found = FindFileInSubdirectories(platform::FromUtf8(dir.path() + "/"), L"Markaway.exe");
    // *c.found is false for the empty string, so those cases expect L"" rather than the scratch
    // folder itself.
    EXPECT_EQ(found, *c.found ? platform::FromUtf8(dir / c.found) : L"") << c.what;
    // The timer covers only the search, not the tree setup above it.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << c.what;
  }
}

// CreateDirectoryPath returns 0 on success and creates every missing level.
TEST(Helpers, CreateDirectoryPath) {
  ScopedTempDir dir;
  const std::wstring path = platform::FromUtf8(dir / "x/y/z");
  EXPECT_EQ(CreateDirectoryPath(path), 0);
  EXPECT_TRUE(platform::IsDirectory(path));
  EXPECT_EQ(CreateDirectoryPath(path), 0);  // all there already: nothing changes, no error
  WriteFile(dir / "file", "");
  // A regular file in the middle of the path makes it fail with a nonzero result.
  EXPECT_NE(CreateDirectoryPath(platform::FromUtf8(dir / "file/sub")), 0);
}

// ScratchHome gives the registry store an empty home, so the first read finds nothing.
TEST(Helpers, RegistryStringsUnderLocalMachine) {
  ScratchHome home;
  const std::wstring key = L"SOFTWARE\\Calderwise\\Downloader2.5.0";
  // A missing value reads as an empty string, not an error.
  EXPECT_EQ(RegReadString(key, L"GA_PC"), L"");
  EXPECT_TRUE(RegWriteString(key, L"GA_PC", L"1"));
  EXPECT_EQ(RegReadString(key, L"GA_PC"), L"1");
  // The read buffer holds 259 characters and the terminator.
  EXPECT_TRUE(RegWriteString(key, L"Long", std::wstring(259, L'x')));
  EXPECT_EQ(RegReadString(key, L"Long").size(), 259u);
  // The 260-character write itself succeeds. Only the read fails, and it returns empty rather than
  // a cut-off value.
  EXPECT_TRUE(RegWriteString(key, L"Long", std::wstring(260, L'x')));
  EXPECT_EQ(RegReadString(key, L"Long"), L"");
  // A key path that climbs with ".." is refused on write.
  EXPECT_FALSE(RegWriteString(L"SOFTWARE\\..\\..", L"x", L"y"));
}

// GetUILanguageName returns "Language_Region" names. For an id it does not know, it prints the hex
// id twice, as the second check shows.
TEST(SystemFacts, LanguageNamesAndIds) {
  EXPECT_EQ(GetUILanguageName(0x0409), "English_United States");
  EXPECT_EQ(GetUILanguageName(0x0c1b), "0x0c1b_0x0c1b");
  EXPECT_EQ(GetUILanguageName(0x500a), "Spanish_Puerto Rico");
  struct Case {
    const char* locale;
    unsigned id;
  } cases[] = {{"ja_JP", 1041}, {"zh_CN", 2052}, {"zh_TW", 1028}, {"es_ES", 3082},
               {"fr_SN", 0x040c}, {"xx_YY", 0x0409}, {"de_AT", 0x0c07}};
  // The unknown locale "xx_YY" maps to 0x0409, the id that the first check names English_United
  // States.
  for (const auto& c : cases) EXPECT_EQ(LanguageIdFromLocale(c.locale), c.id) << c.locale;

  ScopedEnv lcAll("LC_ALL", nullptr);
  ScopedEnv lcMessages("LC_MESSAGES", "ja_JP.UTF-8");
  EXPECT_EQ(GetUserDefaultUILanguage(), 1041);
  EXPECT_EQ(GetUILanguageName(), "Japanese_Japan");
  // The region code comes from the same LC_MESSAGES locale.
  EXPECT_EQ(FuntionImpl::GetSystemRegion(), L"JP");
  ScopedEnv lcAll2("LC_ALL", "C");
  EXPECT_EQ(GetUserDefaultUILanguage(), 0x0409);
}

// An id missing from the table maps to LANG_ENGLISH. An out-of-range index passed to
// GetLanguageInfo gives an entry whose webCode is "en".
TEST(SystemFacts, StartLanguageFromLanguageId) {
  EXPECT_EQ(LanguageFromLanguageId(3082), LANG_SPANISH);
  EXPECT_EQ(LanguageFromLanguageId(4100), LANG_ENGLISH);  // Chinese (Singapore) is not listed
  EXPECT_EQ(LanguageFromLanguageId(1028), LANG_CHINESETRAD);
  EXPECT_STREQ(GetLanguageInfo(LANG_NEDERLANDS).fileName, "language_nederland.xml");
  EXPECT_STREQ(GetLanguageInfo(LANG_NEDERLANDS).licenseControl, "license_nederlands");
  EXPECT_STREQ(GetLanguageInfo(99).webCode, "en");
}

TEST(SystemFacts, ChinaTimeIsUtcPlusEightWhateverTheLocalZone) {
  // A non-Chinese zone is set, and tzset makes the C library re-read TZ, so a result that used
  // local time would show the wrong hour.
  ScopedEnv tz("TZ", "America/Los_Angeles");
  tzset();
  std::string text = GetChinaTime();
  ASSERT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << text;
  // Adding 8 × 3600 seconds and formatting with gmtime_r gives the UTC+8 wall clock whatever TZ
  // says.
  time_t now = time(nullptr) + 8 * 3600;
  std::tm expected{};
  gmtime_r(&now, &expected);
  // Three bytes hold the two hour digits and strftime's terminator.
  char hour[3];
  strftime(hour, sizeof hour, "%H", &expected);
  // Characters 11 and 12 of "YYYY-MM-DD HH:MM:SS" are the hour. Only the hour is compared, since
  // the seconds move on between the two readings.
  EXPECT_EQ(text.substr(11, 2), hour);
}

// The built setup program carries a four-part dotted version, and the wide and narrow getters
// agree after UTF-8 conversion. A system binary without version data gives "", and so does a
// missing file.
TEST(SystemFacts, FileVersionOfOurExecutablesOnly) {
  const std::wstring setup = platform::FromUtf8(SetupPath());
  EXPECT_TRUE(std::regex_match(GetFileVersionA(setup), std::regex(R"(\d+\.\d+\.\d+\.\d+)"))) << GetFileVersionA(setup);
  EXPECT_EQ(GetFileVersionW(setup), platform::FromUtf8(GetFileVersionA(setup)));
  EXPECT_FALSE(GetFileVersionStrings(setup).productName.empty());
  EXPECT_EQ(GetFileVersionA(L"/bin/true"), "");
  EXPECT_EQ(GetFileVersionStrings(L"/nonexistent").productVersion, L"");
}

TEST(SystemFacts, OsNameAndBitness) {
  float number = 0;
  EXPECT_FALSE(GetOSName(number).empty());
  // GetOSName reports the version number through its reference argument.
  EXPECT_EQ(number, 10.0f);
  EXPECT_TRUE(IsWow64());  // the build and test machines are 64-bit
}

// The kind depends only on the site number. The name also looks at markers in the download file
// name, and a marker a site has no variant for, as with site 8, leaves the plain name. An unknown
// site's name is its number as text.
TEST(Channel, KindsAndNames) {
  struct Case {
    int site;
    const char* url;
    const char* kind;
    const char* name;
  } cases[] = {
      {290, "", "CN", "Molvix Affiliates"},
      {84, "", "PPC", "Molvix Shopping"},
      {61, "https://x/Markaway_setup.exe", "SEO", "Markaway"},
      {61, "https://x/Markaway_Online_setup.exe", "SEO", "MarkawayOnline"},
      {74, "https://x/Markaway_BING.exe", "PPC", "Markaway Search-Bing"},
      {2, "https://x/a_yahoo_b.exe", "PPC", "Molvix Search-Yahoo"},
      {8, "https://x/a_yahoo.exe", "PPC", "Molvix Display"},  // no Yahoo variant for this site
      {84, "https://x/a_MKBING.exe", "PPC", "Molvix Shopping-Bing"},
      {66, "https://x/a_mkfree.exe", "SEO", "Markaway LiteFree"},
      {127, "", "SEO", "Molvix CN Portal"},
      {999, "", "SEO", "999"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetChannelKind(c.site), c.kind) << c.site;
    EXPECT_EQ(GetChannelName(c.site, c.url), c.name) << c.site << " " << c.url;
  }
}
