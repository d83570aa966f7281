// Stopping a download: whatever it waits for (transfers, the size query, the pause after a lost
// network, the checksum), a requested stop ends it within a second, keeps what was written, and
// the next run continues from there.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "DownloadFixture.h"
#include "download/TaskManager.h"
#include "platform/FileSystem.h"

using namespace kvtest;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Listens on 127.0.0.1 and never accepts: the kernel completes the connections, the requests
// arrive, and no answer ever comes.
class SilentServer {
 public:
  bool Start() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 64) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return false;
    port_ = ntohs(a.sin_port);
    return true;
  }
  ~SilentServer() {
    if (fd_ >= 0) close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/file.bin"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class Stop : public DownloadFixture {
 protected:
  struct Stopped {
    int code;
    milliseconds afterStop;  // from the request to the download's end
  };
  // Downloads `url` and requests the stop from another thread after `afterMs`.
  Stopped DownloadStoppedAfter(const std::string& url, int afterMs) {
    CStopToken stop;
    session_.stop = &stop;
    std::atomic<int64_t> requested{0};
    std::thread stopper([&] {
      std::this_thread::sleep_for(milliseconds(afterMs));
      requested = Clock::now().time_since_epoch().count();
      stop.Request();
    });
    const int code = Download(url);
    const auto ended = Clock::now();
    stopper.join();
    session_.stop = nullptr;
    return {code, std::chrono::duration_cast<milliseconds>(ended - Clock::time_point(Clock::duration(requested.load())))};
  }
  // Bytes the task file says are written, over all slices.
  int64_t SavedProgress() {
    CDownloadTaskManager m("http://unused.localhost/x", "/nonexistent", taskFile());
    m.loadTaskFromFile(0);
    int64_t held = 0;
    for (const auto& t : m.tasks()) held += t->DownloadedPos.load() - t->StartPos;
    return held;
  }
};

}  // namespace

TEST_F(Stop, ATransferStoppedMidWayEndsAtOnceKeepsItsBytesAndTheNextRunResumes) {
  const int64_t size = 2 * 1000 * 1000;
  RangeServer::Options o{size};
  o.bytesPerSecond = 100000;  // per connection: the whole file would take seconds
  server_.Set(o);
  const Stopped s = DownloadStoppedAfter(server_.Url(), 800);
  EXPECT_EQ(s.code, ERR_STOPPED);
  EXPECT_EQ(last_.failure.code, ERR_STOPPED);
  EXPECT_LT(s.afterStop.count(), 1000);
  const int64_t sent = server_.bodyBytesSent();
  const int64_t kept = SavedProgress();
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, size);
  // What the task file claims is on disk, with the served bytes.
  CDownloadTaskManager saved("http://unused.localhost/x", "/nonexistent", taskFile());
  saved.loadTaskFromFile(0);
  std::string data;
  ASSERT_TRUE(ReadFile(out(), data));
  for (const auto& t : saved.tasks())
    for (int64_t i = t->StartPos; i < t->DownloadedPos.load(); ++i)
      ASSERT_EQ(static_cast<unsigned char>(data.at(static_cast<size_t>(i))), PatternByte(i)) << i;

  o.bytesPerSecond = 0;
  server_.Set(o);
  EXPECT_EQ(Download(server_.Url()), ERR_SUCCESS);
  EXPECT_TRUE(SameAsServed(size));
  EXPECT_LT(server_.bodyBytesSent(), size + sent);  // continued, not started over
}

TEST_F(Stop, EveryWaitOfTheEngineEndsWithinASecond) {
  SilentServer silent;
  ASSERT_TRUE(silent.Start());
  RangeServer::Options stalling{1000 * 1000};
  stalling.bytesPerSecond = 1;
  struct Case {
    const char* what;
    std::string url;
    bool networkUp;
    RangeServer::Options served;
  } cases[] = {
      {"size query of a server that never answers", silent.Url(), true, {1000}},
      {"pause after the network was lost", server_.Url(), false, {1000 * 1000}},
      {"slices of a server whose bodies stall", server_.Url(), true, stalling},
  };
  session_.limits.networkPauseMs = 30000;
  session_.limits.stallTimeoutMs = 30000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(out().c_str());
    std::remove(taskFile().c_str());
    server_.Set(c.served);
    session_.networkAlive = [&c](const std::string&) { return c.networkUp; };
    const Stopped s = DownloadStoppedAfter(c.url, 400);
    EXPECT_EQ(s.code, ERR_STOPPED);
    EXPECT_LT(s.afterStop.count(), 1000);
  }
}

TEST_F(Stop, AStopBeforeTheStartAsksNothingAndTouchesNothing) {
  server_.Set({1000 * 1000});
  ASSERT_TRUE(WriteFile(out(), "earlier bytes"));
  CStopToken stop;
  stop.Request();
  session_.stop = &stop;
  EXPECT_EQ(Download(server_.Url()), ERR_STOPPED);
  EXPECT_EQ(server_.headCount() + server_.getCount(), 0);
  std::string data;
  ASSERT_TRUE(ReadFile(out(), data));
  EXPECT_EQ(data, "earlier bytes");
  EXPECT_FALSE(platform::PathExists(Utf8ToWide(taskFile())));
}

TEST(StopChecksum, AStoppedChecksumEndsWithinASecondWithoutAnAnswerOrARecord) {
  ScopedTempDir dir;
  const std::string path = dir / "big.exe";
  // A sparse file large enough that hashing it takes seconds.
  {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 8LL << 30), 0);
    close(fd);
  }
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  CStopToken stop;
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(milliseconds(200));
    stop.Request();
  });
  const auto t0 = Clock::now();
  EXPECT_EQ(CDownLoadImpl::checkMD5(fd, Utf8ToWide(path), L"0", L"", L"1.0", &stop), -1);
  EXPECT_LT(Clock::now() - t0, milliseconds(200 + 1000));
  stopper.join();
  EXPECT_EQ(MD5OfDescriptor(fd, &stop), "");
  EXPECT_FALSE(platform::PathExists(Utf8ToWide(path + ".db")));
  close(fd);
}

TEST(StopToken, WakesWaitersAndSubscribersOnce) {
  CStopToken stop;
  int woken = 0;
  CStopWake wake(&stop, [&woken] { ++woken; });
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(milliseconds(100));
    stop.Request();
    stop.Request();
  });
  const auto t0 = Clock::now();
  EXPECT_TRUE(stop.WaitFor(30000));
  EXPECT_LT(Clock::now() - t0, milliseconds(5000));
  stopper.join();
  EXPECT_EQ(woken, 1);
  // A late subscriber runs at once; a wait after the stop does not wait.
  CStopWake late(&stop, [&woken] { ++woken; });
  EXPECT_EQ(woken, 2);
  EXPECT_TRUE(SleepUnlessStopped(&stop, 30000));
  EXPECT_FALSE(SleepUnlessStopped(nullptr, 1));
}
