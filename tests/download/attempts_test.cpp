// The attempt loop every caller shares: the pause schedule, what ends the attempts early, and
// the handlers around each attempt.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "DownloadFixture.h"
#include "download/DownloadAttempts.h"

using namespace kvtest;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

class Attempts : public DownloadFixture {
 protected:
  struct Call {
    char what;  // 'b' begin, 'e' end
    int attempt;
    int code;
    bool final;
  };
  // The handlers log each begin and end in order. Begin also checks that the announced total is
  // the policy's attempt count, and end runs onEnd_ so a test can act between attempts.
  DownloadAttemptHandlers Recording() {
    DownloadAttemptHandlers h;
    h.begin = [this](int attempt, int total) {
      EXPECT_EQ(total, policy_.attempts);
      calls_.push_back({'b', attempt, 0, false});
    };
    h.end = [this](int attempt, int, const DownloadResult& r, bool final) {
      calls_.push_back({'e', attempt, r.code, final});
      if (onEnd_) onEnd_();
    };
    return h;
  }
  DownloadResult Run(const std::string& url) {
    return RunDownloadAttempts(Utf8ToWide(url), Utf8ToWide(out()), session_, policy_, Recording());
  }
  DownloadAttemptPolicy policy_;
  std::vector<Call> calls_;
  std::function<void()> onEnd_;
};

}  // namespace

TEST(AttemptPolicy, PauseDoublesUpToItsCapAndIsSkippedAfterAStall) {
  // The pause follows the number of failed attempts: 1 → 1000 ms, 2 → 2000, 3 → 4000, 4 and 9 →
  // 8000 (the cap). After ERR_NO_SPEED there is no pause at all.
  const DownloadAttemptPolicy p;  // 1 s, 2 s, 4 s, 8 s, 8 s ...
  const struct {
    int failed;
    EnumErrorCode last;
    uint32_t ms;
  } cases[] = {{1, ERR_NETWORK, 1000}, {2, ERR_GET_LENGTH, 2000}, {3, ERR_CDN_FAIL, 4000},
               {4, ERR_NETWORK, 8000}, {9, ERR_NETWORK, 8000},   {3, ERR_NO_SPEED, 0}};
  for (const auto& c : cases) EXPECT_EQ(p.PauseMs(c.failed, c.last), c.ms) << c.failed << " " << c.last;
}

TEST_F(Attempts, EachAttemptIsAnnouncedAndTheLastIsFinal) {
  RangeServer::Options failing{100 * 1000};
  // A 500 for every request makes every attempt end with ERR_GET_LENGTH. With a first pause of 50
  // ms, the two pauses between three attempts add up to at least 150 ms.
  failing.status = 500;
  server_.Set(failing);
  policy_.attempts = 3;
  policy_.firstPauseMs = 50;
  const auto t0 = Clock::now();
  const DownloadResult r = Run(server_.Url());
  EXPECT_EQ(r.code, ERR_GET_LENGTH);
  EXPECT_GE(Clock::now() - t0, milliseconds(50 + 100));  // the pauses were kept
  ASSERT_EQ(calls_.size(), 6u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(calls_[2 * i].what, 'b');
    EXPECT_EQ(calls_[2 * i].attempt, i + 1);
    EXPECT_EQ(calls_[2 * i + 1].what, 'e');
    EXPECT_EQ(calls_[2 * i + 1].code, ERR_GET_LENGTH);
    EXPECT_EQ(calls_[2 * i + 1].final, i == 2);
  }
}

TEST_F(Attempts, SuccessOrAResultNoAttemptMendsEndsThemAtOnce) {
  const struct {
    const char* what;
    int status;
    int code;
  } cases[] = {{"done", 0, ERR_SUCCESS}, {"refused", 404, ERR_REMOTE_REFUSED}};
  // A 30-second first pause would make any second attempt show up as a hang, so two calls and a
  // final end show that the attempts stopped at once.
  policy_.firstPauseMs = 30000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    calls_.clear();
    // The output and task file are removed so the second case does not resume the first one's
    // download.
    std::remove(out().c_str());
    std::remove(taskFile().c_str());
    RangeServer::Options o{100 * 1000};
    o.status = c.status;
    server_.Set(o);
    EXPECT_EQ(Run(server_.Url(std::string("/") + c.what)).code, c.code);
    ASSERT_EQ(calls_.size(), 2u);
    EXPECT_TRUE(calls_[1].final);
  }
}

TEST_F(Attempts, AStopDuringThePauseEndsTheAttemptsAtOnce) {
  RangeServer::Options failing{100 * 1000};
  failing.status = 500;
  server_.Set(failing);
  policy_.firstPauseMs = 30000;
  CStopToken stop;
  session_.stop = &stop;
  Clock::time_point stoppedAt;
  // The stop is requested from the first attempt's end handler, so it arrives just before the
  // 30-second pause. The pause has to notice it within a second.
  onEnd_ = [&] {
    stoppedAt = Clock::now();
    stop.Request();
  };
  const DownloadResult r = Run(server_.Url());
  EXPECT_EQ(r.code, ERR_STOPPED);
  EXPECT_LT(std::chrono::duration_cast<milliseconds>(Clock::now() - stoppedAt).count(), 1000);
  ASSERT_EQ(calls_.size(), 2u);  // one attempt, no second
  // The end is not final because the stop came before the planned last attempt.
  EXPECT_FALSE(calls_[1].final);
}
