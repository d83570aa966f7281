// kvget: downloads one file over the installer's download engine, in parallel byte-range slices
// that survive interruptions. Run it again after an interruption and it continues.
#include <curl/curl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "Report.h"
#include "download/DownLoadImpl.h"
#include "download/DownloadAttempts.h"
#include "download/DownloadHost.h"
#include "download/TaskManager.h"
#include "log/Log.h"
#include "platform/CurlSetup.h"
#include "platform/FileDescriptor.h"
#include "platform/FileSystem.h"
#include "platform/Network.h"
#include "platform/Text.h"
#include "platform/PositionedFile.h"
#include "platform/TrustStore.h"
#include "util/Helpers.h"

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitChecksum = 3;
// A file kvget would write (OUTPUT, its task file, the log) is not ours alone, or OUTPUT's folder
// lets anyone swap files: nothing is written.
constexpr int kExitNotOurs = 4;

void Usage() {
  fprintf(stderr,
          "usage: kvget [--attempts N] [--threads N] [--slice-num N] [--slice-size BYTES]\n"
          "             [--stall-timeout SECONDS] [--connect-timeout SECONDS] [--md5 HEX]\n"
          "             [--cacert FILE] [--quiet] URL OUTPUT\n"
          "Downloads URL into OUTPUT (task file OUTPUT.xml). Run it again after an interruption and it\n"
          "continues; run it again after success and it finds OUTPUT complete.\n"
          "Exit status: 0 done, 2 bad arguments, unusable OUTPUT or no trusted CA certificate for an\n"
          "https URL, 3 MD5 mismatch, 4 OUTPUT, OUTPUT.xml or the log file is a symbolic link, another\n"
          "user's file or one that others may write, or a folder they go to can be written by anyone\n"
          "and is not sticky; else the engine's result code.\n"
          "KVGET_LOG=FILE appends the engine's log to FILE.\n");
}

bool ParseInt(const char* text, long min, long max, long& out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (errno || *end || v < min || v > max) return false;
  out = v;
  return true;
}

bool IsHex32(const std::string& s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// The folder of a file name ("." for a bare name).
std::string FolderOf(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Why kvget must not write `path`, empty when it may (see kExitNotOurs).
std::string NotOursProblem(const std::string& path) {
  const std::string folder = platform::OpenFolderReason(FolderOf(path));
  return folder.empty() ? platform::ForeignFileReason(path) : folder;
}

// The engine's log goes to KVGET_LOG when it names a file. The file is opened here, never through
// a link, and must be ours alone; the logging library, which opens files by name, is given the
// name of this descriptor, so it writes to the file checked, whatever happens to its name. The
// descriptor stays open: the library keeps the name. Returns why the log cannot be written, empty
// when it can (or is not asked for).
std::string ConfigureLog() {
  el::Configurations conf;
  conf.setToDefault();
  const char* file = getenv("KVGET_LOG");
  const bool wanted = file && *file;
  std::string libraryName;
  if (wanted) {
    const std::string problem = NotOursProblem(file);
    if (!problem.empty()) return problem;
    const int fd = platform::OpenForWriting(std::string(file), platform::WriteOpen::Append);
    if (fd < 0) return std::string("the log ") + file + " cannot be opened: " + std::strerror(errno);
    if (!platform::IsPrivateRegularFile(fd)) {
      platform::CloseFile(fd);
      return std::string("the log ") + file + " is not a file of ours alone";
    }
    libraryName = "/proc/self/fd/" + std::to_string(fd);
  }
  conf.set(el::Level::Global, el::ConfigurationType::ToStandardOutput, "false");
  conf.set(el::Level::Global, el::ConfigurationType::Enabled, wanted ? "true" : "false");
  conf.set(el::Level::Info, el::ConfigurationType::Format, "%datetime--[Thread](%thread) %msg");
  if (wanted) {
    conf.set(el::Level::Global, el::ConfigurationType::ToFile, "true");
    conf.set(el::Level::Global, el::ConfigurationType::Filename, libraryName);
  } else {
    conf.set(el::Level::Global, el::ConfigurationType::ToFile, "false");
  }
  el::Loggers::reconfigureLogger("default", conf);
  el::Loggers::addFlag(el::LoggingFlag::DisableApplicationAbortOnFatalLog);
  return std::string();
}

int Fail(int code, const std::string& text) {
  fprintf(stderr, "kvget: failed (code %d): %s\n", code, text.c_str());
  return code;
}

// A well-formed http or https address.
bool UsableUrl(const std::string& url) {
  if (url.compare(0, 7, "http://") != 0 && url.compare(0, 8, "https://") != 0) return false;
  CURLU* u = curl_url();
  bool ok = u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  curl_url_cleanup(u);
  return ok;
}

// Why OUTPUT cannot be written, empty when it can: it must not be a folder, and its folder must
// exist and take new files.
std::string OutputProblem(const std::string& output) {
  if (output.empty() || output.back() == '/') return "the output names a folder, not a file";
  if (platform::IsDirectory(Utf8ToWide(output))) return output + " is a folder";
  const std::string folder = FolderOf(output);
  if (!platform::IsDirectory(Utf8ToWide(folder))) return "the folder " + folder + " does not exist";
  if (access(folder.c_str(), W_OK | X_OK) != 0) return "the folder " + folder + " is not writable";
  return "";
}

// What the task file says about OUTPUT: its size, the bytes on disk, and whether every slice is
// complete and the file holds them all.
struct SavedState {
  int64_t size = 0;
  int64_t onDisk = 0;
  bool complete = false;
};
SavedState ReadSavedState(const std::string& url, const std::string& output) {
  SavedState s;
  const std::string taskFile = output + ".xml";
  if (platform::FileSize64(taskFile) <= 0) return s;
  CDownloadTaskManager saved(url, output, taskFile);
  const bool allDone = saved.loadTaskFromFile(0);
  s.size = saved.ContentLength.load();
  // A complete slice holds StartPos to EndPos (the last one ends at the size); an unfinished one
  // StartPos up to the next byte to write, DownloadedPos.
  // The loaded numbers are range-checked but not yet known to fit together: the sum stops past the
  // size.
  for (const auto& t : saved.tasks()) {
    const int64_t end = t->status.load() == 1 ? std::min(t->EndPos, s.size - 1) + 1 : t->DownloadedPos.load();
    s.onDisk = std::min(s.onDisk + std::max<int64_t>(0, end - t->StartPos), s.size + 1);
  }
  const int64_t fileSize = platform::FileSize64(output);
  if (fileSize < s.onDisk || s.onDisk > s.size) s.onDisk = 0;  // the saved progress is not on disk
  s.complete = allDone && !saved.tasks().empty() && s.size > 0 && fileSize == s.size;
  return s;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The progress line on a terminal, a few times a second, rewritten in place.
class TerminalProgress {
 public:
  explicit TerminalProgress(int64_t onDisk) : meter_(onDisk) {}
  void operator()(int64_t done, int64_t total) {
    const int64_t now = NowMs();
    std::string line = meter_.Update(done, total, now);
    if (done < total && now - last_ < 250) return;
    last_ = now;
    fprintf(stderr, "\r%s\033[K", line.c_str());
    fflush(stderr);
    shown_ = true;
  }
  void finish() {
    if (shown_) fputc('\n', stderr);
    shown_ = false;
  }

 private:
  CProgressMeter meter_;
  int64_t last_ = -1000000;
  bool shown_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  long attempts = 12, threads = 0, sliceNum = 0, sliceSize = 0, stall = 60, connectTimeout = 0;
  bool quiet = false;
  std::string md5, cacert;
  std::string positional[2];
  int npos = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = true;
    if (a == "--attempts") ok = ParseInt(v, 1, 1000, attempts), ++i;
    else if (a == "--threads") ok = ParseInt(v, 1, 256, threads), ++i;
    else if (a == "--slice-num") ok = ParseInt(v, 1, 1000000, sliceNum), ++i;
    else if (a == "--slice-size") ok = ParseInt(v, 4096, INT_MAX, sliceSize), ++i;
    else if (a == "--stall-timeout") ok = ParseInt(v, 1, 86400, stall), ++i;
    else if (a == "--connect-timeout") ok = ParseInt(v, 1, 3600, connectTimeout), ++i;
    else if (a == "--md5") ok = v && IsHex32(v), md5 = v ? v : "", ++i;
    else if (a == "--cacert") ok = v != nullptr, cacert = v ? v : "", ++i;
    else if (a == "-q" || a == "--quiet") quiet = true;
    else if (a == "-h" || a == "--help") {
      Usage();
      return 0;
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      fprintf(stderr, "kvget: unknown option %s\n", a.c_str());
      Usage();
      return kExitUsage;
    } else if (npos < 2) {
      positional[npos++] = a;
    } else {
      ok = false;
    }
    if (!ok) {
      fprintf(stderr, "kvget: bad value for %s\n", a.c_str());
      Usage();
      return kExitUsage;
    }
  }
  if (npos != 2) {
    Usage();
    return kExitUsage;
  }
  const std::string url = positional[0], output = positional[1];
  // What no attempt can mend fails before anything is written.
  if (!UsableUrl(url)) return Fail(kExitUsage, "only well-formed http and https addresses are supported: " + url);
  const std::string outputProblem = OutputProblem(output);
  if (!outputProblem.empty()) return Fail(kExitUsage, outputProblem);
  // Another user's file planted where OUTPUT, its task file or the log will be would receive what
  // we write (or, for the task file, tell us what to resume).
  for (const std::string& path : {output, output + ".xml"}) {
    const std::string problem = NotOursProblem(path);
    if (!problem.empty()) return Fail(kExitNotOurs, problem);
  }

  // The workers allocate little and briefly: one heap for all keeps the resident set small.
  mallopt(M_ARENA_MAX, 1);
  const std::string logProblem = ConfigureLog();
  if (!logProblem.empty()) return Fail(kExitNotOurs, logProblem);
  // The user names the address: plain HTTP is theirs to choose, as with any downloader.
  platform::SetPlainHttpAllowed(true);
  curl_global_init(CURL_GLOBAL_ALL);
  if (!cacert.empty() && !platform::SetExtraCaBundle(cacert)) {
    curl_global_cleanup();
    return Fail(kExitUsage, "no certificate in " + cacert);
  }
  // Without any trusted certificate no https server could verify: said once, before anything is written.
  if (cacert.empty() && url.compare(0, 8, "https://") == 0) {
    const platform::TrustStore system = platform::SystemTrustStore();
    if (!system.Found()) {
      curl_global_cleanup();
      return Fail(kExitUsage, std::string("no trusted CA certificates on this machine: none of ") + system.SearchedText() +
                                  " holds a certificate; install the " + platform::kTrustStorePackage +
                                  " package or name a CA file with --cacert");
    }
  }
  platform::UseDesktopProxy();
  platform::SetConnectTimeoutMs(connectTimeout * 1000);
  // A tool of its own: no analytics, the slicing values and limits of the command line.
  CStandaloneDownloadHost host(static_cast<int>(sliceNum), static_cast<int>(sliceSize));
  DownloadSession session;
  session.limits.stallTimeoutMs = static_cast<uint32_t>(stall * 1000);
  session.limits.threadCount = static_cast<int>(threads);
  session.host = &host;
  session.options.logSlices = true;

  const bool outputExisted = platform::PathExists(Utf8ToWide(output));
  const bool taskFileExisted = platform::PathExists(Utf8ToWide(output + ".xml"));
  DownloadResult result;
  result.code = ERR_SUCCESS;
  if (ReadSavedState(url, output).complete) {
    if (!quiet) fprintf(stderr, "kvget: %s is already complete\n", output.c_str());
  } else {
    const bool showProgress = !quiet && isatty(STDERR_FILENO);
    // One meter per attempt, counting from what the earlier ones left on disk.
    std::unique_ptr<TerminalProgress> progress;
    if (showProgress)
      session.progress = [&progress](int64_t done, int64_t total) {
        if (progress) (*progress)(done, total);
      };
    DownloadAttemptPolicy policy;
    policy.attempts = static_cast<int>(attempts);
    DownloadAttemptHandlers handlers;
    handlers.begin = [&](int, int) { progress = std::make_unique<TerminalProgress>(ReadSavedState(url, output).onDisk); };
    handlers.end = [&](int attempt, int total, const DownloadResult& r, bool) {
      progress->finish();
      if (!quiet && !r.ok() && !IsPermanentDownloadError(r.code))
        fprintf(stderr, "kvget: attempt %d of %d failed (code %d): %s\n", attempt, total, r.code,
                FailureSentence(r.code, r.failure).c_str());
    };
    result = RunDownloadAttempts(Utf8ToWide(url), Utf8ToWide(output), session, policy, handlers);
  }
  const int rc = result.code;
  if (rc != ERR_SUCCESS) {
    const std::string why = FailureSentence(rc, result.failure);
    // A download refused for good leaves nothing of its own behind.
    if (IsPermanentDownloadError(static_cast<EnumErrorCode>(rc))) {
      if (!taskFileExisted) std::remove((output + ".xml").c_str());
      if (!outputExisted && !platform::IsDirectory(Utf8ToWide(output))) std::remove(output.c_str());
    }
    curl_global_cleanup();
    return Fail(rc, why);
  }
  // The task file stays: it tells the next run that OUTPUT is complete.
  if (!md5.empty()) {
    md5 = platform::Lower(md5);
    std::string actual = MD5OfFile(output);
    if (actual != md5) {
      curl_global_cleanup();
      return Fail(kExitChecksum, "MD5 mismatch: " + actual + ", expected " + md5);
    }
  }
  curl_global_cleanup();
  return 0;
}
