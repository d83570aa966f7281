// The main window's own pieces: the message queue worker threads post to, the thread slots
// waited for at shutdown, and the progress the download reports drive.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Common/WindowMessages.h"
#include "Common/WorkerThread.h"
#include "Common/install_ui_mainwnd.h"
#include "TestSupport.h"
#include "platform/FileSystem.h"
#include "toolkit/LayoutLabels.h"

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace

TEST(WindowMessageQueue, FifoBoundedWaitCapacityAndClose) {
  CWindowMessageQueue queue;
  WindowMessage m;
  auto start = Clock::now();
  EXPECT_FALSE(queue.Get(m, 50));  // nothing posted: the wait ends
  EXPECT_GE(MsSince(start), 45);

  // Posted from another thread, received in order, notifications among messages.
  std::thread poster([&queue] {
    queue.PostMessage(WM_DOWNLOADFINISH);
    queue.PostMessage(WM_DOWNLOADFAIL, 14, 7);
    queue.PostNotify(L"click", L"start_app");
  });
  poster.join();
  ASSERT_TRUE(queue.Get(m, 1000));
  EXPECT_EQ(m.message, WM_DOWNLOADFINISH);
  ASSERT_TRUE(queue.Get(m, 1000));
  EXPECT_EQ(m.message, WM_DOWNLOADFAIL);
  EXPECT_EQ(m.wParam, 14u);
  EXPECT_EQ(m.lParam, 7);
  ASSERT_TRUE(queue.Get(m, 1000));
  EXPECT_TRUE(m.isNotify);
  EXPECT_EQ(m.sender, L"start_app");

  // A consumer that never comes cannot make posters wait or memory grow without end.
  for (size_t i = 0; i < CWindowMessageQueue::kCapacity; ++i) ASSERT_TRUE(queue.PostMessage(WM_TIMER));
  EXPECT_FALSE(queue.PostMessage(WM_INSTALLFINISH));
  EXPECT_EQ(queue.Size(), CWindowMessageQueue::kCapacity);

  queue.Close();
  ASSERT_TRUE(queue.Get(m, 0));  // what waits stays readable
  EXPECT_FALSE(queue.PostMessage(WM_TIMER));
}

TEST(WindowMessageQueue, MessageValuesAndNames) {
  EXPECT_EQ(WM_CLEARAPPDATA, 2943u);
  EXPECT_EQ(WM_DOWNLOADFAIL, 2944u);
  EXPECT_EQ(WM_INSTALLFINISH, 2949u);
  EXPECT_EQ(WM_BANNERREADY, 2952u);
  EXPECT_EQ(WindowMessageName(WM_INSTALLTIMEOUT), "WM_INSTALLTIMEOUT");
  EXPECT_EQ(WindowMessageName(WM_USER + 1927), "WM_USER+1927");
}

TEST(WorkerThread, BoundedWaitAndResult) {
  std::atomic<bool> release{false};
  {
    CWorkerThread thread([&release] {
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return 7u;
    });
    auto start = Clock::now();
    EXPECT_FALSE(thread.Wait(100));
    EXPECT_GE(MsSince(start), 95);
    EXPECT_FALSE(thread.Ended());
    release = true;
    EXPECT_TRUE(thread.Wait(5000));
    EXPECT_EQ(thread.Result(), 7u);
  }
  // A thread still running when its handle goes (after a shutdown wait ran out) is left to
  // finish; nothing of the handle is touched by it afterwards.
  std::atomic<bool> finished{false};
  {
    CWorkerThread thread([&finished] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      finished = true;
      return 0u;
    });
    EXPECT_FALSE(thread.Wait(1));
  }
  for (int i = 0; i < 200 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(finished);
}

TEST(MainWindow, ProgressOnlyRisesAndThePackageSizeIsKeptOnce) {
  kvtest::ScratchHome home;
  toolkit::CLayoutLabels labels;
  ASSERT_TRUE(labels.Parse("<VerticalLayout><VerticalLayout name=\"Product_config\">"
                           "<Label name=\"Downloader_id\" text=\"127\" />"
                           "<Label name=\"NeedStart_flag\" text=\"1\" />"
                           "<Label name=\"Software_name\" text=\"Molvix Markaway\" />"
                           "</VerticalLayout></VerticalLayout>"));
  InstallUIMainWnd window(std::make_unique<toolkit::CLayoutLabels>(labels));
  window.m_bDestroyReportOnExit = false;
  window.InitWindow(false);
  EXPECT_EQ(InstallUIMainWnd::GetMainWnd(), &window);
  EXPECT_EQ(window.Downloader_id, 127);
  EXPECT_EQ(window.NeedStart_flag, 1);
  EXPECT_EQ(window.GetInstallDirectory(), platform::JoinPath(platform::ProgramFilesDir(), L"Molvix Markaway"));

  window.OnDownloadProgress(0, 0);  // no size yet: nothing moves, nothing is kept
  EXPECT_EQ(window.m_nPackageSize.load(), 0);
  EXPECT_EQ(window.GetProgress(), 0);
  window.OnDownloadProgress(50, 100);
  EXPECT_EQ(window.GetProgress(), 42);
  EXPECT_EQ(window.m_nPackageSize.load(), 100);
  window.OnDownloadProgress(10, 200);  // a later, lower report does not lower the bar
  EXPECT_EQ(window.GetProgress(), 42);
  EXPECT_EQ(window.m_nPackageSize.load(), 100);
  window.OnDownloadProgress(100, 100);
  EXPECT_EQ(window.GetProgress(), 85);
}
