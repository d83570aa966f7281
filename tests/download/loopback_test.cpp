// The download routine against a loopback server that misbehaves on purpose. Every case ends
// with the served bytes on disk, or with a failure and no wrong bytes.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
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
  CDownLoadImpl::SetProgressHandler([&progress](int64_t d, int64_t t) { progress.push_back({d, t}); });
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
  CDownLoadImpl::SetProgressHandler(nullptr);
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
  const Case cases[] = {
      // The dropped slice fails; the attempt ends by the stall rule and the next one finishes it.
      {"connection dropped mid-slice", dropped, {ERR_NO_SPEED, ERR_SUCCESS}, true},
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
  SetLimit(&DownloadLimits::stallTimeoutMs, 1000);
  DownloadLimits l = GetDownloadLimits();
  l.threadCount = 1;
  SetDownloadLimits(l);
  const int64_t size = 4 * 65536 + 100;
  RangeServer::Options o{size};
  o.dropAfterBytes = 65535;  // the first slice's answer stops before its last byte
  o.dropCount = 1;
  server_.Set(o);
  EXPECT_EQ(Download(server_.Url()), ERR_NO_SPEED);
  auto slices = SavedSlices(taskFile());
  ASSERT_FALSE(slices.empty());
  // Saved as DownloadedPos = EndPos, as the task file has it, but not complete.
  EXPECT_EQ(slices[0].downloaded, slices[0].end);
  EXPECT_EQ(slices[0].status, kTaskFailed);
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
    CDownloadTaskManager m(server_.Url(), out(), taskFile());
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

TEST_F(Loopback, SlowServerSlicesTimeOutAndLaterAttemptsContinue) {
  SetLimit(&DownloadLimits::stallTimeoutMs, 1200);
  DownloadLimits l = GetDownloadLimits();
  l.sliceTimeoutSec = 1;
  SetDownloadLimits(l);
  const int64_t size = 4 * 65536;
  RangeServer::Options o{size};
  o.bytesPerSecond = 40000;  // each slice needs longer than its time limit
  server_.Set(o);
  std::vector<int> results = DownloadAttempts(server_.Url(), 1);
  EXPECT_EQ(results.front(), ERR_NO_SPEED);
  auto slices = SavedSlices(taskFile());
  int64_t progressed = 0;
  for (const auto& s : slices) progressed += s.downloaded - s.start;
  EXPECT_GT(progressed, 0);  // bytes of timed-out slices are kept
  o.bytesPerSecond = 0;
  server_.Set(o);
  EXPECT_EQ(Download(server_.Url()), ERR_SUCCESS);
  EXPECT_TRUE(SameAsServed(size));
  EXPECT_LT(server_.bodyBytesSent(), 2 * size);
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
  CDownloadTaskManager m(server_.Url("/other.bin"), out() + "2", out() + "2.xml");
  CURLcode code = CURLE_OK;
  std::string cdn;
  EXPECT_EQ(m.getContentLength(code, cdn, 1), size);
  EXPECT_EQ(cdn, "Hit from cloudfront");
  // Cached now: no request, empty CDN text, code untouched.
  const int heads = server_.headCount();
  code = CURLE_COULDNT_CONNECT;
  CDownloadTaskManager again(server_.Url("/other.bin"), out() + "2", out() + "2.xml");
  EXPECT_EQ(again.getContentLength(code, cdn, 1), size);
  EXPECT_EQ(cdn, "");
  EXPECT_EQ(code, CURLE_COULDNT_CONNECT);
  EXPECT_EQ(server_.headCount(), heads);
}

TEST_F(Loopback, CdnAddressGivenUpAfterRepeatedFailures) {
  // Failed requests carry over between attempts, so a CDN address that keeps failing ends with 11.
  SetLimit(&DownloadLimits::stallTimeoutMs, 500);
  const int64_t size = 2 * 65536;
  RangeServer::Options o{size};
  o.dropAfterBytes = 100;
  o.dropCount = 1000;
  server_.Set(o);
  const std::string url = "http://dl.localhost:" + std::to_string(server_.port()) + "/file.bin";
  // Two slices fail once per attempt: after the fourth failure each, 8 > 3 x 2.
  EXPECT_EQ(DownloadAttempts(url, 4), (std::vector<int>{ERR_NO_SPEED, ERR_NO_SPEED, ERR_NO_SPEED, ERR_CDN_FAIL}));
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
  CSingleUserLog::GetInstance().Slice_size = 0;
  server_.Set({size});
  {
    CDownloadTaskManager m(server_.Url(), out(), taskFile());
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
  EXPECT_LT(server_.bodyBytesSent(), 6 * 4194304);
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
  std::string fake = "KV_FAKE_NETWORK=up";
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(&fake[0]);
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
  ProcessResult r = RunProcess({KVGET_PATH, "--slice-size", "262144", server_.Url(), out()}, 60000,
                               {{"KV_FAKE_NETWORK", "up"}});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(SameAsServed(size));
  // Only what arrived after the last save is fetched again.
  const int64_t refetched = server_.bodyBytesSent() - size;
  EXPECT_LT(refetched, 1000 * 1000) << "fetched twice: " << refetched;
  EXPECT_FALSE(platform::FileSize64(taskFile()) >= 0);  // kvget removes the finished task file
}

TEST_F(Loopback, KvgetExitCodes) {
  const int64_t size = 100 * 1000;
  server_.Set({size});
  const std::map<std::string, std::string> env = {{"KV_FAKE_NETWORK", "up"}};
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
  server_.Set({size});
  ProcessResult down = RunProcess({KVGET_PATH, "--attempts", "1", server_.Url(), out()}, 60000,
                                  {{"KV_FAKE_NETWORK", "down"}});
  EXPECT_EQ(down.exitCode, ERR_NETWORK) << down.output;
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
