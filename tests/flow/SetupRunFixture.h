#pragma once
// The built `setup` run as a process against a dev server, with real windows under Xvfb: the
// server, the scratch home, the copies of setup pointed at the server, and what the tests look at
// (the run's windows and logs, screenshots).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DevServer.h"
#include "FlowFixture.h"
#include "TestSupport.h"
#include "XSession.h"

namespace kvflow {

// `Base` is the GoogleTest fixture kind (::testing::Test, or TestWithParam<...>).
template <class Base>
class SetupRunFixture : public Base {
 protected:
  void SetUp() override {
    devserver::Settings s;
    s.pkiDir = kvtest::PkiDir();
    s.root = kvtest::BuildDir() + "/www";
    s.httpsPort = 0;
    s.httpPort = -1;
    server = std::make_unique<devserver::CDevServer>(s);
    std::string error;
    ASSERT_TRUE(server->Start(error)) << error;
  }
  std::string HostPort(const std::string& host) const { return host + ":" + std::to_string(server->httpsPort()); }
  // A copy of setup whose servers, collectors included, are the dev server.
  std::string SetupCopy(const std::map<std::string, std::string>& more = {}) {
    return kvflow::DevServerSetupCopy(home.path(), *server, more);
  }
  // Waits for a window of the process with this width; false after the time is up.
  static bool WaitForWindow(int pid, int width, kvtest::XWindow& found, int timeoutMs = 30000) {
    return WaitFor(
        [&] {
          for (const kvtest::XWindow& w : kvtest::WindowsOfProcess(pid))
            if (w.rect.width == width) {
              found = w;
              return true;
            }
          return false;
        },
        timeoutMs);
  }
  static void Screenshot(const std::string& name) {
    if (GdkPixbuf* screen = kvtest::GrabScreen()) {
      kvtest::SaveScreenshot(screen, name);
      g_object_unref(screen);
    }
  }
  // The logs of the runs (the report SDK's flush copies leave empty ones), oldest first.
  std::vector<std::string> RunLogs() {
    std::vector<std::string> names, logs;
    for (const auto& f : kvtest::ListFiles(home / kLogFolder))
      if (f.rfind("MarkawaySetup_", 0) == 0) names.push_back(f);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      std::string text;
      if (kvtest::ReadFile(home / kLogFolder + "/" + n, text) && !text.empty()) logs.push_back(text);
    }
    return logs;
  }

  static constexpr const char* kLogFolder = "home/.local/share/ZOZozeviveri/logs/MarkawaySetup";
  static constexpr const char* kCacheFolder = "home/.cache/ZOZozeviveri/MarkawaySetup";
  static constexpr const char* kPackage = "/markaway/MarkawaySetup.exe";
  static constexpr const char* kProductFolder = "home/.local/opt/Molvix/Molvix Markaway";
  // The main window, its big button (Install now, then Start now), the licence's tick box, and
  // the agreement box's two buttons, in the windows' own coordinates.
  static constexpr int kMainWidth = 650, kBoxWidth = 500;
  static constexpr struct {
    int x, y;
  } kMainButton{325, 230}, kLicenceBox{38, 327}, kAgreeButton{162, 168}, kDisagreeButton{337, 168};
  // The running page's close button (InstallRunning.xml: 24 x 24 at 617,7 of the carousel, which
  // lies 1 pixel in), and the Yes button of a question box (MessageBox.xml: the first of two
  // 160 x 28 buttons centred 150 pixels down).
  static constexpr struct {
    int x, y;
  } kRunningCloseButton{630, 20}, kYesButton{170, 168};
  kvtest::ScratchHome home;
  kvtest::ScopedEnv tmp{"TMPDIR", home.path().c_str()};
  kvtest::ScopedEnv headless{"KV_MARKAWAY_HEADLESS", "1"};
  std::unique_ptr<devserver::CDevServer> server;
};

}  // namespace kvflow
