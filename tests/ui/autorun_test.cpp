// AutoRun: a one-button box confirms itself a second after it was shown; a box that asks a real
// question waits for the user. The switch lives in kv_downloader.cfg next to this program, so
// this program has a folder of its own.
#include <gtest/gtest.h>

#include <cstdio>

#include "ui/WindowMessages.h"
#include "MessageBoxFixture.h"
#include "TestSupport.h"
#include "config/LocalSettings.h"
#include "util/Helpers.h"

using namespace toolkit;
using namespace ui_test;

namespace {

class AutoRunSwitch {
 public:
  explicit AutoRunSwitch(bool on) : path_(WideToUtf8(LocalSettingsPath())) {
    if (on) EXPECT_TRUE(kvtest::WriteFile(path_, "[Settings]\nAutoRun=1\n"));
    else std::remove(path_.c_str());
  }
  ~AutoRunSwitch() { std::remove(path_.c_str()); }

 private:
  std::string path_;
};

class MessageBoxAutoRun : public MessageBoxTest {};

}  // namespace

TEST_F(MessageBoxAutoRun, OneButtonBoxConfirmsItselfAfterItsTimer) {
  {
    AutoRunSwitch on(true);
    ASSERT_TRUE(IsAutoRun());
    // Nobody clicks: the loop's fake clock runs to the timer, whose tick confirms.
    COwnerWnd owner;
    ASSERT_TRUE(owner.Create());
    owner.ShowWindow();
    MessageBoxWnd box(MSG_MD5FAIL, LANG_ENGLISH);
    const uint64_t start = factory_.NowMs();
    EXPECT_EQ(RunBox(box, &owner, [](CHeadlessHost&) {}), 1);
    EXPECT_EQ(factory_.NowMs() - start, TIMER_AUTOCONFIRM_MS);
    factory_.RunPosted();
    EXPECT_EQ(owner.messages, std::vector<uint32_t>{WM_CLEARAPPDATA});

    // A question with two answers is left to the user, however long it waits.
    for (EnumMsgType kind : {MSG_CANCEL, MSG_DOWNLAYOUT}) {
      MessageBoxWnd question(kind, LANG_ENGLISH);
      EXPECT_EQ(RunBox(question, &owner, [&](CHeadlessHost& host) {
                  factory_.AdvanceMs(60 * 1000);
                  ASSERT_TRUE(question.IsCreated()) << "kind " << kind;
                  ClickOn(question, host, L"btn_no");
                }),
                2);
    }
  }
  // Without the switch the one-button box waits for its click too.
  AutoRunSwitch off(false);
  MessageBoxWnd box(MSG_NOENOUGHSPACE, LANG_ENGLISH);
  EXPECT_EQ(RunBox(box, nullptr, [&](CHeadlessHost& host) {
              factory_.AdvanceMs(60 * 1000);
              ASSERT_TRUE(box.IsCreated());
              ClickOn(box, host, L"closebtn");
            }),
            2);
}
