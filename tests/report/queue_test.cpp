// The queue file on disk: its journal and compaction, its bound, damaged and leftover files, a
// fresh account without a data folder, and a queue that cannot be written at all.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "ReportFixture.h"

using namespace kvreport;
using namespace kvtest;

namespace {

std::unique_ptr<CManagement> StartSdk(const SdkScratch& scratch, const std::string& hostPort,
                                      const std::function<void(SdkSettings&)>& tweak = {}) {
  SdkSettings s = TestSettings(hostPort);
  s.retryPauseMs = 60000;  // a failed delivery leaves its report alone for the test's length
  if (tweak) tweak(s);
  auto m = std::make_unique<CManagement>(scratch.ExePath(), s);
  m->Init(2, kMainPid, kMainPid, "", "", "Molvix Markaway", "1.0.0.0", "");
  return m;
}

std::string Closed() { return "localhost:" + std::to_string(ClosedPort()); }

std::string DirName(const std::string& path) { return path.substr(0, path.rfind('/')); }

int64_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

std::vector<std::string> Guids(const QueueFile& q) {
  std::vector<std::string> guids;
  for (const QueueEntry& e : q.entries) guids.push_back(e.guid);
  return guids;
}

// A stored funnel report; every one has a payload of the same size.
std::string Key(int i) { return "2::1700000000000::Download::Step" + std::to_string(1000 + i); }
std::string Payload(int i) {
  return "{\"source_type\":\"downloader\",\"cross_end_id\":\"\",\"step\":" + std::to_string(1000 + i) + "}";
}
std::string Line(int i, int status = 0) {
  return "{\"task_guid\":\"" + Key(i) + "\",\"task_status\":" + std::to_string(status) + ",\"task_content\":" +
         Json::valueToQuotedString(Payload(i).c_str()) + "}\n";
}

}  // namespace

TEST(QueueFile, AFreshAccountWithoutDataFolderKeepsItsReports) {
  SdkScratch scratch;
  const std::string data = scratch.home / "fresh/.local/share";  // none of it exists yet
  ScopedEnv env("XDG_DATA_HOME", data.c_str());
  auto m = StartSdk(scratch, Closed());
  EXPECT_EQ(m->PostFunnel(FunnelInput("Download", "Start"), false), 0);
  const std::string product = data + "/ZEDariZiradeVIR/" + std::to_string(kMainPid);
  EXPECT_EQ(ReadQueueFile(product + "/backup/tempga.wk").sendCount, 1);
  std::vector<std::string> logs = ListFiles(product + "/logs");
  ASSERT_EQ(logs.size(), 1u);
  std::string log;
  ReadFile(product + "/logs/" + logs[0], log);
  EXPECT_NE(log.find("SDK init ok"), std::string::npos) << log;
}

TEST(QueueFile, AQueueThatCannotBeWrittenStillSendsAndSaysSo) {
  CollectorServer collector;
  ASSERT_TRUE(collector.Start());
  SdkScratch scratch;
  // A file where the queue's folder belongs: nothing can be written there, even by root.
  const std::string backup = DirName(QueueFilePath(scratch.home, kMainPid));
  ASSERT_TRUE(WriteQueueFile(scratch.home, kMainPid, ""));
  ASSERT_EQ(RunProcess({"/bin/rm", "-rf", backup}).exitCode, 0);
  ASSERT_TRUE(WriteFile(backup, "in the way"));
  auto m = StartSdk(scratch, collector.HostPort());

  EXPECT_EQ(m->PostFunnel(FunnelInput("Download", "Queued"), false), -2);
  EXPECT_EQ(m->PostGa4(Ga4Query("Download", "Waited"), true), -2);
  EXPECT_TRUE(collector.WaitForCount(2, 10000));
  std::string log = SdkLogText(scratch.home, kMainPid);
  EXPECT_NE(log.find("kept in memory only, sent in this run only"), std::string::npos) << log;
  // Refused reports still say -1.
  for (int i = 0; i < 12; ++i) m->PostGa4(Ga4Query("Download", "Again"), false);
  EXPECT_EQ(m->PostGa4(Ga4Query("Download", "Again"), false), -1);
}

TEST(QueueFile, JournalRecordsAreReadAfterTheDocumentAndCompactedIntoIt) {
  SdkScratch scratch;
  const std::string path = QueueFilePath(scratch.home, kMainPid);
  ASSERT_TRUE(WriteQueueFile(scratch.home, kMainPid,
                             "{\"send_count\":2,\"send_item\":[" + Line(0).substr(0, Line(0).size() - 1) + "," +
                                 Line(1).substr(0, Line(1).size() - 1) + "]}"));
  // Added, delivered, added again twice (one entry), a damaged line, and a torn last line.
  ASSERT_TRUE(WriteFile(path + ".journal",
                        Line(2) + Line(0, 2) + Line(3) + Line(3) + "{\"task_guid\":5}\n" + "not json\n" +
                            Line(4).substr(0, 40)));
  auto m = StartSdk(scratch, Closed());
  std::string log = SdkLogText(scratch.home, kMainPid);
  EXPECT_NE(log.find("Queue journal: 2 damaged lines skipped"), std::string::npos) << log;
  EXPECT_NE(log.find("Read history: 3/3"), std::string::npos) << log;
  std::string journal;
  ReadFile(path + ".journal", journal);
  EXPECT_EQ(journal, "");  // compacted at start-up
  EXPECT_EQ(Guids(ReadQueueFile(path)), (std::vector<std::string>{Key(1), Key(2), Key(3)}));

  // A record appended after a torn line starts a line of its own and is kept.
  ASSERT_TRUE(WriteFile(path + ".journal", Line(5).substr(0, 30)));
  ASSERT_TRUE(m->Network().PersistReport(Key(6), Payload(6), 0));
  m->Network().CompactQueueFile();
  EXPECT_EQ(Guids(ReadQueueFile(path)), (std::vector<std::string>{Key(1), Key(2), Key(3), Key(6)}));
}

TEST(QueueFile, DamagedDocumentIsSetAsideAndTheRunGoesOn) {
  const std::string damaged[] = {
      std::string(1001, '['),
      "{\"send_count\":2,\"send_item\":[{\"task_guid\":\"1::17",
      "[1,2,3]",
      "{\"send_count\":\"two\",\"send_item\":{}}",
  };
  for (const std::string& text : damaged) {
    SCOPED_TRACE(text.substr(0, 40));
    SdkScratch scratch;
    ASSERT_TRUE(WriteQueueFile(scratch.home, kMainPid, text));
    auto m = StartSdk(scratch, Closed());
    const std::string path = QueueFilePath(scratch.home, kMainPid);
    std::string aside;
    EXPECT_TRUE(ReadFile(path + ".corrupt", aside));
    EXPECT_EQ(aside, text);
    EXPECT_NE(SdkLogText(scratch.home, kMainPid).find("Read history: 0/0"), std::string::npos);
    EXPECT_EQ(m->PostGa4(Ga4Query("Download", "Go"), false), 0);
    EXPECT_EQ(ReadQueueFile(path).sendCount, 1);
  }
}

TEST(QueueFile, LeftoversOfKilledWritesAreRemovedAtStart) {
  SdkScratch scratch;
  ASSERT_TRUE(WriteQueueFile(scratch.home, kMainPid, "{\"send_count\":1,\"send_item\":[" +
                                                         Line(0).substr(0, Line(0).size() - 1) + "]}"));
  const std::string dir = DirName(QueueFilePath(scratch.home, kMainPid));
  for (const char* name : {"tempga.wk.tmp-a1B2c3", "tempga.wk.tmp-Zz9Yy8", "other.wk.tmp-a1B2c3"})
    ASSERT_TRUE(WriteFile(dir + "/" + name, "half a queue"));
  auto m = StartSdk(scratch, Closed());
  std::vector<std::string> left = ListFiles(dir);
  for (const char* gone : {"tempga.wk.tmp-a1B2c3", "tempga.wk.tmp-Zz9Yy8"})
    EXPECT_EQ(std::count(left.begin(), left.end(), gone), 0) << gone;
  EXPECT_EQ(std::count(left.begin(), left.end(), "other.wk.tmp-a1B2c3"), 1);  // not the queue's
  EXPECT_EQ(ReadQueueFile(dir + "/tempga.wk").sendCount, 1);
}

TEST(QueueFile, TheOldestReportsGoBeyondTheBound) {
  struct Case {
    const char* name;
    int maxEntries;
    int64_t maxPayloadBytes;
    int kept;  // the newest ones
  };
  const int64_t size = static_cast<int64_t>(Payload(0).size());
  const Case cases[] = {
      {"entries", 5, 1 << 20, 5},
      {"payload bytes", 10000, 3 * size + size / 2, 3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SdkScratch scratch;
    auto m = StartSdk(scratch, Closed(), [&](SdkSettings& s) {
      s.queueLimits.maxEntries = k.maxEntries;
      s.queueLimits.maxPayloadBytes = k.maxPayloadBytes;
    });
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(m->Network().PersistReport(Key(i), Payload(i), 0));
    m->Network().CompactQueueFile();
    std::vector<std::string> expected;
    for (int i = 8 - k.kept; i < 8; ++i) expected.push_back(Key(i));
    EXPECT_EQ(Guids(ReadQueueFile(QueueFilePath(scratch.home, kMainPid))), expected);
    EXPECT_NE(SdkLogText(scratch.home, kMainPid).find("Queue full: " + std::to_string(8 - k.kept) + " oldest reports dropped"),
              std::string::npos);
  }
}

// Every set-aside name taken: the damaged document cannot be moved. It stays as it is and is not
// compacted into; the journal keeps every report, and the reports it holds are still sent.
TEST(QueueFile, ADamagedDocumentThatCannotBeSetAsideKeepsTheJournal) {
  SdkScratch scratch;
  const std::string damaged = "{\"send_count\":2,\"send_item\":[{\"task_guid\":\"1::17";
  ASSERT_TRUE(WriteQueueFile(scratch.home, kMainPid, damaged));
  const std::string path = QueueFilePath(scratch.home, kMainPid);
  ASSERT_TRUE(BlockSetAside(path));
  ASSERT_TRUE(WriteFile(path + ".journal", Line(0) + Line(1)));
  auto m = StartSdk(scratch, Closed());
  const std::string log = SdkLogText(scratch.home, kMainPid);
  EXPECT_NE(log.find("Read history: 2/2"), std::string::npos) << log;
  EXPECT_NE(log.find("not compacted, reports stay in the journal"), std::string::npos) << log;
  ASSERT_TRUE(m->Network().PersistReport(Key(2), Payload(2), 0));
  m->Network().CompactQueueFile();
  std::string text;
  EXPECT_TRUE(ReadFile(path, text) && text == damaged);
  ASSERT_TRUE(ReadFile(path + ".journal", text));
  EXPECT_EQ(text.rfind(Line(0) + Line(1), 0), 0u) << text;
  EXPECT_NE(text.find(Key(2)), std::string::npos) << text;
  EXPECT_TRUE(SetAsideNamesUntouched(path));
}

TEST(QueueFile, AGrownJournalIsCompactedByTheSenderThread) {
  SdkScratch scratch;
  const std::string path = QueueFilePath(scratch.home, kMainPid);
  // One funnel report's record outgrows this journal size, but not four times it (where the
  // posting thread would compact it itself).
  auto m = StartSdk(scratch, Closed(), [](SdkSettings& s) {
    s.queueLimits.journalCompactBytes = 800;
    s.retryPauseMs = 20;
  });
  ASSERT_EQ(m->PostFunnel(FunnelInput("Download", "Grown"), false), 0);
  EXPECT_TRUE(WaitUntil(
      [&] {
        std::string text;
        return FileSize(path + ".journal") == 0 && ReadFile(path, text) && text.find("Grown") != std::string::npos;
      },
      5000));
  EXPECT_EQ(ReadQueueFile(path).sendCount, 1);
}

// A writer killed at any moment (in the middle of an append or of a compaction) loses no report it
// accepted and duplicates none; the next start compacts what it left.
TEST(QueueFile, KillNineDuringAppendsAndCompactionsLosesAndDuplicatesNothing) {
  // Operation n: add report n; every 4th operation also delivers (removes) report n - 2.
  auto applyOps = [](int n) {
    std::vector<std::string> keys;
    for (int i = 0; i < n; ++i) {
      if (i % 4 == 3) {
        keys.erase(std::find(keys.begin(), keys.end(), Key(i - 2)));
      } else {
        keys.push_back(Key(i));
      }
    }
    return keys;
  };
  // The writer compacts every 16 or so records; these land before, around and after one.
  for (int killAfter : {5, 15, 16, 17, 33}) {
    SCOPED_TRACE(killAfter);
    SdkScratch scratch;
    const std::string path = QueueFilePath(scratch.home, kMainPid);
    int acks[2];
    ASSERT_EQ(pipe(acks), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(acks[0]);
      SdkSettings s = TestSettings(Closed());
      s.queueLimits.journalCompactBytes = 600;  // compacted on the writer's thread every few records
      CManagement m(scratch.ExePath(), s);
      m.Init(2, kMainPid, kMainPid, "", "", "P", "1.0", "");
      for (int i = 0; i < 100000; ++i) {
        bool ok = i % 4 == 3 ? m.Network().PersistReport(Key(i - 2), Payload(i - 2), 2)
                             : m.Network().PersistReport(Key(i), Payload(i), 0);
        if (!ok || write(acks[1], "x", 1) != 1) _exit(1);
      }
      _exit(0);
    }
    close(acks[1]);
    // Killed right after the writer acknowledged that many operations, wherever it is then.
    char buf[4096];
    int acked = 0;
    for (ssize_t n; acked < killAfter && (n = read(acks[0], buf, 1)) > 0;) acked += static_cast<int>(n);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    for (ssize_t n; (n = read(acks[0], buf, sizeof buf)) > 0;) acked += static_cast<int>(n);
    close(acks[0]);
    ASSERT_GE(acked, killAfter);

    // The last operation may have reached the file without being acknowledged.
    auto matches = [&](const std::vector<std::string>& got) {
      return got == applyOps(acked) || got == applyOps(acked + 1);
    };
    EXPECT_TRUE(matches(Guids(ReadQueueFile(path)))) << acked;
    auto m = StartSdk(scratch, Closed());
    std::string journal;
    ReadFile(path + ".journal", journal);
    EXPECT_EQ(journal, "");
    EXPECT_TRUE(matches(Guids(ReadQueueFile(path)))) << acked;
  }
}
