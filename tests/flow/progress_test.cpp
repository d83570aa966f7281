// The bar a person watches over a whole real run: Install pressed on the headless window, a slow
// download from the dev server, the check of the package and a demo installer that takes its
// time. Every value the bar takes is recorded with the fake clock, the bytes that had arrived and
// whether the installer had ended, and the phases are checked against them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "FlowFixture.h"
#include "download/DownLoadImpl.h"
#include "report/SingleUserLog.h"
#include "util/Helpers.h"

using namespace kvflow;
using namespace kvtest;

namespace {

// One value the bar took.
struct Shown {
  int value = 0;
  uint64_t at = 0;          // fake clock, ms
  size_t messages = 0;      // the window's messages handled before it
  int64_t bytes = 0;        // the most bytes the download had reported by then
  bool installerDone = false;
};

// When the window handled a message of the install thread.
struct Stamp {
  unsigned int message = 0;
  int bar = 0;  // the bar as the message found it
  uint64_t at = 0;
};

class ProgressRun : public FlowTest {
 protected:
  struct Run {
    std::vector<Shown> shown;
    std::vector<Stamp> messages;
    int64_t total = 0;
    uint64_t clicked = 0;
    // The index of the first message of that kind; messages.size() when none came.
    size_t Index(unsigned int message) const {
      for (size_t i = 0; i < messages.size(); ++i)
        if (messages[i].message == message) return i;
      return messages.size();
    }
    const Stamp* Find(unsigned int message) const {
      const size_t i = Index(message);
      return i < messages.size() ? &messages[i] : nullptr;
    }
  };

  // Install pressed, then the window's loop with the fake clock ten times as fast as real time
  // until the install thread has ended and nothing is left to handle.
  Run InstallAndWatch(CTestMainWnd& w) {
    Run run;
    std::atomic<int64_t> bytes{0}, total{0};
    w.m_downloadReportSeen = [&](int64_t downloaded, int64_t size) {
      int64_t seen = bytes.load();
      while (downloaded > seen && !bytes.compare_exchange_weak(seen, downloaded)) {
      }
      total = size;
    };
    size_t handled = w.handled.size();
    auto stampMessages = [&] {
      for (; handled < w.handled.size(); ++handled) {
        const Handled& h = w.handled[handled];
        if (h.message >= WM_CLEARAPPDATA && h.message <= WM_BANNERREADY)
          run.messages.push_back(Stamp{h.message, h.progress, factory_.NowMs()});
      }
    };
    w.m_progressShown = [&](int value) {
      stampMessages();
      run.shown.push_back(Shown{value, factory_.NowMs(), run.messages.size(), bytes.load(), w.m_bInstallerDone.load()});
    };
    run.clicked = factory_.NowMs();
    Click(w, L"install_btn");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool ended = false;
    while (std::chrono::steady_clock::now() < deadline) {
      const bool threadEnded = w.InstallThreadEnded();
      const int n = factory_.RunPosted();
      stampMessages();
      if (threadEnded && n == 0) {
        ended = true;
        break;
      }
      factory_.AdvanceMs(100);
      stampMessages();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended) << "the install thread did not end";
    w.m_progressShown = nullptr;
    // The recording above goes with this scope.
    w.m_downloadReportSeen = nullptr;
    run.total = total.load();
    return run;
  }

  // What holds for every run that installs.
  void ExpectHonestBar(const Run& run, CTestMainWnd& w) {
    std::vector<unsigned int> order;
    for (const Stamp& s : run.messages) order.push_back(s.message);
    ASSERT_EQ(order, (std::vector<unsigned int>{WM_DOWNLOADFINISH, WM_INSTALLSTART, WM_INSTALLFINISH}));
    ASSERT_FALSE(run.shown.empty());
    const size_t downloaded = run.Index(WM_DOWNLOADFINISH) + 1, installing = run.Index(WM_INSTALLSTART) + 1;
    ASSERT_GT(run.total, 0);

    // 1 a second after Install; never lowered; never beyond 99 (the end of the bar releases the
    // install thread, which then shows the finished page).
    EXPECT_EQ(run.shown.front().value, 1);
    EXPECT_GE(run.shown.front().at, run.clicked + 1000);
    for (size_t i = 1; i < run.shown.size(); ++i)
      EXPECT_GT(run.shown[i].value, run.shown[i - 1].value) << "step " << i;
    EXPECT_EQ(run.shown.back().value, 99);

    int downloadSteps = 0;
    for (const Shown& s : run.shown) {
      SCOPED_TRACE(s.value);
      if (s.messages < downloaded) {
        // The download: up to 85 and never ahead of the bytes that had arrived.
        ++downloadSteps;
        EXPECT_GE(s.value, 1);
        EXPECT_LE(s.value, 85);
        if (s.value > 1) {
          EXPECT_LE(s.value, static_cast<double>(s.bytes) * 85 / run.total + 0.01) << s.bytes;
        }
        if (s.value == 85) {
          EXPECT_GE(s.bytes, run.total);
        }
      } else if (s.messages < installing) {
        // The package's check.
        EXPECT_GE(s.value, 85);
        EXPECT_LE(s.value, 90);
      } else {
        EXPECT_GE(s.value, 90);
        EXPECT_LE(s.value, 99);
      }
      EXPECT_FALSE(s.installerDone && s.messages < installing);
    }
    // The bar moved with the bytes, in many small steps rather than a few jumps.
    EXPECT_GE(downloadSteps, 20);
    // The installer's start finds the bar at 90 at most and leaves it at 90; from there it rises
    // one by one.
    const Stamp* start = run.Find(WM_INSTALLSTART);
    EXPECT_LE(start->bar, 90);
    EXPECT_TRUE(std::any_of(run.shown.begin(), run.shown.end(), [&](const Shown& s) {
      return s.value == 90 && s.messages >= downloaded;
    }));
    for (size_t i = 1; i < run.shown.size(); ++i)
      if (run.shown[i].messages >= installing && run.shown[i].value > 90) {
        EXPECT_EQ(run.shown[i].value, run.shown[i - 1].value + 1);
      }
    // The finished page only once the bar had run to its end and released the install thread.
    const Stamp* finish = run.Find(WM_INSTALLFINISH);
    EXPECT_EQ(finish->bar, 99);
    EXPECT_GE(finish->at, run.shown.back().at);
    EXPECT_TRUE(w.m_ProgressFinish100.IsSet());
    EXPECT_TRUE(Exists(InstallDir() + "/Markaway.exe"));
  }
  // The dev server sends the package at 120 kB/s and adds `additionalTime` seconds to the
  // install estimate.
  void ServeSlowly(const char* additionalTime) {
    Serve();
    devserver::FaultRule trickle;
    trickle.path = "/markaway/";
    trickle.method = "GET";
    trickle.bytesPerSecond = 120000;
    server().AddFault(trickle);
    server().SetDownloaderValue("Additional_time", additionalTime);
  }
};

}  // namespace

TEST_F(ProgressRun, AnInstallerThatOutlastsTheEstimateHoldsTheBarAt99) {
  // About four real seconds of download; the package's estimate is 0 s, one extra second makes
  // the install steps 100 ms apart; the installer takes two real (twenty fake) seconds.
  ScopedEnv slow("KV_DEMO_INSTALL_MS", "2000");
  ServeSlowly("1");
  auto window = MakeWindow({{"NeedStart_flag", "0"}});
  window->m_nInstallWaitStepMs = 100;
  Run run = InstallAndWatch(*window);
  ExpectHonestBar(run, *window);
  EXPECT_TRUE(Contains(LogText(), " Estimate install time is 0, extra install time is 1, timer elapse is 100"));

  // 99 was reached while the installer worked, and held until it ended.
  const auto at99 = std::find_if(run.shown.begin(), run.shown.end(), [](const Shown& s) { return s.value == 99; });
  ASSERT_NE(at99, run.shown.end());
  EXPECT_FALSE(at99->installerDone);
  EXPECT_GE(run.Find(WM_INSTALLFINISH)->at - at99->at, 10000u);
  EXPECT_TRUE(Contains(LogText(), " install Finished, progress: 99"));
}

TEST_F(ProgressRun, AnInstallerThatEndsEarlyMakesTheBarHurryToItsEnd) {
  // Thirty extra seconds: an install step every 3000 ms; the installer is done long before.
  ScopedEnv fast("KV_DEMO_INSTALL_MS", "0");
  ServeSlowly("30");
  auto window = MakeWindow({{"NeedStart_flag", "0"}});
  window->m_nInstallWaitStepMs = 100;
  Run run = InstallAndWatch(*window);
  ExpectHonestBar(run, *window);

  // Once the installer was seen to end, the bar went on one step each 500 ms to 99.
  const auto done = std::find_if(run.shown.begin(), run.shown.end(), [](const Shown& s) { return s.installerDone; });
  ASSERT_NE(done, run.shown.end());
  EXPECT_LT(done->value, 97) << "the installer should end early in the estimate";
  for (auto s = done + 1; s != run.shown.end(); ++s) EXPECT_EQ(s->at - (s - 1)->at, 500u) << s->value;
  EXPECT_TRUE(Contains(LogText(), " TIMER_ATLASTPROGRESS_ID: 1, 99"));
}
