// Configuration: developer switches, the early values, the log name, CConfigure.
#include <gtest/gtest.h>
#include <unistd.h>

#include "TestSupport.h"
#include "config/Configure.h"
#include "config/EarlyConfig.h"
#include "config/LocalSettings.h"
#include "log/Log.h"
#include "log/Logging.h"
#include "platform/Encoding.h"
#include "platform/FileSystem.h"
#include "toolkit/LayoutLabels.h"
#include "toolkit/ResourceArchive.h"

using namespace kvtest;

namespace {

// Values go in unescaped, so a value holding a double quote would break the XML.
std::string ConfigXml(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string xml = "<VerticalLayout><VerticalLayout name=\"Product_config\">";
  for (const auto& [k, v] : entries) xml += "<Label name=\"" + k + "\" text=\"" + v + "\" />";
  return xml + "</VerticalLayout></VerticalLayout>";
}

toolkit::CLayoutLabels Labels(const std::vector<std::pair<std::string, std::string>>& entries) {
  toolkit::CLayoutLabels labels;
  // A parse failure fails the test but still returns the labels.
  EXPECT_TRUE(labels.Parse(ConfigXml(entries)));
  return labels;
}

std::string SourceConfigureXml() {
  std::string xml;
  EXPECT_TRUE(ReadFile(std::string(KV_BUILD_DIR) + "/resources-staged/configure/configure.xml", xml));
  return xml;
}

}  // namespace

TEST(LocalSettings, SwitchOnlyForExactlyOneInTheProgramsFolder) {
  const std::string cfg = platform::ToUtf8(LocalSettingsPath());
  // The settings file lies beside the test executable, so the test removes it first to start from
  // a state with every switch off.
  ASSERT_EQ(platform::DirName(LocalSettingsPath()), platform::DirName(platform::OwnExecutablePath()));
  unlink(cfg.c_str());
  EXPECT_FALSE(IsAutoRun());
  struct Case {
    const char* content;
    bool autoRun, testEnv, crashTest;
  } cases[] = {
      {"[Settings]\nAutoRun=1\n", true, false, false},
      {"[Settings]\nAutoRun=2\nTestEnv=1\nCrashTest=1\n", false, true, true},
      {"[Other]\nAutoRun=1\n", false, false, false},
      {"[Settings]\nAutoRun=0\n", false, false, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(WriteFile(cfg, c.content));  // each query reads the file again
    EXPECT_EQ(IsAutoRun(), c.autoRun) << c.content;
    EXPECT_EQ(IsTestEnv(), c.testEnv) << c.content;
    EXPECT_EQ(IsCrashTest(), c.crashTest) << c.content;
  }
  unlink(cfg.c_str());
  EXPECT_FALSE(IsTestEnv());
}

TEST(EarlyConfig, LogNameUrlIsTheFirstAddressOffCdnAndDlHosts) {
  struct Case {
    const char* download;
    const char* extra;
    const wchar_t* url;
  } cases[] = {
      {"https://dl.molvix.test/p/A.exe", "https://www.molvix.test/p/B_setup.exe", L"https://www.molvix.test/p/B_setup.exe"},
      {"https://www.molvix.test/p/A.exe", "https://www.molvix.test/p/B.exe", L"https://www.molvix.test/p/A.exe"},
      {"https://cdn.molvix.test/p/A.exe", "https://dl.molvix.test/p/B.exe", L""},
  };
  for (const auto& c : cases) {
    EarlyConfig early;
    ASSERT_TRUE(ReadEarlyConfig(
        ConfigXml({{"Downloader_id", "127"}, {"Download_url", c.download}, {"Extra_download_url", c.extra}}), early));
    EXPECT_EQ(early.logNameUrl, c.url);
    EXPECT_EQ(early.downloaderId, 127);
    EXPECT_EQ(early.downloaderIdText, L"127");
  }
  EarlyConfig early;
  // "abc" gives downloader id 0, "12x" gives main pid 12 from its leading digits, and
  // Support32System is kept as text.
  ASSERT_TRUE(ReadEarlyConfig(ConfigXml({{"Downloader_id", "abc"}, {"MainPid", "12x"}, {"Support32System", "0"}}), early));
  EXPECT_EQ(early.downloaderId, 0);
  EXPECT_EQ(early.mainPid, 12);
  EXPECT_EQ(early.support32System, L"0");
  EXPECT_FALSE(ReadEarlyConfig("not xml", early));
}

TEST(Logging, LogNameFromUrl) {
  struct Case {
    const wchar_t* url;
    const wchar_t* name;
  } cases[] = {
      {L"https://www.molvix.test/p/Markaway_setup.exe", L"Markaway_setup"},
      {L"https://www.molvix.test/p/Markaway.setup.exe", L"Markaway"},
      {L"https://www.molvix.test/p/Markaway", L""},  // no dot after the last slash
      {L"no-slash.exe", L""},
      {L"https://www.molvix.test/p/..exe", L""},     // would name the parent folder
      {L"https://www.molvix.test/p/.exe", L""},
      // Any other file name is one, taken as it stands.
      {L"https://www.molvix.test/p/Markaway%20Setup.exe", L"Markaway%20Setup"},
      {L"https://www.molvix.test/p/a%2F..%2Fb.exe", L"a%2F"},
      {L"https://www.molvix.test/get?f=Markaway#x.exe", L"get?f=Markaway#x"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogNameFromUrl(c.url), c.name) << platform::ToUtf8(c.url);
}

TEST(Logging, PathsOfTwoRunsDiffer) {
  ScratchHome home;
  LogPaths a, b;
  EXPECT_EQ(PrepareLogPaths(L"Markaway_setup", a), 1);
  // Waits 2 ms so the second run's time stamp, and therefore its file name, differs from the
  // first's.
  usleep(2000);
  PrepareLogPaths(L"Markaway_setup", b);
  EXPECT_NE(a.logFile, b.logFile);
  EXPECT_EQ(a.logDir, platform::FromUtf8(home / "home/.local/share/ZOZozeviveri/logs/Markaway_setup"));
  EXPECT_EQ(a.logFile, a.logDir + L"/Markaway_setup_" + a.stamp + L".log");
  // The stamp has 17 digits, the same width as in names such as
  // MarkawaySetup_20260101000000000.log.
  EXPECT_EQ(a.stamp.size(), 17u);
  EXPECT_TRUE(platform::IsDirectory(a.logDir));
  EXPECT_TRUE(platform::IsDirectory(a.downloadDir));
  EXPECT_EQ(platform::BaseName(a.downloadDir), L"Markaway_setup");
  EXPECT_EQ(platform::BaseName(platform::DirName(a.downloadDir)), L"ZOZozeviveri");
}

// Names that hold the logging library's format characters still log into exactly the prepared file.
TEST(Logging, NamesWithFormatCharactersLogIntoTheirFile) {
  for (const wchar_t* name : {L"Markaway%20Setup", L"Run%datetime%d%%", L"%datetime{%H}"}) {
    SCOPED_TRACE(platform::ToUtf8(name));
    ScratchHome home;
    LogPaths paths;
    PrepareLogPaths(name, paths);
    ASSERT_FALSE(paths.logFile.empty());
    ASSERT_TRUE(platform::IsDirectory(paths.downloadDir));
    ConfigureLogger(paths.logFile);
    const std::string line = " line for " + platform::ToUtf8(name);
    KVLOG << line;
    // The file is read only after the logger has been pointed away from it.
    ConfigureLogger(std::wstring());
    std::string text;
    ASSERT_TRUE(ReadFile(platform::ToUtf8(paths.logFile), text));
    EXPECT_NE(text.find(line), std::string::npos) << text;
    // One file only: the format characters in the name did not make the logger write to a second,
    // expanded file name.
    EXPECT_EQ(ListFiles(platform::ToUtf8(paths.logDir)), std::vector<std::string>{platform::ToUtf8(platform::BaseName(paths.logFile))});
  }
}

TEST(Configure, LoadFromLayoutAndInstallTimeout) {
  struct Case {
    const char* timeout;
    int seconds;
  } cases[] = {{"0", 242}, {"", 242}, {"soon", 242}, {"600", 600}, {"90s", 90}};
  for (const auto& c : cases) {
    CConfigure config(1, 2, 3);
    config.loadFromLayout(Labels({{"InstallTimeout", c.timeout}}), false);
    EXPECT_EQ(config.InstallTimeout, c.seconds) << c.timeout;
  }

  CConfigure config(0, 0, 0);
  EXPECT_EQ(config.state, CONFIG_STATE_NOT_LOADED);
  EXPECT_EQ(config.InstallTimeout, 240);
  EXPECT_EQ(config.Downloader_type, 3);

  toolkit::CLayoutLabels shipped;
  ASSERT_TRUE(shipped.Parse(SourceConfigureXml()));
  // With false, the values are read but state, source and urls stay as they were.
  config.loadFromLayout(shipped, false);
  EXPECT_EQ(config.state, CONFIG_STATE_NOT_LOADED);  // the window's first load does not count as loaded
  EXPECT_EQ(config.source, CONFIG_SOURCE_NONE);
  EXPECT_TRUE(config.urls.empty());
  EXPECT_EQ(config.Downloader_id, 127);
  EXPECT_EQ(config.Site_id, 61);
  EXPECT_EQ(config.Language_id, 1033);
  EXPECT_EQ(config.Software_name, L"Molvix Markaway");
  EXPECT_EQ(config.Process_name, L"Markaway.exe");
  EXPECT_EQ(config.InstallTimeout, 600);
  EXPECT_EQ(config.Downloader_type, 1);
  EXPECT_EQ(config.Md5_extra, L"");

  // With true, the load counts: the state becomes loaded, the source embedded, and the address
  // list is built.
  config.loadFromLayout(shipped, true);
  EXPECT_EQ(config.state, CONFIG_STATE_LOADED);
  EXPECT_EQ(config.source, CONFIG_SOURCE_EMBEDDED);
  ASSERT_EQ(config.urls.size(), 1u);
  EXPECT_EQ(config.urls[0], config.Extra_download_url);  // the dl. host is not a fallback address

  // A download address on the dl. host and an extra address on the cdn. host leave no usable
  // address, so the list is cleared.
  config.loadFromLayout(Labels({{"Download_url", "https://dl.molvix.test/a.exe"},
                                {"Extra_download_url", "https://cdn.molvix.test/a.exe"}}),
                        true);
  EXPECT_TRUE(config.urls.empty());
  config.loadFromLayout(Labels({{"Download_url", "https://www.molvix.test/a.exe"},
                                {"Extra_download_url", "https://www.molvix.test/a.exe"}}),
                        true);
  EXPECT_EQ(config.urls.size(), 1u);  // the same address is listed once
}

// Each expected line must occur, and later than the one before it, so both their presence and
// their order are checked.
TEST(Configure, PrintContentWritesTheLogLines) {
  ScopedTempDir dir;
  const std::wstring logFile = platform::FromUtf8(dir / "print.log");
  ConfigureLogger(logFile);
  CConfigure config(0, 0, 0);
  toolkit::CLayoutLabels shipped;
  ASSERT_TRUE(shipped.Parse(SourceConfigureXml()));
  config.loadFromLayout(shipped, true);
  config.printContent();
  // Flushes the logger so the lines are in the file before it is read.
  el::Loggers::getLogger("default")->flush();
  std::string log;
  ASSERT_TRUE(ReadFile(dir / "print.log", log));
  const char* expected[] = {" Configure Load From File! ", " [File ContentLength]: 0", " [Downloader Id]: 127",
                            " [Software Name]: Molvix Markaway", " [Process Name]: Markaway.exe",
                            " [Allow Back Running]: 0"};
  size_t last = 0;
  for (const char* line : expected) {
    size_t pos = log.find(line);
    ASSERT_NE(pos, std::string::npos) << line;
    EXPECT_GT(pos, last) << line;
    last = pos;
  }
}

TEST(ResourceArchive, MountsTheEmbeddedZipAndReadsByPath) {
  std::string zip;
  ASSERT_TRUE(ReadFile(std::string(KV_BUILD_DIR) + "/resources.zip", zip));
  toolkit::CResourceArchive archive;
  EXPECT_FALSE(archive.Mount("not a zip"));
  ASSERT_TRUE(archive.Mount(zip));
  std::string xml;
  EXPECT_TRUE(archive.ReadFile("configure/configure.xml", xml));
  // A path with a backslash separator finds the same entry as the one with a forward slash.
  EXPECT_TRUE(archive.ReadFile("configure\\configure.xml", xml));
  EXPECT_NE(xml.find("Product_config"), std::string::npos);
  EXPECT_FALSE(archive.ReadFile("configure/missing.xml", xml));
}
