// The message box on the headless host with the built archive: what each kind shows in two
// languages, the SSD sentence, how each button closes the box and what it does to the owner, and
// a box whose language texts are missing.
#include <gtest/gtest.h>

#include <algorithm>

#include "ui/WindowMessages.h"
#include "MessageBoxFixture.h"
#include "platform/Encoding.h"
#include "toolkit/Control.h"
#include "toolkit/TextLayout.h"

using namespace toolkit;
using namespace ui_test;

namespace {

// Expected contents of one box kind: the message_page keys of its description, question and two
// button captions, its icon file, and whether btn_no is shown. A kind can name a no-caption key
// yet keep btn_no hidden, as MSG_APPEXIST does.
struct KindCase {
  EnumMsgType kind;
  const char* icon;  // "" : none
  const char* describe;
  const char* question;
  const char* yes;
  const char* no;
  bool twoButtons;
};

// Keys are "" where the box shows no text.
const KindCase kKindCases[] = {
    {MSG_REPLACE, "message_help.png", "ReplaceDesText", "ReplaceQueText", "ReplaceText", "CancelText", true},
    {MSG_PLAIN, "", "", "", "", "", true},
    {MSG_CANCEL, "message_help.png", "CancelDesText", "CancelQueText", "YesText", "NoText", true},
    {MSG_APPEXIST, "message_help.png", "AppExistDesText", "AppExistQueText", "OkButtonText", "NoText", false},
    {MSG_PATHERROR, "message_exclamation.png", "PathErrorDesText", "", "OkButtonText", "", false},
    {MSG_INSTALLTIMEOUT, "message_exclamation.png", "InstallRunTimeOutDesText", "InstallRunTimeOutQueText",
     "ConfirmText", "CancelText", false},
    {MSG_MD5FAIL, "message_exclamation.png", "MD5FailDesText", "MD5FailQueText", "ConfirmText", "CancelText", false},
    {MSG_URLFAIL, "message_exclamation.png", "UrlFailDexText", "UrlFailQueText", "ConfirmText", "CancelText", false},
    {MSG_INTERNETFAIL, "message_exclamation.png", "InternetFailDesText", "InternetFailQueText", "ConfirmText",
     "CancelText", false},
    {MSG_INTERNETTIMEOUT, "message_exclamation.png", "InternetTimeoutDesText", "InternetTimeoutQueText",
     "ConfirmText", "CancelText", false},
    {MSG_NOENOUGHSPACE, "message_exclamation.png", "NoEnoughSpaceDesText", "", "OkButtonText", "", false},
    {MSG_CLICKSHORTCUT, "message_exclamation.png", "ClickShortcutToLaunchText", "", "ConfirmText", "", false},
    {MSG_NOTSUPPORTSYSTEM, "message_exclamation.png", "NotSupportSystemDesText", "", "OkButtonText", "", false},
    {MSG_AGREE, "message_exclamation.png", "AgreeDesText", "", "AgreeInstallText", "NotAgreeText", true},
    {MSG_SUGGESTSSD, "message_exclamation.png", "SuggestSSDText", "", "AcceptText", "RejectText", true},
    {MSG_NOTRUSTSTORE, "message_exclamation.png", "NoTrustStoreDesText", "", "OkButtonText", "", false},
};

// A missing control yields a text that no expectation holds, so a comparison against an empty
// string still fails instead of passing.
std::wstring TextOf(const MessageBoxWnd& box, const wchar_t* name) {
  const CControl* control = box.FindControl(name);
  return control ? control->GetText() : L"<no control>";
}

// The text less the invisible marks that keep a folder whole and left to right (word joiner,
// left-to-right isolate and its end).
std::string Visible(std::string text) {
  // Each of the three marks is three bytes in UTF-8, hence the erase of 3. Every occurrence is
  // removed, so the result can be compared with the raw language text.
  for (const char* mark : {"\u2060", "\u2066", "\u2069"})
    for (size_t at; (at = text.find(mark)) != std::string::npos;) text.erase(at, 3);
  return text;
}

// False for a control that is missing as well as for one that is hidden.
bool Shown(const MessageBoxWnd& box, const wchar_t* name) {
  const CControl* control = box.FindControl(name);
  return control && control->IsShown();
}

class MessageBox : public MessageBoxTest {
 protected:
  // A box built over no owner and laid out.
  std::unique_ptr<MessageBoxWnd> Build(EnumMsgType kind, EnumLanguage language, const std::wstring& extra = L"") {
    auto box = std::make_unique<MessageBoxWnd>(kind, language, extra);
    // CreateBox runs no modal loop, so the box stays open for inspection, and rendering lays it
    // out so control positions are set.
    EXPECT_TRUE(box->CreateBox(nullptr));
    if (CHeadlessHost* host = factory_.HostOf(*box)) host->Render();
    return box;
  }
};

}  // namespace

// Each kind is checked in English and Japanese against the texts read directly from the language
// XML, so a key the box reads wrongly shows up as a mismatch.
TEST_F(MessageBox, EachKindShowsItsIconTextsAndButtons) {
  for (EnumLanguage language : {LANG_ENGLISH, LANG_JAPANESE}) {
    for (const KindCase& c : kKindCases) {
      SCOPED_TRACE(std::string(GetLanguageInfo(language).fileName) + " kind " + std::to_string(c.kind));
      auto box = Build(c.kind, language, L"D");
      std::wstring describe = LanguageText(language, c.describe);
      // The SSD's mount point and the certificates' package take the place of **1**.
      if (c.kind == MSG_SUGGESTSSD || c.kind == MSG_NOTRUSTSTORE) {
        // The placeholder is five characters, hence the replace of 5. The SSD kind is expected to
        // show the extra text passed to Build, while the certificate kind shows its package name
        // whatever the extra text is.
        const size_t folder = describe.find(L"**1**");
        ASSERT_NE(folder, std::wstring::npos);
        describe.replace(folder, 5, c.kind == MSG_SUGGESTSSD ? L"D" : L"ca-certificates");
      }
      const std::wstring question = LanguageText(language, c.question);
      // Only kinds that name a description key need it translated; MSG_PLAIN names none and
      // expects empty texts.
      if (*c.describe) {
        EXPECT_FALSE(describe.empty());
      }
      // msg_describe holds the description, then a {n} line break and the question when there is
      // one. For example, MSG_PATHERROR has no question key and shows the description alone.
      // Visible strips the direction marks the box adds before the comparison.
      EXPECT_EQ(Visible(platform::ToUtf8(TextOf(*box, L"msg_describe"))),
                platform::ToUtf8(question.empty() ? describe : describe + L"{n}" + question));
      EXPECT_EQ(TextOf(*box, L"msg_question"), question);
      EXPECT_EQ(TextOf(*box, L"btn_yes"), LanguageText(language, c.yes));
      EXPECT_EQ(TextOf(*box, L"btn_no"), LanguageText(language, c.no));
      EXPECT_EQ(box->FindControl(L"iconimage")->GetBkImage(), c.icon);
      EXPECT_TRUE(Shown(*box, L"btn_yes"));
      // btn_no carries its caption even when the kind hides it. Only two-button kinds show it,
      // while btn_yes and closebtn are shown for every kind.
      EXPECT_EQ(Shown(*box, L"btn_no"), c.twoButtons);
      EXPECT_TRUE(Shown(*box, L"closebtn"));
    }
  }
  // Read as a user would: the question follows the description on a line of its own.
  auto cancel = Build(MSG_CANCEL, LANG_ENGLISH);
  // ParseMarkup turns the {n} mark into a newline, giving the text as it reads on screen.
  EXPECT_EQ(ParseMarkup(TextOf(*cancel, L"msg_describe")).text,
            "Are you sure you want to cancel the installation?\nThe download will stop and nothing will be installed.");
  EXPECT_EQ(TextOf(*cancel, L"btn_yes"), L"Yes");

  // The package's name stays one left-to-right word, also in a right-to-left sentence.
  auto noTrust = Build(MSG_NOTRUSTSTORE, LANG_ARABIC);
  // The package name sits in a left-to-right isolate with a word joiner after its hyphen, so
  // neither the Arabic direction nor wrapping at the hyphen splits it.
  EXPECT_NE(TextOf(*noTrust, L"msg_describe").find(L"\u2066ca-\u2060certificates\u2069"), std::wstring::npos);

  // The "download by hand" notice keeps the texts and icon of its own layout in every language.
  auto down = Build(MSG_DOWNLAYOUT, LANG_JAPANESE);
  // Japanese is asked for, yet English captions are expected, since this kind keeps the texts of
  // its own layout.
  EXPECT_EQ(TextOf(*down, L"btn_yes"), L"Download");
  EXPECT_NE(TextOf(*down, L"msg_describe").find(L"download the full package"), std::wstring::npos);
  EXPECT_EQ(down->FindControl(L"iconimage")->GetBkImage(), "message_exclamation.png");
  EXPECT_TRUE(Shown(*down, L"btn_no"));
}

TEST_F(MessageBox, SuggestSsdNamesTheFolderAsItStands) {
  auto box = Build(MSG_SUGGESTSSD, LANG_ENGLISH, L"D");
  EXPECT_EQ(Visible(ParseMarkup(TextOf(*box, L"msg_describe")).text),
            "Installing on a solid-state drive makes Molvix Markaway start faster. "
            "Install on the SSD mounted at D instead?");

  // Braces of a mount point are not markup: no line break, no colour, the braces are shown.
  box = Build(MSG_SUGGESTSSD, LANG_ENGLISH, L"/media/{n}{c #FF0000}x{/c}");
  // Markup characters in the mount point reach the screen as literal text and produce no styled
  // runs.
  const ParsedMarkup shown = ParseMarkup(TextOf(*box, L"msg_describe"));
  EXPECT_TRUE(shown.runs.empty());
  EXPECT_EQ(Visible(shown.text),
            "Installing on a solid-state drive makes Molvix Markaway start faster. "
            "Install on the SSD mounted at /media/{n}{c #FF0000}x{/c} instead?");

  // A long mount point keeps the folders that name the disk, the ones before give way.
  const struct {
    const wchar_t* mount;
    const char* shown;
  } lengths[] = {
      {L"/run/media/username/Samsung_SSD_970_EVO_Plus_2TB", "\u200E\u2026/Samsung_SSD_970_EVO_Plus_2TB"},
      {L"/srv/storage/volumes/fast/nvme-pool-a", "\u200E\u2026/volumes/fast/nvme-pool-a"},
      {L"/media/user/FastDisk-2TB", "/media/user/FastDisk-2TB"},
      {L"/a-single-folder-name-longer-than-the-room", "/a-single-folder-name-longer-than-the-room"},
  };
  // A mount point that does not fit is cut from the left at a folder boundary and led by a
  // left-to-right mark and an ellipsis; for example, the Samsung path keeps only its last folder.
  // A short path, or a single folder too long to cut, is shown whole.
  for (const auto& c : lengths) {
    box = Build(MSG_SUGGESTSSD, LANG_ENGLISH, c.mount);
    EXPECT_EQ(Visible(ParseMarkup(TextOf(*box, L"msg_describe")).text),
              std::string("Installing on a solid-state drive makes Molvix Markaway start faster. "
                          "Install on the SSD mounted at ") + c.shown + " instead?");
  }
}

// Each case names the control clicked, or none for a desktop close request, with the expected
// result code and its effect on the owner: whether one WM_CLEARAPPDATA is posted and whether the
// owner ends up hidden.
TEST_F(MessageBox, ButtonsCloseWithTheirCodeAndActOnTheOwner) {
  struct Case {
    EnumMsgType kind;
    const wchar_t* control;  // nullptr: the desktop asks the box to close
    int code;
    bool clearsAppData;
    bool hidesOwner;
  };
  const Case cases[] = {
      {MSG_REPLACE, L"btn_yes", 1, false, false},     {MSG_REPLACE, L"btn_no", 2, false, false},
      {MSG_REPLACE, L"closebtn", 2, false, false},    {MSG_REPLACE, nullptr, 2, false, false},
      {MSG_CANCEL, L"btn_yes", 1, false, true},       {MSG_CANCEL, L"btn_no", 2, false, false},
      {MSG_CANCEL, L"closebtn", 2, false, false},     {MSG_PLAIN, L"btn_yes", 1, false, true},
      {MSG_INSTALLTIMEOUT, L"btn_yes", 1, true, false}, {MSG_INSTALLTIMEOUT, L"closebtn", 2, true, false},
      {MSG_MD5FAIL, L"btn_yes", 1, true, false},      {MSG_MD5FAIL, L"closebtn", 2, true, false},
      {MSG_MD5FAIL, nullptr, 2, false, false},        {MSG_URLFAIL, L"closebtn", 2, false, false},
      {MSG_DOWNLAYOUT, L"btn_yes", 1, false, false},  {MSG_DOWNLAYOUT, L"btn_no", 2, false, false},
      {MSG_AGREE, L"btn_no", 2, false, false},        {MSG_SUGGESTSSD, L"btn_yes", 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("kind " + std::to_string(c.kind) + " " + (c.control ? platform::ToUtf8(c.control) : "close request"));
    COwnerWnd owner;
    ASSERT_TRUE(owner.Create());
    owner.ShowWindow();
    MessageBoxWnd box(c.kind, LANG_ENGLISH);
    // Captured inside the loop to show that the owner stays visible while the box is up, even for
    // kinds that hide it once answered.
    bool ownerVisibleInside = false;
    const int code = RunBox(box, &owner, [&](CHeadlessHost& host) {
      ownerVisibleInside = owner.IsVisible();
      if (c.control) ClickOn(box, host, c.control);
      else host.RequestClose();
    });
    EXPECT_EQ(code, c.code);
    EXPECT_FALSE(box.IsCreated());
    EXPECT_TRUE(ownerVisibleInside);
    EXPECT_EQ(owner.IsVisible(), !c.hidesOwner);
    // The box posts its messages to the owner, so they reach owner.messages only when the queue is
    // run here.
    factory_.RunPosted();
    // Exactly one WM_CLEARAPPDATA and nothing else is expected when clearing applies. MSG_MD5FAIL
    // clears on btn_yes and closebtn but not on a close request.
    const bool cleared = std::count(owner.messages.begin(), owner.messages.end(), WM_CLEARAPPDATA) == 1;
    EXPECT_EQ(cleared, c.clearsAppData);
    EXPECT_EQ(owner.messages.size(), c.clearsAppData ? 1u : 0u);
  }
}

TEST_F(MessageBox, ShowModalCentresTheBoxOverItsRestoredOwnerOrAlone) {
  COwnerWnd owner;
  ASSERT_TRUE(owner.Create());
  owner.ShowWindow();
  // A minimized owner must be restored by ShowModal before the box appears over it.
  owner.Minimize();
  ASSERT_TRUE(factory_.HostOf(owner)->IsMinimized());

  MessageBoxWnd box(MSG_AGREE, LANG_ENGLISH);
  const int code = RunBox(box, &owner, [&](CHeadlessHost& host) {
    EXPECT_FALSE(factory_.HostOf(owner)->IsMinimized());
    EXPECT_TRUE(host.IsVisible());
    EXPECT_EQ(host.Options().owner, factory_.HostOf(owner)->NativeHandle());
    EXPECT_EQ(host.Options().className, "MESSAGEBOX_UI_Frame");
    EXPECT_EQ(host.Options().title, "MSGUIDemo");
    EXPECT_EQ(host.ClientSize().width, 500);  // the layout's size
    // The box is centred on the 1920 by 1080 screen: x = (1920 - 500) / 2 = 710 and y = (1080 -
    // 190) / 2 = 445, with or without an owner.
    EXPECT_EQ(host.Position().x, (1920 - 500) / 2);
    EXPECT_EQ(host.Position().y, (1080 - 190) / 2);
    ClickOn(box, host, L"btn_yes");
  });
  EXPECT_EQ(code, 1);

  // At start-up there is no owner yet.
  MessageBoxWnd alone(MSG_NOTSUPPORTSYSTEM, LANG_ENGLISH);
  EXPECT_EQ(RunBox(alone, nullptr, [&](CHeadlessHost& host) {
              // With no owner the box is created unowned and is still centred.
              EXPECT_EQ(host.Options().owner, nullptr);
              EXPECT_EQ(host.Position().x, (1920 - 500) / 2);
              ClickOn(alone, host, L"btn_yes");
            }),
            1);
}

// The first damage drops the English file. The second keeps the file but with only an install_page
// section, so no message_page key is found.
TEST_F(MessageBox, MissingLanguageTextsLeaveTheBoxEmptyButWorking) {
  const std::map<std::string, std::string> damage[] = {
      {{"language/language_english.xml", ""}},  // no file
      {{"language/language_english.xml",
        R"(<VerticalLayout><VerticalLayout name="language_english"><VerticalLayout name="install_page">
             <Label name="CancelDesText" text="elsewhere"/></VerticalLayout></VerticalLayout></VerticalLayout>)"}},
  };
  for (const auto& changes : damage) {
    SCOPED_TRACE(changes.begin()->second.empty() ? "no language file" : "no message_page");
    // Remounting also forgets the cached language files, so the box reads the damaged archive.
    MountArchive(changes);
    for (EnumMsgType kind : {MSG_CANCEL, MSG_APPEXIST}) {
      COwnerWnd owner;
      ASSERT_TRUE(owner.Create());
      owner.ShowWindow();
      MessageBoxWnd box(kind, LANG_ENGLISH);
      const int code = RunBox(box, &owner, [&](CHeadlessHost& host) {
        for (const wchar_t* name : {L"msg_describe", L"msg_question", L"btn_yes", L"btn_no"})
          EXPECT_EQ(TextOf(box, name), L"") << platform::ToUtf8(name);
        // The icon and the button count still follow the kind when texts are missing: MSG_CANCEL
        // shows btn_no and MSG_APPEXIST does not.
        EXPECT_EQ(box.FindControl(L"iconimage")->GetBkImage(), "message_help.png");
        EXPECT_EQ(Shown(box, L"btn_no"), kind == MSG_CANCEL);
        ClickOn(box, host, L"btn_yes");
      });
      EXPECT_EQ(code, 1);
    }
    // The other languages are untouched.
    auto box = Build(MSG_CANCEL, LANG_GERMAN);
    EXPECT_FALSE(TextOf(*box, L"btn_yes").empty());
  }
}

TEST_F(MessageBox, EveryTextFitsItsControlInEveryLanguage) {
  // Room a button keeps free on each side of its text, and the description above and below its
  // lines, clear of the title strip and the buttons.
  constexpr int kButtonMargin = 8;
  constexpr int kDescribeMargin = 5;
  // Every kind, and the cancel question's two other second lines (background running, an
  // installer let finish).
  std::vector<std::pair<int, std::wstring>> boxes;
  // Every kind gets a short mount point as its extra text, and the two cancel variants add the
  // question's other second lines.
  for (int kind = 0; kind < MSG_TYPE_COUNT; ++kind) boxes.push_back({kind, L"/media/user/Data"});
  boxes.push_back({MSG_CANCEL, MessageBoxWnd::kCancelInBackground});
  boxes.push_back({MSG_CANCEL, MessageBoxWnd::kCancelAfterInstaller});
  for (int language = 0; language < LANG_COUNT; ++language) {
    for (const auto& [kind, extra] : boxes) {
      SCOPED_TRACE(std::string(GetLanguageInfo(language).fileName) + " kind " + std::to_string(kind) + " " +
                   platform::ToUtf8(extra));
      auto box = Build(static_cast<EnumMsgType>(kind), static_cast<EnumLanguage>(language), extra);
      const CControl* describe = box->FindControl(L"msg_describe");
      ASSERT_NE(describe, nullptr);
      TextStyle wrapped;
      wrapped.fontId = describe->GetFont();
      wrapped.wrap = true;
      // The description is wrapped at its control's width and must leave 5 pixels above and below;
      // for example, a control 100 high allows 90 pixels of text. Glyphs missing from the font
      // also count as failures.
      const CTextLayout text(describe->GetText(), wrapped, describe->GetPos().width);
      EXPECT_LE(text.Height(), describe->GetPos().height - 2 * kDescribeMargin) << platform::ToUtf8(describe->GetText());
      EXPECT_EQ(text.UnknownGlyphCount(), 0) << platform::ToUtf8(describe->GetText());
      for (const wchar_t* name : {L"btn_yes", L"btn_no"}) {
        const CControl* button = box->FindControl(name);
        // Hidden or missing buttons are skipped, so one-button kinds measure btn_yes only.
        if (!button || !button->IsShown()) continue;
        TextStyle line;
        line.fontId = button->GetFont();
        // Captions are measured on one line with no wrap width and must leave 8 pixels on each
        // side; for example, a 120-wide button allows 104.
        const CTextLayout caption(button->GetText(), line, 0);
        EXPECT_LE(caption.Width(), button->GetPos().width - 2 * kButtonMargin) << platform::ToUtf8(button->GetText());
        EXPECT_EQ(caption.UnknownGlyphCount(), 0) << platform::ToUtf8(button->GetText());
      }
    }
  }
}
