// The queue's journal at any length: it is read in pieces, what is kept stays within the queue's
// limits, and so does memory; nothing throws. Journals of gigabytes (sparse files, as a torn
// write can leave) make this test slow.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ReportFixture.h"
#include "platform/Encoding.h"
#include "report_sdk/QueueFile.h"
#include "report_sdk/SdkLog.h"

using namespace kvreport;
using namespace kvtest;

namespace {

std::string Key(int i) { return "2::1700000000000::Download::Step" + std::to_string(1000 + i); }
std::string Lines(int from, int to) {
  std::string text;
  for (int i = from; i < to; ++i)
    text += "{\"task_guid\":\"" + Key(i) + "\",\"task_status\":0,\"task_content\":\"{\\\"step\\\":" +
            std::to_string(1000 + i) + "}\"}\n";
  return text;
}

}  // namespace

// Each row is compacted in a child whose peak memory is measured: reading any of these journals
// whole would take more than the bound, and the 2 GiB ones would not fit a string at all here.
TEST(QueueJournal, AJournalOfAnyLengthIsReadWithinTheLimits) {
  constexpr int64_t kMiB = 1LL << 20;
  constexpr int64_t kPeakBound = 256 * kMiB;
  struct Case {
    const char* name;
    int64_t hole;      // bytes of zeros (a sparse stretch) before `text`
    std::string text;  // the journal after the hole
    int firstKept, kept;
    int damaged;
  } cases[] = {
      {"2 GiB of zeros without a newline, then records", 2048 * kMiB + 1, "\n" + Lines(0, 3000), 2000, 1000, 1},
      {"zeros without any newline", 400 * kMiB, "", 0, 0, 0},
      {"a line longer than any record between records", 0,
       Lines(0, 10) + std::string(20 * kMiB, 'x') + "\n" + Lines(10, 20), 0, 20, 1},
      {"far more records than the queue holds", 0, Lines(0, 50000), 49000, 1000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SdkScratch scratch;
    ASSERT_TRUE(WriteQueueFile(scratch.home, kMainPid, ""));
    const std::string path = QueueFilePath(scratch.home, kMainPid);
    {
      const int fd = open((path + ".journal").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(ftruncate(fd, c.hole), 0);
      ASSERT_EQ(pwrite(fd, c.text.data(), c.text.size(), c.hole), static_cast<ssize_t>(c.text.size()));
      close(fd);
    }
    const std::string logs = scratch.home / "sdklogs";
    ASSERT_EQ(mkdir(logs.c_str(), 0700), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      CSdkLog log;
      log.Open(platform::FromUtf8(logs));
      QueueLimits limits;  // 8 MiB of payloads: lines over 16 MiB are damage
      limits.maxEntries = 1000;
      CQueueFile(platform::FromUtf8(path), log).Compact(limits);
      _exit(0);
    }
    int status = 0;
    struct rusage usage {};
    ASSERT_EQ(wait4(child, &status, 0, &usage), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended with " << status;
    EXPECT_LT(usage.ru_maxrss * 1024LL, kPeakBound) << "peak bytes";

    const QueueFile q = ReadQueueFile(path);
    EXPECT_EQ(q.sendCount, c.kept);
    ASSERT_EQ(q.entries.size(), static_cast<size_t>(c.kept));
    if (c.kept > 0) {
      EXPECT_EQ(q.entries.front().guid, Key(c.firstKept));
      EXPECT_EQ(q.entries.back().guid, Key(c.firstKept + c.kept - 1));
    }
    struct stat st {};
    EXPECT_TRUE(stat((path + ".journal").c_str(), &st) == 0 && st.st_size == 0);  // compacted
    std::vector<std::string> names = ListFiles(logs);
    ASSERT_EQ(names.size(), 1u);
    std::string log;
    ReadFile(logs + "/" + names[0], log);
    const int dropped = c.firstKept;
    EXPECT_EQ(log.find("Queue journal: " + std::to_string(c.damaged) + " damaged lines skipped") != std::string::npos,
              c.damaged > 0)
        << log;
    EXPECT_EQ(log.find("Queue full: " + std::to_string(dropped) + " oldest reports dropped") != std::string::npos,
              dropped > 0)
        << log;
  }
}
