// The engine's parts on their own: slicing, the task file, the address rules, the checksum and
// the pool mechanics. Sizes come from the process-wide length cache, so no server is needed.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <fstream>

#include "DownloadFixture.h"
#include "config/Deployment.h"
#include "download/DownloadAddress.h"
#include "download/DownloadHost.h"
#include "download/Downloader.h"
#include "download/LibcurlTool.h"
#include "download/TaskManager.h"
#include "download/Thread.h"
#include "flow/AnalyticsDownloadHost.h"
#include "platform/FileSystem.h"
#include "platform/PositionedFile.h"
#include "Report.h"

// Drives the download engine's task manager, address helpers, checksum record, worker pools and
// platform helpers directly under gtest, with no live transfer. The TaskFiles fixture gives each
// test a standalone host, a context wrapping that host, and a scratch directory. Its Manager
// primes the host's length cache for a fresh address and builds a task manager on a local file and
// a ".xml" task file in that directory. Task-file tests save through one manager and reload
// through a second one built on the same three paths, so the second sees only what reached disk.
// environ is declared here so the spawn test can pass the current environment to posix_spawn.
extern char** environ;

using namespace kvtest;

namespace {

// One slicing expectation: the file length, the slice count and slice size set on the host before
// cutting, the expected leading slices, the total slice count and where the last slice starts. A 0
// in both settings gives the 4 MiB slices of the first row.
struct SliceCase {
  int64_t length;
  int sliceNum, sliceSize;
  std::vector<std::pair<int64_t, int64_t>> first;  // leading (StartPos, EndPos)
  size_t count;
  int64_t lastStart;
};

class TaskFiles : public ::testing::Test {
 protected:
  // A manager whose address has a known size.
  std::unique_ptr<CDownloadTaskManager> Manager(int64_t size, const std::string& name = "f.bin") {
    // The serial makes every address unique, so a length remembered for one case never answers for
    // another case or test.
    std::string url = "http://sizes.localhost/" + std::to_string(++serial_) + "/" + name;
    host_.RememberContentLength(url, size);
    return std::make_unique<CDownloadTaskManager>(url, dir_ / name, dir_ / (name + ".xml"), &ctx_);
  }
  // Static so it can build the session in ctx_'s member initializer; the session carries only the
  // host pointer.
  static DownloadSession Session(IDownloadHost* host) {
    DownloadSession s;
    s.host = host;
    return s;
  }
  // Declared before ctx_, so it is constructed first and ctx_ receives a pointer to a live host.
  CStandaloneDownloadHost host_{0, 0};
  CDownloadContext ctx_{Session(&host_)};
  ScopedTempDir dir_;
  // Shared by every fixture instance in the process, because the length cache it keeps addresses
  // apart in is process-wide.
  static int serial_;
};
int TaskFiles::serial_ = 0;

}  // namespace

TEST_F(TaskFiles, SlicesCoverTheFileWithTheLastEndingAtItsSize) {
  const int64_t GiB = 1024LL * 1024 * 1024;
  // Worked rows: 10 MiB in 4 MiB slices gives two, the last absorbing the 2 MiB remainder. A
  // 1-byte slice size grows to 64 KiB, giving 160 slices. 1,000,000 bytes asked for in a million
  // slices gets 15, the last starting at 917504. 5 GiB with 64 KiB slices would need 81920, so
  // slices grow to 5 GiB / 4096 = 1310720 bytes. Inner slices end on their last byte; the last
  // slice ends at the file size.
  const SliceCase cases[] = {
      {10 * 1048576, 0, 0, {{0, 4194303}, {4194304, 10485760}}, 2, 4194304},
      {1000, 0, 0, {{0, 1000}}, 1, 0},
      {3 * 65536, 3, 0, {{0, 65535}, {65536, 131071}, {131072, 3 * 65536}}, 3, 131072},
      {2, 5, 0, {{0, 2}}, 1, 0},  // more slices than bytes: one slice
      // Slices below 64 KiB, or more than 4096 of them, are never cut: the slices grow to fit.
      {10, 3, 0, {{0, 10}}, 1, 0},
      {10 * 1048576, 0, 1, {{0, 65535}}, 160, 159 * 65536},
      {1000 * 1000, 1000000, 0, {{0, 65535}}, 15, 14 * 65536},
      {5 * GiB, 0, 65536, {{0, 1310719}}, 4096, 4095LL * 1310720},
      {5 * GiB + 7, 0, 0, {{0, 4194303}}, 1280, 1279LL * 4194304},
      {3 * GiB, 2, 0, {{0, 1536LL * 1048576 - 1}, {1536LL * 1048576, 3 * GiB}}, 2, 1536LL * 1048576},
  };
  for (const SliceCase& c : cases) {
    SCOPED_TRACE(c.length);
    // The two calls together set both the row's slice count and slice size, each keeping the other
    // setting's current value.
    host_.SetSlicing(c.sliceNum, host_.SliceSize());
    host_.SetSlicing(host_.SliceNum(), c.sliceSize);
    auto m = Manager(c.length);
    ASSERT_EQ(m->generateDownloadTask(false, "", 0), ERR_SUCCESS);
    ASSERT_EQ(m->tasks().size(), c.count);
    // The atomic counter must agree with the vector the slices were cut into.
    EXPECT_EQ(m->TasksCount.load(), static_cast<int>(c.count));
    for (size_t i = 0; i < c.first.size(); ++i) {
      EXPECT_EQ(m->tasks()[i]->StartPos, c.first[i].first);
      EXPECT_EQ(m->tasks()[i]->EndPos, c.first[i].second);
      // A fresh slice has written nothing, so its next write offset is its start.
      EXPECT_EQ(m->tasks()[i]->DownloadedPos.load(), c.first[i].first);
    }
    EXPECT_EQ(m->tasks().back()->StartPos, c.lastStart);
    EXPECT_EQ(m->tasks().back()->EndPos, c.length);
    // 1 is the consistent result; the inconsistency test below shows 2 for a changed remote size
    // and 3 for slicing that does not fit.
    EXPECT_EQ(m->verifyLoadedTasks(0), 1);
  }
}

TEST_F(TaskFiles, TaskFileHasTheSpecifiedFormAndRoundTrips) {
  // Three slices of 64 KiB each over a 192 KiB file.
  host_.SetSlicing(3, host_.SliceSize());
  const int64_t size = 3 * 65536;
  // The '&' in the name checks that both the address and the local path are escaped when written.
  auto m = Manager(size, "a&b.bin");
  ASSERT_EQ(m->generateDownloadTask(false, "", 0), ERR_SUCCESS);
  m->tasks()[0]->status = kTaskComplete;
  m->tasks()[0]->DownloadedPos = 65535;
  m->tasks()[1]->status = kTaskFailed;
  m->tasks()[1]->DownloadedPos = 65540;
  m->tasks()[1]->RequestTimes = 2;
  m->DownloadTime = 1234;
  ASSERT_TRUE(m->saveTaskToFile());

  std::string text;
  ASSERT_TRUE(ReadFile(m->taskFilePath(), text));
  const std::string local = m->localPath();
  std::string escaped = local;
  ReplaceAll(escaped, "&", "&amp;");
  std::string url = m->address();
  ReplaceAll(url, "&", "&amp;");
  // The expected head: CRLF line ends, four-space indents, the counts, then one Task block per
  // slice. Slice numbers start at 1, and the complete slice is stored with status 1.
  const std::string expected =
      "<TaskInfo>\r\n"
      "    <TasksCount>3</TasksCount>\r\n"
      "    <ContentLength>" + std::to_string(size) + "</ContentLength>\r\n"
      "    <DownloadTime>1234</DownloadTime>\r\n"
      "    <Task>\r\n"
      "        <StartPos>0</StartPos>\r\n"
      "        <EndPos>65535</EndPos>\r\n"
      "        <DownloadedPos>65535</DownloadedPos>\r\n"
      "        <RemotePath>" + url + "</RemotePath>\r\n"
      "        <LocalPath>" + escaped + "</LocalPath>\r\n"
      "        <TaskStatus>1</TaskStatus>\r\n"
      "        <TaskId>1</TaskId>\r\n"
      "        <RequestTimes>0</RequestTimes>\r\n"
      "    </Task>\r\n";
  // Only the first slice's block is compared in full. The failed slice is found by its position
  // line, and the file must end with the 13-character closing tag plus CRLF.
  EXPECT_EQ(text.substr(0, expected.size()), expected);
  EXPECT_NE(text.find("        <DownloadedPos>65540</DownloadedPos>\r\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 13), "</TaskInfo>\r\n");

  // Reloaded: completed slice handed out, the others waiting again; failed requests carry over.
  CDownloadTaskManager again(m->address(), m->localPath(), m->taskFilePath(), &ctx_);
  // The return value is false even though three slices come back; the assertions below check what
  // was read.
  EXPECT_FALSE(again.loadTaskFromFile(1));
  ASSERT_EQ(again.tasks().size(), 3u);
  EXPECT_EQ(again.DownloadTime.load(), 1234);
  EXPECT_EQ(again.handedCount(), 1u);
  EXPECT_EQ(again.waitingCount(), 2u);
  EXPECT_EQ(again.tasks()[1]->RequestTimes.load(), 2);
  // The escaped path in the file is turned back into the plain path on reading.
  EXPECT_EQ(again.tasks()[0]->LocalPath, local);
  // A position equal to an inner slice's EndPos counts as full here because the slice was saved
  // complete; the next test shows the same position without that status does not.
  EXPECT_TRUE(again.tasks()[0]->IsFull());
  EXPECT_EQ(again.verifyLoadedTasks(0), 1);
}

TEST_F(TaskFiles, SliceAtEndPosWithoutItsLastByteIsNotComplete) {
  host_.SetSlicing(3, host_.SliceSize());
  auto m = Manager(3 * 65536);
  ASSERT_EQ(m->generateDownloadTask(false, "", 0), ERR_SUCCESS);
  m->tasks()[0]->DownloadedPos = 65535;  // bytes up to 65534 written, the byte at 65535 missing
  m->tasks()[0]->status = kTaskFailed;
  m->tasks()[2]->DownloadedPos = 3 * 65536;  // last slice: its end is the file size, so it is full
  m->tasks()[2]->status = kTaskFailed;
  ASSERT_TRUE(m->saveTaskToFile());
  CDownloadTaskManager again(m->address(), m->localPath(), m->taskFilePath(), &ctx_);
  // Reloaded without checking the local file, so fullness comes from the task file alone.
  again.loadTaskFromFile(0);
  EXPECT_FALSE(again.tasks()[0]->IsFull());
  EXPECT_TRUE(again.tasks()[2]->IsFull());
}

TEST_F(TaskFiles, InconsistentTaskFilesAreRejected) {
  struct Case {
    const char* what;
    int sliceSizeWhenCut;
    std::function<void(CDownloadTaskManager&)> damage;
    int64_t sizeNow;  // 0: unchanged
    int expected;
  } cases[] = {
      {"cut with 1 MiB slices, checked with 4 MiB", 1048576, nullptr, 0, 3},
      {"position past its slice", 0, [](CDownloadTaskManager& m) { m.tasks()[0]->DownloadedPos = 4194304 + 5; }, 0, 3},
      {"gap between slices", 0, [](CDownloadTaskManager& m) { m.tasks()[1]->StartPos += 1; }, 0, 3},
      {"remote size changed", 0, nullptr, 10 * 1048576 + 1, 2},
      {"consistent", 0, nullptr, 0, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the slice size used for cutting changes; the count is kept.
    host_.SetSlicing(host_.SliceNum(), c.sliceSizeWhenCut);
    auto m = Manager(10 * 1048576);
    ASSERT_EQ(m->generateDownloadTask(false, "", 0), ERR_SUCCESS);
    if (c.damage) c.damage(*m);
    ASSERT_TRUE(m->saveTaskToFile());
    // Back to the default before reloading, so verification compares the file against default
    // slicing.
    host_.SetSlicing(host_.SliceNum(), 0);
    CDownloadTaskManager again(m->address(), m->localPath(), m->taskFilePath(), &ctx_);
    again.loadTaskFromFile(0);
    // What the server says now (loading remembered the saved size for the slices' address).
    if (c.sizeNow) host_.RememberContentLength(m->address(), c.sizeNow);
    // Expected codes: 1 consistent, 2 the remote size differs from the saved one, 3 slices that do
    // not fit this download's slicing.
    EXPECT_EQ(again.verifyLoadedTasks(0), c.expected);
  }
}

// Numbers of a task file planted or damaged: each is range-checked where it is read. One that is no
// number or lies outside its range makes the file damaged (set aside, no slices, the download
// starts over); numbers in range that do not fit this download's slicing make it inconsistent.
// Nothing here may overflow on the way (the suite runs under UBSan too).
TEST_F(TaskFiles, HostileNumbersAreRangeCheckedWhereTheyAreRead) {
  // Each row edits a task file for an 8 MiB download cut into two 4 MiB slices. Texts naming
  // 4194304 or TaskId 2 therefore hit the second slice. Status 0 and RequestTimes 0 hit the first
  // slice.
  struct Case {
    const char* what;
    std::string from, to;  // one text of a good task file, and what is planted in its place
    bool setAside;         // else: read, and found inconsistent
  } cases[] = {
      {"size at the top of int64", "<ContentLength>8388608<", "<ContentLength>9223372036854775807<", true},
      {"size past int64", "<ContentLength>8388608<", "<ContentLength>99999999999999999999999<", true},
      {"negative size", "<ContentLength>8388608<", "<ContentLength>-5<", true},
      {"start at the bottom of int64", "<StartPos>4194304<", "<StartPos>-9223372036854775808<", true},
      {"end at the top of int64", "<EndPos>8388608<", "<EndPos>9223372036854775807<", true},
      {"position with trailing text", "<DownloadedPos>4194304<", "<DownloadedPos>4194304abc<", true},
      {"empty position", "<DownloadedPos>4194304<", "<DownloadedPos><", true},
      {"slice number at the top of int", "<TaskId>2<", "<TaskId>2147483647<", true},
      {"slice number 0", "<TaskId>2<", "<TaskId>0<", true},
      {"status no task has", "<TaskStatus>0<", "<TaskStatus>7<", true},
      {"failed requests at the top of int", "<RequestTimes>0<", "<RequestTimes>2147483647<", true},
      {"slice count past int", "<TasksCount>2<", "<TasksCount>2147483648<", true},
      {"more slices than any slicing cuts", "<TaskInfo>",
       "<TaskInfo>" + [] {
         std::string many;
         // The loop runs kMaxSlices + 1 times, so the file lists one empty Task element more than
         // the cap.
         for (int i = 0; i <= kMaxSlices; ++i) many += "<Task/>";
         return many;
       }(),
       true},
      {"slice number in range, beyond this slicing", "<TaskId>2<", "<TaskId>4096<", false},
      {"end at the largest size allowed", "<EndPos>8388608<", "<EndPos>9007199254740992<", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = Manager(8 * 1048576);
    ASSERT_EQ(m->generateDownloadTask(false, "", 0), ERR_SUCCESS);
    ASSERT_EQ(m->tasks().size(), 2u);
    ASSERT_TRUE(m->saveTaskToFile());
    std::string text;
    ASSERT_TRUE(ReadFile(m->taskFilePath(), text));
    // find takes the first occurrence. The first slice's start and position are both 0, so the
    // 4194304 texts land on the second slice.
    const size_t at = text.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.from;
    text.replace(at, c.from.size(), c.to);
    ASSERT_TRUE(WriteFile(m->taskFilePath(), text));

    CDownloadTaskManager again(m->address(), m->localPath(), m->taskFilePath(), &ctx_);
    again.loadTaskFromFile(0);
    if (c.setAside) {
      EXPECT_TRUE(again.tasks().empty());
      std::string kept;
      // A damaged file is kept byte for byte under the same name with ".corrupt" appended, and the
      // task file's own path no longer exists.
      EXPECT_TRUE(ReadFile(m->taskFilePath() + ".corrupt", kept) && kept == text);
      EXPECT_FALSE(platform::PathExists(Utf8ToWide(m->taskFilePath())));
      // The caller starts over.
      EXPECT_EQ(again.loadDownloadTask(false, "", 0), ERR_SUCCESS);
      EXPECT_TRUE(again.generated());
      EXPECT_EQ(again.tasks().size(), 2u);
    } else {
      EXPECT_EQ(again.tasks().size(), 2u);
      // Numbers in range are read and kept, but they do not match this slicing, giving 3.
      EXPECT_EQ(again.verifyLoadedTasks(0), 3);
    }
  }
}

// Every slice of the manager written to its end.
static void MarkAllComplete(CDownloadTaskManager& m) {
  // Setting the complete status is what makes inner slices at EndPos count as full, as the
  // round-trip test shows.
  for (auto& t : m.tasks()) {
    t->DownloadedPos = t->EndPos;
    t->status = kTaskComplete;
  }
}

TEST_F(TaskFiles, AllCompleteTaskFileNeedsNoTransfer) {
  // 3 MiB under default 4 MiB slicing is a single slice.
  auto m = Manager(3 * 1048576);
  ASSERT_EQ(m->generateDownloadTask(false, "", 0), ERR_SUCCESS);
  MarkAllComplete(*m);
  ASSERT_TRUE(m->saveTaskToFile());
  // A local file of full size backs the claim, so nothing is left to fetch.
  ASSERT_TRUE(WriteFile(m->localPath(), std::string(3 * 1048576, 'p')));
  CDownloadTaskManager again(m->address(), m->localPath(), m->taskFilePath(), &ctx_);
  EXPECT_EQ(again.loadDownloadTask(false, "Download", 0), ERR_SUCCESS);
  EXPECT_TRUE(again.waitingEmpty());
  EXPECT_TRUE(again.handedAllComplete());
}

TEST_F(TaskFiles, AnOversizedTaskFileIsNotRead) {
  // A finished download whose task file is padded far beyond what 4096 slices take.
  auto m = Manager(3 * 1048576);
  ASSERT_EQ(m->generateDownloadTask(false, "", 0), ERR_SUCCESS);
  MarkAllComplete(*m);
  ASSERT_TRUE(m->saveTaskToFile());
  std::string text;
  ASSERT_TRUE(ReadFile(m->taskFilePath(), text));
  // 5 MiB of trailing spaces push the file past the size the loader will read, though its content
  // stays valid.
  ASSERT_TRUE(WriteFile(m->taskFilePath(), text + std::string(5 * 1048576, ' ')));
  ASSERT_TRUE(WriteFile(m->localPath(), std::string(3 * 1048576, 'p')));
  CDownloadTaskManager again(m->address(), m->localPath(), m->taskFilePath(), &ctx_);
  // The file is not read, so slices are cut anew and every one waits, even though the local file
  // is complete.
  EXPECT_EQ(again.loadDownloadTask(false, "Download", 0), ERR_SUCCESS);
  EXPECT_TRUE(again.generated());
  EXPECT_EQ(again.waitingCount(), again.tasks().size());
}

TEST_F(TaskFiles, TheLocalFileDecidesWhatTheTaskFileMayClaim) {
  // Three 1 MiB slices: the first complete, the second written up to 1.5 MiB, the last full.
  host_.SetSlicing(host_.SliceNum(), 1048576);
  const int64_t MiB = 1048576;
  auto m = Manager(3 * MiB);
  ASSERT_EQ(m->generateDownloadTask(false, "", 0), ERR_SUCCESS);
  m->tasks()[0]->DownloadedPos = m->tasks()[0]->EndPos;
  m->tasks()[0]->status = kTaskComplete;
  m->tasks()[1]->DownloadedPos = MiB + MiB / 2;
  m->tasks()[1]->status = kTaskFailed;
  m->tasks()[2]->DownloadedPos = 3 * MiB;
  m->tasks()[2]->status = kTaskFailed;
  ASSERT_TRUE(m->saveTaskToFile());
  // Holds the link target for the link case, outside the download folder.
  ScopedTempDir elsewhere;
  struct Case {
    const char* what;
    int64_t fileSize;  // -1: no file; -2: a link to a full-size file
    std::vector<int64_t> downloaded;
    std::vector<bool> complete;
  } cases[] = {
      {"whole file", 3 * MiB, {MiB - 1, MiB + MiB / 2, 3 * MiB}, {true, false, false}},
      {"cut in the second slice", MiB + 1000, {MiB - 1, MiB + 1000, 2 * MiB}, {true, false, false}},
      {"one byte short of the first slice", MiB - 1, {MiB - 1, MiB, 2 * MiB}, {false, false, false}},
      {"missing", -1, {0, MiB, 2 * MiB}, {false, false, false}},
      {"a link", -2, {0, MiB, 2 * MiB}, {false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previous case's file or link first; removing a link leaves its target alone.
    std::remove(m->localPath().c_str());
    if (c.fileSize >= 0) {
      ASSERT_TRUE(WriteFile(m->localPath(), std::string(static_cast<size_t>(c.fileSize), 'p')));
    } else if (c.fileSize == -2) {
      ASSERT_TRUE(WriteFile(elsewhere / "full", std::string(static_cast<size_t>(3 * MiB), 'p')));
      ASSERT_EQ(symlink((elsewhere / "full").c_str(), m->localPath().c_str()), 0);
    }
    CDownloadTaskManager again(m->address(), m->localPath(), m->taskFilePath(), &ctx_);
    again.loadTaskFromFile(0);
    again.checkLocalFile();
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(again.tasks()[i]->DownloadedPos.load(), c.downloaded[i]) << i;
      EXPECT_EQ(again.tasks()[i]->status.load() == kTaskComplete, c.complete[i]) << i;
    }
    // The last slice counts as full only with its last byte on disk.
    EXPECT_EQ(again.tasks()[2]->IsFull(), c.fileSize == 3 * MiB);
    // Only a complete slice is handed out; the others wait.
    EXPECT_EQ(again.waitingCount(), c.complete[0] ? 2u : 3u);
  }
}

TEST_F(TaskFiles, ProgressSavesStayUnderOnePercentOfThePayload) {
  // 8 MiB in 64 KiB slices gives 128 slices.
  host_.SetSlicing(host_.SliceNum(), 65536);
  const int64_t size = 8 * 1048576;
  auto m = Manager(size);
  ASSERT_EQ(m->generateDownloadTask(false, "", 0), ERR_SUCCESS);
  ASSERT_EQ(m->tasks().size(), 128u);
  // Bytes arrive 4 KiB at a time on every slice in turn; the driver offers a save each time.
  int64_t written = 0;
  int writes = 0;
  ino_t last = 0;
  // 16 rounds over 128 slices make 2048 save offers and 8 MiB of progress. A changed inode is
  // counted as one write of the task file.
  for (int64_t step = 0; step < 16; ++step) {
    for (auto& t : m->tasks()) {
      t->DownloadedPos += 4096;
      m->saveProgress();
      struct stat st {};
      if (stat(m->taskFilePath().c_str(), &st) == 0 && st.st_ino != last) {
        last = st.st_ino;
        written += st.st_size;
        ++writes;
      }
    }
  }
  const int64_t payload = 16 * 4096 * 128;
  EXPECT_GE(writes, 1);
  // The task files written must total at most 1% of the payload, here 83886 bytes.
  EXPECT_LE(written * 100, payload);
  // What the file says is what was reached at its last write, and a save of an unchanged state
  // writes nothing.
  ASSERT_TRUE(m->saveTaskToFile());
  struct stat before {}, after {};
  ASSERT_EQ(stat(m->taskFilePath().c_str(), &before), 0);
  // Saving again with nothing changed must keep the same inode, so no new file is written.
  ASSERT_TRUE(m->saveTaskToFile());
  ASSERT_EQ(stat(m->taskFilePath().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST(AddressRules, CdnTestsHostsAndKinds) {
  ServerHosts hosts = CDeployment::Instance().Hosts();
  // The deployment's hosts are swapped for test values and put back at the end; an Ali list entry
  // may carry a port or be empty.
  ServerHosts test = hosts;
  test.aliCdnHosts = {"cdn-a1.localhost:8443", "pkg-east.localhost", ""};
  test.awsCdnHost = "edge-b.localhost";
  CDeployment::Instance().SetHosts(test);
  struct Case {
    const char* url;
    bool cdn;
    const char* host;
    EnumCdnHostKind kind;
  } cases[] = {
      {"https://dl.localhost/x.exe", true, "dl.localhost", CDN_HOST_CDN_OR_DL},
      {"https://cdn.localhost/x.exe", true, "cdn.localhost", CDN_HOST_CDN_OR_DL},
      {"https://Download.LOCALHOST/x.exe", false, "download.localhost", CDN_HOST_OTHER},
      {"https://cdn-a1.localhost:8443/x.exe", false, "cdn-a1.localhost:8443", CDN_HOST_ALI},
      {"https://pkg-east.localhost/x.exe", false, "pkg-east.localhost", CDN_HOST_ALI},
      {"https://mirror-ali.localhost/x.exe", false, "mirror-ali.localhost", CDN_HOST_ALI},
      {"https://edge-b.localhost/a/b.exe", false, "edge-b.localhost", CDN_HOST_AWS},
      {"nohost", false, "", CDN_HOST_CDN_OR_DL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(IsCdnUrl(std::string(c.url)), c.cdn);
    EXPECT_EQ(IsCdnUrl(Utf8ToWide(c.url)), c.cdn);
    EXPECT_EQ(GetUrlHost(c.url), c.host);
    EXPECT_EQ(GetCdnHostKind(c.url), c.kind);
  }
  CDeployment::Instance().SetHosts(hosts);
}

TEST(AddressRules, ChoiceByModeAndTheCdnCounter) {
  ScratchHome home;
  RemotePathContext ctx;
  ctx.softwareName = L"Molvix Markaway";
  const std::vector<std::wstring> cdnOnly = {L"https://dl.localhost/a.exe"};
  // In mode 1 a list of only CDN addresses yields no address, while mode 2 returns it.
  EXPECT_EQ(checkRemotePath(cdnOnly, 1, ctx), L"");
  EXPECT_EQ(checkRemotePath(cdnOnly, 2, ctx), cdnOnly[0]);
  const std::vector<std::wstring> mixed = {L"https://cdn.localhost/a.exe", L"https://download.localhost/a.exe"};
  // In mode 1 the non-CDN address is chosen even though a CDN one comes first.
  EXPECT_EQ(checkRemotePath(mixed, 1, ctx), mixed[1]);

  const std::wstring key = L"SoftWare\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Molvix Markaway";
  EXPECT_FALSE(IsForbidCDN(ctx.softwareName));
  // The counter is stored as a string under the program's uninstall key; 3 does not forbid CDN and
  // 4 does.
  ASSERT_TRUE(RegWriteString(key, L"RequestTooMuchTimes", L"3"));
  EXPECT_FALSE(IsForbidCDN(ctx.softwareName));
  ASSERT_TRUE(RegWriteString(key, L"RequestTooMuchTimes", L"4"));
  EXPECT_TRUE(IsForbidCDN(ctx.softwareName));
}

TEST(AddressRules, PackageNamesStayInTheDownloadFolder) {
  // The name is the address's file stem, an underscore, the version, then an extension; a .zip
  // address gets .apk.
  EXPECT_EQ(GetPackageName(L"https://download.localhost/m/MarkawaySetup.exe", L"1.0.0.0"), L"MarkawaySetup_1.0.0.0.exe");
  EXPECT_EQ(GetPackageName(L"https://download.localhost/m/Markaway.zip", L"2.1"), L"Markaway_2.1.apk");
  // The version comes from the server: separators in it cannot make a path.
  std::wstring name = GetPackageName(L"https://download.localhost/m/Setup.exe", L"1/../../../etc/x");
  EXPECT_EQ(name.find(L'/'), std::wstring::npos);
  EXPECT_EQ(GetPackagePath(L"/tmp/dl", name), L"/tmp/dl/" + name);
  // A name that is ".." or contains a separator yields no path.
  EXPECT_EQ(GetPackagePath(L"/tmp/dl", L".."), L"");
  EXPECT_EQ(GetPackagePath(L"/tmp/dl", L"a/b"), L"");

  ScopedTempDir dir;
  const std::wstring p = Utf8ToWide(dir / "P.exe");
  for (const char* suffix : {"", ".xml", ".db"}) ASSERT_TRUE(WriteFile(dir / (std::string("P.exe") + suffix), "x"));
  // The package is removed together with its .xml and .db companions, leaving the folder empty.
  ClearAPPData(p);
  EXPECT_TRUE(ListFiles(dir.path()).empty());
}

TEST(Checksum, RecordAndCaseSensitiveMatch) {
  ScopedTempDir dir;
  ASSERT_TRUE(WriteFile(dir / "pkg.exe", "hello"));
  const std::wstring path = Utf8ToWide(dir / "pkg.exe");
  // This digest is the one this test expects for the five bytes "hello".
  const std::wstring md5 = L"5d41402abc4b2a76b9719d911017c592";
  // A match returns 1 and records "version###digest" in a ".db" file beside the package.
  EXPECT_EQ(CDownLoadImpl::checkMD5(path, L"0", md5, L"1.0.0.0"), 1);
  std::string record;
  ASSERT_TRUE(ReadFile(dir / "pkg.exe.db", record));
  EXPECT_EQ(record, "1.0.0.0###5d41402abc4b2a76b9719d911017c592");
  // The same digest in upper case returns 0, so comparison is case-sensitive.
  EXPECT_EQ(CDownLoadImpl::checkMD5(path, L"5D41402ABC4B2A76B9719D911017C592", L"", L"1.0.0.0"), 0);
  EXPECT_EQ(MD5String(""), "d41d8cd98f00b204e9800998ecf8427e");
  // A missing file hashes like empty input.
  EXPECT_EQ(MD5OfFile(dir / "missing"), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Checksum, RecordTakesTheRealPlaceOfALink) {
  ScopedTempDir dir, elsewhere;
  ASSERT_TRUE(WriteFile(dir / "pkg.exe", "hello"));
  ASSERT_TRUE(WriteFile(elsewhere / "victim", "precious"));
  // The record's path is a link pointing at an unrelated file.
  ASSERT_EQ(symlink((elsewhere / "victim").c_str(), (dir / "pkg.exe.db").c_str()), 0);
  EXPECT_EQ(CDownLoadImpl::checkMD5(Utf8ToWide(dir / "pkg.exe"), L"5d41402abc4b2a76b9719d911017c592", L"", L"2.0"), 1);
  std::string data;
  ASSERT_TRUE(ReadFile(elsewhere / "victim", data));
  // Writing the record must not go through the link: the target keeps its content.
  EXPECT_EQ(data, "precious");
  struct stat st {};
  ASSERT_EQ(lstat((dir / "pkg.exe.db").c_str(), &st), 0);
  // The link is replaced by a regular file holding the new record.
  EXPECT_TRUE(S_ISREG(st.st_mode));
  ASSERT_TRUE(ReadFile(dir / "pkg.exe.db", data));
  EXPECT_EQ(data, "2.0###5d41402abc4b2a76b9719d911017c592");
}

TEST(Pool, CreatingNoWorkersStillOpensTheFileWithoutTruncating) {
  ScopedTempDir dir;
  {
    CDownloadThreadManager pool(dir / "new.bin");
    // Zero workers return 0, yet the output file is still created, with size 0.
    EXPECT_EQ(pool.createThreads(0), 0);
  }
  EXPECT_TRUE(platform::FileSize64(dir / "new.bin") == 0);
  ASSERT_TRUE(WriteFile(dir / "old.bin", "keep me"));
  {
    CDownloadThreadManager pool(dir / "old.bin");
    EXPECT_EQ(pool.createThreads(2), 2);
    CDownloadTask task;
    // Taking both workers leaves none free, so handing a task out returns 0.
    CThread* a = pool.getOneFreeThreads();
    CThread* b = pool.getOneFreeThreads();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(pool.giveTaskToAThreadTodo(&task), 0);  // no free worker left
    a->signalExit();  // taken out of the lists, so the pool would not end them
    b->signalExit();
    // The workers taken out are told to exit themselves before the pool stops.
    pool.stopThreads();
  }
  std::string data;
  ASSERT_TRUE(ReadFile(dir / "old.bin", data));
  EXPECT_EQ(data, "keep me");
  // A file in a folder that does not exist cannot be opened, so creation returns -1.
  CDownloadThreadManager pool(dir / "nodir/x.bin");
  EXPECT_EQ(pool.createThreads(1), -1);
}

TEST(Pool, RecyclingNeverLosesAWorker) {
  // Workers that finish at once turn idle while the driver walks its busy list.
  struct Quick : CThread {
    // Each task ends at once, so workers turn idle while the driver is still walking its lists.
    int taskBusiness() override { return 1; }
  };
  struct QuickPool : CThreadManager {
    std::unique_ptr<CThread> newWorker() override { return std::make_unique<Quick>(); }
  };
  QuickPool pool;
  ASSERT_EQ(pool.createThreads(8), 8);
  CTask task;
  for (int round = 0; round < 1000000; ++round) {
    while (pool.hasFreeThread()) pool.giveTaskToAThreadTodo(&task);
    pool.recycleIdleThreads();
    ASSERT_EQ(pool.freeCount() + pool.busyCount(), 8u) << "round " << round;
  }
  // Drains until no worker is busy, so stopping finds only idle workers.
  while (!pool.busyEmpty()) {
    pool.waitForIdleWorker(1);
    pool.recycleIdleThreads();
  }
  pool.setStopWait(5000);
  auto t0 = std::chrono::steady_clock::now();
  pool.stopThreads();
  // Idle workers end well before the 5000 stop wait would run out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

TEST(Pool, ProgramRunningFromTheOutputFileIsEnded) {
  // Writing to a file a program is running from fails as the file being held elsewhere would.
  ScopedTempDir dir;
  const std::string exe = dir / "pkg.exe";
  // A copy of sleep placed at the package path, then run from there for 30 seconds.
  ASSERT_EQ(RunProcess({"/bin/cp", "/bin/sleep", exe}).exitCode, 0);
  pid_t pid = 0;
  std::vector<std::string> args = {exe, "30"};
  char* argv[] = {&args[0][0], &args[1][0], nullptr};
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
  // Gives the spawned program time to start running from the file before the pool opens it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    // A host without process control (kvget's) leaves the program alone: the file stays busy.
    CDownloadThreadManager pool(exe);
    EXPECT_EQ(pool.createThreads(1), -1);
  }
  {
    // The installer's host ends the program running from the package and opens it.
    DownloadSession session;
    session.host = &AnalyticsDownloadHost();
    CDownloadContext context(session);
    CDownloadThreadManager pool(exe, &context);
    EXPECT_EQ(pool.createThreads(1), 1);
    pool.stopThreads();
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  // The program ended by a signal, so the installer's host killed it.
  EXPECT_TRUE(WIFSIGNALED(st));
}

TEST(Platform, NetworkProbeCanBeReplaced) {
  platform::SetNetworkAliveProbe([] { return false; });
  EXPECT_FALSE(platform::IsNetworkAlive());
  platform::SetNetworkAliveProbe([] { return true; });
  EXPECT_TRUE(platform::IsNetworkAlive());
  // nullptr puts the default probe back, so later tests are unaffected.
  platform::SetNetworkAliveProbe(nullptr);
}

TEST(Platform, LocalAddressesNeedNoNetwork) {
  const struct {
    const char* url;
    bool local;
  } cases[] = {
      {"http://127.0.0.1:8080/f", true},
      {"https://127.45.6.7/f", true},
      {"http://169.254.10.20/f", true},
      {"http://[::1]:81/f", true},
      {"http://[fe80::1%25eth0]/f", true},
      {"http://[::ffff:127.0.0.1]/f", true},
      {"http://localhost/f", true},
      {"https://Cdn.LOCALHOST./f", true},
      {"http://10.0.0.1/f", false},
      {"http://[2001:db8::1]/f", false},
      {"https://download.example.com/f", false},
      {"https://localhost.example.com/f", false},
      {"http://128.0.0.1/f", false},
      {"not a url", false},
  };
  platform::SetNetworkAliveProbe(nullptr);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.url);
    EXPECT_EQ(platform::IsLocalAddress(k.url), k.local);
    if (k.local) {
      // Local addresses count as reachable without consulting a probe.
      EXPECT_TRUE(platform::IsNetworkAliveFor(k.url));
    }
  }
  // An answer put in place by a test holds for every address.
  platform::SetNetworkAliveProbe([] { return false; });
  EXPECT_FALSE(platform::IsNetworkAliveFor("http://127.0.0.1/f"));
  platform::SetNetworkAliveProbe(nullptr);
}

TEST(Platform, ProxyReadoutFromTheEnvironment) {
  ScopedEnv a("http_proxy", "http://proxy.localhost:3128");
  // nullptr unsets the variable, so only the http proxy is configured.
  ScopedEnv b("https_proxy", nullptr);
  ScopedEnv c("HTTPS_PROXY", nullptr);
  ScopedEnv d("no_proxy", "localhost,.internal");
  EXPECT_EQ(GetIEProxyConfig(), 3);
  platform::ProxySettings p;
  ASSERT_TRUE(platform::GetUserProxySettings(p));
  // Proxies are reported as scheme=address, and no_proxy is passed through as the bypass list.
  EXPECT_EQ(p.proxies, "http=http://proxy.localhost:3128");
  EXPECT_EQ(p.bypass, "localhost,.internal");
}

TEST(Pool, PositionedWritesBeyondFourGiB) {
  ScopedTempDir dir;
  platform::CPositionedFile f;
  ASSERT_EQ(f.Open(dir / "sparse.bin"), 0);
  // An offset beyond 4 GiB checks that positions are kept in 64 bits; the file grows sparse to at
  // + 3 bytes.
  const int64_t at = 5LL * 1024 * 1024 * 1024 + 3;
  ASSERT_EQ(f.WriteAt("abc", 3, at), 3u);
  f.Close();
  EXPECT_EQ(platform::FileSize64(dir / "sparse.bin"), at + 3);
}

TEST(Headers, FieldNamesMatchWithoutCase) {
  const std::string text = "HTTP/1.1 200 OK\r\ncontent-length: 5000\r\nX-Cache: Hit from cloudfront\r\n\r\n";
  std::string v;
  // A lower-case field name in the text matches the capitalised one asked for.
  EXPECT_NE(FindHeaderField(text, "Content-Length", v), std::string::npos);
  EXPECT_EQ(ReadDecimal64(v.c_str()), 5000);
  EXPECT_NE(FindHeaderField(text, "X-Cache", v), std::string::npos);
  // The value keeps the space after the colon.
  EXPECT_EQ(v, " Hit from cloudfront");
  EXPECT_EQ(FindHeaderField(text, "Location", v), std::string::npos);
  // "X-Cache-Extra: 1" is 16 characters long, and a longer name sharing the prefix does not match.
  EXPECT_FALSE(IsHeaderField("X-Cache-Extra: 1", 16, "X-Cache"));
}

TEST(KvgetReport, ProgressCountsResumedBytesButNotInTheRate) {
  // 500 of 1000 bytes were on disk before; the engine first reports 0 until it counted them.
  CProgressMeter m(500, 5000);
  // The reported 0 is below the 500 resumed bytes, so the meter shows 500 with no rate yet.
  EXPECT_EQ(m.Update(0, 1000, 0), " 50.0%  500 B / 1000 B  0 B/s  ETA --:--");
  // 600 bytes at 1000 ms is 100 bytes above the resumed 500, giving 100 B/s. The 400 bytes left
  // take 4 s at that rate.
  EXPECT_EQ(m.Update(600, 1000, 1000), " 60.0%  600 B / 1000 B  100 B/s  ETA 0:04");
  // The rate is that of the last seconds, not the average since the start.
  m.Update(900, 1000, 2000);
  // No bytes arrived from 2000 to 7000, so the rate is 0 and the ETA unknown despite earlier
  // progress.
  EXPECT_EQ(m.Update(900, 1000, 7000), " 90.0%  900 B / 1000 B  0 B/s  ETA --:--");
  EXPECT_EQ(m.Update(1000, 1000, 8000).substr(0, 6), "100.0%");
  EXPECT_EQ(HumanBytes(3.5 * 1048576), "3.5 MiB");
  // 3725 s is 1 h 2 min 5 s.
  EXPECT_EQ(HumanDuration(3725), "1:02:05");
}

TEST(KvgetReport, FailureSentenceTellsTheRecordedCause) {
  DownloadFailure refused{ERR_REMOTE_REFUSED, 404, "files.example.com", "the server refused the file"};
  DownloadFailure tls{ERR_TLS, 0, "files.example.com", "certificate does not verify"};
  const struct {
    int code;
    DownloadFailure record;
    const char* text;
  } cases[] = {
      {ERR_REMOTE_REFUSED, refused, "the server refused the file: HTTP 404 from files.example.com"},
      {ERR_TLS, tls, "certificate does not verify (files.example.com)"},
      {ERR_GET_LENGTH, DownloadFailure{ERR_GET_LENGTH, 0, "nowhere.example", "name not resolved"},
       "name not resolved (nowhere.example)"},
      // A record of another result: what went wrong on the way.
      {ERR_NO_SPEED, refused,
       "no data arrived for the stall time; last error: the server refused the file: HTTP 404 from files.example.com"},
      {ERR_DISK_FULL, DownloadFailure{}, "the download volume has no room for the file"},
  };
  for (const auto& k : cases) EXPECT_EQ(FailureSentence(k.code, k.record), k.text);
}

// The running summary counts the bytes written: a full inner slice ends on its last byte, the
// last slice one past the file's end, a slice under way at its next offset.
TEST(DownloadSummary, CountsTheBytesWrittenAndNeverMoreThanTheFile) {
  kvtest::ScopedTempDir dir;
  // Nothing listens on this address, and the summary is computed from slices added by hand.
  CDownloader d("http://127.0.0.1:1/f", dir / "f", dir / "f.task", 4);
  CDownloadTaskManager& tasks = d.taskManager();
  tasks.ContentLength = 1000;
  auto slice = [](int64_t start, int64_t end, int64_t pos, bool full) {
    auto* t = new CDownloadTask;
    t->StartPos = start;
    t->EndPos = end;
    t->ContentLength = 1000;
    t->DownloadedPos = pos;
    t->Filled = full;
    return t;
  };
  // An inner slice full at EndPos 499 counts 0 through 499, 500 bytes.
  tasks.addTask(slice(0, 499, 499, true));      // 500 bytes
  // The last slice under way at 600 counts 600 - 500 = 100 bytes, 600 in total.
  tasks.addTask(slice(500, 1000, 600, false));  // 100 bytes so far
  std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the summary moves on a new tick
  d.updateDownloadInfo();
  EXPECT_EQ(d.info.downloaded.load(), 600);

  // The last slice is full at the file size 1000, adding 500 to the 500 before, which is the whole
  // file.
  tasks.tasks()[1]->DownloadedPos = 1000;
  tasks.tasks()[1]->Filled = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  d.updateDownloadInfo();
  EXPECT_EQ(d.info.downloaded.load(), 1000);
  EXPECT_DOUBLE_EQ(d.info.percent.load(), 100.0);
  // Stopping lets the driver end; it must do so within 10 seconds.
  d.state = kDownloaderStop;
  EXPECT_TRUE(d.waitDriver(10000));
}
