#pragma once
// The installer's message box: a question or an error over the main window (or alone, before the
// main window exists), with one or two buttons. The kind picks the icon, the texts of the
// language file's "message_page" and which buttons show; the "download by hand" notice has a
// layout of its own with its texts written in it.
#include <cstdint>
#include <string>

#include "language/Languages.h"
#include "toolkit/Window.h"
#include "flow/MessageTypes.h"

namespace toolkit {
class CControl;
}

class MessageBoxWnd : public toolkit::CWindowBase {
 public:
  // `extra`: the text a kind puts into its description (the SSD's mount point); for the cancel
  // question, kCancelInBackground when closing lets the installation go on unseen.
  MessageBoxWnd(EnumMsgType type, EnumLanguage language, std::wstring extra = std::wstring());
  static constexpr const wchar_t* kCancelInBackground = L"background";
  // ... or kCancelAfterInstaller when the product's installer runs and is let finish first.
  static constexpr const wchar_t* kCancelAfterInstaller = L"after-installer";

  // Shows the box modally over `owner` (nullptr: no owner) and returns 1 when the user
  // confirmed, 2 for every other way the box closed (also when it could not be created).
  int ShowModal(toolkit::CWindowBase* owner);
  // Builds the box over `owner`, filled and hidden; ShowModal does it first. False (logged) when
  // the layout cannot be built.
  bool CreateBox(toolkit::CWindowBase* owner);

  EnumMsgType GetType() const { return type_; }
  EnumLanguage GetLanguage() const { return language_; }

  // The language files are built once and kept; after another archive was mounted they are
  // read again.
  static void ForgetLanguageFiles();

  void OnTimer(uint32_t id) override;

 protected:
  void Notify(const toolkit::TNotify& msg) override;
  // Closing from the desktop answers "no".
  int CloseRequestCode() const override { return 2; }

 private:
  void InitWindow();
  void OnYes();
  void OnCloseButton();
  void PostClearAppData();

  EnumMsgType type_;
  EnumLanguage language_;
  std::wstring extra_;
  toolkit::CWindowBase* owner_ = nullptr;

  toolkit::CControl* closeBtn_ = nullptr;
  toolkit::CControl* minBtn_ = nullptr;
  toolkit::CControl* btnYes_ = nullptr;
  toolkit::CControl* btnNo_ = nullptr;
  toolkit::CControl* msgDescribe_ = nullptr;
  toolkit::CControl* msgQuestion_ = nullptr;
  toolkit::CControl* iconImage_ = nullptr;
};
