#include "ui/MessageBoxWnd.h"

#include "ui/WindowMessages.h"
#include "config/LocalSettings.h"
#include "log/Log.h"
#include "platform/TrustStore.h"
#include "toolkit/DialogBuilder.h"
#include "util/Helpers.h"

namespace {

constexpr int kDefaultWidth = 452;
constexpr int kDefaultHeight = 190;

constexpr char kHelpIcon[] = "message_help.png";
constexpr char kExclamationIcon[] = "message_exclamation.png";

// What a kind shows. A null key leaves the text empty; a null icon leaves the layout's.
struct KindTexts {
  const char* icon;
  const wchar_t* describe;
  const wchar_t* question;
  const wchar_t* yes;
  const wchar_t* no;
  bool noVisible;
};

const KindTexts kKinds[MSG_TYPE_COUNT] = {
    /* MSG_REPLACE */ {kHelpIcon, L"ReplaceDesText", L"ReplaceQueText", L"ReplaceText", L"CancelText", true},
    /* MSG_PLAIN */ {nullptr, nullptr, nullptr, nullptr, nullptr, true},
    /* MSG_CANCEL */ {kHelpIcon, L"CancelDesText", L"CancelQueText", L"YesText", L"NoText", true},
    /* MSG_APPEXIST */ {kHelpIcon, L"AppExistDesText", L"AppExistQueText", L"OkButtonText", L"NoText", false},
    /* MSG_PATHERROR */ {kExclamationIcon, L"PathErrorDesText", nullptr, L"OkButtonText", nullptr, false},
    /* MSG_DOWNLAYOUT: all in its layout */ {nullptr, nullptr, nullptr, nullptr, nullptr, true},
    /* MSG_INSTALLTIMEOUT */
    {kExclamationIcon, L"InstallRunTimeOutDesText", L"InstallRunTimeOutQueText", L"ConfirmText", L"CancelText", false},
    /* MSG_MD5FAIL */ {kExclamationIcon, L"MD5FailDesText", L"MD5FailQueText", L"ConfirmText", L"CancelText", false},
    /* MSG_URLFAIL */ {kExclamationIcon, L"UrlFailDexText", L"UrlFailQueText", L"ConfirmText", L"CancelText", false},
    /* MSG_INTERNETFAIL */
    {kExclamationIcon, L"InternetFailDesText", L"InternetFailQueText", L"ConfirmText", L"CancelText", false},
    /* MSG_INTERNETTIMEOUT */
    {kExclamationIcon, L"InternetTimeoutDesText", L"InternetTimeoutQueText", L"ConfirmText", L"CancelText", false},
    /* MSG_NOENOUGHSPACE */ {kExclamationIcon, L"NoEnoughSpaceDesText", nullptr, L"OkButtonText", nullptr, false},
    /* MSG_CLICKSHORTCUT */ {kExclamationIcon, L"ClickShortcutToLaunchText", nullptr, L"ConfirmText", nullptr, false},
    /* MSG_NOTSUPPORTSYSTEM */
    {kExclamationIcon, L"NotSupportSystemDesText", nullptr, L"OkButtonText", nullptr, false},
    /* MSG_AGREE */ {kExclamationIcon, L"AgreeDesText", nullptr, L"AgreeInstallText", L"NotAgreeText", true},
    /* MSG_SUGGESTSSD */ {kExclamationIcon, L"SuggestSSDText", nullptr, L"AcceptText", L"RejectText", true},
    /* MSG_NOTRUSTSTORE */ {kExclamationIcon, L"NoTrustStoreDesText", nullptr, L"OkButtonText", nullptr, false},
};

// Language files are read on the UI thread only; one builder keeps their trees.
toolkit::CDialogBuilder& LanguageFiles() {
  static toolkit::CDialogBuilder builder("");
  return builder;
}

// A folder from outside (a mount point) is shown as it stands and in one piece: a brace in it
// must not open a mark of the markup, a line must not break after one of its slashes, and in a
// right-to-left sentence it still reads left to right. An invisible word joiner follows each
// brace and slash, and the folder is isolated as a left-to-right run.
//
// A long folder has no room in one piece on the box's lines: its leading folders give way to
// "…", so that the end that names the volume (a mount point's last folders) stays whole.
std::wstring AsFolderText(const std::wstring& whole) {
  constexpr size_t kRoom = 32;
  std::wstring folder = whole;
  if (folder.size() > kRoom) {
    size_t cut = folder.rfind(L'/', folder.size() - 2);
    if (cut == std::wstring::npos) cut = 0;
    // The last folder always stays; the ones before it while they fit.
    for (size_t before = cut; before > 0 && before != std::wstring::npos;) {
      before = folder.rfind(L'/', before - 1);
      if (before == std::wstring::npos || folder.size() - before + 1 > kRoom) break;
      cut = before;
    }
    // A left-to-right mark first: the ellipsis and the slash alone would take the direction of
    // a right-to-left sentence around them.
    if (cut > 0) folder = L"\u200E\u2026" + folder.substr(cut);
  }
  std::wstring text = L"\u2066";
  for (wchar_t c : folder) {
    text += c;
    if (c == L'{' || c == L'/') text += L'\u2060';
  }
  text += L'\u2069';
  return text;
}

// A package name is one word: it must not break at its hyphen, and in a right-to-left sentence
// it still reads left to right.
std::wstring AsPackageName(const std::wstring& name) {
  std::wstring text = L"\u2066";
  for (wchar_t c : name) {
    text += c;
    if (c == L'-') text += L'\u2060';
  }
  text += L'\u2069';
  return text;
}

std::wstring TextOf(toolkit::CControl* section, const wchar_t* key) {
  if (!section || !key) return std::wstring();
  toolkit::CControl* label = section->FindControl(key);
  return label ? label->GetText() : std::wstring();
}

}  // namespace

MessageBoxWnd::MessageBoxWnd(EnumMsgType type, EnumLanguage language, std::wstring extra)
    : CWindowBase("MESSAGEBOX_UI_Frame", "skin/", type == MSG_DOWNLAYOUT ? "MessageBox_down.xml" : "MessageBox.xml"),
      type_(type),
      language_(language),
      extra_(std::move(extra)) {
  SetTitle("MSGUIDemo");
}

void MessageBoxWnd::ForgetLanguageFiles() { LanguageFiles().Clear(); }

bool MessageBoxWnd::CreateBox(toolkit::CWindowBase* owner) {
  owner_ = owner;
  if (!Create(owner)) {
    KVLOG << " MessageBoxWnd: the box of kind " << static_cast<int>(type_) << " could not be created";
    return false;
  }
  // The layout gives the box its size; one without a size keeps the box's own.
  if (GetClientSize().width <= 0 || GetClientSize().height <= 0) Resize(toolkit::Size{kDefaultWidth, kDefaultHeight});
  return true;
}

int MessageBoxWnd::ShowModal(toolkit::CWindowBase* owner) {
  if (!CreateBox(owner)) return 2;
  // A minimised owner comes back, so the box is not left alone on the desktop.
  if (owner && owner->IsVisible()) owner->Restore();
  CenterWindow();
  const int code = CWindowBase::ShowModal();
  KVLOG << " MessageBoxWnd: kind " << static_cast<int>(type_) << " closed with " << code;
  return code;
}

void MessageBoxWnd::InitWindow() {
  closeBtn_ = FindControl(L"closebtn");
  minBtn_ = FindControl(L"minbtn");
  btnYes_ = FindControl(L"btn_yes");
  btnNo_ = FindControl(L"btn_no");
  msgDescribe_ = FindControl(L"msg_describe");
  msgQuestion_ = FindControl(L"msg_question");
  iconImage_ = FindControl(L"iconimage");
  if (type_ == MSG_DOWNLAYOUT) return;
  if (static_cast<int>(type_) < 0 || type_ >= MSG_TYPE_COUNT) {
    KVLOG << " MessageBoxWnd: unknown kind " << static_cast<int>(type_);
    return;
  }

  const std::string file = std::string("language/") + GetLanguageInfo(language_).fileName;
  toolkit::CControl* tree = LanguageFiles().Load(file);
  toolkit::CControl* section = tree ? tree->FindControl(L"message_page") : nullptr;
  if (!tree) KVLOG << " MessageBoxWnd: no language file " << file;
  else if (!section) KVLOG << " MessageBoxWnd: " << file << " has no message_page";

  const KindTexts& kind = kKinds[type_];
  if (kind.icon && iconImage_) iconImage_->SetBkImage(kind.icon);
  std::wstring describe = TextOf(section, kind.describe);
  // Closing during a download that may go on in the background stops nothing: the second line
  // says so instead of promising that nothing will be installed.
  // While the product's installer runs, a cancel waits for it: the line says that too.
  const bool inBackground = type_ == MSG_CANCEL && extra_ == kCancelInBackground;
  const bool afterInstaller = type_ == MSG_CANCEL && extra_ == kCancelAfterInstaller;
  const std::wstring question = TextOf(section, inBackground     ? L"CancelBackQueText"
                                                : afterInstaller ? L"CancelInstallingQueText"
                                                                 : kind.question);
  if (type_ == MSG_SUGGESTSSD) ReplaceAll(describe, L"**1**", AsFolderText(extra_));
  if (type_ == MSG_NOTRUSTSTORE) ReplaceAll(describe, L"**1**", AsPackageName(Utf8ToWide(platform::kTrustStorePackage)));
  if (!kind.noVisible && btnNo_) btnNo_->SetVisible(false);

  if (btnYes_) btnYes_->SetText(TextOf(section, kind.yes));
  if (btnNo_) btnNo_->SetText(TextOf(section, kind.no));
  // The question's own label has no room in the layout: the description carries it on a line
  // of its own.
  if (msgDescribe_) msgDescribe_->SetText(question.empty() ? describe : describe + L"{n}" + question);
  if (msgQuestion_) msgQuestion_->SetText(question);

  if (!kind.noVisible && IsAutoRun()) {
    KVLOG << " MessageBoxWnd: AutoRun confirms kind " << static_cast<int>(type_) << " by itself";
    SetTimer(TIMER_AUTOCONFIRM_ID, TIMER_AUTOCONFIRM_MS);
  }
}

void MessageBoxWnd::Notify(const toolkit::TNotify& msg) {
  if (msg.type == "windowinit") {
    InitWindow();
    return;
  }
  if (msg.type != "click" || !msg.sender) return;
  if (msg.sender == btnYes_) OnYes();
  else if (msg.sender == btnNo_) Close(2);
  else if (msg.sender == closeBtn_) OnCloseButton();
  else if (msg.sender == minBtn_) Minimize();
}

void MessageBoxWnd::OnTimer(uint32_t id) {
  if (id != TIMER_AUTOCONFIRM_ID) return;
  KillTimer(id);
  if (IsCreated()) OnYes();
}

void MessageBoxWnd::PostClearAppData() {
  if (type_ != MSG_INSTALLTIMEOUT && type_ != MSG_MD5FAIL) return;
  if (owner_) owner_->PostMessage(WM_CLEARAPPDATA, 0, 0);
  else KVLOG << " MessageBoxWnd: no owner to discard the downloaded data";
}

void MessageBoxWnd::OnYes() {
  if (type_ == MSG_PLAIN || type_ == MSG_CANCEL) {
    // A confirmed cancel makes the installer disappear at once while closing goes on.
    Hide();
    if (owner_) owner_->Hide();
  }
  PostClearAppData();
  Close(1);
}

void MessageBoxWnd::OnCloseButton() {
  PostClearAppData();
  Close(2);
}
