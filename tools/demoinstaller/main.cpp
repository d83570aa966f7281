// The installer of the demo product, Markaway. It honours what the web installer hands to a
// product installer:
//   /VERYSILENT /SP- /NORESTART /DIR=<folder> /LANG=<code> /LOG=<file> /sptrack <token>
// and does what the web installer relies on afterwards: the product's program Markaway.exe and
// its "NetFrameCheck.db" lie in the folder once the process has ended, and the uninstall key
// "{<name>}_is1" exists in the registry store (the 32-bit view on a 64-bit system, like a 32-bit
// installer). While it works, a temporary copy of the installer ("<name>.tmp" in a fresh
// "is-*.tmp" folder of $TMPDIR) does the installing and the started program waits for it.
//
// For tests and demos its behaviour can be set through the environment (never through the
// switches above):
//   KV_DEMO_INSTALL_MS=<ms>     the installation takes at least that long
//   KV_DEMO_INSTALL_FAIL=<code> the installation fails: nothing is installed, exit code <code>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "platform/ChildProcess.h"
#include "platform/ElfSection.h"
#include "platform/Encoding.h"
#include "platform/FileSystem.h"
#include "platform/Registry.h"
#include "platform/SystemInfo.h"

namespace {

const char kStageVariable[] = "KV_DEMO_STAGE";
const char kOriginVariable[] = "KV_DEMO_ORIGIN";

// The product's note of the .NET Framework 4 it needs, read by the web installer's finished page.
const char kNetFrameCheck[] =
    "[Settings]\n"
    "NetFrameworkVersion=4.8\n"
    "[Text]\n"
    "Title=Markaway needs a newer .NET Framework\n";

struct Options {
  bool verySilent = false, silent = false, noRestart = false, noStartupPrompt = false;
  std::string dir, lang = "en", log, track = "null";
  std::vector<std::string> ignored;
};

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  return strncasecmp(text.c_str(), prefix, std::strlen(prefix)) == 0;
}

std::string Unquoted(std::string v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (strcasecmp(a.c_str(), "/VERYSILENT") == 0) o.verySilent = true;
    else if (strcasecmp(a.c_str(), "/SILENT") == 0) o.silent = true;
    else if (strcasecmp(a.c_str(), "/SP-") == 0) o.noStartupPrompt = true;
    else if (strcasecmp(a.c_str(), "/NORESTART") == 0) o.noRestart = true;
    else if (StartsWithNoCase(a, "/DIR=")) o.dir = Unquoted(a.substr(5));
    else if (StartsWithNoCase(a, "/LANG=")) o.lang = Unquoted(a.substr(6));
    else if (StartsWithNoCase(a, "/LOG=")) o.log = Unquoted(a.substr(5));
    else if (strcasecmp(a.c_str(), "/sptrack") == 0 && i + 1 < argc) o.track = argv[++i];
    else o.ignored.push_back(a);
  }
  return o;
}

class SetupLog {
 public:
  explicit SetupLog(const std::string& path)
      : file_(path.empty() ? nullptr : platform::OpenForAppending(platform::FromUtf8(path))) {}
  ~SetupLog() {
    if (file_) std::fclose(file_);
  }
  void Line(const std::string& text) {
    if (!file_) return;
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::fprintf(file_, "%s   %s\n", stamp, text.c_str());
    std::fflush(file_);
  }

 private:
  std::FILE* file_;
};

bool MakeDirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    if (platform::MakeDirectory(platform::FromUtf8(path.substr(0, i))) != platform::kErrorSuccess) return false;
  }
  return true;
}

bool WriteOut(const std::string& path, const std::string& data, mode_t mode) {
  std::string tmp = path + ".part";
  bool ok = platform::WriteWholeFile(platform::FromUtf8(tmp), data);
  ok = ok && chmod(tmp.c_str(), mode) == 0 && std::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) unlink(tmp.c_str());
  return ok;
}

// The installing stage, run by the temporary copy.
int Install(const Options& o, const std::string& origin) {
  SetupLog log(o.log);
  log.Line("Log opened.");
  log.Line("Setup version: " KV_DEMO_NAME " " KV_DEMO_VERSION " demo installer");
  log.Line("Original Setup EXE: " + origin);
  log.Line("Setup command line: " + std::string(o.verySilent ? "/VERYSILENT " : o.silent ? "/SILENT " : "") +
           "/DIR=" + o.dir + " /LANG=" + o.lang + " /sptrack " + o.track);
  for (const auto& a : o.ignored) log.Line("Ignored parameter: " + a);

  if (const char* ms = std::getenv("KV_DEMO_INSTALL_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(ms)));
  if (const char* fail = std::getenv("KV_DEMO_INSTALL_FAIL")) {
    log.Line("Installation process failed (as asked).");
    return std::atoi(fail);
  }

  std::string dir = o.dir.empty() ? platform::ToUtf8(platform::ProgramFilesDir()) + "/" KV_DEMO_NAME : o.dir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  log.Line("Dest dir: " + dir);
  std::string program, data;
  // The file this process runs from, not whatever its name holds by now.
  const std::wstring self = L"/proc/self/exe";
  if (!platform::ReadElfSection(self, ".kvproduct", program) || !platform::ReadElfSection(self, ".kvdata", data)) {
    log.Line("Setup files are damaged.");
    return 1;
  }
  if (!MakeDirs(dir + "/resources") || !WriteOut(dir + "/Markaway.exe", program, 0755) ||
      !WriteOut(dir + "/resources/markaway.dat", data, 0644) ||
      !WriteOut(dir + "/NetFrameCheck.db", kNetFrameCheck, 0644)) {
    log.Line("Cannot write into the destination folder.");
    return 1;
  }

  const std::wstring uninstall = platform::IsOs64Bit()
                                     ? L"SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall"
                                     : L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
  const std::wstring key = uninstall + L"\\{" + platform::FromUtf8(KV_DEMO_NAME) + L"}_is1";
  const std::wstring wdir = platform::FromUtf8(dir);
  const std::pair<const wchar_t*, std::wstring> values[] = {
      {L"Inno Setup: App Path", wdir},
      {L"InstallLocation", wdir + L"/"},
      {L"DisplayName", platform::FromUtf8(KV_DEMO_NAME)},
      {L"DisplayVersion", platform::FromUtf8(KV_DEMO_VERSION)},
      {L"DisplayIcon", wdir + L"/Markaway.exe"},
      {L"Publisher", L"Molvix"},
  };
  for (const auto& [name, value] : values) {
    if (!platform::RegSetValue(platform::RegHive::LocalMachine, key, name, platform::RegValue::String(value))) {
      log.Line("Cannot write the uninstall key.");
      return 1;
    }
  }
  log.Line("Installation process succeeded.");
  log.Line("Log closed.");
  return 0;
}

// The starting stage: copy ourselves to a temporary folder and let the copy do the work.
int RunFromTemporaryCopy(int argc, char** argv) {
  const std::string self = platform::ToUtf8(platform::OwnExecutablePath());
  std::string base = self.substr(self.rfind('/') + 1);
  std::string tmpName = (base.size() > 3 ? base.substr(0, base.size() - 3) : base + ".") + "tmp";
  std::string tmpl = platform::ToUtf8(platform::TempDir()) + "/is-XXXXXX";
  if (!mkdtemp(&tmpl[0])) {
    std::perror("mkdtemp");
    return 1;
  }
  // The folder is named like the ones of the installers this one stands for: "is-XXXXXX.tmp".
  if (std::rename(tmpl.c_str(), (tmpl + ".tmp").c_str()) == 0) tmpl += ".tmp";
  const std::string copy = tmpl + "/" + tmpName;
  // Copied from the file this process runs from: its name may hold another file by now.
  if (!platform::CopyFileTo(L"/proc/self/exe", platform::FromUtf8(copy)) || chmod(copy.c_str(), 0700) != 0) {
    rmdir(tmpl.c_str());
    return 1;
  }
  std::vector<std::wstring> args;
  for (int i = 1; i < argc; ++i) args.push_back(platform::FromUtf8(argv[i]));
  setenv(kStageVariable, "2", 1);
  setenv(kOriginVariable, self.c_str(), 1);
  platform::CChildProcess child;
  int error = 0, rc = 1;
  if (child.Start(platform::FromUtf8(copy), args, std::wstring(), error)) {
    while (!child.Wait(1000)) {
    }
    rc = child.exitCode();
  } else {
    std::fprintf(stderr, "cannot start %s: %s\n", copy.c_str(), std::strerror(error));
  }
  unlink(copy.c_str());
  rmdir(tmpl.c_str());
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  const char* stage = std::getenv(kStageVariable);
  if (stage && std::strcmp(stage, "2") == 0) {
    const char* origin = std::getenv(kOriginVariable);
    unsetenv(kStageVariable);
    unsetenv(kOriginVariable);
    return Install(Parse(argc, argv), origin ? origin : "");
  }
  return RunFromTemporaryCopy(argc, argv);
}
