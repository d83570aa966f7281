// The message box's content: the language files hold every message text, the layouts name the
// controls the window code looks up, and the pictures they name are in the archive at the size
// of the control that shows them.
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "TestSupport.h"
#include "toolkit/ResourceArchive.h"

using namespace kvtest;
using tinyxml2::XMLElement;

namespace {

// Each name selects resources/language/language_<name>.xml under the source tree, and
// CheckLanguage expects that file's first container to be named the same way. The names are used
// exactly as they stand here, so a file renamed on disk must be renamed here too.
const char* const kLanguages[] = {
    "english", "japanese", "chinese",   "spanish",     "german",  "french", "russian",
    "portuguese", "arabic", "italiano", "chinesetrad", "korean",  "nederland", "indonesian",
    "turkish", "hindi",    "thai",      "malay",       "swedish", "czech"};

// Each key is matched by exact string against a Label's name attribute in every language's
// message_page. Every key must be present in every language. Its text must also be non-empty,
// unless the key is listed in kMayBeEmpty.
const char* const kMessageKeys[] = {
    "ReplaceDesText", "ReplaceQueText", "ReplaceText", "CancelText", "CancelDesText", "CancelQueText",
    "YesText", "NoText", "AppExistDesText", "AppExistQueText", "OkButtonText", "PathErrorDesText",
    "InstallRunTimeOutDesText", "InstallRunTimeOutQueText", "ConfirmText", "MD5FailDesText",
    "MD5FailQueText", "UrlFailDexText", "UrlFailQueText", "InternetFailDesText", "InternetFailQueText",
    "InternetTimeoutDesText", "InternetTimeoutQueText", "NoEnoughSpaceDesText", "ClickShortcutToLaunchText",
    "NotSupportSystemDesText", "AgreeDesText", "AgreeInstallText", "NotAgreeText", "SuggestSSDText",
    "AcceptText", "RejectText", "FinshDesText", "FinshQueText"};

// Messages that stand on their description alone.
const std::set<std::string> kMayBeEmpty = {"AppExistQueText", "UrlFailQueText", "InternetFailQueText",
                                           "InternetTimeoutQueText"};

// Both message box layouts must contain each of these names somewhere in their element tree.
// MessageBox.xml must then leave their text empty. MessageBox_down.xml must give text to three of
// them.
const char* const kMessageBoxControls[] = {"closebtn", "minbtn",  "iconimage", "msg_describe",
                                           "msg_question", "btn_yes", "btn_no"};

// KV_SOURCE_DIR is fixed at build time, so layouts and language files are read from the source
// tree. Pictures, by contrast, come from the built resources.zip.
std::string SourcePath(const std::string& relative) { return std::string(KV_SOURCE_DIR) + "/" + relative; }

// A missing attribute and an empty one both come back as "". The checks on a text attribute
// therefore cannot tell the two apart.
std::string Attr(const XMLElement* e, const char* name) {
  const char* value = e->Attribute(name);
  return value ? value : "";
}

// Only direct children are searched, and the first match wins. The result is null when no child
// carries the name.
const XMLElement* ChildNamed(const XMLElement* parent, const std::string& name) {
  for (const XMLElement* e = parent->FirstChildElement(); e; e = e->NextSiblingElement()) {
    if (Attr(e, "name") == name) return e;
  }
  return nullptr;
}

// Walks e, its later siblings and all their descendants, depth first. Elements without a name are
// skipped, but their children are still visited. For a repeated name, emplace keeps the first
// element seen.
void CollectNamed(const XMLElement* e, std::map<std::string, const XMLElement*>& named) {
  for (; e; e = e->NextSiblingElement()) {
    if (e->Attribute("name")) named.emplace(Attr(e, "name"), e);
    CollectNamed(e->FirstChildElement(), named);
  }
}

// An ASSERT in this void helper returns only from the helper. A broken file therefore fails its
// own language, and the caller's loop still checks the rest.
void CheckLanguage(const std::string& language) {
  SCOPED_TRACE(language);
  const std::string path = SourcePath("resources/language/language_" + language + ".xml");
  tinyxml2::XMLDocument doc;
  ASSERT_EQ(doc.LoadFile(path.c_str()), tinyxml2::XML_SUCCESS) << path << ": " << doc.ErrorStr();
  // The container is taken to be the root's first child element. Its name must read, for example,
  // "language_english".
  const XMLElement* container = doc.RootElement()->FirstChildElement();
  ASSERT_NE(container, nullptr);
  EXPECT_EQ(Attr(container, "name"), "language_" + language);
  // message_page must be a direct child of the container. A section nested deeper is not found.
  const XMLElement* page = ChildNamed(container, "message_page");
  ASSERT_NE(page, nullptr) << "no message_page section";

  std::map<std::string, const XMLElement*> labels;
  // Only Label elements count. A duplicate name is reported, and the first occurrence is the one
  // the key checks use.
  for (const XMLElement* e = page->FirstChildElement("Label"); e; e = e->NextSiblingElement("Label")) {
    EXPECT_TRUE(labels.emplace(Attr(e, "name"), e).second) << "twice: " << Attr(e, "name");
  }
  for (const char* key : kMessageKeys) {
    auto it = labels.find(key);
    if (it == labels.end()) {
      ADD_FAILURE() << "missing " << key;
      continue;
    }
    // Keys in kMayBeEmpty must still exist. Only the non-empty text check is waived for them.
    if (!kMayBeEmpty.count(key)) {
      EXPECT_FALSE(Attr(it->second, "text").empty()) << "empty " << key;
    }
  }
  // The translated SuggestSSDText must still carry the literal token **1** somewhere in its text.
  auto ssd = labels.find("SuggestSSDText");
  if (ssd != labels.end()) {
    EXPECT_NE(Attr(ssd->second, "text").find("**1**"), std::string::npos) << "SuggestSSDText lost **1**";
  }
}

// Width and height of a PNG file, from its header.
bool PngSize(const std::string& png, int& width, int& height) {
  // sizeof this literal is 9 because of its terminator, so the compare passes 8 explicitly. Bytes
  // 8 to 11 are IHDR's length and 12 to 15 its type. Width and height follow at 16 and 20, so at
  // least 24 bytes are needed.
  static const char kSignature[] = "\x89PNG\r\n\x1a\n";
  if (png.size() < 24 || png.compare(0, 8, kSignature, 8) != 0 || png.compare(12, 4, "IHDR") != 0) return false;
  // Each char goes through uint8_t so that bytes of 0x80 and above do not sign-extend. For
  // example, bytes 00 00 01 F4 read as 500.
  auto be32 = [&png](size_t at) {
    return int(uint32_t(uint8_t(png[at])) << 24 | uint32_t(uint8_t(png[at + 1])) << 16 |
               uint32_t(uint8_t(png[at + 2])) << 8 | uint32_t(uint8_t(png[at + 3])));
  };
  width = be32(16);
  height = be32(20);
  return true;
}

// Every test mounts the built resources.zip afresh. A failed ASSERT in SetUp fails the test and
// skips its body.
class SkinContent : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string zip;
    ASSERT_TRUE(ReadFile(BuildDir() + "/resources.zip", zip));
    ASSERT_TRUE(archive_.Mount(zip));
  }

  // The picture is a PNG of the archive's skin folder, of the given size.
  void ExpectPicture(const std::string& name, int width, int height) {
    std::string png;
    // A missing picture is a non-fatal failure, so the remaining pictures of a layout are still
    // checked.
    if (!archive_.ReadFile("skin/" + name, png)) {
      ADD_FAILURE() << "skin/" << name << " is not in the archive";
      return;
    }
    int w = 0, h = 0;
    ASSERT_TRUE(PngSize(png, w, h)) << name << " is not a PNG";
    EXPECT_EQ(w, width) << name;
    EXPECT_EQ(h, height) << name;
  }

  // Every picture the layout names is in the archive at the size of the element showing it.
  void CheckLayout(const std::string& file, int width, int height, const std::string& background,
                   std::map<std::string, const XMLElement*>& named) {
    SCOPED_TRACE(file);
    const std::string path = SourcePath("resources/skin/" + file);
    // doc_ is a member, so the element pointers this function puts into named stay valid after it
    // returns. Callers rely on that. The pointers become stale only when doc_ loads another file.
    ASSERT_EQ(doc_.LoadFile(path.c_str()), tinyxml2::XML_SUCCESS) << path << ": " << doc_.ErrorStr();
    const XMLElement* window = doc_.RootElement();
    ASSERT_STREQ(window->Name(), "Window");
    // The size attribute is compared as text without a space, for example "500,190".
    EXPECT_EQ(Attr(window, "size"), std::to_string(width) + "," + std::to_string(height));
    EXPECT_EQ(Attr(window, "bkimage"), background);
    ExpectPicture(background, width, height);

    // Entries left from a previous call point into a document doc_ no longer holds, so they are
    // dropped before collecting.
    named.clear();
    CollectNamed(window, named);
    for (const char* control : kMessageBoxControls) EXPECT_TRUE(named.count(control)) << "no " << control;

    // The walk starts below the window on purpose. Window carries size rather than width and
    // height, and IntAttribute would read 0 for those, so the window's own bkimage would be
    // expected at 0 x 0.
    CheckPictures(window->FirstChildElement());
  }

  // IntAttribute gives 0 when width or height is absent. Any control that names a picture
  // therefore needs both attributes, or its picture is expected to be 0 x 0.
  void CheckPictures(const XMLElement* e) {
    static const char* const kPictures[] = {"bkimage", "normalimage", "hotimage", "pushedimage",
                                            "disabledimage"};
    for (; e; e = e->NextSiblingElement()) {
      for (const char* attribute : kPictures) {
        if (!e->Attribute(attribute)) continue;
        SCOPED_TRACE(std::string(e->Name()) + " " + Attr(e, "name") + " " + attribute);
        ExpectPicture(Attr(e, attribute), e->IntAttribute("width"), e->IntAttribute("height"));
      }
      CheckPictures(e->FirstChildElement());
    }
  }

  toolkit::CResourceArchive archive_;
  tinyxml2::XMLDocument doc_;
};

}  // namespace

// CheckLanguage's ASSERTs end only the current language, so every language is reported in one run.
TEST(LanguageFiles, EveryLanguageHasEveryMessageText) {
  for (const char* language : kLanguages) CheckLanguage(language);
}

TEST_F(SkinContent, MessageBoxNamesItsControlsAndPicturesFitThem) {
  std::map<std::string, const XMLElement*> named;
  CheckLayout("MessageBox.xml", 500, 190, "bg_message.png", named);
  // The window's code gives every text; the layout shows none of its own.
  for (const char* control : kMessageBoxControls) {
    auto it = named.find(control);
    if (it != named.end()) {
      // Absent text also reads as "", so a control with no text attribute passes.
      EXPECT_EQ(Attr(it->second, "text"), "") << control;
    }
  }
  // The code puts one of these pictures on the icon.
  ASSERT_TRUE(named.count("iconimage"));
  // The ASSERT above guarantees the key exists. Without it, operator[] would insert a null pointer
  // and the next line would dereference it.
  const XMLElement* icon = named["iconimage"];
  // Either picture may be placed on the icon, so both must match the iconimage element's width and
  // height.
  for (const char* picture : {"message_help.png", "message_exclamation.png"}) {
    ExpectPicture(picture, icon->IntAttribute("width"), icon->IntAttribute("height"));
  }
}

TEST_F(SkinContent, DownloadByHandNoticeCarriesItsOwnTexts) {
  std::map<std::string, const XMLElement*> named;
  CheckLayout("MessageBox_down.xml", 452, 190, "bg_message_down.png", named);
  // Controls missing from the layout were already reported by CheckLayout, so the loop skips them
  // rather than fail twice.
  for (const char* control : {"msg_describe", "btn_yes", "btn_no"}) {
    auto it = named.find(control);
    if (it != named.end()) {
      EXPECT_NE(Attr(it->second, "text"), "") << control;
    }
  }
}

// The launch overlay: a card of the window's size, the logo at its control's size, and the 21
// frames of the waiting animation at the size of foreImage (the whole window), no more.
TEST_F(SkinContent, LaunchOverlayHasItsCardLogoAndEveryAnimationFrame) {
  // transWnd.xml is loaded directly rather than through CheckLayout, because it does not hold the
  // message box controls.
  const std::string path = SourcePath("resources/skin/transWnd.xml");
  ASSERT_EQ(doc_.LoadFile(path.c_str()), tinyxml2::XML_SUCCESS) << path << ": " << doc_.ErrorStr();
  const XMLElement* window = doc_.RootElement();
  EXPECT_EQ(Attr(window, "size"), "320,320");
  EXPECT_EQ(Attr(window, "bktrans"), "true");
  EXPECT_EQ(Attr(window, "caption"), "320");
  // The background's file name is taken from the layout itself. Only its size is fixed, at 320 x
  // 320.
  ExpectPicture(Attr(window, "bkimage"), 320, 320);
  std::map<std::string, const XMLElement*> named;
  CollectNamed(window, named);
  // All three names are asserted before operator[] below. Otherwise a lookup would insert a null
  // element and dereference it.
  ASSERT_TRUE(named.count("foreImage") && named.count("version") && named.count("logo"));
  EXPECT_EQ(Attr(named["foreImage"], "bkimage"), "gif/bg00.png");
  ExpectPicture(Attr(named["logo"], "bkimage"), 64, 64);
  // %02d zero-pads the index. Frame 7 is therefore gif/bg07.png, and the frames run from bg00 to
  // bg20.
  for (int frame = 0; frame < 21; ++frame) {
    char name[32];
    std::snprintf(name, sizeof name, "gif/bg%02d.png", frame);
    ExpectPicture(name, 320, 320);
  }
  std::string extra;
  // The absence of bg21 proves the animation has exactly 21 frames and no more.
  EXPECT_FALSE(archive_.ReadFile("skin/gif/bg21.png", extra));
}
