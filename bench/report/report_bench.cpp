// Cost of one accepted report while 10, 1 000 and 10 000 reports are pending in "tempga.wk".
//
// An accepted report appends one line to the queue file's journal; the journal is compacted into
// "tempga.wk" by the sender thread once it has grown past its size. Measured in the same run as
// its peers:
//   post      IWebLog::PostGa4, queued (the real path: repeat check, journal append, queue):
//             median and mean
//   no file   the same submission without the file (persist off): what the file costs on top
//   compact   one compaction of the queue of that size with the posts' journal (read, merge,
//             serialise, write atomically with fsync, empty the journal)
//   amortised compact divided by the posts one journal holds before it is compacted
// Usage: report_bench [repetitions per size]   (run from a folder on the disk under test)
//
// report_bench --journal MIB reads a journal of that many MiB of GA4 records (every one a report of
// its own, as when compaction never ran) into the queue once, and prints the time, the reports
// kept and the peak resident set of the process.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/FileSystem.h"
#include "report_sdk/Management.h"
#include "report_sdk/Payloads.h"
#include "report_sdk/QueueFile.h"
#include "report_sdk/ReportBuildConfig.h"
#include "report_sdk/SdkLog.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string Query(int i) {
  return std::string("&tid=") + MEASUREMENT_ID + "&ep.kv_productname=Downloader&ep.kv_productversion=2.5.0.1" +
         "&ep.kv_category=Download&ep.kv_action=Bench" + std::to_string(i) + "&ep.kv_label=12.34MB/s&en=Bench" +
         std::to_string(i) +
         "&ep.cd1=2.5.0.1&ep.cd2=SEO&ep.cd3=Molvix Direct&ep.cd4=Molvix Markaway&ep.cd5=United States"
         "&ep.cd6=English&ep.cd7=Debian GNU/Linux 12 (bookworm) 64bit&ep.cd8=1";
}

// A queue file with n pending reports, half GA4 URLs and half funnel documents of typical size.
std::string PendingFile(int n, const std::string& host) {
  Json::Value common(Json::objectValue);
  for (const char* k : {"uid", "session_id", "brand", "model", "mac", "os", "os_version", "product", "tools_version"})
    common[k] = "a typical value of thirty-two chars";
  Json::Value root(Json::objectValue), items(Json::arrayValue);
  for (int i = 0; i < n; ++i) {
    Json::Value item(Json::objectValue);
    item["task_status"] = 0;
    if (i % 2) {
      item["task_guid"] = "1::1700000000000::Download::Old" + std::to_string(i);
      item["task_content"] = "https://" + host + "/g/collect?v=2&cid=9A3F12C40A1B2C3D4E5F" + payload::UrlEncode(Query(-i));
    } else {
      Json::Value doc(Json::objectValue);
      doc["common"] = common;
      doc["common"]["source_type"] = "downloader";
      doc["common"]["cross_end_id"] = "";
      doc["actions"]["event_category"] = "Download";
      doc["actions"]["event_action"] = "Old" + std::to_string(i);
      doc["ts"] = static_cast<Json::Int64>(1700000000000LL);
      item["task_guid"] = "2::1700000000000::Download::Old" + std::to_string(i);
      item["task_content"] = payload::StyledString(doc);
    }
    items.append(item);
  }
  root["send_count"] = n;
  root["send_item"] = items;
  return payload::StyledFile(root);
}

// One compaction of a journal of `mib` MiB: time, reports kept, peak resident set.
int JournalBench(const std::string& root, int mib) {
  const std::wstring wroot(root.begin(), root.end());
  platform::MakeDirectory(wroot);
  const std::wstring queue = wroot + L"/tempga.wk";
  platform::DeleteFilePath(queue);
  FILE* out = std::fopen((root + "/tempga.wk.journal").c_str(), "w");
  if (!out) return 1;
  const int64_t target = static_cast<int64_t>(mib) << 20;
  int64_t written = 0;
  int records = 0;
  while (written < target) {
    const std::string key = "1::" + std::to_string(1700000000000LL + records) + "::Download::Bench";
    const std::string url = "https://" + std::string(KV_REPORT_GA4_HOST) + "/g/collect?v=2&cid=9A3F12C40A1B2C3D4E5F" +
                            payload::UrlEncode(Query(records));
    const std::string line = QueueJournalLine(key, url, 0);
    if (std::fwrite(line.data(), 1, line.size(), out) != line.size()) return 1;
    written += static_cast<int64_t>(line.size());
    ++records;
  }
  if (std::fclose(out) != 0) return 1;
  CSdkLog log;
  QueueLimits limits;
  const auto t0 = Clock::now();
  const size_t kept = CQueueFile(queue, log).Compact(limits).size();
  const double ms = Ms(Clock::now() - t0);
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("journal %d MiB, %d records: compacted in %.0f ms, %zu kept (limits %d, %lld bytes), peak RSS %.1f MiB\n",
              mib, records, ms, kept, limits.maxEntries, static_cast<long long>(limits.maxPayloadBytes),
              usage.ru_maxrss / 1024.0);
  platform::DeleteFilePath(queue);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) return 1;
  if (argc > 2 && std::string(argv[1]) == "--journal")
    return JournalBench(std::string(cwd) + "/report-bench-journal", std::max(1, std::atoi(argv[2])));
  const int reps = argc > 1 ? std::max(3, std::atoi(argv[1])) : 200;
  const std::string root = std::string(cwd) + "/report-bench-data";
  setenv("XDG_DATA_HOME", root.c_str(), 1);
  const std::wstring wroot(root.begin(), root.end());
  platform::MakeDirectory(wroot);

  // Nothing listens on port 9 of the loopback: deliveries fail at once and the sender thread then
  // pauses for an hour, so the pending count stays what it was made.
  SdkSettings settings = SdkSettings::Defaults();
  settings.ga4Host = settings.collectorHost = settings.testCollectorHost = "127.0.0.1:9";
  settings.retryPauseMs = 3600 * 1000;
  settings.idlePollMs = 3600 * 1000;

  std::printf("%8s %10s %14s %12s %12s %12s %12s %10s\n", "pending", "file KiB", "post ms (med)", "post mean",
              "no-file ms", "compact ms", "amortised", "post/10");
  double base = 0;
  int pid = 5000;
  for (int pending : {10, 1000, 10000}) {
    ++pid;
    CManagement m(wroot + L"/setup", settings);
    std::string file = PendingFile(pending, settings.ga4Host);
    const std::wstring product = wroot + L"/ZEDariZiradeVIR/" + std::to_wstring(pid);
    const std::wstring productQueue = product + L"/backup/tempga.wk";
    for (const std::wstring& dir : {wroot + L"/ZEDariZiradeVIR", product, product + L"/backup"})
      platform::MakeDirectory(dir);
    if (!platform::WriteFileAtomic(productQueue, file)) return 1;
    m.Init(2, pid, pid, "", "", "Molvix Markaway", "1.0.0.0", "");
    if (static_cast<int>(m.Network().QueueLength()) < pending - 1) return 1;  // the history is loaded

    std::vector<double> post, noFile;
    double postSum = 0;
    for (int i = 0; i < reps; ++i) {
      auto t0 = Clock::now();
      if (m.PostGa4(Query(pending * 1000 + i).c_str(), false) != 0) return 1;
      post.push_back(Ms(Clock::now() - t0));
      postSum += post.back();

      std::string key = "1::" + std::to_string(1700000000000LL + i) + "::Download::NoFile" + std::to_string(i);
      t0 = Clock::now();
      m.Network().SubmitReport(key, "https://127.0.0.1:9/g/collect?v=2&tid=G&en=x", false, false);
      noFile.push_back(Ms(Clock::now() - t0));
    }
    const int64_t journal = platform::FileSize(productQueue + L".journal");
    if (journal <= 0) return 1;
    auto t0 = Clock::now();
    m.Network().CompactQueueFile();
    const double compact = Ms(Clock::now() - t0);
    if (platform::FileSize(productQueue + L".journal") != 0) return 1;
    const double postsPerCompaction = static_cast<double>(settings.queueLimits.journalCompactBytes) / (journal / reps);
    int64_t size = platform::FileSize(productQueue);  // after the compaction
    double p = Median(post);
    if (pending == 10) base = p;
    std::printf("%8d %10.0f %14.3f %12.3f %12.4f %12.1f %12.3f %9.2fx\n", pending, size / 1024.0, p, postSum / reps,
                Median(noFile), compact, compact / postsPerCompaction, p / base);
  }
  return 0;
}
