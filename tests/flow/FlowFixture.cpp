#include "FlowFixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "config/Deployment.h"
#include "download/DownloadTypes.h"
#include "install/FuntionImpl.h"
#include "log/Log.h"
#include "log/Logging.h"
#include "platform/CurlSetup.h"
#include "platform/Registry.h"
#include "report/SingleUserLog.h"
#include "report_sdk/Management.h"
#include "report_sdk/WebLog.h"
#include "util/Helpers.h"

using namespace kvtest;

namespace kvflow {

OverlayLabels::OverlayLabels(const std::map<std::string, std::string>& overrides) {
  std::string xml;
  EXPECT_TRUE(ReadFile(BuildDir() + "/resources-staged/configure/configure.xml", xml));
  EXPECT_TRUE(base_.Parse(xml));
  for (const auto& [key, value] : overrides) overrides_[Utf8ToWide(key)] = Utf8ToWide(value);
}

bool OverlayLabels::FindLabelText(const std::wstring& name, std::wstring& text) const {
  auto it = overrides_.find(name);
  if (it == overrides_.end()) return base_.FindLabelText(name, text);
  text = it->second;
  return true;
}

std::vector<unsigned int> Received::Messages() const {
  std::vector<unsigned int> out;
  for (const auto& m : items)
    if (!m.isNotify) out.push_back(m.message);
  return out;
}

bool Received::HasClick(const std::wstring& sender) const {
  for (const auto& m : items)
    if (m.isNotify && m.notifyType == L"click" && m.sender == sender) return true;
  return false;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string SignedPackage() { return BuildDir() + "/www/markaway/MarkawaySetup.exe"; }

std::string FlowTest::Package(const char* name) const { return WideToUtf8(downloadDir_) + "/" + name; }

std::vector<std::string> FlowTest::FlowErrors() const {
  std::vector<std::string> labels;
  for (const auto& e : Ga4Events("FlowError")) labels.push_back(e["ep.kv_label"].asString());
  return labels;
}

bool FlowTest::AlertReceived(const std::string& exceptionCode, Json::Value& form) {
  return WaitFor([&] {
    for (const auto& r : Records("/api/exception/send"))
      if (r["form"]["exception_code"].asString() == exceptionCode) {
        form = r["form"];
        return true;
      }
    return false;
  });
}

bool FlowTest::InstalledLanguage(std::wstring& code) {
  platform::RegValue v;
  if (!platform::RegGetValue(platform::RegHive::LocalMachine,
                            L"SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{Molvix Markaway}_is1",
                            L"Inno Setup: Language", v))
    return false;
  code = v.sz;
  return true;
}

std::string FlowTest::StagePackage(const ScopedTempDir& root, const std::string& name) {
  mkdir((root / "markaway").c_str(), 0755);
  const std::string path = root / ("markaway/" + name);
  EXPECT_EQ(RunProcess({"/bin/cp", SignedPackage(), path}).exitCode, 0);
  return path;
}

bool InOrder(const std::vector<std::string>& items, const std::vector<std::string>& expected, std::string& missing) {
  size_t next = 0;
  for (const auto& item : items)
    if (next < expected.size() && item == expected[next]) ++next;
  if (next < expected.size()) missing = expected[next];
  return next == expected.size();
}

void FlowTest::SetUp() {
  tmp_ = std::make_unique<ScopedEnv>("TMPDIR", home_.path().c_str());
  headless_ = std::make_unique<ScopedEnv>("KV_MARKAWAY_HEADLESS", "1");
  platform::SetExtraCaBundle(PkiDir() + "/ca.pem");
  SetFlushCopyLauncher(nullptr);

  LogPaths paths;
  PrepareLogPaths(L"MarkawaySetup", paths);
  logFile_ = paths.logFile;
  logDir_ = paths.logDir;
  downloadDir_ = paths.downloadDir;
  CSingleUserLog& report = CSingleUserLog::GetInstance();
  report.SetLogPaths(paths);
  ConfigureLogger(paths.logFile);
  report.languageLocked = false;
  report.backgroundMode = false;
}

void FlowTest::DrainReports() { CManagement::Instance().Network().WaitUntilIdle(20, 60000); }

void FlowTest::TearDown() {
  DrainReports();
  if (server_) server_->Stop();
  SetDownloadLimits(DownloadLimits());
}

void FlowTest::Serve(const std::string& root, const std::string& packagePath) {
  devserver::Settings s;
  s.pkiDir = PkiDir();
  s.root = root.empty() ? BuildDir() + "/www" : root;
  s.packagePath = packagePath;
  s.httpsPort = 0;
  s.httpPort = -1;
  server_ = std::make_unique<devserver::CDevServer>(s);
  std::string error;
  ASSERT_TRUE(server_->Start(error)) << error;

  // The report SDK delivers to the dev server's collectors, and lets every repeated report of a
  // test through.
  SdkSettings sdk = SdkSettings::Defaults();
  sdk.ga4Host = HostPort("ga4.localhost");
  sdk.collectorHost = HostPort("collect.localhost");
  sdk.testCollectorHost = HostPort("collect-test.localhost");
  sdk.retryPauseMs = 100;
  sdk.idlePollMs = 20;
  sdk.repeatLimit = 1000;
  CManagement::Instance().SetSettings(sdk);
  CSingleUserLog::GetInstance().InitReport(127, 61, "1.0.0.0", "Molvix Markaway",
                                           Url("download.localhost") + packagePath, false, 2739);
}

std::string FlowTest::HostPort(const std::string& host) const {
  return host + ":" + std::to_string(server_->httpsPort());
}

std::unique_ptr<InstallUIMainWnd> FlowTest::MakeWindow(const std::map<std::string, std::string>& labels) {
  std::map<std::string, std::string> all = {
      {"Update_host", HostPort("update.localhost")},
      {"Update_host_cn", HostPort("update-cn.localhost")},
      {"Alert_host", HostPort("alert.localhost")},
      {"Download_url", Url("dl.localhost") + "/markaway/MarkawaySetup.exe"},
      {"Extra_download_url", Url("download.localhost") + "/markaway/MarkawaySetup.exe"},
      {"Ca_bundle", PkiDir() + "/ca.pem"},
      {"Publisher_ca", PkiDir() + "/ca.pem"}};
  for (const auto& [key, value] : labels) all[key] = value;
  auto layout = std::make_unique<OverlayLabels>(all);
  CDeployment::Instance().Load(*layout);
  FuntionImpl::LoadTrustSettings(*layout);
  auto window = std::make_unique<InstallUIMainWnd>(std::move(layout));
  window->m_bDestroyReportOnExit = false;
  window->InitWindow(false);
  return window;
}

Received FlowTest::PlayWindow(InstallUIMainWnd& window, bool finishProgress, int timeoutMs) {
  Received received;
  bool installing = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    WindowMessage m;
    if (window.MessageQueue().Get(m, 20)) {
      received.items.push_back(m);
      if (!m.isNotify && m.message == WM_INSTALLSTART) installing = true;
    }
    if (installing && finishProgress && window.m_bInstallerDone.load()) {
      installing = false;
      window.SetProgress(99);
      window.m_ProgressFinish100.Set();
    }
    if (window.InstallThreadEnded() && window.MessageQueue().Size() == 0) return received;
  }
  ADD_FAILURE() << "the install thread did not end in " << timeoutMs << " ms";
  return received;
}

std::vector<std::string> FlowTest::FunnelActions() const {
  std::vector<std::string> actions;
  for (const auto& r : server_->Records("/collect")) actions.push_back(r["json"]["actions"]["event_action"].asString());
  return actions;
}

std::vector<Json::Value> FlowTest::Ga4Events(const std::string& action) const {
  std::vector<Json::Value> events;
  for (const auto& r : server_->Records("/g/collect"))
    if (action.empty() || r["query"]["ep.kv_action"].asString() == action) events.push_back(r["query"]);
  return events;
}

bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string FlowTest::LogText() const {
  el::Loggers::flushAll();
  std::string text;
  ReadFile(WideToUtf8(logFile_), text);
  return text;
}

std::wstring FlowTest::LogDir() const { return logDir_; }
std::wstring FlowTest::DownloadDir() const { return downloadDir_; }

}  // namespace kvflow
