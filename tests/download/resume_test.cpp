// Resuming a download, and the answers that end one at once. The local file, not the task file,
// says what is on disk; only a proven change of the remote file discards progress; answers that
// no repetition mends end the download without retries; sizes from the server are bounded by
// the disk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include "DownloadFixture.h"
#include "download/DownloadHost.h"
#include "download/TaskManager.h"
#include "platform/FileSystem.h"
#include "platform/PositionedFile.h"

using namespace kvtest;

namespace {

struct Saved {
  int64_t downloaded;
  int status;
  int requests;
};
std::vector<Saved> SavedTasks(const std::string& taskFile) {
  CDownloadTaskManager m("http://unused.localhost/x", "/nonexistent", taskFile);
  m.loadTaskFromFile(0);
  std::vector<Saved> out;
  for (const auto& t : m.tasks()) out.push_back({t->DownloadedPos.load(), t->status.load(), t->RequestTimes.load()});
  return out;
}

class Resume : public DownloadFixture {
 protected:
  // A download of `url` stopped half-way: the slices of the first half complete with the bytes
  // of that version on disk, the rest untouched; each unfinished slice with `requests` failures.
  void PlantHalfDone(const std::string& url, int64_t size, int version = 1, int requests = 0) {
    MarkRemoteStale(url);
    CDownloadTaskManager m(url, out(), taskFile(), Context());
    ASSERT_EQ(m.generateDownloadTask(false, "", 0), ERR_SUCCESS);
    int64_t written = 0;
    for (auto& t : m.tasks()) {
      if (t->EndPos < size / 2) {
        t->DownloadedPos = t->EndPos;
        t->status = kTaskComplete;
        written = t->EndPos + 1;
      } else {
        t->RequestTimes = requests;
      }
    }
    ASSERT_GT(written, 0);
    ASSERT_TRUE(WriteFile(out(), PatternBytes(0, static_cast<size_t>(written), version)));
    ASSERT_TRUE(m.saveTaskToFile());
    // The process remembers the size and version it learnt, as after an interrupted attempt.
  }
  int CompleteSlices() {
    int n = 0;
    for (const Saved& s : SavedTasks(taskFile())) n += s.status == kTaskComplete;
    return n;
  }
};

}  // namespace

TEST_F(Resume, TheLocalFileIsCheckedBeforeTheTaskFile) {
  const int64_t size = 1000 * 1000;
  server_.Set({size});
  struct Case {
    const char* what;
    int64_t keep;  // bytes of the partial file left, -1: the file deleted
    int64_t maxFetched;
  } cases[] = {
      {"partial file deleted", -1, size + 2 * 65536},
      {"partial file cut to a quarter", size / 4, size - size / 4 + 2 * 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlantHalfDone(server_.Url(), size);
    if (c.keep < 0) {
      ASSERT_EQ(std::remove(out().c_str()), 0);
    } else {
      ASSERT_EQ(truncate(out().c_str(), c.keep), 0);
    }
    const int64_t before = server_.bodyBytesSent();
    EXPECT_EQ(Download(server_.Url()), ERR_SUCCESS);
    EXPECT_TRUE(SameAsServed(size));
    EXPECT_LE(server_.bodyBytesSent() - before, c.maxFetched);
    std::remove(out().c_str());
    std::remove(taskFile().c_str());
  }
}

// Keeps the labels of the engine's events.
class RecordingHost : public CStandaloneDownloadHost {
 public:
  RecordingHost() : CStandaloneDownloadHost(0, 65536) {}
  int AddUserEvent(const char*, const char*, const char* label, EnumReportWait) override {
    std::lock_guard<std::mutex> lock(mutex_);
    labels_.push_back(label ? label : "");
    return 0;
  }
  std::vector<std::string> labels() {
    std::lock_guard<std::mutex> lock(mutex_);
    return labels_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> labels_;
};

TEST_F(Resume, AnUnknownSizeKeepsTheProgress) {
  RecordingHost host;
  session_.host = &host;
  const int64_t size = 1000 * 1000;
  server_.Set({size});
  PlantHalfDone(server_.Url(), size);
  const int complete = CompleteSlices();
  RangeServer::Options failing{size};
  failing.status = 500;
  server_.Set(failing);
  EXPECT_EQ(Download(server_.Url()), ERR_GET_LENGTH);
  EXPECT_EQ(CompleteSlices(), complete);
  EXPECT_EQ(platform::FileSize64(out()), static_cast<int64_t>(complete) * 65536);

  server_.Set({size});
  const int64_t before = server_.bodyBytesSent();
  EXPECT_EQ(Download(server_.Url()), ERR_SUCCESS);
  EXPECT_TRUE(SameAsServed(size));
  EXPECT_LT(server_.bodyBytesSent() - before, size - complete * 65536 + 65536);
  // Nothing was found wrong with the task file.
  for (const std::string& label : host.labels()) {
    EXPECT_NE(label, "DL025");
    EXPECT_NE(label, "DL026");
  }
}

TEST_F(Resume, AChangedRemoteFileIsNeverSplicedIntoTheOldOne) {
  // The server serves ranges whatever If-Range says, so only the size query on resume and the
  // version each answer names can tell the versions apart.
  const int64_t size = 1000 * 1000;
  struct Case {
    const char* what;
    std::string etag1, date1, etag2, date2;
    int changeAfterGets;  // -1: the file changed between the attempts
    bool ignoreIfRange = true;
  } cases[] = {
      {"new ETag between attempts", "\"v1\"", "", "\"v2\"", "", -1},
      {"new date between attempts", "", "Mon, 07 Dec 2026 10:00:00 GMT", "", "Tue, 08 Dec 2026 10:00:00 GMT", -1},
      {"new ETag in the middle of the attempt", "\"v1\"", "", "\"v2\"", "", 3},
      // If-Range honoured: the whole new file comes back, which is a new version, not a server
      // without ranges.
      {"new ETag in the middle, If-Range honoured", "\"v1\"", "", "\"v2\"", "", 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(out().c_str());
    std::remove(taskFile().c_str());
    MarkRemoteStale(server_.Url());  // what an earlier case learnt of the address is no more
    RangeServer::Options v1{size};
    v1.etag = c.etag1;
    v1.lastModified = c.date1;
    v1.ignoreIfRange = c.ignoreIfRange;
    server_.Set(v1);
    RangeServer::Options v2 = v1;
    v2.version = 2;
    v2.etag = c.etag2;
    v2.lastModified = c.date2;
    if (c.changeAfterGets < 0) {
      PlantHalfDone(server_.Url(), size);
      server_.Set(v2);
    } else {
      v1.changeAfterGets = c.changeAfterGets;
      v1.versionAfterProbe = 2;
      v1.etagAfterProbe = c.etag2;
      server_.Set(v1);
    }
    EXPECT_EQ(Download(server_.Url()), ERR_SUCCESS);
    EXPECT_TRUE(SameAsServed(size, 2));
    EXPECT_GT(SavedTasks(taskFile()).size(), 1u);  // in slices, not in one stream
  }
}

TEST_F(Resume, SlicesUseTheAddressGivenNow) {
  const int64_t size = 1000 * 1000;
  RangeServer moved;
  ASSERT_TRUE(moved.Start());
  moved.Set({size});
  server_.Set({size});
  PlantHalfDone(server_.Url("/old.bin"), size);
  server_.Stop();  // the old address is gone; the same file is elsewhere now
  EXPECT_EQ(Download(moved.Url("/new.bin")), ERR_SUCCESS);
  EXPECT_TRUE(SameAsServed(size));
  EXPECT_LT(moved.bodyBytesSent(), size);
}

TEST_F(Resume, FailedRequestsCountDownWhenTheAddressDelivers) {
  const int64_t size = 1000 * 1000;
  server_.Set({size});
  const std::string url = "http://dl.localhost:" + std::to_string(server_.port()) + "/file.bin";
  PlantHalfDone(url, size, 1, 3);
  EXPECT_EQ(Download(url), ERR_SUCCESS);
  for (const Saved& s : SavedTasks(taskFile())) {
    EXPECT_EQ(s.status, kTaskComplete);
    EXPECT_EQ(s.requests, 0);
  }
}

TEST_F(Resume, LeftoverTemporaryTaskFilesAreRemoved) {
  server_.Set({200 * 1000});
  const std::string leftover = taskFile() + ".tmp-Ab12Cd";
  ASSERT_TRUE(WriteFile(leftover, "<TaskInfo>"));
  ASSERT_TRUE(WriteFile(out() + ".tmp-Zz9", "not ours"));
  EXPECT_EQ(Download(server_.Url()), ERR_SUCCESS);
  EXPECT_FALSE(platform::PathExists(Utf8ToWide(leftover)));
  EXPECT_TRUE(platform::PathExists(Utf8ToWide(out() + ".tmp-Zz9")));
}

// A damaged task file is set aside and the download starts over. When it cannot be set aside
// (every set-aside name taken, the oldest by a folder, which is never dropped) it stays as it was:
// the download still completes, without saving its progress over it.
TEST_F(Resume, ADamagedTaskFileIsSetAsideAndTheDownloadStartsOver) {
  const int64_t size = 1000 * 1000;
  server_.Set({size});
  std::string deep;
  for (int i = 0; i < 1001; ++i) deep += "<a>";
  const std::string outOfRange =
      "<TaskInfo><TasksCount>1</TasksCount><ContentLength>9223372036854775807</ContentLength></TaskInfo>";
  const std::string oversized = "<TaskInfo>" + std::string(5 * 1048576, ' ') + "</TaskInfo>";
  const struct {
    const char* what;
    std::string damaged;
    bool blocked;
  } cases[] = {
      {"cut short", "<TaskInfo><Task><StartPos>0</Sta", false},
      {"nested too deep", deep, false},
      {"a size out of range", outOfRange, false},
      {"larger than any task file", oversized, false},
      {"cut short, cannot be set aside", "<TaskInfo><Task><StartPos>0</Sta", true},
      {"a size out of range, cannot be set aside", outOfRange, true},
      {"larger than any task file, cannot be set aside", oversized, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (int n = 0; n <= platform::kSetAsideCopies; ++n)
      RunProcess({"/bin/rm", "-rf", platform::SetAsideName(taskFile(), n)});
    PlantHalfDone(server_.Url(), size);
    ASSERT_TRUE(WriteFile(taskFile(), c.damaged));
    if (c.blocked) {
      ASSERT_TRUE(BlockSetAside(taskFile()));
    }
    EXPECT_EQ(Download(server_.Url()), ERR_SUCCESS);
    EXPECT_TRUE(SameAsServed(size));
    std::string kept;
    if (c.blocked) {
      EXPECT_TRUE(ReadFile(taskFile(), kept));
      EXPECT_TRUE(kept == c.damaged) << kept.substr(0, 80);
      EXPECT_TRUE(SetAsideNamesUntouched(taskFile()));
    } else {
      EXPECT_TRUE(ReadFile(taskFile() + ".corrupt", kept));
      EXPECT_TRUE(kept == c.damaged) << kept.substr(0, 80);
    }
  }
}

class EndsAtOnce : public DownloadFixture {};

TEST_F(EndsAtOnce, AnswersNoRepetitionMends) {
  struct Case {
    const char* what;
    int status;        // of every answer, 0: none
    std::string path;  // on the server, or a whole address
    int expected;
    long httpStatus;
    int maxRequests;
  } cases[] = {
      {"404", 404, "/file.bin", ERR_REMOTE_REFUSED, 404, 2},
      {"410", 410, "/file.bin", ERR_REMOTE_REFUSED, 410, 2},
      {"401", 401, "/file.bin", ERR_REMOTE_REFUSED, 401, 2},
      {"403", 403, "/file.bin", ERR_REMOTE_REFUSED, 403, 2},
      // curl follows five redirects per probe; one probe, not ten.
      {"redirect loop", 0, "/loop/a", ERR_TOO_MANY_REDIRECTS, 302, 6},
      {"malformed address", 0, "http://[127.0.0.1/file.bin", ERR_BAD_URL, 0, 0},
      {"scheme not spoken", 0, "gopher://127.0.0.1/file.bin", ERR_BAD_URL, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RangeServer::Options o{100 * 1000};
    o.status = c.status;
    server_.Set(o);
    const int requests = server_.headCount() + server_.getCount();
    const auto t0 = std::chrono::steady_clock::now();
    const std::string url = c.path[0] == '/' ? server_.Url(c.path) : c.path;
    EXPECT_EQ(Download(url), c.expected);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
    EXPECT_LE(server_.headCount() + server_.getCount() - requests, c.maxRequests);
    const DownloadFailure failure = last_.failure;
    EXPECT_EQ(failure.code, c.expected);
    EXPECT_EQ(failure.httpStatus, c.httpStatus);
    if (c.httpStatus) {
      EXPECT_EQ(failure.host, "127.0.0.1");
    }
    EXPECT_FALSE(platform::PathExists(Utf8ToWide(taskFile())));
    EXPECT_FALSE(platform::PathExists(Utf8ToWide(out())));
  }
}

TEST_F(EndsAtOnce, ACertificateThatDoesNotVerify) {
  // Served over TLS with the tests' own authority, which this download does not trust.
  LoopbackServer tls(true);
  int requests = 0;
  tls.server().Get("/file.bin", [&requests](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content(std::string(1000, 'x'), "application/octet-stream");
  });
  ASSERT_TRUE(tls.Start());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Download(tls.Url("127.0.0.1") + "/file.bin"), ERR_TLS);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  EXPECT_EQ(requests, 0);
  EXPECT_EQ(last_.failure.code, ERR_TLS);
  EXPECT_EQ(last_.failure.detail, "certificate does not verify");
  EXPECT_FALSE(platform::PathExists(Utf8ToWide(taskFile())));
}

TEST_F(EndsAtOnce, ASizeLargerThanTheDiskFailsBeforeAnythingIsMade) {
  RangeServer::Options huge{1000LL * 1000 * 1000 * 1000 * 1000};  // 10^15 bytes
  server_.Set(huge);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Download(server_.Url()), ERR_DISK_FULL);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  EXPECT_EQ(last_.failure.code, ERR_DISK_FULL);
  EXPECT_EQ(server_.getCount(), 0);
  EXPECT_FALSE(platform::PathExists(Utf8ToWide(taskFile())));
}

TEST_F(EndsAtOnce, AFolderAsOutputIsRefusedAndKeptAndAMissingFolderRefused) {
  server_.Set({100 * 1000});
  ASSERT_EQ(mkdir(out().c_str(), 0700), 0);
  EXPECT_EQ(Download(server_.Url()), ERR_BAD_OUTPUT);
  EXPECT_TRUE(platform::IsDirectory(Utf8ToWide(out())));
  // A missing folder: nothing to retry, nothing left behind.
  last_ = CDownLoadImpl::Download(Utf8ToWide(server_.Url()), Utf8ToWide(dir_ / "none/pkg.bin"), session_);
  EXPECT_EQ(last_.code, ERR_BAD_OUTPUT);
  EXPECT_EQ(last_.failure.code, ERR_BAD_OUTPUT);
  EXPECT_FALSE(platform::PathExists(Utf8ToWide(dir_ / "none")));
  EXPECT_EQ(server_.getCount() + server_.headCount(), 0);
}

class ServersCurlHandles : public DownloadFixture {};

TEST_F(ServersCurlHandles, HeadRefusedRangesRefusedAndAnEmptyFile) {
  struct Case {
    const char* what;
    int64_t size;
    int headStatus;
    int rangeStatus = 0;
  } cases[] = {
      {"HEAD answered 405", 300 * 1000, 405},
      {"HEAD answered 501", 300 * 1000, 501},
      {"HEAD answered 403 (an address signed for GET)", 300 * 1000, 403},
      {"empty file", 0, 0},
      {"empty file, HEAD refused", 0, 405},
      // Fetched in one stream, without a range.
      {"ranges answered 416", 300 * 1000, 0, 416},
      {"ranges answered 500", 300 * 1000, 0, 500},
      {"ranges answered 416, HEAD refused", 300 * 1000, 405, 416},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(out().c_str());
    std::remove(taskFile().c_str());
    MarkRemoteStale(server_.Url());
    RangeServer::Options o{c.size};
    o.headStatus = c.headStatus;
    o.rangeStatus = c.rangeStatus;
    server_.Set(o);
    EXPECT_EQ(Download(server_.Url()), ERR_SUCCESS);
    EXPECT_TRUE(SameAsServed(c.size));
  }
}
