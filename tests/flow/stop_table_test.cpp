// Every way out of the built `setup`, at every point of a run: cancel "Yes", SIGTERM, the desktop's
// close, SIGTERM to `setup --quiet`, and a close that lets the run go on in the background. Each
// cell checks the exit code, whether the product was installed, how often it was started, that no
// window is left, and how soon the process was gone. Real windows under Xvfb, the shipped start
// flags (the product is started for the user, the launch overlay shows for 3 seconds).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "DevServer.h"
#include "FlowFixture.h"
#include "SetupRunFixture.h"
#include "TestSupport.h"
#include "XSession.h"
#include "platform/Registry.h"

using namespace kvtest;
using kvflow::Contains;
using kvflow::WaitFor;

namespace {

::testing::Environment* const g_xEnvironment =
    ::testing::AddGlobalTestEnvironment(new kvtest::XSessionEnvironment);

enum class Point { Query, Download, Installer, FinishedPage, Overlay, Box };
enum class Kind { CancelYes, Sigterm, DesktopClose, QuietSigterm, BackgroundClose };

struct Cell {
  const char* name;
  Point point;
  Kind kind;
  int exitCode;
  bool installed;
  int starts;       // how often the product was started
  int boundMs;      // from the stop to the process's end (background: from the installer's end)
  bool partialKept; // the partial download is left for the next run
};

void PrintTo(const Cell& cell, std::ostream* out) { *out << cell.name; }

// How long the demo installer takes where the stop falls while it runs.
constexpr int kInstallerMs = 5000;

const Cell kCells[] = {
    // Before the installer starts: nothing installed, the download kept, gone at once.
    {"CancelDuringTheQuery", Point::Query, Kind::CancelYes, 0, false, 0, 2000, false},
    {"CancelDuringTheDownload", Point::Download, Kind::CancelYes, 0, false, 0, 2000, true},
    {"SigtermDuringTheQuery", Point::Query, Kind::Sigterm, 0, false, 0, 2000, false},
    {"SigtermDuringTheDownload", Point::Download, Kind::Sigterm, 0, false, 0, 2000, true},
    {"DesktopCloseDuringTheDownload", Point::Download, Kind::DesktopClose, 0, false, 0, 2000, true},
    {"QuietSigtermDuringTheQuery", Point::Query, Kind::QuietSigterm, 130, false, 0, 2000, false},
    {"QuietSigtermDuringTheDownload", Point::Download, Kind::QuietSigterm, 130, false, 0, 2000, true},
    // While the installer runs: it finishes, nothing is started, the end follows the installer's.
    {"CancelWhileTheInstallerRuns", Point::Installer, Kind::CancelYes, 0, true, 0, kInstallerMs + 3000, false},
    {"SigtermWhileTheInstallerRuns", Point::Installer, Kind::Sigterm, 0, true, 0, kInstallerMs + 3000, false},
    {"QuietSigtermWhileTheInstallerRuns", Point::Installer, Kind::QuietSigterm, 130, true, 0, kInstallerMs + 3000,
     false},
    // The finished page, the overlay, a box.
    {"SigtermOnTheFinishedPage", Point::FinishedPage, Kind::Sigterm, 0, true, 0, 2000, false},
    {"DesktopCloseOnTheFinishedPage", Point::FinishedPage, Kind::DesktopClose, 0, true, 0, 2000, false},
    {"SigtermWhileTheOverlayShows", Point::Overlay, Kind::Sigterm, 0, true, 1, 2000, false},
    {"DesktopCloseWhileTheOverlayShows", Point::Overlay, Kind::DesktopClose, 0, true, 1, 2000, false},
    {"SigtermWhileTheCancelBoxShows", Point::Box, Kind::Sigterm, 0, false, 0, 2000, true},
    // Background running: not a stop.
    {"BackgroundCloseDuringTheDownload", Point::Download, Kind::BackgroundClose, 0, true, 1, 10000, false},
};

class StopTable : public kvflow::SetupRunFixture<::testing::TestWithParam<Cell>> {
 protected:
  // The run's own log (the report SDK's flush copies leave empty ones).
  std::string RunLog() {
    const std::vector<std::string> logs = RunLogs();
    return logs.empty() ? std::string() : logs.front();
  }
  bool LogHas(const std::string& line) { return Contains(RunLog(), line); }
  int Starts() {
    std::string starts;
    if (!ReadFile(home / kProductFolder + "/markaway-starts.log", starts)) return 0;
    int n = 0;
    for (char c : starts) n += c == '\n';
    return n;
  }
  bool Installed() { return access((home / kProductFolder + "/Markaway.exe").c_str(), X_OK) == 0; }
  bool TaskFileKept() {
    for (const auto& f : ListFiles(home / kCacheFolder))
      if (f.size() > 4 && f.compare(f.size() - 4, 4, ".xml") == 0) return true;
    return false;
  }
};

TEST_P(StopTable, EndsAsPromised) {
  const Cell& cell = GetParam();
  const bool quiet = cell.kind == Kind::QuietSigterm;
  std::map<std::string, std::string> env;
  if (cell.point == Point::Query) {
    // The update server takes its time: the run waits in the query.
    devserver::FaultRule slow;
    slow.path = "/queryDownloaderV2";
    slow.delayMs = 20000;
    server->AddFault(slow);
  }
  if (cell.point == Point::Download || cell.point == Point::Box) {
    devserver::FaultRule trickle;
    trickle.path = "/markaway/";
    trickle.method = "GET";
    trickle.bytesPerSecond = 40000;
    server->AddFault(trickle);
  }
  if (cell.point == Point::Installer) env["KV_DEMO_INSTALL_MS"] = std::to_string(kInstallerMs);
  if (cell.kind == Kind::BackgroundClose) server->SetDownloaderValue("Back_running", "1");
  if (cell.point == Point::Overlay || cell.kind == Kind::BackgroundClose) {
    // The demo product needs the .NET Framework 4.8: with a version recorded on this machine the
    // installer shows its launch overlay rather than leaving the start to the product's check.
    platform::RegValue net;
    net.sz = L"4.8.09032";
    ASSERT_TRUE(platform::RegSetValue(platform::RegHive::LocalMachine,
                                      L"SOFTWARE\\WOW6432Node\\Microsoft\\NET Framework Setup\\NDP\\v4\\Client",
                                      L"Version", net));
  }
  // The shipped flags, but a finished page that waits for the person where the cell needs it.
  std::map<std::string, std::string> labels;
  if (cell.point == Point::FinishedPage) labels["NeedStart_flag"] = "0";

  const std::string setupPath = SetupCopy(labels);
  CChildProcess setup;
  std::vector<std::string> argv{setupPath};
  if (quiet) argv.push_back("--quiet");
  ASSERT_TRUE(setup.Start(argv, env));
  XWindow main;
  if (!quiet) {
    ASSERT_TRUE(WaitForWindow(setup.Pid(), kMainWidth, main)) << setup.Output();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // its first frame
    ASSERT_TRUE(ClickWindowAt(main.id, kMainButton.x, kMainButton.y));  // Install now
  }

  // Wait for the stop point.
  auto downloading = [&] {
    for (const auto& r : server->Records("/markaway/"))
      if (r["method"] == "GET") return true;
    return false;
  };
  switch (cell.point) {
    case Point::Query:
      // Install is pressed while the update server has not answered yet (the server records a
      // request once answered).
      ASSERT_TRUE(WaitFor([&] { return LogHas(quiet ? " Quiet: unattended install" : " Click install button"); },
                          30000));
      std::this_thread::sleep_for(std::chrono::milliseconds(quiet ? 2500 : 1000));
      ASSERT_TRUE(server->Records("/queryDownloaderV2").empty()) << "the query was answered before the stop";
      break;
    case Point::Download:
    case Point::Box:
      ASSERT_TRUE(WaitFor(downloading, 30000)) << setup.Output();
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      break;
    case Point::Installer:
      ASSERT_TRUE(WaitFor([&] { return LogHas(" [Start Install CmdLine]: "); }, 60000)) << setup.Output();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      break;
    case Point::FinishedPage:
      ASSERT_TRUE(WaitFor([&] { return LogHas(" HandleCustomMessage: WM_INSTALLFINISH"); }, 60000)) << setup.Output();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      break;
    case Point::Overlay:
      ASSERT_TRUE(WaitFor([&] { return LogHas(" CAlientWnd: starting "); }, 60000)) << setup.Output();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      break;
  }
  ASSERT_FALSE(setup.Ended()) << "the run ended before the stop point: " << setup.Output();
  Screenshot(std::string("stop_table_") + cell.name);

  // The stop.
  auto stopAt = std::chrono::steady_clock::now();
  XWindow box;
  switch (cell.kind) {
    case Kind::CancelYes:
    case Kind::BackgroundClose:
      ASSERT_TRUE(ClickWindowAt(main.id, kRunningCloseButton.x, kRunningCloseButton.y));
      ASSERT_TRUE(WaitForWindow(setup.Pid(), kBoxWidth, box)) << setup.Output();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      Screenshot(std::string("stop_table_") + cell.name + "_box");
      stopAt = std::chrono::steady_clock::now();
      ASSERT_TRUE(ClickWindowAt(box.id, kYesButton.x, kYesButton.y));
      break;
    case Kind::Sigterm:
    case Kind::QuietSigterm:
      if (cell.point == Point::Box) {
        ASSERT_TRUE(ClickWindowAt(main.id, kRunningCloseButton.x, kRunningCloseButton.y));
        ASSERT_TRUE(WaitForWindow(setup.Pid(), kBoxWidth, box)) << setup.Output();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
      stopAt = std::chrono::steady_clock::now();
      ASSERT_TRUE(setup.Signal(SIGTERM));
      break;
    case Kind::DesktopClose: {
      XWindow any;
      const bool found = WaitFor(
          [&] {
            const auto windows = WindowsOfProcess(setup.Pid());
            if (windows.empty()) return false;
            any = windows.front();
            return true;
          },
          5000);
      ASSERT_TRUE(found) << "no window to close";
      stopAt = std::chrono::steady_clock::now();
      SendCloseRequest(any.id);
      break;
    }
  }

  if (!quiet) {
    // No window is left on the screen (background running hides it at once too).
    EXPECT_TRUE(WaitFor([&] { return WindowsOfProcess(setup.Pid()).empty(); }, 1500)) << cell.name;
  }
  ProcessResult r = setup.Wait(180000);
  const auto endedAfterMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopAt).count();
  EXPECT_FALSE(r.timedOut) << r.output;
  EXPECT_EQ(r.exitCode, cell.exitCode) << r.output;
  EXPECT_EQ(Installed(), cell.installed);
  if (cell.kind == Kind::BackgroundClose) {
    // Gone within its bound of the installation's end.
    const std::string log = RunLog();
    EXPECT_TRUE(Contains(log, " HandleCustomMessage: WM_INSTALLFINISH")) << log;
    EXPECT_LE(Starts(), 1);
  } else {
    EXPECT_LE(endedAfterMs, cell.boundMs) << cell.name;
    EXPECT_EQ(Starts(), cell.starts);
  }
  if (cell.partialKept) EXPECT_TRUE(TaskFileKept()) << "the partial download was not kept";
  if (cell.point == Point::Installer) {
    const std::string log = RunLog();
    EXPECT_TRUE(Contains(log, "Installed; stopped while the installer ran")) << log;
    EXPECT_FALSE(Contains(log, quiet ? " Quiet: installed" : " HandleCustomMessage: WM_INSTALLFINISH"));
  }
}

INSTANTIATE_TEST_SUITE_P(EveryWayOut, StopTable, ::testing::ValuesIn(kCells),
                         [](const ::testing::TestParamInfo<Cell>& info) { return std::string(info.param.name); });

}  // namespace
