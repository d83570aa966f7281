// The download routine against a loopback server that misbehaves on purpose. Every case ends
// with the served bytes on disk, or with a failure and no wrong bytes.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "DownloadFixture.h"
#include "download/DownloadAddress.h"
#include "download/Downloader.h"
#include "download/TaskManager.h"
#include "platform/FileSystem.h"
#include "platform/PositionedFile.h"

extern char** environ;

using namespace kvtest;

namespace {

// Reads the task file's slices: (DownloadedPos, EndPos, TaskStatus) per slice.
struct SavedSlice {
  int64_t start, end, downloaded;
  int status;
};
std::vector<SavedSlice> SavedSlices(const std::string& taskFile) {
  CDownloadTaskManager m("http://unused.localhost/x", "/nonexistent", taskFile);
  m.loadTaskFromFile(0);
  std::vector<SavedSlice> out;
  for (const auto& t : m.tasks()) out.push_back({t->StartPos, t->EndPos, t->DownloadedPos.load(), t->status.load()});
  return out;
}

}  // namespace

class Loopback : public DownloadFixture {};

TEST_F(Loopback, DownloadsInSlicesAndAFinishedFileNeedsNothingMore) {
  const int64_t size = 1000 * 1000 + 17;
  server_.Set({size});
  // A longer leftover without a task file belongs to no slice: its tail must not survive.
  ASSERT_TRUE(WriteFile(out(), std::string(size + 5000, 'x')));
  std::vector<std::pair<int64_t, int64_t>> progress;
  session_.progress = [&progress](int64_t d, int64_t t) { progress.push_back({d, t}); };
  EXPECT_EQ(Download(server_.Url()), ERR_SUCCESS);
  EXPECT_TRUE(SameAsServed(size));
  EXPECT_GT(server_.getCount(), 10);  // 64 KiB slices
  auto slices = SavedSlices(taskFile());
  ASSERT_EQ(slices.size(), static_cast<size_t>(size / 65536));
  for (const auto& s : slices) EXPECT_EQ(s.status, kTaskComplete);
  EXPECT_EQ(slices.back().end, size);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(size, size));

  // Again: everything is complete in the task file, nothing is fetched.
  const int gets = server_.getCount();
  progress.clear();
  EXPECT_EQ(Download(server_.Url()), ERR_SUCCESS);
  EXPECT_EQ(server_.getCount(), gets);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(size, size));
  session_.progress = nullptr;
}

TEST_F(Loopback, MisbehavingRangeAnswersNeverLeaveWrongBytes) {
  struct Case {
    const char* what;
    RangeServer::Options options;
    std::vector<int> results;  // of the attempts, in order
    bool complete;
  };
  const int64_t size = 300 * 1000;
  RangeServer::Options dropped{size};
  dropped.dropAfterBytes = 10000;
  dropped.dropCount = 1;
  RangeServer::Options surplus{size};
  surplus.surplusBytes = 1000;
  RangeServer::Options ignored{size};
  ignored.ignoreRange = true;
  RangeServer::Options shifted{size};
  shifted.wrongStart = 7;
  RangeServer::Options notFound{size};
  notFound.status = 404;
  RangeServer::Options failing{size};
  failing.status = 500;
  RangeServer::Options flaky{size};
  flaky.dropAfterBytes = 20000;  // every answer cut: each slice arrives in pieces
  flaky.dropCount = 1000;
  RangeServer::Options busy{size};
  busy.getStatus = 503;
  busy.getStatusCount = 6;
  const Case cases[] = {
      // A failed slice is taken up again at once from its bytes, within the attempt.
      {"connection dropped mid-slice", dropped, {ERR_SUCCESS}, true},
      {"every answer cut short", flaky, {ERR_SUCCESS}, true},
      {"first slice requests refused with 503", busy, {ERR_SUCCESS}, true},
      {"more bytes than the range", surplus, {ERR_SUCCESS}, true},
      // Whole-file answers: the download falls back to one stream.
      {"range ignored", ignored, {ERR_SUCCESS}, true},
      // Ranges misplaced: refused, then the file in one stream without a range.
      {"range at another offset", shifted, {ERR_SUCCESS}, true},
      // A missing file is not retried; a failing server is, within the size query.
      {"404", notFound, {ERR_REMOTE_REFUSED}, false},
      {"500", failing, {ERR_GET_LENGTH}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(out().c_str());
    std::remove(taskFile().c_str());
    MarkRemoteStale(server_.Url());
    server_.Set(c.options);
    std::vector<int> results = DownloadAttempts(server_.Url(), static_cast<int>(c.results.size()));
    EXPECT_EQ(results, c.results);
    if (c.complete) {
      EXPECT_TRUE(SameAsServed(size));
    } else {
      // Nothing that was refused reached the file.
      std::string data;
      ReadFile(out(), data);
      for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] != 0) {
          ASSERT_EQ(static_cast<unsigned char>(data[i]), PatternByte(static_cast<int64_t>(i))) << i;
        }
      }
    }
  }
}

TEST_F(Loopback, SliceEndingOneByteShortIsFetchedAgain) {
  DownloadLimits& l = session_.limits;
  l.threadCount = 1;
  const int64_t size = 4 * 65536 + 100;
  RangeServer::Options o{size};
  o.dropAfterBytes = 65535;  // the first slice's answer stops before its last byte
  o.dropCount = 1;
  server_.Set(o);
  EXPECT_EQ(Download(server_.Url()), ERR_SUCCESS);
  EXPECT_TRUE(SameAsServed(size));
  // The missing byte was asked for on its own, right after the cut.
  auto starts = server_.rangeStarts();
  ASSERT_GE(starts.size(), 2u);
  EXPECT_EQ(starts[0], 0);
  EXPECT_EQ(starts[1], 65535);
  for (const auto& s : SavedSlices(taskFile())) EXPECT_EQ(s.status, kTaskComplete);
}

TEST_F(Loopback, OneStreamOutlastsTheSliceLimitAndIsRemembered) {
  DownloadLimits& l = session_.limits;
  l.sliceTimeoutSec = 1;
  const int64_t size = 300 * 1000;
  RangeServer::Options o{size};
  o.ignoreRange = true;
  o.bytesPerSecond = 200000;  // the whole file takes longer than a slice may
  server_.Set(o);
  EXPECT_EQ(Download(server_.Url()), ERR_SUCCESS);
  EXPECT_TRUE(SameAsServed(size));

  // An attempt ended in the middle of the stream: the next asks for no range, takes the 200 and
  // starts from the first byte.
  std::remove(out().c_str());
  std::remove(taskFile().c_str());
  MarkRemoteStale(server_.Url());
  std::atomic<bool> alive{true};
  platform::SetNetworkAliveProbe([&alive] { return alive.load(); });
  std::thread cut([&alive] {
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    alive = false;
  });
  EXPECT_EQ(Download(server_.Url()), ERR_NETWORK);
  cut.join();
  alive = true;
  auto saved = SavedSlices(taskFile());
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_GT(saved[0].downloaded, 0);
  const size_t ranged = server_.rangeStarts().size();
  const int heads = server_.headCount();
  o.bytesPerSecond = 0;
  server_.Set(o);
  EXPECT_EQ(Download(server_.Url()), ERR_SUCCESS);
  EXPECT_TRUE(SameAsServed(size));
  EXPECT_EQ(server_.rangeStarts().size(), ranged);
  EXPECT_LE(server_.headCount(), heads + 1);  // no second fallback
}

TEST_F(Loopback, FreeWorkersTakeOverTheFarPartOfSlowSlices) {
  // Per-connection limit: five slices on four connections leave one slice alone at the end
  // unless its far part is shared out.
  host_.SetSlicing(0, 1 << 20);
  const int64_t size = 5 * (1 << 20) + 1000;
  RangeServer::Options o{size};
  o.bytesPerSecond = 1000000;
  server_.Set(o);
  auto helperStarts = [this] {
    int n = 0;
    for (int64_t s : server_.rangeStarts()) n += s % (1 << 20) != 0;
    return n;
  };
  EXPECT_EQ(Download(server_.Url()), ERR_SUCCESS);
  EXPECT_TRUE(SameAsServed(size));
  EXPECT_GE(helperStarts(), 3);
  for (const auto& s : SavedSlices(taskFile())) EXPECT_EQ(s.status, kTaskComplete);

  // Stopped while helpers run: the task file claims only bytes that are on disk, and the next
  // attempt finishes the file.
  std::remove(out().c_str());
  std::remove(taskFile().c_str());
  MarkRemoteStale(server_.Url());
  server_.Set(o);
  const int before = helperStarts();
  std::atomic<bool> alive{true};
  platform::SetNetworkAliveProbe([&alive] { return alive.load(); });
  std::thread cut([&] {
    for (int i = 0; i < 400 && helperStarts() < before + 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    alive = false;
  });
  EXPECT_EQ(Download(server_.Url()), ERR_NETWORK);
  cut.join();
  alive = true;
  EXPECT_GE(helperStarts(), before + 2);
  std::string data;
  ASSERT_TRUE(ReadFile(out(), data));
  int64_t claimed = 0;
  for (const auto& s : SavedSlices(taskFile())) {
    const int64_t end = s.status == kTaskComplete ? std::min(s.end + 1, size) : s.downloaded;
    for (int64_t i = s.start; i < end; ++i) {
      ASSERT_LT(i, static_cast<int64_t>(data.size()));
      ASSERT_EQ(static_cast<unsigned char>(data[static_cast<size_t>(i)]), PatternByte(i)) << i;
    }
    claimed += end - s.start;
  }
  EXPECT_GT(claimed, 0);
  EXPECT_LT(claimed, size);
  o.bytesPerSecond = 0;
  server_.Set(o);
  EXPECT_EQ(Download(server_.Url()), ERR_SUCCESS);
  EXPECT_TRUE(SameAsServed(size));
}

TEST_F(Loopback, RemoteFileChangingUnderTheDownloadStartsOver) {
  const int64_t size = 400 * 1000;
  // Between the size query and the slices: another size.
  RangeServer::Options o{size};
  o.etag = "\"v1\"";
  o.sizeAfterProbe = size + 5000;
  o.versionAfterProbe = 2;
  o.etagAfterProbe = "\"v2\"";
  server_.Set(o);
  EXPECT_EQ(Download(server_.Url()), ERR_SUCCESS);
  EXPECT_TRUE(SameAsServed(size + 5000, 2));

  // Between attempts, same size, new version: the resumed slices carry If-Range and the server
  // answers with the whole new file, so the download starts over instead of splicing versions.
  std::remove(out().c_str());
  std::remove(taskFile().c_str());
  MarkRemoteStale(server_.Url());
  RangeServer::Options slow{size};
  slow.etag = "\"v3\"";
  slow.bytesPerSecond = 50000;  // per connection
  server_.Set(slow);
  std::atomic<bool> alive{true};
  platform::SetNetworkAliveProbe([&alive] { return alive.load(); });
  std::thread cut([&alive] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    alive = false;
  });
  EXPECT_EQ(Download(server_.Url()), ERR_NETWORK);
  cut.join();
  alive = true;
  server_.ChangeFile(size, 4, "\"v4\"");
  RangeServer::Options fast = server_.Get();
  fast.bytesPerSecond = 0;
  server_.Set(fast);
  EXPECT_EQ(Download(server_.Url()), ERR_SUCCESS);
  EXPECT_TRUE(SameAsServed(size, 4));
  auto seen = server_.ifRangeSeen();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "\"v3\""), seen.end());
}

TEST_F(Loopback, LinksAtThePackageOrTaskFileAreNotFollowedAndTheDownloadStartsOver) {
  const int64_t size = 300 * 1000 + 11;
  server_.Set({size});
  // Task files of this file: a finished download, and one under way with nothing fetched yet.
  ASSERT_EQ(Download(server_.Url()), ERR_SUCCESS);
  std::string finishedTask, startedTask;
  ASSERT_TRUE(ReadFile(taskFile(), finishedTask));
  {
    CDownloadTaskManager m(server_.Url(), out(), taskFile(), Context());
    m.loadTaskFromFile(0);
    for (const auto& t : m.tasks()) {
      t->status = kTaskWaiting;
      t->DownloadedPos = t->StartPos;
    }
    ASSERT_TRUE(m.saveTaskToFile());
    ASSERT_TRUE(ReadFile(taskFile(), startedTask));
  }
  ScopedTempDir elsewhere;
  struct Case {
    const char* what;
    std::string link, target;
    const char* targetContent;  // null: the target does not exist
    const char* realTaskFile;   // the task file next to a linked package, or null
    bool plantPackage;          // a package of the right size with wrong bytes
  } cases[] = {
      {"package linked to a file", out(), elsewhere / "victim", "precious", startedTask.c_str(), false},
      {"package linked to nothing", out(), elsewhere / "missing", nullptr, startedTask.c_str(), false},
      {"package linked, no task file", out(), elsewhere / "victim2", "precious", nullptr, false},
      // A link to a finished task file would make a planted package look complete.
      {"task file linked to a finished task", taskFile(), elsewhere / "task.xml", finishedTask.c_str(), nullptr, true},
  };
  for (const auto& c : cases) {
    std::remove(out().c_str());
    std::remove(taskFile().c_str());
    if (c.targetContent) {
      ASSERT_TRUE(WriteFile(c.target, c.targetContent));
    }
    if (c.realTaskFile) {
      ASSERT_TRUE(WriteFile(taskFile(), c.realTaskFile));
    }
    if (c.plantPackage) {
      ASSERT_TRUE(WriteFile(out(), std::string(static_cast<size_t>(size), 'x')));
    }
    ASSERT_EQ(symlink(c.target.c_str(), c.link.c_str()), 0) << c.what;
    const int gets = server_.getCount();
    EXPECT_EQ(Download(server_.Url()), ERR_SUCCESS) << c.what;
    EXPECT_GT(server_.getCount(), gets) << c.what;  // fetched again, not taken from the link
    EXPECT_TRUE(SameAsServed(size)) << c.what;
    struct stat st {};
    EXPECT_TRUE(lstat(out().c_str(), &st) == 0 && S_ISREG(st.st_mode)) << c.what;
    EXPECT_TRUE(lstat(taskFile().c_str(), &st) == 0 && S_ISREG(st.st_mode)) << c.what;
    std::string data;
    if (c.targetContent) {
      EXPECT_TRUE(ReadFile(c.target, data) && data == c.targetContent) << c.what;
    }
    else EXPECT_FALSE(platform::PathExists(Utf8ToWide(c.target))) << c.what;
  }
}

TEST_F(Loopback, RedirectChainsEndAtTheTargetAndLoopsFail) {
  const int64_t size = 200 * 1000;
  server_.Set({size});
  EXPECT_EQ(Download(server_.Url("/r/3/file.bin")), ERR_SUCCESS);
  EXPECT_TRUE(SameAsServed(size));
  auto slices = SavedSlices(taskFile());
  ASSERT_FALSE(slices.empty());
  CDownloadTaskManager m("x", "y", taskFile());
  m.loadTaskFromFile(0);
  EXPECT_EQ(m.tasks()[0]->RemotePath, server_.Url("/file.bin"));

  std::remove(out().c_str());
  std::remove(taskFile().c_str());
  EXPECT_EQ(Download(server_.Url("/loop/a")), ERR_TOO_MANY_REDIRECTS);
}

TEST_F(Loopback, SlowServerSlicesTimeOutAndContinueFromTheirBytes) {
  SetLimit(&DownloadLimits::stallTimeoutMs, 1200);
  DownloadLimits& l = session_.limits;
  l.sliceTimeoutSec = 1;
  const int64_t size = 4 * 65536;
  RangeServer::Options o{size};
  o.bytesPerSecond = 40000;  // each slice needs longer than its time limit
  server_.Set(o);
  EXPECT_EQ(Download(server_.Url()), ERR_SUCCESS);
  EXPECT_TRUE(SameAsServed(size));
  // Every slice timed out once and was continued where it stopped, not fetched again.
  EXPECT_GE(server_.getCount(), 8);
  EXPECT_LT(server_.bodyBytesSent(), size + size / 4);
}

// A server that sends a few bytes a second never looks stalled byte by byte; below the floor
// speed over the stall time the attempt ends as a stall all the same.
TEST_F(Loopback, ATricklingServerEndsTheAttemptAsAStall) {
  SetLimit(&DownloadLimits::stallTimeoutMs, 1500);
  const int64_t size = 4 * 65536;
  RangeServer::Options o{size};
  o.bytesPerSecond = 64;
  server_.Set(o);
  EXPECT_EQ(Download(server_.Url()), ERR_NO_SPEED);
}

TEST_F(Loopback, CdnMarkersReachTheReport) {
  const int64_t size = 2 * 65536;
  RangeServer::Options o{size};
  o.extraHeaders = {"CF-Cache-Status: HIT", "CF-RAY: 7d5a1b2c3d4e-FRA"};
  server_.Set(o);
  std::string report;
  EXPECT_EQ(Download(server_.Url(), &report), ERR_SUCCESS);
  EXPECT_EQ(report, "T();C(HIT/FRA;HIT/FRA;)");

  RangeServer::Options x{size};
  x.extraHeaders = {"X-Cache: Hit from cloudfront"};
  server_.Set(x);
  CDownloadTaskManager m(server_.Url("/other.bin"), out() + "2", out() + "2.xml", Context());
  CURLcode code = CURLE_OK;
  std::string cdn;
  EXPECT_EQ(m.getContentLength(code, cdn, 1), size);
  EXPECT_EQ(cdn, "Hit from cloudfront");
  // Cached now: no request, empty CDN text, code untouched.
  const int heads = server_.headCount();
  code = CURLE_COULDNT_CONNECT;
  CDownloadTaskManager again(server_.Url("/other.bin"), out() + "2", out() + "2.xml", Context());
  EXPECT_EQ(again.getContentLength(code, cdn, 1), size);
  EXPECT_EQ(cdn, "");
  EXPECT_EQ(code, CURLE_COULDNT_CONNECT);
  EXPECT_EQ(server_.headCount(), heads);
}

TEST_F(Loopback, CdnAddressGivenUpAfterRequestsThatBringNothing) {
  // Requests that deliver nothing count against a CDN address; cuts after some bytes are the
  // link's doing and do not.
  SetLimit(&DownloadLimits::stallTimeoutMs, 3000);
  const int64_t size = 2 * 65536;
  const std::string url = "http://dl.localhost:" + std::to_string(server_.port()) + "/file.bin";
  struct Case {
    const char* what;
    int64_t dropAfter;
    int drops;
    int result;
  } cases[] = {
      {"headers only, every time", 0, 1000, ERR_CDN_FAIL},
      {"cut after 1000 bytes, many times", 1000, 60, ERR_SUCCESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(out().c_str());
    std::remove(taskFile().c_str());
    RangeServer::Options o{size};
    o.dropAfterBytes = c.dropAfter;
    o.dropCount = c.drops;
    server_.Set(o);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Download(url), c.result);
    // Decided by the rule, not by the stall time.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(3000));
    if (c.result != ERR_SUCCESS) {
      // Said in words: which server, and what went wrong with the slice.
      const DownloadFailure f = last_.failure;
      EXPECT_EQ(f.host, "dl.localhost");
      EXPECT_NE(f.detail.find("slice transfer failed"), std::string::npos) << f.detail;
    }
  }
  EXPECT_TRUE(SameAsServed(size));
}

TEST_F(Loopback, NetworkLossEndsTheAttemptAndTheNextResumes) {
  const int64_t size = 600 * 1000;
  RangeServer::Options o{size};
  o.bytesPerSecond = 100000;  // per connection
  server_.Set(o);
  std::atomic<bool> alive{true};
  platform::SetNetworkAliveProbe([&alive] { return alive.load(); });
  std::thread cut([&alive] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    alive = false;
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Download(server_.Url()), ERR_NETWORK);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500 + 1100));
  cut.join();
  const int64_t before = server_.bodyBytesSent();
  EXPECT_GT(before, 0);
  alive = true;
  o.bytesPerSecond = 0;
  server_.Set(o);
  EXPECT_EQ(Download(server_.Url()), ERR_SUCCESS);
  EXPECT_TRUE(SameAsServed(size));
  EXPECT_LT(server_.bodyBytesSent(), size + before);  // resumed, not started over
}

TEST_F(Loopback, OffsetsPastTwoAndFourGiB) {
  // A 4.5 GiB file of which only the slices around 2 GiB, 4 GiB and the end are missing.
  const int64_t GiB = 1024LL * 1024 * 1024;
  const int64_t size = 4 * GiB + GiB / 2 + 123;
  host_.SetSlicing(0, 0);
  server_.Set({size});
  {
    CDownloadTaskManager m(server_.Url(), out(), taskFile(), Context());
    ASSERT_EQ(m.generateDownloadTask(false, "", 0), ERR_SUCCESS);
    for (auto& t : m.tasks()) {
      const bool around2 = t->StartPos == 2 * GiB || t->EndPos == 2 * GiB - 1;
      const bool around4 = t->StartPos == 4 * GiB || t->EndPos == 4 * GiB - 1;
      if (around2 || around4 || t->IsLastSlice()) continue;
      t->DownloadedPos = t->EndPos;
      t->status = kTaskComplete;
    }
    ASSERT_TRUE(m.saveTaskToFile());
  }
  {
    // The local file holds what the task file says (sparse: its bytes are not checked here).
    platform::CPositionedFile f;
    ASSERT_EQ(f.Open(out()), 0);
    ASSERT_TRUE(f.Truncate(size));
  }
  EXPECT_EQ(Download(server_.Url()), ERR_SUCCESS);
  EXPECT_EQ(platform::FileSize64(out()), size);
  // The five missing slices, not the file; helpers at the end may cut a transfer whose bytes were
  // already on the way (up to a socket buffer each on loopback), so the bound leaves room for that.
  EXPECT_LT(server_.bodyBytesSent(), 8 * 4194304);
  FILE* f = fopen(out().c_str(), "rb");
  ASSERT_NE(f, nullptr);
  for (int64_t at : {2 * GiB - 4194304, 2 * GiB - 1, 2 * GiB, 4 * GiB - 3, 4 * GiB + 4194304 - 1000, size - 1000}) {
    std::string got(std::min<int64_t>(1000, size - at), '\0');
    ASSERT_EQ(fseeko(f, at, SEEK_SET), 0);
    ASSERT_EQ(fread(&got[0], 1, got.size(), f), got.size());
    EXPECT_EQ(got, PatternBytes(at, got.size())) << at;
  }
  fclose(f);
}

TEST_F(Loopback, KilledDownloadResumesToAnIdenticalFile) {
  const int64_t size = 6 * 1000 * 1000;
  RangeServer::Options o{size};
  o.bytesPerSecond = 1500000;
  server_.Set(o);
  std::vector<std::string> args = {KVGET_PATH, "--slice-size", "262144", server_.Url(), out()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
  // Until a good part is on disk and saved.
  for (int i = 0; i < 200 && server_.bodyBytesSent() < size / 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  const int64_t firstRun = server_.bodyBytesSent();
  ASSERT_LT(firstRun, size);
  o.bytesPerSecond = 0;
  server_.Set(o);
  ProcessResult r = RunProcess({KVGET_PATH, "--slice-size", "262144", server_.Url(), out()}, 60000);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(SameAsServed(size));
  // Only what arrived after the last save is fetched again.
  const int64_t refetched = server_.bodyBytesSent() - size;
  EXPECT_LT(refetched, 1000 * 1000) << "fetched twice: " << refetched;
  // The task file stays and says the file is complete, for the next run.
  const std::vector<SavedSlice> saved = SavedSlices(taskFile());
  ASSERT_FALSE(saved.empty());
  for (const SavedSlice& slice : saved) EXPECT_EQ(slice.status, 1);
}

TEST_F(Loopback, KvgetExitCodes) {
  const int64_t size = 100 * 1000;
  server_.Set({size});
  const std::map<std::string, std::string> env;
  const std::string good = MD5String(PatternBytes(0, size));
  ProcessResult ok = RunProcess({KVGET_PATH, "--md5", good, server_.Url(), out()}, 60000, env);
  EXPECT_EQ(ok.exitCode, 0) << ok.output;
  std::remove(out().c_str());
  ProcessResult bad = RunProcess({KVGET_PATH, "--md5", std::string(32, 'a'), server_.Url(), out()}, 60000, env);
  EXPECT_EQ(bad.exitCode, 3) << bad.output;
  RangeServer::Options gone{size};
  gone.status = 404;
  server_.Set(gone);
  std::remove(out().c_str());
  ProcessResult missing = RunProcess({KVGET_PATH, "--attempts", "1", server_.Url("/x"), out()}, 60000, env);
  EXPECT_EQ(missing.exitCode, ERR_REMOTE_REFUSED) << missing.output;
  EXPECT_EQ(RunProcess({KVGET_PATH, "--threads", "x", server_.Url(), out()}).exitCode, 2);
  EXPECT_EQ(RunProcess({KVGET_PATH, "file:///etc/passwd", out()}).exitCode, 2);
}

// A machine with only the loopback interface up still downloads from itself. The case runs again
// inside a network namespace of its own, where loopback is the only interface there is.
TEST_F(Loopback, LoopbackDownloadNeedsNoOtherInterface) {
  if (std::getenv("KV_INSIDE_LOOPBACK_ONLY")) {
    platform::SetNetworkAliveProbe(nullptr);
    ASSERT_FALSE(platform::IsNetworkAlive()) << "an interface besides loopback is up";
    const int64_t size = 300 * 1000;
    server_.Set({size});
    EXPECT_EQ(Download(server_.Url()), ERR_SUCCESS);
    EXPECT_TRUE(SameAsServed(size));
    return;
  }
  if (geteuid() != 0 || RunProcess({"/usr/bin/unshare", "-n", "/bin/true"}).exitCode != 0)
    GTEST_SKIP() << "no network namespace for this user";
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  ProcessResult r = RunProcess({"/usr/bin/unshare", "-n", "/bin/sh", "-c",
                                "ip link set lo up && exec \"$0\" --gtest_filter=Loopback.LoopbackDownloadNeedsNoOtherInterface",
                                self},
                               60000, {{"KV_INSIDE_LOOPBACK_ONLY", "1"}});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

TEST_F(Loopback, KvgetRefusesWhatNoAttemptCanMendAndLeavesNothing) {
  server_.Set({100 * 1000});
  ASSERT_TRUE(WriteFile(dir_ / "plain", "x"));
  ASSERT_EQ(mkdir((dir_ / "folder").c_str(), 0700), 0);
  const struct {
    std::string url, output, words;
  } cases[] = {
      {server_.Url(), dir_ / "missing/pkg.bin", "does not exist"},
      {server_.Url(), dir_ / "plain/pkg.bin", "does not exist"},
      {server_.Url(), dir_ / "folder", "is a folder"},
      {"ftp://127.0.0.1/pkg.bin", out(), "http"},
      {"http://[::1/pkg.bin", out(), "well-formed"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.url + " " + k.output);
    ProcessResult r = RunProcess({KVGET_PATH, k.url, k.output}, 20000);
    EXPECT_EQ(r.exitCode, 2) << r.output;
    EXPECT_NE(r.output.find("failed (code 2): "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(k.words), std::string::npos) << r.output;
    EXPECT_FALSE(platform::PathExists(Utf8ToWide(k.output + ".xml")));
  }
  EXPECT_FALSE(platform::PathExists(Utf8ToWide(dir_ / "missing")));
  EXPECT_TRUE(platform::IsDirectory(Utf8ToWide(dir_ / "folder")));
  EXPECT_FALSE(platform::PathExists(Utf8ToWide(out())));
  EXPECT_EQ(server_.getCount() + server_.headCount(), 0);
}

// What another user plants where kvget writes (OUTPUT, OUTPUT.xml, the KVGET_LOG file), and the
// links they point elsewhere: refused with code 4 and a line naming the file, before anything is
// written or asked of the server. Files of its own, and a shared folder that is sticky, go on.
TEST_F(Loopback, KvgetWritesOnlyIntoFilesOfItsOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "planting another user's files needs root";
  const int64_t size = 100 * 1000;
  server_.Set({size});
  const std::string victim = dir_ / "victim";  // a file of ours that a link points at
  ASSERT_TRUE(WriteFile(victim, "the victim's own"));
  auto theirs = [](const std::string& path, const std::string& text) {
    WriteFile(path, text);
    chown(path.c_str(), 65534, 65534);
    chmod(path.c_str(), 0666);
  };
  struct Case {
    const char* what;
    std::function<void(const std::string& folder)> plant;
    int code;
    const char* words;
  } cases[] = {
      {"output of another user, open to all", [&](const std::string& f) { theirs(f + "/pkg.bin", "planted"); }, 4,
       "pkg.bin belongs to another user"},
      {"output of ours that others may write",
       [](const std::string& f) {
         WriteFile(f + "/pkg.bin", "planted");
         chmod((f + "/pkg.bin").c_str(), 0664);
       },
       4, "pkg.bin can be written by other users (mode 0664)"},
      {"output is a link", [&](const std::string& f) { symlink(victim.c_str(), (f + "/pkg.bin").c_str()); }, 4,
       "pkg.bin is a symbolic link"},
      {"task file is a link", [&](const std::string& f) { symlink(victim.c_str(), (f + "/pkg.bin.xml").c_str()); }, 4,
       "pkg.bin.xml is a symbolic link"},
      {"task file of another user", [&](const std::string& f) { theirs(f + "/pkg.bin.xml", "planted"); }, 4,
       "pkg.bin.xml belongs to another user"},
      {"log is a link", [&](const std::string& f) { symlink(victim.c_str(), (f + "/kvget.log").c_str()); }, 4,
       "kvget.log is a symbolic link"},
      {"log of another user, open to all", [&](const std::string& f) { theirs(f + "/kvget.log", "planted"); }, 4,
       "kvget.log belongs to another user"},
      {"folder open to all, not sticky", [](const std::string& f) { chmod(f.c_str(), 0777); }, 4,
       "can be written by anyone and is not sticky (mode 0777)"},
      {"folder open to all and sticky", [](const std::string& f) { chmod(f.c_str(), 01777); }, 0, ""},
      {"an earlier log of ours", [](const std::string& f) { WriteFile(f + "/kvget.log", "earlier\n"); }, 0, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = dir_ / ("case" + std::to_string(++n));
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    c.plant(folder);
    const std::string output = folder + "/pkg.bin", log = folder + "/kvget.log";
    std::string before[3];
    for (int i = 0; i < 3; ++i) ReadFile(std::vector<std::string>{output, output + ".xml", log}[i], before[i]);
    const int64_t asked = server_.getCount() + server_.headCount();

    ProcessResult r = RunProcess({KVGET_PATH, server_.Url(), output}, 60000, {{"KVGET_LOG", log}});
    EXPECT_EQ(r.exitCode, c.code) << r.output;
    std::string text;
    EXPECT_TRUE(ReadFile(victim, text) && text == "the victim's own");
    if (c.code != 0) {
      EXPECT_NE(r.output.find("kvget: failed (code 4): "), std::string::npos) << r.output;
      EXPECT_NE(r.output.find(c.words), std::string::npos) << r.output;
      EXPECT_EQ(server_.getCount() + server_.headCount(), asked);
      // What was there is as it was, and nothing new was made.
      for (int i = 0; i < 3; ++i) {
        text.clear();
        ReadFile(std::vector<std::string>{output, output + ".xml", log}[i], text);
        EXPECT_EQ(text, before[i]) << i;
      }
    } else {
      EXPECT_TRUE(ReadFile(output, text) && text == PatternBytes(0, size));
      ASSERT_TRUE(ReadFile(log, text));
      EXPECT_EQ(text.rfind(before[2], 0), 0u);  // appended to
      EXPECT_GT(text.size(), before[2].size() + 100) << text;
    }
  }
}

// No trusted CA certificate anywhere: an https download is refused before anything is written,
// --cacert is the way out, and plain http does not need one.
TEST_F(Loopback, KvgetWithoutATrustStoreNeedsACaFileForHttps) {
  const int64_t size = 100 * 1000;
  server_.Set({size});
  LoopbackServer tls(true);
  const std::string body = PatternBytes(0, size);
  tls.server().Get("/pkg.bin", [&body](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  ASSERT_TRUE(tls.Start());
  ScopedTempDir noStore;
  ScopedTrustStore store(noStore.path());
  const std::map<std::string, std::string> env;

  ProcessResult r = RunProcess({KVGET_PATH, tls.Url() + "/pkg.bin", out()}, 60000, env);
  EXPECT_EQ(r.exitCode, 2) << r.output;
  EXPECT_NE(r.output.find("kvget: failed (code 2): no trusted CA certificates on this machine: none of SSL_CERT_FILE, "
                          "SSL_CERT_DIR, " + noStore.path() + "/etc/ssl/certs/ca-certificates.crt"),
            std::string::npos) << r.output;
  EXPECT_NE(r.output.find("install the ca-certificates package or name a CA file with --cacert"), std::string::npos);
  EXPECT_FALSE(platform::PathExists(Utf8ToWide(out())));
  EXPECT_FALSE(platform::PathExists(Utf8ToWide(taskFile())));

  r = RunProcess({KVGET_PATH, "--cacert", PkiDir() + "/ca.pem", tls.Url() + "/pkg.bin", out()}, 60000, env);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  std::string got;
  EXPECT_TRUE(ReadFile(out(), got) && got == body);

  r = RunProcess({KVGET_PATH, server_.Url(), dir_ / "plain.bin"}, 60000, env);
  EXPECT_EQ(r.exitCode, 0) << r.output;
}

TEST_F(Loopback, KvgetShowsProgressOnlyOnATerminalAndSkipsAFinishedFile) {
  const int64_t size = 2 * 1000 * 1000;
  RangeServer::Options o{size};
  o.bytesPerSecond = 2000000;
  server_.Set(o);
  const std::map<std::string, std::string> env;
  // Standard error to a pipe: no progress.
  ProcessResult piped = RunProcess({KVGET_PATH, server_.Url(), out()}, 60000, env);
  ASSERT_EQ(piped.exitCode, 0) << piped.output;
  EXPECT_EQ(piped.output.find('\r'), std::string::npos) << piped.output;
  EXPECT_EQ(piped.output.find("ETA"), std::string::npos) << piped.output;
  ASSERT_TRUE(SameAsServed(size));
  // The finished file with its task file is not fetched again.
  const int requests = server_.getCount() + server_.headCount();
  ProcessResult again = RunProcess({KVGET_PATH, server_.Url(), out()}, 60000, env);
  EXPECT_EQ(again.exitCode, 0) << again.output;
  EXPECT_NE(again.output.find("already complete"), std::string::npos) << again.output;
  EXPECT_EQ(server_.getCount() + server_.headCount(), requests);
  // On a terminal (a pseudo-terminal made by script(1)) the progress line shows, unless --quiet.
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "--quiet" : "terminal");
    std::remove(out().c_str());
    std::remove(taskFile().c_str());
    const std::string command = std::string(KVGET_PATH) + (quiet ? " --quiet " : " ") + server_.Url() + " " + out();
    ProcessResult tty = RunProcess({"/usr/bin/script", "-qec", command, "/dev/null"}, 60000, env);
    EXPECT_EQ(tty.exitCode, 0) << tty.output;
    EXPECT_EQ(tty.output.find("ETA") != std::string::npos, !quiet) << tty.output;
    EXPECT_EQ(tty.output.find("100.0%") != std::string::npos, !quiet) << tty.output;
  }
}

// A server whose listen queue is full: the connection is never established.
TEST_F(Loopback, KvgetConnectTimeoutBoundsTheSizeCheck) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 0), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(c);
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/pkg.bin";
  const auto start = std::chrono::steady_clock::now();
  ProcessResult r = RunProcess({KVGET_PATH, "--attempts", "1", "--connect-timeout", "1", url, out()}, 45000);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (int c : fillers) close(c);
  close(fd);
  EXPECT_FALSE(r.timedOut);
  EXPECT_NE(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("failed (code "), std::string::npos) << r.output;
  EXPECT_LT(seconds, 25) << r.output;
}

namespace {

// kvget's environment with a desktop whose manual proxy for `scheme` is 127.0.0.1:port, bypassed
// for `ignoreHosts` (a GVariant string array), read from a settings key file of its own.
std::map<std::string, std::string> DesktopProxyEnv(const std::string& dir, const std::string& scheme, int port,
                                                   const std::string& ignoreHosts) {
  const std::string config = dir + "/config";
  EXPECT_EQ(RunProcess({"/bin/mkdir", "-p", config + "/glib-2.0/settings"}).exitCode, 0);
  EXPECT_TRUE(WriteFile(config + "/glib-2.0/settings/keyfile",
                        "[system/proxy]\nmode='manual'\nignore-hosts=" + ignoreHosts + "\n\n[system/proxy/" + scheme +
                            "]\nhost='127.0.0.1'\nport=" + std::to_string(port) + "\n"));
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    EXPECT_EQ(std::getenv(name), nullptr) << name << " is set for the tests";
  return {{"GSETTINGS_BACKEND", "keyfile"}, {"XDG_CONFIG_HOME", config}};
}

// A loopback proxy that speaks only CONNECT: it tunnels to 127.0.0.1 at the asked port and keeps
// what it was asked for.
class ConnectProxy {
 public:
  ~ConnectProxy() { Stop(); }
  bool Start() {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 16) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return false;
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::lock_guard<std::mutex> lock(mutex_);
        fds_.push_back(fd);
        conns_.emplace_back([this, fd] { Tunnel(fd); });
      }
    });
    return true;
  }
  void Stop() {
    if (listen_ < 0) return;
    shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    close(listen_);
    listen_ = -1;
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    for (auto& t : conns_) t.join();
    for (int fd : fds_) close(fd);
  }
  int port() const { return port_; }
  std::vector<std::string> asked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }

 private:
  void Tunnel(int client) {
    std::string head;
    char buf[16384];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(client, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    std::string target;
    if (head.compare(0, 8, "CONNECT ") == 0) target = head.substr(8, head.find(' ', 8) - 8);
    const std::string::size_type colon = target.rfind(':');
    if (colon == std::string::npos) return;
    int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(target.substr(colon + 1))));
    if (connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(upstream);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      asked_.push_back(target);
      fds_.push_back(upstream);
    }
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    send(client, ok.data(), ok.size(), MSG_NOSIGNAL);
    const std::string rest = head.substr(head.find("\r\n\r\n") + 4);
    if (!rest.empty()) send(upstream, rest.data(), rest.size(), MSG_NOSIGNAL);
    pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    for (;;) {
      if (poll(p, 2, 10000) <= 0) break;
      int from = (p[0].revents & (POLLIN | POLLHUP | POLLERR)) ? 0 : 1;
      ssize_t n = recv(p[from].fd, buf, sizeof buf, 0);
      if (n <= 0 || send(p[1 - from].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    shutdown(client, SHUT_RDWR);
    shutdown(upstream, SHUT_RDWR);
  }

  int listen_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> conns_;
  std::vector<int> fds_;
  std::vector<std::string> asked_;
};

}  // namespace

// The desktop's manual proxy carries the transfers: the address's host does not resolve, only
// the proxy (the range server, which takes the proxy form of a request) knows it.
TEST_F(Loopback, KvgetGoesThroughTheDesktopProxy) {
  const int64_t size = 300 * 1000;
  server_.Set({size});
  ProcessResult r = RunProcess({KVGET_PATH, "http://kvget-proxy-test.invalid/pkg.bin", out()}, 60000,
                               DesktopProxyEnv(dir_.path(), "http", server_.port(), "@as []"));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(SameAsServed(size));
}

// For https the desktop's proxy is asked to CONNECT, unless the host is in its bypass list.
TEST_F(Loopback, KvgetTunnelsHttpsThroughTheDesktopProxy) {
  const int64_t size = 300 * 1000;
  LoopbackServer tls(true);
  const std::string body = PatternBytes(0, size);
  tls.server().Get("/pkg.bin", [&body](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  ASSERT_TRUE(tls.Start());
  const struct {
    const char* ignoreHosts;
    bool tunnelled;
  } cases[] = {{"@as []", true}, {"['*.example.com', 'localhost']", false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.ignoreHosts);
    ConnectProxy proxy;
    ASSERT_TRUE(proxy.Start());
    std::remove(out().c_str());
    std::remove(taskFile().c_str());
    ProcessResult r = RunProcess({KVGET_PATH, "--cacert", PkiDir() + "/ca.pem", tls.Url() + "/pkg.bin", out()}, 60000,
                                 DesktopProxyEnv(dir_.path(), "https", proxy.port(), k.ignoreHosts));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_TRUE(SameAsServed(size));
    const std::vector<std::string> asked = proxy.asked();
    if (k.tunnelled) {
      ASSERT_FALSE(asked.empty());
      EXPECT_EQ(asked.front(), tls.HostPort("localhost"));
    } else {
      EXPECT_TRUE(asked.empty());
    }
    proxy.Stop();
  }
  tls.Stop();
}

TEST_F(Loopback, SpeedTestChoosesTheFastestCandidate) {
  RangeServer slow;
  ASSERT_TRUE(slow.Start());
  RangeServer::Options s{5 * 1000 * 1000};
  s.bytesPerSecond = 20000;
  slow.Set(s);
  server_.Set({5 * 1000 * 1000});
  RemotePathContext ctx;
  ctx.softwareName = L"Speed Test Product";
  ctx.downloadDir = Utf8ToWide(dir_.path());
  ctx.speedTestStepMs = 100;
  std::vector<int> progress;
  ctx.setProgress = [&progress](int p) { progress.push_back(p); };
  const std::vector<std::wstring> urls = {Utf8ToWide(slow.Url("/a.bin")), Utf8ToWide(server_.Url("/b.bin"))};
  EXPECT_EQ(checkRemotePath(urls, 0, ctx), urls[1]);
  EXPECT_EQ(progress, (std::vector<int>{1, 2, 3, 5, 5, 6, 7, 8, 10, 10}));
  EXPECT_FALSE(platform::FileSize64(dir_ / "temp") >= 0);
  EXPECT_FALSE(platform::FileSize64(dir_ / "temp.xml") >= 0);
}
