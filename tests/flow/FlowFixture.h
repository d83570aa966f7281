#pragma once
// The install flow against the dev server, in this process: a scratch home, a dev server on an
// ephemeral port that plays the update, package, alert and collector servers, the report SDK
// delivering to it, and a main window whose configuration labels point at it.
#include <gtest/gtest.h>
#include <json/json.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ui/install_ui_mainwnd.h"
#include "DevServer.h"
#include "TestSupport.h"
#include "toolkit/HeadlessHost.h"
#include "toolkit/LayoutLabels.h"
#include "ui/MessageBoxWnd.h"

namespace kvflow {

// The labels of the built configure.xml with some replaced.
class OverlayLabels : public toolkit::ILabelLookup {
 public:
  explicit OverlayLabels(const std::map<std::string, std::string>& overrides);
  bool FindLabelText(const std::wstring& name, std::wstring& text) const override;

 private:
  toolkit::CLayoutLabels base_;
  std::map<std::wstring, std::wstring> overrides_;
};

// A message the window handled, with the bar's value at that moment.
struct Handled {
  unsigned int message = 0;
  uintptr_t wParam = 0;
  int progress = 0;
};

// The main window on the headless host: it records the messages it handles and answers its
// message boxes by clicking their buttons (1: btn_yes, 2: btn_no; "yes" when no answer is left).
class CTestMainWnd : public InstallUIMainWnd {
 public:
  explicit CTestMainWnd(toolkit::CHeadlessHostFactory& factory) : factory_(factory) {}
  std::vector<Handled> handled;
  std::vector<EnumMsgType> boxes;
  // The text each box showed, in order.
  std::vector<std::wstring> boxTexts;
  std::vector<int> answers;

 protected:
  void HandleCustomMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) override;
  int RunMessageBox(MessageBoxWnd& box) override;

 private:
  toolkit::CHeadlessHostFactory& factory_;
};

// What the window handled, in order.
struct Received {
  std::vector<Handled> items;
  // The custom messages of the install thread only (the window's own left out).
  std::vector<unsigned int> Messages() const;
  bool Has(unsigned int message) const;
};

class FlowTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the dev server serving `root` (default: the build's signed demo package).
  void Serve(const std::string& root = std::string(), const std::string& packagePath = "/markaway/MarkawaySetup.exe");
  devserver::CDevServer& server() { return *server_; }
  // "https://HOST:PORT" of the dev server.
  std::string Url(const std::string& host) const { return server_->Url(host); }
  std::string HostPort(const std::string& host) const;

  // The built archive mounted with these configuration labels (the servers pointed at the dev
  // server when it runs).
  void MountArchive(const std::map<std::string, std::string>& labels = {});
  // Changes the archive's files (path -> bytes) before each mount, when set.
  std::function<void(std::map<std::string, std::string>& files)> editArchive;
  // A window created and shown on the headless host over that archive, initialised without the
  // background query.
  std::unique_ptr<CTestMainWnd> MakeWindow(const std::map<std::string, std::string>& labels = {});

  // Runs the window's loop while the install thread runs, the fake clock going ten times as fast
  // as real time. Returns when the thread has ended and nothing is left to handle.
  Received PlayWindow(CTestMainWnd& window, int timeoutMs = 60000);
  // Handles what is posted now, without moving the clock.
  void Pump();
  // Clicks the named control in the middle (or, for a text, on its link).
  void Click(InstallUIMainWnd& window, const std::wstring& name);
  toolkit::CHeadlessHost& Host(InstallUIMainWnd& window);
  // A text of a language file of the mounted archive ("" when missing).
  static std::wstring LanguageText(int language, const std::string& section, const std::string& key);

  // Records of the dev server.
  std::vector<Json::Value> Records(const std::string& pathPrefix) const { return server_->Records(pathPrefix); }
  // Actions of the funnel documents and of the GA4 events the collectors received, in order.
  std::vector<std::string> FunnelActions() const;
  std::vector<Json::Value> Ga4Events(const std::string& action = std::string()) const;
  // Waits until the report SDK has delivered what it queued (before its collectors go away).
  static void DrainReports();

  // Helpers of the install tests.
  std::string Package(const char* name = "MarkawaySetup_1.0.0.0.exe") const;
  // The FlowError labels of the GA4 events, in order.
  std::vector<std::string> FlowErrors() const;
  // The form of the error report with that exception code, once the alert server has it.
  bool AlertReceived(const std::string& exceptionCode, Json::Value& form);
  // The language value written for the installed product.
  static bool InstalledLanguage(std::wstring& code);
  // A folder to serve with a copy of the signed package at markaway/NAME; its path.
  static std::string StagePackage(const kvtest::ScopedTempDir& root, const std::string& name);

  std::string LogText() const;
  std::wstring LogDir() const;
  std::wstring DownloadDir() const;
  std::string InstallDir() const { return home_ / "home/.local/opt/Molvix/Molvix Markaway"; }

  kvtest::ScratchHome home_;
  toolkit::CHeadlessHostFactory factory_;

 private:
  std::unique_ptr<kvtest::ScopedEnv> tmp_, headless_;
  std::unique_ptr<devserver::CDevServer> server_;
  std::wstring logFile_, logDir_, downloadDir_;
};

// Polls until `done` holds; false after timeoutMs.
bool WaitFor(const std::function<bool()>& done, int timeoutMs = 60000);
bool Contains(const std::string& text, const std::string& part);
size_t Count(const std::string& text, const std::string& part);
bool Exists(const std::string& path);
std::string SignedPackage();

// True when `items` holds `expected` in this order (other items may lie between).
bool InOrder(const std::vector<std::string>& items, const std::vector<std::string>& expected, std::string& missing);

// The package the dev server serves.
inline constexpr const char* kDevPackage = "/markaway/MarkawaySetup.exe";

// The developer settings of a setup copy in `home` (its kv_downloader.cfg): only programs below
// `home` count as the running product, so products of tests running side by side do not; then
// `lines` ("Key=value\n" each).
std::string DevSettings(const std::string& home, const std::string& lines = std::string());

// A copy of setup in the folder `home` whose servers, collectors included, are the dev server (its CA
// trusted), with DevSettings(home); `more` adds or replaces configuration labels.
std::string DevServerSetupCopy(const std::string& home, const devserver::CDevServer& server,
                               const std::map<std::string, std::string>& more = {});

// A scratch home, a dev server and copies of setup pointed at it, with no display: for tests that
// run the real setup as a child without a window.
class CHeadlessSetupRun {
 public:
  // `root`: the folder the dev server serves; `recordFile`: keep uploaded files beside a record in
  // the home.
  explicit CHeadlessSetupRun(const std::string& root = kvtest::BuildDir() + "/www",
                             std::vector<devserver::FaultRule> faults = {}, bool recordFile = false);
  std::string SetupCopy(const std::map<std::string, std::string>& more = {}) {
    return DevServerSetupCopy(home.path(), *server, more);
  }
  // The folder of the runs' logs in a scratch home.
  static std::string LogFolderOf(const kvtest::ScratchHome& home);
  std::string LogFolder() const { return LogFolderOf(home); }

  kvtest::ScratchHome home;
  kvtest::ScopedEnv tmp{"TMPDIR", home.path().c_str()};
  kvtest::ScopedEnv headless{"KV_MARKAWAY_HEADLESS", "1"};
  kvtest::ScopedEnv noX{"DISPLAY", nullptr};
  kvtest::ScopedEnv noWayland{"WAYLAND_DISPLAY", nullptr};
  std::unique_ptr<devserver::CDevServer> server;
  bool started = false;
};

}  // namespace kvflow
