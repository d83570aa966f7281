// Installer runs and process control: argument vectors without a shell, the timed wait with its
// step counting, starting the product both ways, finding and ending processes by program file,
// and the desktop's web-page opening (web addresses only).
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "TestSupport.h"
#include "download/DownLoadImpl.h"
#include "install/FuntionImpl.h"
#include "platform/ChildProcess.h"
#include "platform/DesktopLaunch.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "platform/ProcessList.h"
#include "platform/Text.h"
#include "util/Helpers.h"

using namespace kvtest;

namespace {

std::wstring W(const std::string& s) { return Utf8ToWide(s); }

// Polls every 10 ms, ms / 10 times: the default 5000 gives 500 tries, about five seconds.
bool WaitForFile(const std::string& path, int ms = 5000) {
  for (int i = 0; i < ms / 10; ++i) {
    if (access(path.c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The state letter follows the last ')' and a space; rfind is used because the program name inside
// the parentheses may itself contain ')' or spaces. A zombie ('Z') counts as not alive, and so
// does a missing stat file.
bool Alive(int pid) {
  std::string stat;
  if (!ReadFile("/proc/" + std::to_string(pid) + "/stat", stat)) return false;
  size_t close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// Because Alive treats a zombie as gone, this only shows the process ended, not that it was
// reaped.
bool WaitGone(int pid, int ms = 5000) {
  for (int i = 0; i < ms / 10; ++i) {
    if (!Alive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A script standing for the product: records its folder, its parent and its arguments.
std::string WriteProduct(const std::string& dir, const std::string& name) {
  std::string path = dir + "/" + name;
  // The script writes its folder to "<path>.cwd" and its parent's pid to "<path>.ppid", then stays
  // alive for 0.2 s.
  WriteFile(path, "#!/bin/sh\npwd > \"$0.cwd\"\necho $PPID > \"$0.ppid\"\nsleep 0.2\n");
  chmod(path.c_str(), 0755);
  return path;
}

}  // namespace

TEST(ChildProcess, ArgumentsReachTheProgramVerbatimWithoutAShell) {
  ScopedTempDir dir;
  // Texts a shell would split or expand become file names as they are.
  const std::string names[] = {"a b", "x;touch pwned", "$(touch pwned2)", "q\"uote", "*"};
  std::vector<std::wstring> args;
  // Each argument is a full path inside dir, so touch creates one file per name exactly as
  // written.
  for (const auto& n : names) args.push_back(W(dir / n));
  platform::CChildProcess child;
  int error = -1;
  ASSERT_TRUE(child.Start(L"/usr/bin/touch", args, L"", error));
  ASSERT_TRUE(child.Wait(10000));
  EXPECT_EQ(child.exitCode(), 0);
  for (const auto& n : names) EXPECT_EQ(access((dir / n).c_str(), F_OK), 0) << n;
  // The text after ';' never ran as a command.
  EXPECT_NE(access((dir / "pwned").c_str(), F_OK), 0);
  // Exactly five files: "*" was not expanded, and "$(touch pwned2)" created no pwned2.
  EXPECT_EQ(ListFiles(dir.path()).size(), 5u);
}

TEST(ChildProcess, WaitTimesOutKillEndsAndFailuresReportErrno) {
  platform::CChildProcess child;
  int error = 0;
  ASSERT_TRUE(child.Start(L"/bin/sleep", {L"30"}, L"", error));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(child.Wait(100));
  // At least the 100 ms timeout passed, with 5 ms of slack for clock rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(95));
  EXPECT_TRUE(Alive(child.pid()));
  ASSERT_TRUE(child.Kill(error));
  EXPECT_TRUE(child.Wait(5000));
  // A child killed by a signal reports 128 plus the signal number, here 128 + 9 = 137.
  EXPECT_EQ(child.exitCode(), 128 + SIGKILL);

  platform::CChildProcess missing;
  EXPECT_FALSE(missing.Start(L"/nonexistent/installer", {}, L"", error));
  EXPECT_EQ(error, ENOENT);
  ScopedTempDir dir;
  WriteFile(dir / "plain", "touch '" + dir / "ran" + "'\n");
  // A script that is not executable fails with EACCES.
  chmod((dir / "plain").c_str(), 0644);
  platform::CChildProcess notExecutable;
  EXPECT_FALSE(notExecutable.Start(W(dir / "plain"), {}, L"", error));
  EXPECT_EQ(error, EACCES);
  // Shell text without an interpreter line is not handed to a shell.
  chmod((dir / "plain").c_str(), 0755);
  platform::CChildProcess noInterpreter;
  EXPECT_FALSE(noInterpreter.Start(W(dir / "plain"), {}, L"", error));
  EXPECT_EQ(error, ENOEXEC);
  EXPECT_NE(access((dir / "ran").c_str(), F_OK), 0);
}

TEST(ChildProcess, ReleasedChildKeepsRunningAndIsReapedWhenItEnds) {
  int pid;
  {
    platform::CChildProcess child;
    int error = 0;
    ASSERT_TRUE(child.Start(L"/bin/sleep", {L"0.3"}, L"", error));
    // The child object is destroyed at the end of this block while sleep still runs.
    pid = child.pid();
  }
  EXPECT_TRUE(Alive(pid));
  // Gone entirely (no zombie left behind) once it ended.
  EXPECT_TRUE(WaitGone(pid));
  // WaitGone accepts a zombie, so after a short pause the missing /proc entry is what shows the
  // process was reaped.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(access(("/proc/" + std::to_string(pid)).c_str(), F_OK), 0);
}

// Descriptors a process holds, from /proc, once its own start-up (locale files) is over: an
// inherited descriptor stays, so the list is read until it holds only the standard streams or
// two seconds have passed.
std::vector<std::string> OpenDescriptors(int pid) {
  // At most 200 tries, 10 ms apart. Sorting makes the comparison independent of the order
  // ListFiles returns.
  std::vector<std::string> fds;
  for (int i = 0; i < 200; ++i) {
    fds = ListFiles("/proc/" + std::to_string(pid) + "/fd");
    std::sort(fds.begin(), fds.end());
    if (fds == std::vector<std::string>{"0", "1", "2"}) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fds;
}

// The process whose command line is exactly these arguments, or -1.
int FindByCommandLine(const std::vector<std::string>& argv) {
  std::string wanted;
  // /proc/<pid>/cmdline separates arguments with NUL and ends with one, so the wanted text is
  // built the same way.
  for (const auto& a : argv) wanted += a + '\0';
  for (const auto& entry : ListFiles("/proc")) {
    // Only all-digit entries are processes; names like "self" are skipped.
    if (entry.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline;
    if (ReadFile("/proc/" + entry + "/cmdline", cmdline) && cmdline == wanted) return std::stoi(entry);
  }
  return -1;
}

TEST(ChildProcess, ChildrenInheritOnlyTheStandardStreams) {
  // Descriptors a library might leave inheritable: a file, both ends of a pipe, a socket.
  ScopedTempDir dir;
  ASSERT_TRUE(WriteFile(dir / "log", "x"));
  // Opened without O_CLOEXEC, like the pipe and the socket, so only the child start can keep them
  // out of the child.
  int file = open((dir / "log").c_str(), O_RDWR);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(file, 0);
  ASSERT_GE(sock, 0);
  const std::vector<std::string> standard = {"0", "1", "2"};

  int error = 0;
  platform::CChildProcess byPath;
  ASSERT_TRUE(byPath.Start(L"/bin/sleep", {L"5"}, L"", error));
  EXPECT_EQ(OpenDescriptors(byPath.pid()), standard);
  byPath.Kill(error);

  // O_CLOEXEC keeps this descriptor from leaking into the process the test itself runs. It is
  // closed right after the start, since the child has already received the program.
  int program = open("/bin/sleep", O_RDONLY | O_CLOEXEC);
  platform::CChildProcess byDescriptor;
  ASSERT_TRUE(byDescriptor.StartFromDescriptor(program, L"sleep", {L"5"}, L"", error));
  close(program);
  EXPECT_EQ(OpenDescriptors(byDescriptor.pid()), standard);
  byDescriptor.Kill(error);

  // A number of seconds that is unique per test process, so FindByCommandLine picks out this sleep
  // among others started beside it. StartDetached gives back no pid.
  const std::string unique = "7." + std::to_string(getpid());
  ASSERT_TRUE(platform::StartDetached(L"/bin/sleep", {W(unique)}));
  int detached = FindByCommandLine({"/bin/sleep", unique});
  ASSERT_GT(detached, 0);
  EXPECT_EQ(OpenDescriptors(detached), standard);
  // Killed by pid, because a detached process is not ours to wait for.
  kill(detached, SIGKILL);

  close(file);
  close(ends[0]);
  close(ends[1]);
  close(sock);
}

TEST(VerifiedPackage, OnlyARegularFileOfOursIsOpened) {
  ScopedTempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(dir / "package.exe", "MZ"));
  ASSERT_TRUE(WriteFile(dir / "theirs.exe", "MZ"));
  // Gives this file another owner, so it must be refused although its content is the same.
  ASSERT_EQ(chown((dir / "theirs.exe").c_str(), 65534, 65534), 0);
  // A link to an acceptable file is still refused.
  ASSERT_EQ(symlink((dir / "package.exe").c_str(), (dir / "link.exe").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "fifo.exe").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((dir / "folder.exe").c_str(), 0700), 0);
  const struct {
    const char* name;
    bool opens;
  } cases[] = {{"package.exe", true}, {"theirs.exe", false}, {"link.exe", false},
               {"fifo.exe", false},   {"folder.exe", false}, {"missing.exe", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CVerifiedPackage package;
    EXPECT_EQ(package.Open(W(dir / c.name)), c.opens);
    EXPECT_EQ(package.IsOpen(), c.opens);
    // error() is 0 exactly when the open succeeded.
    EXPECT_EQ(package.error() == 0, c.opens);
  }
}

TEST(InstallerRun, TheFileCheckedIsTheFileRunEvenAfterASwap) {
  // A binary runs from the checked descriptor; a script from its private copy. Either way, a
  // program renamed over the package after the check does not run.
  ScopedTempDir dir;
  const std::string impostor = dir / "impostor", bad = dir / "impostor-ran";
  ASSERT_TRUE(WriteFile(impostor, "#!/bin/sh\ntouch '" + bad + "'\n"));
  ASSERT_EQ(chmod(impostor.c_str(), 0755), 0);

  const std::string script = dir / "setup-script.exe", good = dir / "script-ran";
  ASSERT_TRUE(WriteFile(script, "#!/bin/sh\ntouch '" + good + "'\nexit 0\n"));
  const std::string binary = dir / "setup-binary.exe";
  ASSERT_EQ(RunProcess({"/bin/cp", "/bin/true", binary}).exitCode, 0);

  for (const std::string& path : {script, binary}) {
    SCOPED_TRACE(path);
    CVerifiedPackage package;
    ASSERT_TRUE(package.Open(W(path)));
    // Only a script gets a private copy; a binary runs from the descriptor itself.
    EXPECT_EQ(package.scriptCopy().empty(), path == binary);
    const std::string checked = MD5OfDescriptor(package.fd());
    EXPECT_EQ(checked, MD5OfFile(path));
    // cp -p keeps the impostor's execute bit. rename replaces the directory entry, while the open
    // descriptor still refers to the file that was checked.
    ASSERT_EQ(RunProcess({"/bin/cp", "-p", impostor, dir / "swap"}).exitCode, 0);
    ASSERT_EQ(rename((dir / "swap").c_str(), path.c_str()), 0);

    FuntionImpl::CInstallerRun run;
    ASSERT_TRUE(run.Start(package, {}));
    FuntionImpl::InstallerRunResult r = run.Wait(50, 100);
    EXPECT_TRUE(r.finished);
    EXPECT_NE(access(bad.c_str(), F_OK), 0) << "the impostor ran";
    // The checked content is unchanged after the run.
    EXPECT_EQ(MD5OfDescriptor(package.fd()), checked);
  }
  // The real script did run from its copy.
  EXPECT_EQ(access(good.c_str(), F_OK), 0);
}

// Sleep 0: done before any step times out. 0.45 s: four 100 ms steps time out, then the fifth sees
// the exit. Sleep 30 with a limit of 3 stops at 3 + 2 = 5 timed-out steps; a limit of 0 stops at
// 2.
TEST(InstallerRun, CountsTimedOutStepsAndTimesOutAfterTheLimitPlusTwo) {
  struct Case {
    const char* sleepSeconds;
    int timeout;
    bool finished;
    int minWaits, maxWaits;
  };
  // Steps of 100 ms stand for the product's one-second steps.
  const Case cases[] = {
      {"0", 5, true, 0, 0},
      {"0.45", 5, true, 4, 4},
      {"30", 3, false, 5, 5},  // limit 3: the fifth timed-out step ends the run
      {"30", 0, false, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sleepSeconds) + " s, limit " + std::to_string(c.timeout));
    // A copy of sleep of our own: the installer must be a regular file of this user.
    ScopedTempDir bin;
    ASSERT_EQ(RunProcess({"/bin/cp", "/bin/sleep", bin / "sleep"}).exitCode, 0);
    CVerifiedPackage package;
    ASSERT_TRUE(package.Open(W(bin / "sleep")));
    FuntionImpl::CInstallerRun run;
    ASSERT_TRUE(run.Start(package, {Utf8ToWide(c.sleepSeconds)}));
    int pid = run.pid();
    auto t0 = std::chrono::steady_clock::now();
    FuntionImpl::InstallerRunResult r = run.Wait(c.timeout, 100);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.finished, c.finished);
    EXPECT_GE(r.waits, c.minWaits);
    EXPECT_LE(r.waits, c.maxWaits);
    if (!c.finished) {
      // A run that timed out waited at least its steps × 100 ms, less 5 ms of slack.
      EXPECT_GE(ms, 100 * c.maxWaits - 5);
      EXPECT_TRUE(Alive(pid)) << "a timed-out installer is left running";
      kill(pid, SIGKILL);
      EXPECT_TRUE(WaitGone(pid));
    }
  }
  // A downloaded package arrives without execute permission; the run grants it to the owner.
  ScopedTempDir dir;
  ASSERT_EQ(RunProcess({"/bin/cp", "/bin/true", dir / "MarkawaySetup_1.0.exe"}).exitCode, 0);
  chmod((dir / "MarkawaySetup_1.0.exe").c_str(), 0644);
  CVerifiedPackage package;
  ASSERT_TRUE(package.Open(W(dir / "MarkawaySetup_1.0.exe")));
  FuntionImpl::CInstallerRun downloaded;
  ASSERT_TRUE(downloaded.Start(package, {}));
  EXPECT_TRUE(downloaded.Wait(5, 100).finished);
  struct stat st {};
  ASSERT_EQ(stat((dir / "MarkawaySetup_1.0.exe").c_str(), &st), 0);
  // 0644 becomes 0744: only the owner gains execute.
  EXPECT_EQ(st.st_mode & 0777, 0744u);

  CVerifiedPackage absent;
  EXPECT_FALSE(absent.Open(L"/nonexistent/setup.exe"));
  FuntionImpl::CInstallerRun missing;
  EXPECT_FALSE(missing.Start(absent, {}));
  // Waiting on a run that never started returns at once with started false and the start's errno.
  FuntionImpl::InstallerRunResult r = missing.Wait(600, 100);
  EXPECT_FALSE(r.started);
  EXPECT_FALSE(r.finished);
  EXPECT_EQ(r.startError, ENOENT);
}

TEST(SilentCommandLine, LanguageCodesTrackingTokenAndTheLine) {
  EXPECT_EQ(FuntionImpl::InstallerLanguageCode(1, 121), L"ja");
  EXPECT_EQ(FuntionImpl::InstallerLanguageCode(1, 122), L"jp");
  EXPECT_EQ(FuntionImpl::InstallerLanguageCode(1, 117), L"jp");
  EXPECT_EQ(FuntionImpl::InstallerLanguageCode(1, 127), L"ja");
  EXPECT_EQ(FuntionImpl::InstallerLanguageCode(2, 127), L"zhcn");
  EXPECT_EQ(FuntionImpl::InstallerLanguageCode(17, 127), L"my");
  EXPECT_EQ(FuntionImpl::InstallerLanguageCode(19, 127), L"cz");
  // Index 20 and index -1 both come out as "en".
  EXPECT_EQ(FuntionImpl::InstallerLanguageCode(20, 127), L"en");
  EXPECT_EQ(FuntionImpl::InstallerLanguageCode(-1, 127), L"en");

  EXPECT_EQ(FuntionImpl::TrackingToken(true, L"/home/u/Downloads/MarkawaySetup_ab12.exe"), L"MarkawaySetup_ab12.exe");
  EXPECT_EQ(FuntionImpl::TrackingToken(false, L"/home/u/Downloads/MarkawaySetup_ab12.exe"), L"null");
  // The same file name gets the token "null" when it lies in this folder.
  EXPECT_EQ(FuntionImpl::TrackingToken(true, L"/home/u/my_dir/MarkawaySetup.exe"), L"null");

  platform::SystemTime t;
  t.year = 2024, t.month = 3, t.day = 7, t.hour = 9, t.minute = 5, t.second = 2;
  auto line = FuntionImpl::BuildSilentCommandLine(L"/home/u/.local/opt/Molvix Markaway", 1, 122, L"/home/u/logs",
                                                  L"Molvix Markaway", L"null", t);
  // The text form quotes DIR and LOG for a command line; the argument vector carries the same
  // values unquoted, since no shell splits them. DIR gets a trailing slash. LOG is product,
  // "_Setup_", the time as yyyymmddhhmmss, then ".log".
  EXPECT_EQ(line.text,
            L" /VERYSILENT /SP- /NORESTART /DIR=\"/home/u/.local/opt/Molvix Markaway/\" /LANG=jp "
            L"/LOG=\"/home/u/logs/Molvix Markaway_Setup_20240307090502.log\" /sptrack null");
  const std::vector<std::wstring> args = {L"/VERYSILENT", L"/SP-", L"/NORESTART", L"/DIR=/home/u/.local/opt/Molvix Markaway/",
                                          L"/LANG=jp", L"/LOG=/home/u/logs/Molvix Markaway_Setup_20240307090502.log",
                                          L"/sptrack", L"null"};
  EXPECT_EQ(line.args, args);

  // A product name from the server stays inside the log folder.
  line = FuntionImpl::BuildSilentCommandLine(L"/d", 0, 127, L"/logs", L"../../etc/x", L"t_1", t);
  // Each '/' in the product name becomes '_', so "../../etc/x" gives ".._.._etc_x" and the log
  // stays in /logs.
  EXPECT_EQ(line.args[5], L"/LOG=/logs/.._.._etc_x_Setup_20240307090502.log");
  EXPECT_EQ(line.args[7], L"t_1");
  // ... and however long it is, the log's file name stays a file name.
  line = FuntionImpl::BuildSilentCommandLine(L"/d", 0, 127, L"/logs", std::wstring(600, L'n'), L"t_1", t);
  // A 600-character name is cut to its first 120 characters before the suffix is added.
  EXPECT_EQ(line.args[5], L"/LOG=/logs/" + std::wstring(120, L'n') + L"_Setup_20240307090502.log");
}

TEST(StartTargetMainExe, DirectStartRunsInTheProductFolderAndDesktopStartIsDetached) {
  ScopedTempDir dir;
  std::string product = WriteProduct(dir.path(), "Mark away.exe");
  ASSERT_EQ(FuntionImpl::StartTargetMainExe(L"\"" + W(product) + L"\"", 1), 0);
  ASSERT_TRUE(WaitForFile(product + ".ppid"));
  ASSERT_TRUE(WaitForFile(product + ".cwd"));
  std::string cwd, ppid;
  // The file can exist before its content is written, so the test pauses before reading.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ReadFile(product + ".cwd", cwd);
  ReadFile(product + ".ppid", ppid);
  EXPECT_EQ(platform::Trim(cwd), dir.path());
  EXPECT_EQ(platform::Trim(ppid), std::to_string(getpid()));

  unlink((product + ".ppid").c_str());
  unlink((product + ".cwd").c_str());
  ASSERT_EQ(FuntionImpl::StartTargetMainExe(L"\"" + W(product) + L"\"", 0), 0);
  ASSERT_TRUE(WaitForFile(product + ".ppid"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ReadFile(product + ".ppid", ppid);
  // Mode 0 goes through the desktop: the product still runs in its own folder but is not a child
  // of this test.
  EXPECT_NE(platform::Trim(ppid), std::to_string(getpid())) << "started through the desktop, not as our child";
  ASSERT_TRUE(WaitForFile(product + ".cwd"));
  ReadFile(product + ".cwd", cwd);
  EXPECT_EQ(platform::Trim(cwd), dir.path());

  const std::wstring missing = L"\"" + W(dir / "missing.exe") + L"\"";
  // A missing program gives -1 in both modes.
  EXPECT_EQ(FuntionImpl::StartTargetMainExe(missing, 0), -1);
  EXPECT_EQ(FuntionImpl::StartTargetMainExe(missing, 1), -1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the products end before the folder goes
}

TEST(FindProcessByFullPath, FindsByProgramFileAndTheInstallersTmpCopy) {
  ScopedTempDir dir;
  mkdir((dir / "other").c_str(), 0755);
  // A folder named like an installer's temporary folder, holding a .tmp copy of the package.
  mkdir((dir / "is-A1B2C.tmp").c_str(), 0755);
  // Names of our own: tests running beside this one start packages too.
  const std::string name = "KvFindSetup_" + std::to_string(getpid());
  const std::string package = dir / (name + ".exe");
  const std::string sameNameElsewhere = dir / ("other/" + name + ".exe");
  const std::string tmpCopy = dir / ("is-A1B2C.tmp/" + name + ".tmp");
  for (const auto& p : {package, sameNameElsewhere, tmpCopy}) {
    ASSERT_EQ(RunProcess({"/bin/cp", "/bin/sleep", p}).exitCode, 0);
  }
  platform::CChildProcess a, b, c;
  int error;
  ASSERT_TRUE(b.Start(W(sameNameElsewhere), {L"30"}, L"", error));
  // Only a same-named program in another folder is running: matching is by full path, so nothing
  // is found.
  EXPECT_EQ(FuntionImpl::FindProcessByFullPath(W(package), false, false), -1);
  ASSERT_TRUE(a.Start(W(package), {L"30"}, L"", error));
  ASSERT_TRUE(c.Start(W(tmpCopy), {L"30"}, L"", error));

  // Compared without regard to case, like the file names of the system it came from.
  std::wstring upper = W(package);
  for (auto& ch : upper) ch = static_cast<wchar_t>(towupper(ch));
  EXPECT_EQ(FuntionImpl::FindProcessByFullPath(upper, false, false), a.pid());
  EXPECT_EQ(FuntionImpl::FindProcessByFullPath(W(dir / "is-A1B2C.tmp/x.exe"), false, false), -1);
  // With the third argument true, a path in the temporary folder also matches the .tmp copy of the
  // same base name there.
  EXPECT_EQ(FuntionImpl::FindProcessByFullPath(W(dir / ("is-A1B2C.tmp/" + name + ".exe")), false, true), c.pid());

  // Kill with the tmp rule: the package and its tmp copy end, the same name elsewhere stays.
  int found = FuntionImpl::FindProcessByFullPath(W(package), true, true);
  EXPECT_TRUE(found == a.pid() || found == c.pid());
  EXPECT_TRUE(a.Wait(5000));
  EXPECT_TRUE(c.Wait(5000));
  // The same name in another folder is still running.
  EXPECT_FALSE(b.Wait(100));
  EXPECT_EQ(FuntionImpl::FindProcessByFullPath(W(sameNameElsewhere), true, false), b.pid());
  EXPECT_TRUE(b.Wait(5000));

  // Never ourselves (other copies of this test program may run beside us).
  EXPECT_NE(FuntionImpl::FindProcessByFullPath(platform::OwnExecutablePath(), false, false), getpid());
}

TEST(OpenUrl, OnlyWebAddressesReachTheDesktopsBrowser) {
  ScratchHome home;
  // The scratch home holds a desktop entry and mimeapps.list that make the script below the
  // handler for http and https.
  ScopedEnv localVfs("GIO_USE_VFS", "local");
  // A browser of our own as the desktop's handler of web addresses.
  const std::string marker = home / "opened.txt";
  const std::string browser = home / "browser.sh";
  WriteFile(browser, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + marker + "'\n");
  chmod(browser.c_str(), 0755);
  mkdir((home / "home/.local/share/applications").c_str(), 0755);
  WriteFile(home / "home/.local/share/applications/kvtest-browser.desktop",
            "[Desktop Entry]\nType=Application\nName=Test Browser\nExec=" + browser +
                " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
  WriteFile(home / "home/.config/mimeapps.list",
            "[Default Applications]\nx-scheme-handler/http=kvtest-browser.desktop\n"
            "x-scheme-handler/https=kvtest-browser.desktop\n");

  for (const wchar_t* refused : {L"file:///etc/passwd", L"javascript:alert(1)", L"ftp://host/x", L"https://",
                                 L"HTTPS:///path", L"https://host/a\nb", L"mailto:x@y", L"", L"/usr/bin/xterm"}) {
    EXPECT_FALSE(FuntionImpl::OpenUrl(refused)) << Utf8ToWide("") << refused;
  }
  ASSERT_TRUE(FuntionImpl::OpenUrl(L"HTTPS://www.localhost/markaway?lang=en&from=setup"));
  ASSERT_TRUE(WaitForFile(marker));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::string opened;
  ReadFile(marker, opened);
  // The address reaches the handler unchanged, as one argument, with the scheme still upper case.
  EXPECT_EQ(opened, "HTTPS://www.localhost/markaway?lang=en&from=setup\n");
}
