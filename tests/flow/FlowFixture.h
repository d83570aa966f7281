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

#include "Common/install_ui_mainwnd.h"
#include "DevServer.h"
#include "TestSupport.h"
#include "toolkit/LayoutLabels.h"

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

// What the window received, in order.
struct Received {
  std::vector<WindowMessage> items;
  // The window messages only (notifications left out).
  std::vector<unsigned int> Messages() const;
  bool HasClick(const std::wstring& sender) const;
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

  // A window over the built configuration with the servers pointed at the dev server, initialised
  // without the background query.
  std::unique_ptr<InstallUIMainWnd> MakeWindow(const std::map<std::string, std::string>& labels = {});

  // Plays the window's side while the install thread runs: collects what it posts and, when
  // `finishProgress`, signals "ProgressFinish100" once the installer is done. Returns when the
  // thread has ended and the queue is empty.
  Received PlayWindow(InstallUIMainWnd& window, bool finishProgress = true, int timeoutMs = 60000);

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
  std::string InstallDir() const { return home_ / "home/.local/opt/Molvix Markaway"; }

  kvtest::ScratchHome home_;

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

}  // namespace kvflow
