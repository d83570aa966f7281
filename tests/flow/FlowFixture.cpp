/*
 * Runs the install flow in this process against a dev server. SetUp points TMPDIR at the scratch
 * home, turns on headless mode, trusts the test CA, prepares log paths, resets the report
 * singleton and installs the headless host factory. Serve starts the dev server on an ephemeral
 * HTTPS port and aims the report SDK at its collectors. MakeWindow serves if needed, loads labels
 * pointing at that server, remounts the archive and creates the window. PlayWindow then drives
 * posted work and the fake clock until the install thread ends, and the record readers inspect
 * what the server received. CHeadlessSetupRun and DevServerSetupCopy build the same server wiring
 * for setup copies run as children.
 */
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
#include "tests/toolkit/FixtureFiles.h"
#include "toolkit/Containers.h"
#include "toolkit/ImageCache.h"
#include "toolkit/Labels.h"
#include "toolkit/ResourceArchive.h"
#include "toolkit/TextLayout.h"
#include "util/Helpers.h"

using namespace kvtest;

namespace kvflow {

// A failed read or parse of the staged configure.xml is only a non-fatal expectation, so
// construction goes on with whatever base was parsed. Keys become wide strings because lookups
// arrive wide.
OverlayLabels::OverlayLabels(const std::map<std::string, std::string>& overrides) {
  std::string xml;
  EXPECT_TRUE(ReadFile(BuildDir() + "/resources-staged/configure/configure.xml", xml));
  EXPECT_TRUE(base_.Parse(xml));
  for (const auto& [key, value] : overrides) overrides_[Utf8ToWide(key)] = Utf8ToWide(value);
}

// An override always wins, even one with an empty value, which hides the base text. Names without
// an override fall through to the parsed file.
bool OverlayLabels::FindLabelText(const std::wstring& name, std::wstring& text) const {
  auto it = overrides_.find(name);
  if (it == overrides_.end()) return base_.FindLabelText(name, text);
  text = it->second;
  return true;
}

std::vector<unsigned int> Received::Messages() const {
  std::vector<unsigned int> out;
  for (const auto& m : items)
    if (m.message >= WM_CLEARAPPDATA && m.message <= WM_BANNERREADY) out.push_back(m.message);
  return out;
}

bool Received::Has(unsigned int message) const {
  for (const auto& m : items)
    if (m.message == message) return true;
  return false;
}

void CTestMainWnd::HandleCustomMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  // WM_KV_PROGRESS is never recorded. GetProgress is read before the base class handles the
  // message, so progress is the bar's value as it stood before this message took effect.
  if (msg != WM_KV_PROGRESS) handled.push_back(Handled{msg, wParam, GetProgress()});
  InstallUIMainWnd::HandleCustomMessage(msg, wParam, lParam);
}

int CTestMainWnd::RunMessageBox(MessageBoxWnd& box) {
  boxes.push_back(box.GetType());
  // Answers are used front first and removed. With {2}, the first box gets btn_no and every later
  // box gets btn_yes, since 1 is the answer once the list is empty.
  const int answer = answers.empty() ? 1 : answers.front();
  if (!answers.empty()) answers.erase(answers.begin());
  // The box's own loop runs this once the box is shown.
  factory_.Post([this, &box, answer] {
    toolkit::CHeadlessHost* host = factory_.HostOf(box);
    ASSERT_NE(host, nullptr);
    // Rendering first lays out the box, so FindControl returns current positions for the centre
    // click below.
    host->Render();
    const toolkit::CControl* text = box.FindControl(L"msg_describe");
    // A box without msg_describe records an empty string, so boxTexts stays aligned one to one
    // with boxes.
    boxTexts.push_back(text ? text->GetText() : std::wstring());
    toolkit::CControl* button = box.FindControl(answer == 1 ? L"btn_yes" : L"btn_no");
    ASSERT_NE(button, nullptr);
    const toolkit::Rect& r = button->GetPos();
    host->Click(r.x + r.width / 2, r.y + r.height / 2);
  });
  return InstallUIMainWnd::RunMessageBox(box);
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  // Each search restarts one past the previous hit, so overlapping matches count: Count("aaa",
  // "aa") is 2. An empty part matches at every position up to the end, so Count("ab", "") is 3.
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

// F_OK tests existence only. access follows symlinks, so a dangling link counts as missing.
bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string SignedPackage() { return BuildDir() + "/www/markaway/MarkawaySetup.exe"; }

std::string FlowTest::Package(const char* name) const { return WideToUtf8(downloadDir_) + "/" + name; }

std::vector<std::string> FlowTest::FlowErrors() const {
  std::vector<std::string> labels;
  // asString yields "" for an event without ep.kv_label, so such events still add an entry.
  for (const auto& e : Ga4Events("FlowError")) labels.push_back(e["ep.kv_label"].asString());
  return labels;
}

bool FlowTest::AlertReceived(const std::string& exceptionCode, Json::Value& form) {
  // Polls with WaitFor's default of 60 s. The first record whose form carries the code is copied
  // out. On timeout, form is left untouched and the result is false.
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
  // Reads the language value from the product's uninstall key in the 32-bit registry view. When
  // the key or value is missing, code is left untouched.
  if (!platform::RegGetValue(platform::RegHive::LocalMachine,
                            L"SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{Molvix Markaway}_is1",
                            L"Inno Setup: Language", v))
    return false;
  code = v.sz;
  return true;
}

std::string FlowTest::StagePackage(const ScopedTempDir& root, const std::string& name) {
  // mkdir's result is ignored, so an existing markaway folder is fine. The path is returned even
  // when cp failed; only the expectation records that.
  mkdir((root / "markaway").c_str(), 0755);
  const std::string path = root / ("markaway/" + name);
  EXPECT_EQ(RunProcess({"/bin/cp", SignedPackage(), path}).exitCode, 0);
  return path;
}

// Greedy subsequence match: an item advances the position only when it equals the next expected
// entry. Items {a, x, b, a} against {a, b, c} reach 2 and set missing to "c". missing is written
// only on failure.
bool InOrder(const std::vector<std::string>& items, const std::vector<std::string>& expected, std::string& missing) {
  size_t next = 0;
  for (const auto& item : items)
    if (next < expected.size() && item == expected[next]) ++next;
  if (next < expected.size()) missing = expected[next];
  return next == expected.size();
}

void FlowTest::SetUp() {
  // ScopedEnv members keep these variables set until the fixture is destroyed. The report
  // singleton outlives each test, so its mode flags and counters are reset below.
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
  report.Back_running = 0;
  report.Additional_time = 0;
  report.Downloader_config = 0;
  toolkit::SetHostFactory(&factory_);
  // A loop left waiting by a fault gives up soon instead of holding the test.
  factory_.SetIdleLimitMs(5000);
}

// Must run while the dev server is still up, because the SDK delivers to its collectors. TearDown
// therefore drains before Stop.
void FlowTest::DrainReports() { CManagement::Instance().Network().WaitUntilIdle(20, 60000); }

void FlowTest::TearDown() {
  if (server_) DrainReports();
  toolkit::SetHostFactory(nullptr);
  // Language files and cached images are forgotten so the next test reloads them from its own
  // mounted archive.
  InstallUIMainWnd::ForgetLanguageFiles();
  MessageBoxWnd::ForgetLanguageFiles();
  toolkit::CImageCache::Instance().Clear();
  if (server_) server_->Stop();
}

void FlowTest::Serve(const std::string& root, const std::string& packagePath) {
  devserver::Settings s;
  s.pkiDir = PkiDir();
  s.root = root.empty() ? BuildDir() + "/www" : root;
  s.packagePath = packagePath;
  // Port 0 takes an ephemeral port, read back later through httpsPort() by HostPort and Url.
  s.httpsPort = 0;
  s.httpPort = -1;
  server_ = std::make_unique<devserver::CDevServer>(s);
  std::string error;
  ASSERT_TRUE(server_->Start(error)) << error;

  // The report SDK delivers to the dev server's collectors, and lets every repeated report of a
  // test through.
  SdkSettings sdk = SdkSettings::Defaults();
  // These host:port values need the server's bound port, which is why this follows Start. A failed
  // start returns through ASSERT_TRUE and leaves the SDK unconfigured.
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
  // With the server on 45123, HostPort("ga4.localhost") is "ga4.localhost:45123". Serve must have
  // run first.
  return host + ":" + std::to_string(server_->httpsPort());
}

void FlowTest::MountArchive(const std::map<std::string, std::string>& labels) {
  std::string zip;
  ASSERT_TRUE(ReadFile(BuildDir() + "/resources.zip", zip));
  toolkit::CResourceArchive& archive = toolkit::CResourceArchive::Instance();
  ASSERT_TRUE(archive.Mount(zip));
  std::map<std::string, std::string> files;
  for (const std::string& path : archive.List()) {
    // Directory entries, whose names end in '/', are skipped. Every other file is read into the
    // map that is rebuilt into a fresh zip below.
    if (path.empty() || path.back() == '/') continue;
    ASSERT_TRUE(archive.ReadFile(path, files[path])) << path;
  }
  // operator[] creates an empty configure.xml entry when the archive lacks one.
  std::string& configure = files["configure/configure.xml"];
  SetConfigLabels(configure, labels);
  if (editArchive) editArchive(files);
  ASSERT_TRUE(archive.Mount(toolkit_test::MakeZip(files)));
  // The caches are cleared after the remount so language files, images and fonts come from the new
  // archive, not the previous mount.
  InstallUIMainWnd::ForgetLanguageFiles();
  MessageBoxWnd::ForgetLanguageFiles();
  toolkit::CImageCache::Instance().Clear();
  ASSERT_TRUE(toolkit::CFontTable::Instance().LoadFromArchive());
}

std::unique_ptr<CTestMainWnd> FlowTest::MakeWindow(const std::map<std::string, std::string>& labels) {
  // The window reports from its start: the collectors of a dev server take them.
  if (!server_) Serve();
  std::map<std::string, std::string> all = {{"Update_host", HostPort("update.localhost")},
           {"Update_host_cn", HostPort("update-cn.localhost")},
           {"Alert_host", HostPort("alert.localhost")},
           {"Download_url", Url("dl.localhost") + "/markaway/MarkawaySetup.exe"},
           {"Extra_download_url", Url("download.localhost") + "/markaway/MarkawaySetup.exe"},
           {"Ca_bundle", PkiDir() + "/ca.pem"},
           {"Publisher_ca", PkiDir() + "/ca.pem"}};
  // Caller labels are applied last and replace the defaults. The same map feeds deployment, trust
  // settings and the archive's configure.xml, so all three agree.
  for (const auto& [key, value] : labels) all[key] = value;
  OverlayLabels overlay(all);
  CDeployment::Instance().Load(overlay);
  FuntionImpl::LoadTrustSettings(overlay);
  MountArchive(all);
  auto window = std::make_unique<CTestMainWnd>(factory_);
  window->m_bDestroyReportOnExit = false;
  window->m_bStartQuery = false;
  window->m_bListenForActivation = false;
  EXPECT_TRUE(window->Create());
  // Products other tests run side by side are not this test's running product.
  window->Checks().listProcesses = CInstallChecks::ProcessesUnder(Utf8ToWide(home_.path()));
  window->ShowWindow();
  if (toolkit::CHeadlessHost* host = factory_.HostOf(*window)) host->Render();
  return window;
}

Received FlowTest::PlayWindow(CTestMainWnd& window, int timeoutMs) {
  const size_t first = window.handled.size();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool ended = false;
  while (std::chrono::steady_clock::now() < deadline) {
    // What was posted before the thread's end is handled after it was seen to end.
    const bool threadEnded = window.InstallThreadEnded();
    // The end is checked before running posted work. The loop stops only when the thread had
    // already ended and a pass then handled nothing, so messages posted just before the end are
    // still handled.
    const int handled = factory_.RunPosted();
    if (threadEnded && handled == 0) {
      ended = true;
      break;
    }
    // 100 ms of fake time per 10 ms real sleep gives the roughly tenfold clock.
    factory_.AdvanceMs(100);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // On timeout, a failure is added but the messages handled so far are still returned. Only those
  // handled since this call began are included.
  if (!ended) ADD_FAILURE() << "the install thread did not end in " << timeoutMs << " ms";
  Received received;
  received.items.assign(window.handled.begin() + first, window.handled.end());
  return received;
}

void FlowTest::Pump() {
  // Repeats until a pass handles nothing, so work posted by handled work also runs.
  while (factory_.RunPosted() > 0) {
  }
}

toolkit::CHeadlessHost& FlowTest::Host(InstallUIMainWnd& window) {
  toolkit::CHeadlessHost* host = factory_.HostOf(window);
  EXPECT_NE(host, nullptr);
  return *host;
}

void FlowTest::Click(InstallUIMainWnd& window, const std::wstring& name) {
  toolkit::CHeadlessHost& host = Host(window);
  host.Render();
  toolkit::CControl* control = window.FindControl(name);
  ASSERT_NE(control, nullptr) << WideToUtf8(name);
  ASSERT_TRUE(control->IsShown()) << WideToUtf8(name) << " is hidden";
  const toolkit::Rect r = control->GetPos();
  // A text is scanned on a 2-pixel grid, row by row from its top left, and clicked at the first
  // point where LinkAt finds a link. Other controls are clicked at their centre.
  if (auto* text = dynamic_cast<toolkit::CText*>(control)) {
    std::wstring target;
    for (int y = r.y; y < r.y + r.height; y += 2)
      for (int x = r.x; x < r.x + r.width; x += 2)
        if (text->LinkAt(x, y, target)) {
          host.Click(x, y);
          return;
        }
    FAIL() << WideToUtf8(name) << " shows no link";
  }
  host.Click(r.x + r.width / 2, r.y + r.height / 2);
}

std::wstring FlowTest::LanguageText(int language, const std::string& section, const std::string& key) {
  return kvtest::ArchiveLanguageText(language, section, key);
}

std::vector<std::string> FlowTest::FunnelActions() const {
  std::vector<std::string> actions;
  // Each record under /collect gives one action, in the order the server stored them.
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
  // done is tested before the deadline, so it runs at least once even with a zero timeout. It is
  // then polled every 20 ms.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string FlowTest::LogText() const {
  // Flushing first makes the file include messages the logger still buffers. A failed read returns
  // "".
  el::Loggers::flushAll();
  std::string text;
  ReadFile(WideToUtf8(logFile_), text);
  return text;
}

std::wstring FlowTest::LogDir() const { return logDir_; }
std::wstring FlowTest::DownloadDir() const { return downloadDir_; }

std::string DevSettings(const std::string& home, const std::string& lines) {
  // DevSettings("/h", "A=1\n") gives "[Settings]\nProductsUnder=/h\nA=1\n".
  return "[Settings]\nProductsUnder=" + home + "\n" + lines;
}

std::string DevServerSetupCopy(const std::string& home, const devserver::CDevServer& server,
                               const std::map<std::string, std::string>& more) {
  const std::string ca = kvtest::PkiDir() + "/ca.pem";
  auto hostPort = [&server](const std::string& host) { return host + ":" + std::to_string(server.httpsPort()); };
  std::map<std::string, std::string> labels = {{"Update_host", hostPort("update.localhost")},
                                               {"Update_host_cn", hostPort("update-cn.localhost")},
                                               {"Alert_host", hostPort("alert.localhost")},
                                               {"Download_url", server.Url("dl.localhost") + kDevPackage},
                                               {"Extra_download_url", server.Url("download.localhost") + kDevPackage},
                                               {"Ca_bundle", ca},
                                               {"Publisher_ca", ca}};
  for (const auto& [key, value] : more) labels[key] = value;
  // The setup path is returned even when empty; the failure is only an expectation. Both config
  // files are written into home beside it.
  std::string setup = kvtest::MakeSetupCopy(home, labels);
  EXPECT_FALSE(setup.empty());
  EXPECT_TRUE(kvtest::WriteFile(home + "/kv_downloader.cfg", DevSettings(home)));
  EXPECT_TRUE(kvtest::WriteFile(home + "/test.wk", "[Configs]\nGa4Host=" + hostPort("ga4.localhost") +
                                                      "\nCollectorHost=" + hostPort("collect.localhost") +
                                                      "\nTestCollectorHost=" + hostPort("collect-test.localhost") +
                                                      "\nCaBundle=" + ca + "\nFlushTimeLimit=10\n"));
  return setup;
}

CHeadlessSetupRun::CHeadlessSetupRun(const std::string& root, std::vector<devserver::FaultRule> faults,
                                     bool recordFile) {
  devserver::Settings s;
  s.pkiDir = kvtest::PkiDir();
  s.root = root;
  s.httpsPort = 0;
  s.httpPort = -1;
  s.faults = std::move(faults);
  // home is declared before server, so it already exists when this body uses it.
  if (recordFile) s.recordFile = home / "record.jsonl";
  server = std::make_unique<devserver::CDevServer>(s);
  std::string error;
  // started keeps Start's result, and server stays set even when the start failed.
  started = server->Start(error);
  EXPECT_TRUE(started) << error;
}

std::string CHeadlessSetupRun::LogFolderOf(const kvtest::ScratchHome& home) {
  // Static, so it gives the log folder of any scratch home, not only this run's.
  return home / "home/.local/share/ZOZozeviveri/logs/MarkawaySetup";
}

}  // namespace kvflow
