// The installer's entry sequence and shutdown, run as a real process against a scratch home.
#include <gtest/gtest.h>

#include <regex>

#include "TestSupport.h"
#include "platform/SingleInstance.h"

using namespace kvtest;

namespace {

std::string OnlyLog(const std::string& logDir) {
  auto files = ListFiles(logDir);
  std::string found;
  for (const auto& f : files)
    if (f.size() > 4 && f.compare(f.size() - 4, 4, ".log") == 0) found = logDir + "/" + f;
  return found;
}

}  // namespace

TEST(Entry, DebugRunLogsToStdoutAndToTheNamedLogFile) {
  ScratchHome home;
  ProcessResult r = RunProcess({SetupPath(), "debug"});
  ASSERT_EQ(r.exitCode, 0) << r.output;

  const std::string logDir = home / "home/.local/share/ZOZozeviveri/logs/MarkawaySetup";
  auto files = ListFiles(logDir);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(MarkawaySetup_\d{17}\.log)"))) << files[0];
  std::string log;
  ASSERT_TRUE(ReadFile(logDir + "/" + files[0], log));

  const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}--\[Thread\]\(\d+\) .*)");
  std::istringstream in(log);
  std::string l;
  int lines = 0;
  while (std::getline(in, l)) {
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    ++lines;
  }
  EXPECT_GE(lines, 4);
  size_t w1 = log.find(") Wait exit 1") == std::string::npos ? log.find("  Wait exit 1") : log.find("  Wait exit 1");
  size_t w2 = log.find("  Wait exit 2"), w3 = log.find("  Wait exit 3");
  ASSERT_NE(w1, std::string::npos);
  ASSERT_NE(w2, std::string::npos);
  ASSERT_NE(w3, std::string::npos);
  EXPECT_LT(w1, w2);
  EXPECT_LT(w2, w3);
  // The same lines reach standard output.
  EXPECT_NE(r.output.find(" Wait exit 3"), std::string::npos);
  // The download folder is prepared on the volume of the home folder's cache.
  EXPECT_TRUE(ListFiles(home / "home/.cache/ZOZozeviveri").size() == 1);
  (void)OnlyLog;
}
