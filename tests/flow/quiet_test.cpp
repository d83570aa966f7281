// setup --quiet as a process with no display: the command line, a whole unattended install
// against the dev server, one exit code per failure kind, and the ends from outside.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>

#include "Common/QuietMode.h"
#include "DevServer.h"
#include "FlowFixture.h"
#include "InstallTestSupport.h"
#include "TestSupport.h"

using namespace kvtest;
using kvflow::Contains;
using kvflow::WaitFor;

namespace {

const char kProductName[] = "Molvix Markaway";

// One scratch home, a dev server and a copy of setup pointed at it; no display.
class QuietRun : public kvflow::CHeadlessSetupRun {
 public:
  using CHeadlessSetupRun::CHeadlessSetupRun;
  // The first run's log (the report SDK's flush copies leave empty ones; names sort by time).
  std::string RunLog() const {
    std::vector<std::string> names = ListFiles(LogFolder());
    std::sort(names.begin(), names.end());
    for (const auto& f : names) {
      std::string text;
      if (f.rfind("MarkawaySetup_", 0) == 0 && ReadFile(LogFolder() + "/" + f, text) && !text.empty())
        return text;
    }
    return std::string();
  }
  bool Ga4Action(const std::string& action) const {
    for (const auto& e : server->Records("/g/collect"))
      if (e["query"]["ep.kv_action"] == action) return true;
    return false;
  }
};

constexpr int kRunLimitMs = 120000;

}  // namespace

TEST(QuietCommandLine, OptionsAndTheirMistakes) {
  QuietOptions options;
  std::string error;
  EXPECT_EQ(ParseQuietArguments({"--dir", "apps/../opt x"}, "/work dir", options, error), QuietParse::Run);
  EXPECT_EQ(options.installFolder, "/work dir/opt x");
  EXPECT_EQ(ParseQuietArguments({"--dir=/abs/-close01 x"}, "/cwd", options, error), QuietParse::Run);
  EXPECT_EQ(options.installFolder, "/abs/-close01 x");
  EXPECT_EQ(ParseQuietArguments({"--bogus", "--help"}, "/", options, error), QuietParse::Bad);

  // The real program: bad command lines end with 2 and a message, before anything starts.
  ScratchHome home;
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--dir"}, "--dir needs a folder"},
      {{"--dir="}, "--dir needs a folder"},
      {{"--dir", "/tmp/a", "extra"}, "unknown option 'extra'"},
      {{"-close01", "x.log"}, "unknown option '-close01'"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {SetupPath(), "--quiet"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProcessResult r = RunProcess(argv, 30000);
    EXPECT_EQ(r.exitCode, QUIET_EXIT_BAD_COMMAND_LINE) << c.message << "\n" << r.output;
    EXPECT_TRUE(Contains(r.output, c.message)) << r.output;
  }
  EXPECT_TRUE(ListFiles(kvflow::CHeadlessSetupRun::LogFolderOf(home)).empty());

  ProcessResult help = RunProcess({SetupPath(), "--quiet", "--help"}, 30000);
  EXPECT_EQ(help.exitCode, 0) << help.output;
  EXPECT_TRUE(Contains(help.output, "--dir PATH")) << help.output;
  for (const QuietExitRow& row : kQuietExitTable)
    EXPECT_TRUE(Contains(help.output, std::to_string(row.code) + "  " + row.meaning)) << row.meaning;
}

TEST(QuietInstall, InstallsIntoTheFolderWithoutStartingTheProductAndReportsAsANormalRun) {
  QuietRun run;
  ASSERT_TRUE(run.started);
  // Blanks and texts that look like the maintenance switches are only a folder here.
  const std::string folder = run.home / "home/deploy -dmp x-closet";
  // A product page is configured: an unattended run still opens none.
  ProcessResult r = RunProcess(
      {run.SetupCopy({{"product_url_english", "https://127.0.0.1:9/markaway"}}), "--quiet", "--dir", folder}, kRunLimitMs);
  ASSERT_EQ(r.exitCode, QUIET_EXIT_SUCCESS) << r.output;

  const std::string product = folder + "/" + kProductName;
  EXPECT_EQ(access((product + "/Markaway.exe").c_str(), X_OK), 0);
  std::string starts;
  EXPECT_FALSE(ReadFile(product + "/markaway-starts.log", starts)) << starts;
  const std::string log = run.RunLog();
  for (const char* line : {" Quiet: licence accepted by the --quiet switch", " Click install button", " Quiet: installed",
                           " Quiet: the run ends with exit code 0", " Quiet: waiting for the install flow to end",
                           " Wait exit 3"})
    EXPECT_TRUE(Contains(log, line)) << line << "\n" << log;
  EXPECT_FALSE(Contains(log, " ShowMsgBox: ")) << log;
  // Start-up asked the firewall, which cannot be reached here, and went on.
  EXPECT_TRUE(Contains(r.output, "WindowsFirewallInitialize failed: 0x80040154\n")) << r.output;
  EXPECT_TRUE(Contains(log, " Firewall: this system keeps no per-application authorisation")) << log;
  // Nothing opens on the desktop: no product page in a browser.
  EXPECT_TRUE(Contains(log, " Quiet: the product page is not opened")) << log;
  EXPECT_FALSE(Contains(log, " Open Url: ")) << log;
  // The milestones of a normal run reach the collector (the late ones through the flush copy);
  // the product's start is not among them.
  EXPECT_TRUE(WaitFor([&] {
    for (const char* action : {"1.Launch", "2.DownStart", "3.Downloading...", "5.ProgramInstall", "6.ProgramFinsh", "Close"})
      if (!run.Ga4Action(action)) return false;
    return true;
  }, 30000));
  EXPECT_FALSE(run.Ga4Action("9.StartWindow"));
}

TEST(QuietInstall, EachFailureKindEndsWithItsCode) {
  ScopedTempDir tampered;
  std::filesystem::create_directories(tampered / "markaway");
  std::filesystem::copy_file(BuildDir() + "/www" + kvflow::kDevPackage, tampered.path() + kvflow::kDevPackage);
  ASSERT_TRUE(FlipByte(tampered.path() + kvflow::kDevPackage, 4096));

  struct Case {
    const char* name;
    int code;
    int box;
    std::string root;
    std::function<void(devserver::CDevServer&)> serve;
    std::map<std::string, std::string> labels, env;
    std::string folder;  // --dir; empty: the default
    bool installerLeftRunning = false;
    std::string settings;  // more lines of kv_downloader.cfg beside the program
  } cases[] = {
      {"no network", QUIET_EXIT_NO_NETWORK, MSG_INTERNETFAIL, "", {}, {}, {}, "", false,
       "Network=down\n"},
      {"package not found", QUIET_EXIT_DOWNLOAD_FAILED, MSG_URLFAIL, "",
       [](devserver::CDevServer& s) {
         devserver::FaultRule r;
         r.path = "/markaway/";
         r.status = 404;
         s.AddFault(r);
       },
       {}, {}, ""},
      {"package altered", QUIET_EXIT_VERIFY_FAILED, MSG_MD5FAIL, tampered.path(), {}, {}, {}, ""},
      {"installer too slow", QUIET_EXIT_INSTALLER_TIMEOUT, MSG_INSTALLTIMEOUT, "", {}, {{"InstallTimeout", "1"}},
       {{"KV_DEMO_INSTALL_MS", "4000"}}, "", true},
      {"no space for the package", QUIET_EXIT_NO_SPACE, MSG_NOENOUGHSPACE, "",
       [](devserver::CDevServer& s) { s.SetDownloaderValue("Filesize", "1000000000000000000"); }, {}, {}, ""},
      // Even root cannot make a folder below a file. The folder was named: a full volume is not
      // traded for another one.
      {"folder cannot be made", QUIET_EXIT_FOLDER_NOT_WRITABLE, MSG_PATHERROR, "", {}, {}, {}, "@home/a-file/apps"},
      {"no space in the named folder", QUIET_EXIT_NO_SPACE, MSG_NOENOUGHSPACE, "", {}, {}, {}, "/proc/kv-quiet/apps"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuietRun run(c.root.empty() ? BuildDir() + "/www" : c.root);
    ASSERT_TRUE(run.started);
    if (c.serve) c.serve(*run.server);
    std::vector<std::string> argv = {run.SetupCopy(c.labels), "--quiet"};
    if (!c.settings.empty())
      ASSERT_TRUE(WriteFile(run.home / "kv_downloader.cfg", kvflow::DevSettings(run.home.path(), c.settings)));
    std::string folder = c.folder;
    if (folder.rfind("@home/", 0) == 0) {
      folder = run.home / ("home/" + folder.substr(6));
      ASSERT_TRUE(WriteFile(run.home / "home/a-file", "in the way"));
    }
    if (!folder.empty()) argv.insert(argv.end(), {"--dir", folder});
    ProcessResult r = RunProcess(argv, kRunLimitMs, c.env);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, c.code) << r.output;
    const std::string log = run.RunLog();
    EXPECT_TRUE(Contains(log, " Quiet: message box " + std::to_string(c.box) + " answered 1")) << log;
    EXPECT_TRUE(Contains(log, " Wait exit 3")) << log;
    // No Try again: one Install click, one run.
    EXPECT_EQ(kvflow::Count(log, " Click install button"), 1u);
    const std::string product = run.home / "home/.local/opt/Molvix/Molvix Markaway/Markaway.exe";
    if (c.installerLeftRunning)  // it finishes on its own; not after the scratch home is gone
      EXPECT_TRUE(WaitFor([&] { return kvflow::Exists(product); }, 20000));
    else
      EXPECT_FALSE(kvflow::Exists(product));
  }
}

// A regular file where the download folder belongs (left there by some other program): it is set
// aside, the folder made, and the run installs. Only when it cannot be moved does the run fail, as
// a download without a folder fails, and the output says why.
TEST(QuietInstall, AFileWhereTheDownloadFolderBelongsIsSetAside) {
  struct Case {
    const char* name;
    const char* relative;  // under the cache folder
    bool blocked;          // every set-aside name taken, the oldest by a folder
    int code;
    const char* words;
  } cases[] = {
      {"in place of the vendor folder", "ZOZozeviveri", false, QUIET_EXIT_SUCCESS,
       " A file was where the folder belongs, set aside as ZOZozeviveri.corrupt"},
      {"in place of the download folder", "ZOZozeviveri/MarkawaySetup", false, QUIET_EXIT_SUCCESS,
       " A file was where the folder belongs, set aside as MarkawaySetup.corrupt"},
      {"that cannot be set aside", "ZOZozeviveri/MarkawaySetup", true, QUIET_EXIT_DOWNLOAD_FAILED,
       " A file is where the folder belongs and cannot be set aside"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuietRun run;
    ASSERT_TRUE(run.started);
    const std::string stray = run.home / (std::string("home/.cache/") + c.relative);
    std::filesystem::create_directories(std::filesystem::path(stray).parent_path());
    ASSERT_TRUE(WriteFile(stray, "left by another program"));
    if (c.blocked) ASSERT_TRUE(BlockSetAside(stray));
    ProcessResult r = RunProcess({run.SetupCopy(), "--quiet"}, kRunLimitMs);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, c.code) << r.output;
    EXPECT_TRUE(Contains(r.output, c.words)) << r.output;
    const std::string product = run.home / "home/.local/opt/Molvix/Molvix Markaway/Markaway.exe";
    EXPECT_EQ(kvflow::Exists(product), c.code == QUIET_EXIT_SUCCESS);
    std::string text;
    if (c.blocked) {
      EXPECT_TRUE(ReadFile(stray, text) && text == "left by another program");
      EXPECT_TRUE(SetAsideNamesUntouched(stray));
    } else {
      EXPECT_TRUE(ReadFile(stray + ".corrupt", text) && text == "left by another program");
      EXPECT_TRUE(std::filesystem::is_directory(run.home / "home/.cache/ZOZozeviveri/MarkawaySetup"));
    }
  }
}

// A machine without any trusted CA certificate: the run ends at once with its own code and says
// where it looked, unless the configuration brings a CA bundle, which then carries the whole run.
TEST(QuietInstall, WithoutATrustStoreTheRunEndsWith11UnlessTheConfigurationBringsABundle) {
  QuietRun run;
  ASSERT_TRUE(run.started);
  ScopedTempDir noStore;
  ScopedTrustStore store(noStore.path());
  ProcessResult r = RunProcess({run.SetupCopy({{"Ca_bundle", ""}}), "--quiet"}, kRunLimitMs);
  EXPECT_EQ(r.exitCode, QUIET_EXIT_NO_TRUST_STORE) << r.output;
  for (const std::string& words :
       {"setup --quiet: No trust store: none of SSL_CERT_FILE, SSL_CERT_DIR, " + noStore.path() +
            "/etc/ssl/certs/ca-certificates.crt, ",
        noStore.path() + "/var/lib/ca-certificates/openssl holds a certificate. Install the ca-certificates package",
        std::string("setup --quiet: no trusted CA certificates on this machine (exit code 11)")})
    EXPECT_TRUE(Contains(r.output, words)) << words << "\n" << r.output;
  const std::string log = run.RunLog();
  for (const char* line : {" No trust store: none of SSL_CERT_FILE, SSL_CERT_DIR, ", " Quiet: message box 16 answered 1"})
    EXPECT_TRUE(Contains(log, line)) << line << "\n" << log;
  EXPECT_FALSE(Contains(log, " Click install button")) << log;

  const std::string folder = run.home / "home/deploy";
  r = RunProcess({run.SetupCopy(), "--quiet", "--dir", folder}, kRunLimitMs);
  EXPECT_EQ(r.exitCode, QUIET_EXIT_SUCCESS) << r.output;
  EXPECT_EQ(access((folder + "/" + kProductName + "/Markaway.exe").c_str(), X_OK), 0);
}

TEST(QuietInstall, ASecondRunIsRefusedAndASignalEndsTheRunCleanly) {
  QuietRun run;
  ASSERT_TRUE(run.started);
  const std::string setup = run.SetupCopy();
  CChildProcess first;
  ASSERT_TRUE(first.Start({setup, "--quiet"}, {{"KV_DEMO_INSTALL_MS", "3000"}}));
  ASSERT_TRUE(WaitFor([&] { return Contains(run.RunLog(), " Quiet: the product's installer runs"); }, 60000))
      << first.Output();

  // The product's lock is held: a second unattended run says so rather than claim success.
  ProcessResult second = RunProcess({setup, "--quiet"}, 30000);
  EXPECT_EQ(second.exitCode, QUIET_EXIT_ALREADY_RUNNING) << second.output;

  ASSERT_TRUE(first.Signal(SIGTERM));
  ProcessResult r = first.Wait(30000);
  EXPECT_EQ(r.exitCode, QUIET_EXIT_SIGNAL) << r.output;
  const std::string log = run.RunLog();
  for (const char* line : {" Quiet: signal 15 received, closing", " Quiet: waiting for the install flow to end", " Wait exit 3"})
    EXPECT_TRUE(Contains(log, line)) << line << "\n" << log;
  EXPECT_FALSE(Contains(log, " Quiet: the run ends with exit code")) << log;
  // Closed as a person closes it while the installer runs.
  EXPECT_TRUE(WaitFor([&] {
    for (const auto& e : run.server->Records("/g/collect"))
      if (e["query"]["ep.kv_action"] == "Close" && e["query"]["ep.kv_label"] == "close03") return true;
    return false;
  }, 30000));
}
