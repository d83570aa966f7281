// kvget: downloads one file over the installer's download engine, in parallel byte-range slices
// that survive interruptions. Run it again after an interruption and it continues.
#include <curl/curl.h>
#include <malloc.h>

#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "download/DownLoadImpl.h"
#include "log/Log.h"
#include "platform/CurlSetup.h"
#include "download/DownloadHost.h"
#include "util/Helpers.h"

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitChecksum = 3;

void Usage() {
  fprintf(stderr,
          "usage: kvget [--attempts N] [--threads N] [--slice-num N] [--slice-size BYTES]\n"
          "             [--stall-timeout SECONDS] [--md5 HEX] [--cacert FILE] URL OUTPUT\n"
          "Downloads URL into OUTPUT (task file OUTPUT.xml, kept until the download is complete).\n"
          "Exit status: 0 done, 3 MD5 mismatch, 2 bad arguments, else the engine's error code.\n"
          "KVGET_LOG=FILE writes the engine's log to FILE.\n");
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

void ConfigureLog() {
  el::Configurations conf;
  conf.setToDefault();
  const char* file = getenv("KVGET_LOG");
  conf.set(el::Level::Global, el::ConfigurationType::ToStandardOutput, "false");
  conf.set(el::Level::Global, el::ConfigurationType::Enabled, file && *file ? "true" : "false");
  conf.set(el::Level::Info, el::ConfigurationType::Format, "%datetime--[Thread](%thread) %msg");
  if (file && *file) {
    conf.set(el::Level::Global, el::ConfigurationType::ToFile, "true");
    conf.set(el::Level::Global, el::ConfigurationType::Filename, file);
  } else {
    conf.set(el::Level::Global, el::ConfigurationType::ToFile, "false");
  }
  el::Loggers::reconfigureLogger("default", conf);
  el::Loggers::addFlag(el::LoggingFlag::DisableApplicationAbortOnFatalLog);
}

// Progress on standard error, a few times a second.
class Progress {
 public:
  void operator()(int64_t done, int64_t total) {
    auto now = std::chrono::steady_clock::now();
    if (!started_) {
      started_ = true;
      start_ = now;
      startBytes_ = done;
    }
    if (done < total && now - last_ < std::chrono::milliseconds(250)) return;
    last_ = now;
    double seconds = std::chrono::duration<double>(now - start_).count();
    double rate = seconds > 0 ? (done - startBytes_) / seconds / 1048576.0 : 0;
    double percent = total > 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(total) : 0;
    if (percent > 100) percent = 100;
    fprintf(stderr, "\r%6.2f%%  %10.1f / %.1f MiB  %8.1f MiB/s ", percent, done / 1048576.0, total / 1048576.0, rate);
    fflush(stderr);
    shown_ = true;
  }
  void finish() {
    if (shown_) fputc('\n', stderr);
    shown_ = false;
  }

 private:
  bool started_ = false, shown_ = false;
  std::chrono::steady_clock::time_point start_, last_;
  int64_t startBytes_ = 0;
};

}  // namespace

// kvget links the engine without the installer's analytics: its default host reports nothing.
IDownloadHost& DefaultDownloadHost() {
  static CStandaloneDownloadHost host(0, 0);
  return host;
}

int main(int argc, char** argv) {
  long attempts = 12, threads = 0, sliceNum = 0, sliceSize = 0, stall = 60;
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
    else if (a == "--md5") ok = v && IsHex32(v), md5 = v ? v : "", ++i;
    else if (a == "--cacert") ok = v != nullptr, cacert = v ? v : "", ++i;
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
  if (url.compare(0, 7, "http://") != 0 && url.compare(0, 8, "https://") != 0) {
    fprintf(stderr, "kvget: only http and https addresses are supported\n");
    return kExitUsage;
  }

  // The workers allocate little and briefly: one heap for all keeps the resident set small.
  mallopt(M_ARENA_MAX, 1);
  ConfigureLog();
  curl_global_init(CURL_GLOBAL_ALL);
  if (!cacert.empty() && !platform::SetExtraCaBundle(cacert)) {
    fprintf(stderr, "kvget: no certificate in %s\n", cacert.c_str());
    return kExitUsage;
  }
  DownloadLimits limits = GetDownloadLimits();
  limits.stallTimeoutMs = static_cast<uint32_t>(stall * 1000);
  limits.threadCount = static_cast<int>(threads);
  SetDownloadLimits(limits);
  // A tool of its own: no analytics, the slicing values of the command line.
  static CStandaloneDownloadHost host(static_cast<int>(sliceNum), static_cast<int>(sliceSize));
  SetDownloadHost(&host);

  Progress progress;
  CDownLoadImpl::SetProgressHandler([&progress](int64_t done, int64_t total) { progress(done, total); });
  DownloadOptions options;
  options.logSlices = true;
  options.reportProgress = true;
  int rc = 0;
  for (long i = 1; i <= attempts; ++i) {
    std::string report;
    rc = CDownLoadImpl::SuperDownloadFile(Utf8ToWide(url), Utf8ToWide(output), report, options);
    progress.finish();
    if (rc == ERR_SUCCESS) break;
    fprintf(stderr, "kvget: attempt %ld of %ld failed with code %d\n", i, attempts, rc);
  }
  CDownLoadImpl::SetProgressHandler(nullptr);
  if (rc != ERR_SUCCESS) {
    curl_global_cleanup();
    return rc;
  }
  // Complete: nothing left to resume.
  std::remove((output + ".xml").c_str());
  if (!md5.empty()) {
    for (char& c : md5) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    std::string actual = MD5OfFile(output);
    if (actual != md5) {
      fprintf(stderr, "kvget: MD5 mismatch: %s, expected %s\n", actual.c_str(), md5.c_str());
      curl_global_cleanup();
      return kExitChecksum;
    }
  }
  curl_global_cleanup();
  return 0;
}
