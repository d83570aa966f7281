/*
 * Runs message boxes on the headless host over the build's resources archive. SetUp installs the
 * fixture's host factory and mounts the archive. TearDown undoes both and clears the process-wide
 * language-file and image caches, so nothing carries over to the next test. MountArchive can
 * remount the archive with files replaced or dropped, then forgets those caches and reloads fonts
 * from the new archive. RunBox posts the test's action into the modal loop before entering it, and
 * flags a box that the idle limit had to close.
 */
#include "MessageBoxFixture.h"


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
  // When there are changes, each file is read into a map, edited, zipped again and mounted in
  // place of the first archive. Directory entries end in '/' and are skipped, and an empty content
  // erases the path.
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
  // The action is posted before ShowModal because ShowModal does not return until the box closes,
  // so the task runs inside its loop.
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
  return kvtest::ArchiveLanguageText(language, "message_page", key);
}

}  // namespace ui_test
