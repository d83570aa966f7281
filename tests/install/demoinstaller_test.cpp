// The demo product's installer, run the way the web installer runs a package: the contract's
// switches, the product in the folder, the uninstall key, the temporary copy while it works,
// and the switches of the environment that make it slow or fail.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "TestSupport.h"
#include "install/FuntionImpl.h"
#include "platform/ChildProcess.h"
#include "platform/ProcessList.h"
#include "platform/Registry.h"
#include "util/Helpers.h"

using namespace kvtest;

namespace {

const std::string kPackage = BuildDir() + "/www/markaway/MarkawaySetup.exe";
const std::wstring kUninstallKey =
    L"SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{Molvix Markaway}_is1";

std::vector<std::string> Switches(const std::string& dir, const std::string& log, const std::string& lang = "de") {
  return {"/VERYSILENT", "/SP-", "/NORESTART", "/DIR=" + dir + "/", "/LANG=" + lang, "/LOG=" + log, "/sptrack",
          "MarkawaySetup_x1.exe"};
}

std::wstring Value(const std::wstring& name) {
  platform::RegValue v;
  return platform::RegGetValue(platform::RegHive::LocalMachine, kUninstallKey, name, v) ? v.sz : L"<none>";
}

}  // namespace

TEST(DemoInstaller, SignedPackageInstallsTheProductAndItsUninstallKey) {
  std::wstring message;
  FuntionImpl::SetPublisherCa(PkiDir() + "/ca.pem");
  EXPECT_TRUE(FuntionImpl::VerifyEmbeddedSignature(Utf8ToWide(kPackage).c_str(), message));
  std::string data;
  ASSERT_TRUE(ReadFile(kPackage, data));
  EXPECT_GT(data.size(), 1u << 20) << "smaller packages are refused by the download rules";

  ScratchHome home;
  const std::string dir = home / "home/.local/opt/Molvix Markaway", log = home / "Molvix Markaway_Setup.log";
  std::vector<std::string> argv = {kPackage};
  for (const auto& s : Switches(dir, log)) argv.push_back(s);
  ProcessResult r = RunProcess(argv, 30000, {{"TMPDIR", home.path()}});
  ASSERT_EQ(r.exitCode, 0) << r.output;

  EXPECT_EQ(access((dir + "/Markaway.exe").c_str(), X_OK), 0);
  EXPECT_EQ(Value(L"Inno Setup: App Path"), Utf8ToWide(dir));
  EXPECT_EQ(Value(L"DisplayName"), L"Molvix Markaway");
  // The product's language is the web installer's to write, after the installation.
  EXPECT_EQ(Value(L"Inno Setup: Language"), L"<none>");
  std::string logText;
  ASSERT_TRUE(ReadFile(log, logText));
  EXPECT_NE(logText.find("/LANG=de /sptrack MarkawaySetup_x1.exe"), std::string::npos) << logText;
  EXPECT_NE(logText.find("Installation process succeeded."), std::string::npos) << logText;
  // The product's note of the .NET Framework it needs: with no runtime recorded on this system,
  // the finished page expects the product to show its runtime setup first.
  EXPECT_EQ(FuntionImpl::ReadNeededNetVersion(Utf8ToWide(dir)), L"4.8\n");
  EXPECT_TRUE(FuntionImpl::WillShowNetFrameCheck(Utf8ToWide(dir)));
  // No temporary copy is left behind.
  for (const auto& f : ListFiles(home.path())) EXPECT_NE(f.rfind("is-", 0), 0u) << f;

  // The installed program is real and runs.
  r = RunProcess({dir + "/Markaway.exe"}, 10000, {{"KV_MARKAWAY_HEADLESS", "1"}});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.output.find("Molvix Markaway 1.0.0.0 is running"), std::string::npos) << r.output;
  ASSERT_TRUE(ReadFile(dir + "/markaway-starts.log", logText));
  EXPECT_NE(logText.find("pid="), std::string::npos);
}

TEST(DemoInstaller, TemporaryCopyRunsWhileItWorksAndCanBeEnded) {
  ScratchHome home;
  ScopedEnv tmp("TMPDIR", home.path().c_str());
  ScopedEnv slow("KV_DEMO_INSTALL_MS", "20000");
  // A name of our own: the search also matches other tests' packages of the same name.
  const std::string package = home / ("MarkawaySetup_" + std::to_string(getpid()) + ".exe");
  ASSERT_EQ(RunProcess({"/bin/cp", kPackage, package}).exitCode, 0);
  std::vector<std::wstring> args;
  for (const auto& s : Switches(home / "dir", home / "setup.log")) args.push_back(Utf8ToWide(s));
  CVerifiedPackage checked;
  ASSERT_TRUE(checked.Open(Utf8ToWide(package)));
  FuntionImpl::CInstallerRun run;
  ASSERT_TRUE(run.Start(checked, args));

  // Until the copy runs, the search finds the package's own process (or its child on the way
  // to starting the copy).
  const std::string tmpName = ".tmp/MarkawaySetup_" + std::to_string(getpid()) + ".tmp";
  int tmpPid = -1;
  std::wstring image;
  for (int i = 0; i < 500; ++i) {
    tmpPid = FuntionImpl::FindProcessByFullPath(Utf8ToWide(package), false, true);
    if (tmpPid > 0 && platform::GetProcessImagePath(tmpPid, image) && WideToUtf8(image).find(tmpName) != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(WideToUtf8(image).find(tmpName), std::string::npos) << WideToUtf8(image);
  EXPECT_NE(tmpPid, run.pid());
  EXPECT_EQ(FuntionImpl::FindProcessByFullPath(Utf8ToWide(package), false, false), run.pid());

  // Ending both, as the download workers do when the package file is locked.
  FuntionImpl::FindProcessByFullPath(Utf8ToWide(package), true, true);
  FuntionImpl::InstallerRunResult r = run.Wait(50, 100);
  EXPECT_TRUE(r.finished);
  EXPECT_NE(access((home / "dir/Markaway.exe").c_str(), F_OK), 0);
}

TEST(DemoInstaller, TakesTheTimeAndFailsAsTold) {
  ScratchHome home;
  std::vector<std::string> argv = {kPackage};
  for (const auto& s : Switches(home / "dir", home / "setup.log")) argv.push_back(s);

  auto t0 = std::chrono::steady_clock::now();
  ProcessResult r = RunProcess(argv, 30000, {{"KV_DEMO_INSTALL_MS", "700"}, {"TMPDIR", home.path()}});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(700));
  EXPECT_EQ(access((home / "dir/Markaway.exe").c_str(), F_OK), 0);

  ScratchHome other;
  argv = {kPackage};
  for (const auto& s : Switches(other / "dir", other / "setup.log")) argv.push_back(s);
  r = RunProcess(argv, 30000, {{"KV_DEMO_INSTALL_FAIL", "3"}, {"TMPDIR", other.path()}});
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_NE(access((other / "dir/Markaway.exe").c_str(), F_OK), 0);
  EXPECT_EQ(Value(L"DisplayName"), L"<none>");
}
