#pragma once
// Message boxes on the headless host with the archive the build embeds: a test owner window that
// records the messages posted to it, a way to run a box modally while the test acts inside its
// loop, and the texts of the language files read straight from their XML.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "toolkit/HeadlessHost.h"
#include "toolkit/Window.h"
#include "ui/MessageBoxWnd.h"

namespace ui_test {

// A main window standing in for the installer's: it records what is posted to it.
class COwnerWnd : public toolkit::CWindowBase {
 public:
  COwnerWnd() : CWindowBase("TestOwner_Frame", "skin/", "MessageBox.xml") {}
  std::vector<uint32_t> messages;

 protected:
  void HandleCustomMessage(uint32_t msg, uintptr_t, intptr_t) override { messages.push_back(msg); }
};

class MessageBoxTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Mounts the archive of the build, with files left out or replaced (empty content: left out).
  void MountArchive(const std::map<std::string, std::string>& changes = {});

  // Runs the box modally over `owner`; `act` runs inside its loop with the box's host, laid out.
  int RunBox(MessageBoxWnd& box, toolkit::CWindowBase* owner,
             const std::function<void(toolkit::CHeadlessHost&)>& act);
  // Clicks the named control of the box.
  static void ClickOn(MessageBoxWnd& box, toolkit::CHeadlessHost& host, const wchar_t* name);

  // A text of the language file's "message_page", straight from its XML ("" when missing).
  static std::wstring LanguageText(EnumLanguage language, const std::string& key);

  toolkit::CHeadlessHostFactory factory_;
};

}  // namespace ui_test
