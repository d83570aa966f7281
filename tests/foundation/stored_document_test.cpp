// Reading what came from outside: texts that nest too deep or are no JSON are refused without
// throwing, member access never throws whatever the value's type, and a damaged stored file is
// set aside once and reads as empty, never overwriting what was set aside before; one that cannot
// be set aside stays as it is and is not written over.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "TestSupport.h"
#include "platform/Encoding.h"
#include "platform/FileSystem.h"
#include "platform/Registry.h"
#include "platform/StoredDocument.h"

namespace {

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(StoredDocument, JsonTextsAreRefusedWithAReasonAndNeverThrow) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"{\"a\":1}", true},
      {Nested(platform::kDocumentDepthLimit - 1), true},
      {Nested(platform::kDocumentDepthLimit + 1), false},
      {Nested(100000), false},
      {std::string(1001, '{'), false},
      {"{\"a\":1} trailing", false},
      {"", false},
      {std::string("\xff\xfe\x00\x01", 4), false},
  };
  for (const auto& c : cases) {
    Json::Value out;
    std::string why;
    EXPECT_EQ(platform::ParseJsonText(c.text, out, &why), c.ok) << c.text.substr(0, 40);
    if (!c.ok) {
      EXPECT_FALSE(why.empty());
      EXPECT_TRUE(out.isNull());
    }
  }
}

TEST(StoredDocument, MemberAccessChecksTheTypeFirst) {
  Json::Value values[] = {Json::Value("text"), Json::Value(7), Json::Value(Json::arrayValue), Json::Value()};
  for (const auto& v : values) {
    EXPECT_TRUE(platform::JsonMember(v, "x").isNull());
    EXPECT_TRUE(platform::JsonMember(platform::JsonMember(v, "x"), "y").isNull());
  }
  Json::Value object;
  ASSERT_TRUE(platform::ParseJsonText(R"({"s":"v","n":-3,"big":1e300,"o":{"k":true}})", object));
  EXPECT_EQ(platform::JsonString(platform::JsonMember(object, "s")), "v");
  EXPECT_EQ(platform::JsonString(platform::JsonMember(object, "n"), "none"), "none");
  EXPECT_EQ(platform::JsonInt(platform::JsonMember(object, "n")), -3);
  EXPECT_EQ(platform::JsonInt(platform::JsonMember(object, "big"), 5), 5);
  EXPECT_EQ(platform::JsonInt(platform::JsonMember(object, "o"), 5), 5);
  EXPECT_EQ(platform::JsonAsText(platform::JsonMember(object, "o")), "{\"k\":true}");
}

TEST(StoredDocument, ADamagedFileIsSetAsideAndReadsAsEmpty) {
  kvtest::ScopedTempDir dir;
  const std::string path = dir / "state.json";
  const std::wstring wpath = platform::FromUtf8(path);
  Json::Value out;

  EXPECT_EQ(platform::ReadStoredJson(wpath, out, "state"), platform::StoredRead::Missing);
  EXPECT_TRUE(out.isObject() && out.empty());

  struct Case {
    std::string text;
    Json::ValueType root;
    platform::StoredRead expected;
  } cases[] = {
      {"{\"keys\":{}}", Json::objectValue, platform::StoredRead::Read},
      {"[1,2]", Json::arrayValue, platform::StoredRead::Read},
      {"", Json::objectValue, platform::StoredRead::Missing},
      {"[1,2]", Json::objectValue, platform::StoredRead::SetAside},
      {Nested(1001), Json::objectValue, platform::StoredRead::SetAside},
      {"{\"keys\":", Json::objectValue, platform::StoredRead::SetAside},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(platform::WriteWholeFile(wpath, c.text));
    EXPECT_EQ(platform::ReadStoredJson(wpath, out, "state", c.root), c.expected) << c.text.substr(0, 20);
    EXPECT_EQ(out.type(), c.root);
    if (c.expected == platform::StoredRead::SetAside) {
      EXPECT_FALSE(platform::PathExists(wpath));
      // The last damaged copy is the one kept.
      EXPECT_EQ(FileText(path + ".corrupt"), c.text);
      EXPECT_TRUE(out.empty());
    }
  }
}

TEST(StoredDocument, SomethingElseThanAFileIsSetAsideWithoutBeingOpened) {
  kvtest::ScopedTempDir dir;
  const std::string path = dir / "state.json";
  const std::wstring wpath = platform::FromUtf8(path);
  Json::Value out;
  // A pipe nobody writes would block a reader for good; a link is never followed.
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(platform::ReadStoredJson(wpath, out, "state"), platform::StoredRead::SetAside);
  EXPECT_FALSE(platform::PathExists(wpath));
  ASSERT_TRUE(platform::WriteWholeFile(platform::FromUtf8(dir / "elsewhere.json"), "{\"a\":1}"));
  ASSERT_EQ(symlink((dir / "elsewhere.json").c_str(), path.c_str()), 0);
  EXPECT_EQ(platform::ReadStoredJson(wpath, out, "state"), platform::StoredRead::SetAside);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(platform::PathExists(platform::FromUtf8(dir / "elsewhere.json")));
}

TEST(StoredDocument, AnXmlFileThatDoesNotParseIsSetAside) {
  kvtest::ScopedTempDir dir;
  const std::wstring path = platform::FromUtf8(dir / "task.xml");
  tinyxml2::XMLDocument doc;
  ASSERT_TRUE(platform::WriteWholeFile(path, "<Task><Item a=\"1\"/></Task>"));
  EXPECT_EQ(platform::ReadStoredXml(path, doc, "task file"), platform::StoredRead::Read);
  ASSERT_NE(doc.RootElement(), nullptr);
  std::string deep;
  for (int i = 0; i < 1000; ++i) deep += "<a>";
  for (int i = 0; i < 1000; ++i) deep += "</a>";
  for (const std::string& bad : {std::string("<Task><Item>"), std::string(5000, '<'), std::string(2000, 'x'), deep}) {
    ASSERT_TRUE(platform::WriteWholeFile(path, bad));
    EXPECT_EQ(platform::ReadStoredXml(path, doc, "task file"), platform::StoredRead::SetAside) << bad.substr(0, 20);
    EXPECT_EQ(doc.RootElement(), nullptr);
    EXPECT_FALSE(platform::PathExists(path));
  }
}

// Repeated damage: each set-aside moves the earlier ones up a number; only a copy past the bound
// is dropped, the oldest.
TEST(StoredDocument, RepeatedDamageKeepsTheNewestCopiesAndDropsOnlyPastTheBound) {
  kvtest::ScopedTempDir dir;
  const std::string path = dir / "HKCU.json";
  const std::wstring wpath = platform::FromUtf8(path);
  const int rounds = platform::kSetAsideCopies + 2;
  for (int i = 1; i <= rounds; ++i) {
    ASSERT_TRUE(platform::WriteWholeFile(wpath, "{ damaged " + std::to_string(i)));
    Json::Value out;
    ASSERT_EQ(platform::ReadStoredJson(wpath, out, "hive"), platform::StoredRead::SetAside) << i;
  }
  for (int n = 0; n < platform::kSetAsideCopies; ++n)
    EXPECT_EQ(FileText(platform::SetAsideName(path, n)), "{ damaged " + std::to_string(rounds - n)) << n;
  EXPECT_FALSE(platform::PathExists(platform::FromUtf8(platform::SetAsideName(path, platform::kSetAsideCopies))));
  EXPECT_EQ(kvtest::ListFiles(dir.path()).size(), static_cast<size_t>(platform::kSetAsideCopies));
}

// Every set-aside name taken, the oldest by a folder, which is never dropped: the damaged file
// cannot be moved. It stays as it was, reads as empty, and whoever read it does not write over it.
TEST(StoredDocument, ADamagedFileThatCannotBeSetAsideStaysAndIsNotWrittenOver) {
  kvtest::ScratchHome home;
  const std::string hive = home / "registry/HKCU.json";
  struct Case {
    const char* what;
    std::string path, damaged;
    // What the reader of the file does; true when it went on as it should.
    std::function<bool(const std::wstring&)> read;
  } cases[] = {
      {"json document", home / "state.json", "{\"a\":",
       [](const std::wstring& p) {
         Json::Value out;
         return platform::ReadStoredJson(p, out, "state") == platform::StoredRead::DamagedInPlace && out.empty();
       }},
      {"xml document", home / "task.xml", "<TaskInfo><Task>",
       [](const std::wstring& p) {
         tinyxml2::XMLDocument doc;
         return platform::ReadStoredXml(p, doc, "task file") == platform::StoredRead::DamagedInPlace &&
                doc.RootElement() == nullptr;
       }},
      {"registry hive", hive, "{ \"keys\": { trunc",
       [](const std::wstring&) {
         platform::RegValue v;
         // Reads find nothing; writes are refused rather than replacing the hive.
         return !platform::RegGetValue(platform::RegHive::CurrentUser, L"A", L"v", v) &&
                !platform::RegSetValue(platform::RegHive::CurrentUser, L"A", L"v", platform::RegValue::String(L"1")) &&
                !platform::RegDeleteKey(platform::RegHive::CurrentUser, L"A");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(kvtest::WriteFile(c.path, c.damaged));
    ASSERT_TRUE(kvtest::BlockSetAside(c.path));
    EXPECT_TRUE(c.read(platform::FromUtf8(c.path)));
    EXPECT_EQ(FileText(c.path), c.damaged);
    EXPECT_TRUE(kvtest::SetAsideNamesUntouched(c.path));
  }
}

}  // namespace
