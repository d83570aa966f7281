#include "MessageBoxFixture.h"

#include <tinyxml2.h>

#include "TestSupport.h"
#include "platform/Encoding.h"
#include "tests/toolkit/FixtureFiles.h"
#include "toolkit/ImageCache.h"
#include "toolkit/ResourceArchive.h"
#include "toolkit/TextLayout.h"

namespace ui_test {

using namespace toolkit;

void MessageBoxTest::SetUp() {
  SetHostFactory(&factory_);
  // A box left open by a fault gives up soon instead of holding the test.
  factory_.SetIdleLimitMs(2000);
  MountArchive();
}

void MessageBoxTest::TearDown() {
  SetHostFactory(nullptr);
  MessageBoxWnd::ForgetLanguageFiles();
  CImageCache::Instance().Clear();
  CResourceArchive::Instance().Unmount();
}

void MessageBoxTest::MountArchive(const std::map<std::string, std::string>& changes) {
  std::string zip;
  ASSERT_TRUE(kvtest::ReadFile(kvtest::BuildDir() + "/resources.zip", zip));
  CResourceArchive& archive = CResourceArchive::Instance();
  ASSERT_TRUE(archive.Mount(zip));
  if (!changes.empty()) {
    std::map<std::string, std::string> files;
    for (const std::string& path : archive.List()) {
      if (path.empty() || path.back() == '/') continue;
      std::string content;
      ASSERT_TRUE(archive.ReadFile(path, content)) << path;
      files[path] = content;
    }
    for (const auto& [path, content] : changes) {
      if (content.empty()) files.erase(path);
      else files[path] = content;
    }
    ASSERT_TRUE(archive.Mount(toolkit_test::MakeZip(files)));
  }
  MessageBoxWnd::ForgetLanguageFiles();
  CImageCache::Instance().Clear();
  ASSERT_TRUE(CFontTable::Instance().LoadFromArchive());
}

int MessageBoxTest::RunBox(MessageBoxWnd& box, CWindowBase* owner, const std::function<void(CHeadlessHost&)>& act) {
  factory_.Post([&] {
    CHeadlessHost* host = factory_.HostOf(box);
    ASSERT_NE(host, nullptr);
    host->Render();
    act(*host);
  });
  const int code = box.ShowModal(owner);
  EXPECT_FALSE(factory_.TakeGaveUp()) << "the box never closed";
  return code;
}

void MessageBoxTest::ClickOn(MessageBoxWnd& box, CHeadlessHost& host, const wchar_t* name) {
  CControl* control = box.FindControl(name);
  ASSERT_NE(control, nullptr);
  ASSERT_TRUE(control->IsShown()) << platform::ToUtf8(name) << " is hidden";
  const Rect& r = control->GetPos();
  host.Click(r.x + r.width / 2, r.y + r.height / 2);
}

std::wstring MessageBoxTest::LanguageText(EnumLanguage language, const std::string& key) {
  std::string xml;
  if (!CResourceArchive::Instance().ReadFile(std::string("language/") + GetLanguageInfo(language).fileName, xml))
    return L"";
  tinyxml2::XMLDocument doc;
  if (doc.Parse(xml.c_str(), xml.size()) != tinyxml2::XML_SUCCESS) return L"";
  // Depth first: the section, then the label of that name in it.
  std::function<const tinyxml2::XMLElement*(const tinyxml2::XMLElement*, const char*)> find =
      [&](const tinyxml2::XMLElement* e, const char* name) -> const tinyxml2::XMLElement* {
    for (; e; e = e->NextSiblingElement()) {
      const char* n = e->Attribute("name");
      if (n && std::string(n) == name) return e;
      if (const tinyxml2::XMLElement* inner = find(e->FirstChildElement(), name)) return inner;
    }
    return nullptr;
  };
  const tinyxml2::XMLElement* section = find(doc.RootElement(), "message_page");
  const tinyxml2::XMLElement* label = section ? find(section->FirstChildElement(), key.c_str()) : nullptr;
  const char* text = label ? label->Attribute("text") : nullptr;
  return text ? platform::FromUtf8(text) : L"";
}

}  // namespace ui_test
