// The installer's entry sequence, maintenance modes and shutdown, run as real processes against
// a scratch home and loopback servers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>
#include <atomic>
#include <regex>
#include <sstream>

#include "Common/CrashLog.h"
#include "DevServer.h"
#include "ForeignUser.h"
#include "TestSupport.h"
#include "XSession.h"
#include "config/Deployment.h"
#include "platform/CurlSetup.h"
#include "platform/Encoding.h"
#include "platform/SingleInstance.h"
#include "report/SingleUserLog.h"
#include "util/SystemFacts.h"

using namespace kvtest;

namespace {

::testing::Environment* const g_xEnvironment =
    ::testing::AddGlobalTestEnvironment(new kvtest::XSessionEnvironment);

const char* kLogFolder = "home/.local/share/ZOZozeviveri/logs/MarkawaySetup";

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The newest log of the scratch home (the names sort by their time stamps). The report SDK's
// flush copy, started as an installer run ends, leaves an empty log of its own: not a run's.
std::string ReadLog(const ScratchHome& home) {
  std::string newest, text;
  for (const auto& f : ListFiles(home / kLogFolder)) {
    std::string content;
    if (f.size() > 4 && f.compare(f.size() - 4, 4, ".log") == 0 && f > newest &&
        ReadFile(home / kLogFolder + "/" + f, content) && !content.empty()) {
      newest = f;
      text = content;
    }
  }
  return text;
}

bool RanToTheEnd(const std::string& log) {
  return Contains(log, " Wait exit 1") && Contains(log, " Wait exit 2") && Contains(log, " Wait exit 3");
}

struct FormPart {
  std::string name, filename, content;
};

// What the log-upload server received: the parts of the multipart body, in order.
struct Upload {
  std::string contentType;
  std::vector<FormPart> parts;
};

// An HTTPS log-upload server that records every upload and answers with the given status.
class LogUploadServer {
 public:
  explicit LogUploadServer(int status) : server_(true) {
    server_.server().Post("/v1/productLogUpload",
                          [this, status](const httplib::Request& req, httplib::Response& res,
                                         const httplib::ContentReader& reader) {
                            Upload upload{req.get_header_value("Content-Type"), {}};
                            if (req.is_multipart_form_data()) {
                              reader(
                                  [&](const httplib::MultipartFormData& header) {
                                    upload.parts.push_back({header.name, header.filename, ""});
                                    return true;
                                  },
                                  [&](const char* data, size_t n) {
                                    upload.parts.back().content.append(data, n);
                                    return true;
                                  });
                            }
                            std::lock_guard<std::mutex> lock(mutex_);
                            uploads_.push_back(upload);
                            res.status = status;
                            res.set_content("{\"code\":0}", "application/json");
                          });
    EXPECT_TRUE(server_.Start());
  }
  std::string HostPort() const { return server_.HostPort("logs.localhost"); }
  std::vector<Upload> uploads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return uploads_;
  }

 private:
  LoopbackServer server_;
  std::mutex mutex_;
  std::vector<Upload> uploads_;
};

std::map<std::string, std::string> ZipEntries(const std::string& bytes) {
  std::map<std::string, std::string> entries;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* z = src ? zip_open_from_source(src, ZIP_RDONLY, &error) : nullptr;
  if (!z) return entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, i, 0, &st);
    std::string content(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, i, 0);
    if (f) {
      zip_fread(f, &content[0], st.size);
      zip_fclose(f);
    }
    entries[st.name] = content;
  }
  zip_discard(z);
  return entries;
}

class EntryTest : public ::testing::Test {
 protected:
  // Every installer run here talks to a dev server whose update server offers only CDN
  // addresses, which the install flow does not use: the flow ends at once with no usable address,
  // and the run goes on to its shutdown.
  void SetUp() override {
    devserver::Settings s;
    s.pkiDir = PkiDir();
    s.root = home.path();
    s.httpsPort = 0;
    s.httpPort = -1;
    s.extraDownloadHost = "cdn.localhost";
    server = std::make_unique<devserver::CDevServer>(s);
    std::string error;
    ASSERT_TRUE(server->Start(error)) << error;
  }
  // A copy of setup with its own folder, so kv_downloader.cfg beside it is this test's own. Its
  // servers and report collectors are the dev server's, and the report SDK's flush copy gives up soon.
  std::string Setup(const std::map<std::string, std::string>& config = {}) {
    const std::string port = std::to_string(server->httpsPort());
    std::map<std::string, std::string> labels = {{"Update_host", "update.localhost:" + port},
                                                 {"Update_host_cn", "update-cn.localhost:" + port},
                                                 {"Alert_host", "alert.localhost:" + port},
                                                 {"Ca_bundle", PkiDir() + "/ca.pem"}};
    for (const auto& [key, value] : config) labels[key] = value;
    std::string path = MakeSetupCopy(home.path(), labels);
    EXPECT_FALSE(path.empty());
    // The SDK's CA setting is the process's too: it follows the run's own.
    EXPECT_TRUE(WriteFile(home / "test.wk", "[Configs]\nGa4Host=ga4.localhost:" + port +
                                                "\nCollectorHost=collect.localhost:" + port +
                                                "\nTestCollectorHost=collect-test.localhost:" + port +
                                                "\nCaBundle=" + labels["Ca_bundle"] + "\nFlushTimeLimit=5\n"));
    return path;
  }
  // Runs setup under the test's X server. A run that shows its window is asked to end, as a
  // session's end does, once the window is up; one that ends by itself is waited for.
  ProcessResult RunSetup(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
    CChildProcess child;
    if (!child.Start(argv, env)) return ProcessResult();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!child.Ended() && std::chrono::steady_clock::now() < deadline) {
      if (!WindowsOfProcess(child.Pid()).empty()) {
        child.Signal(SIGTERM);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return child.Wait(60000);
  }
  void WriteSettings(const std::string& content) { ASSERT_TRUE(WriteFile(home / "kv_downloader.cfg", content)); }
  std::string PutLog(const std::string& name, const std::string& content) {
    RunProcess({"/bin/mkdir", "-p", home / kLogFolder});
    std::string path = home / kLogFolder + "/" + name;
    EXPECT_TRUE(WriteFile(path, content));
    return path;
  }
  std::vector<std::string> LogFolderFiles() { return ListFiles(home / kLogFolder); }

  ScratchHome home;
  std::unique_ptr<devserver::CDevServer> server;
};

}  // namespace

TEST_F(EntryTest, DebugRunLogsToStdoutAndToTheNamedLogFile) {
  ProcessResult r = RunSetup({Setup(), "debug"});
  ASSERT_EQ(r.exitCode, 0) << r.output;

  // The run's log, and the analytics front end's date file "galog.json" with the lock file its
  // writers share (and perhaps already the log of the report SDK's flush copy).
  auto files = LogFolderFiles();
  std::sort(files.begin(), files.end());
  const auto lockFile = std::find(files.begin(), files.end(), "galog.json.lock");
  ASSERT_NE(lockFile, files.end());
  files.erase(lockFile);
  ASSERT_GE(files.size(), 2u);
  ASSERT_LE(files.size(), 3u);
  for (size_t i = 0; i + 1 < files.size(); ++i)
    EXPECT_TRUE(std::regex_match(files[i], std::regex(R"(MarkawaySetup_\d{17}\.log)"))) << files[i];
  EXPECT_EQ(files.back(), "galog.json");
  std::string log = ReadLog(home);
  const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}--\[Thread\]\(\d+\) .*)");
  std::istringstream in(log);
  std::string l;
  while (std::getline(in, l)) EXPECT_TRUE(std::regex_match(l, line)) << l;
  // The message's own leading blank follows the format's blank after "(thread)".
  size_t w1 = log.find(")  Wait exit 1"), w2 = log.find(")  Wait exit 2"), w3 = log.find(")  Wait exit 3");
  ASSERT_NE(w1, std::string::npos) << log;
  ASSERT_NE(w3, std::string::npos);
  EXPECT_LT(w1, w2);
  EXPECT_LT(w2, w3);
  EXPECT_TRUE(Contains(r.output, " Wait exit 3"));  // the same lines reach standard output
  // The download folder is prepared on the volume of the home folder, in its cache.
  EXPECT_EQ(ListFiles(home / "home/.cache/ZOZozeviveri"), std::vector<std::string>{"MarkawaySetup"});
}

TEST_F(EntryTest, SecondInstanceEndsAtTheLockUnlessAutoRun) {
  const std::string setup = Setup();
  platform::CNamedMutex first;
  bool exists = true;
  ASSERT_TRUE(first.Create(L"NRX_Downloader_127", exists));

  ProcessResult r = RunSetup({setup});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_FALSE(RanToTheEnd(ReadLog(home))) << "the second instance ran on";
  EXPECT_TRUE(first.IsHeld());

  WriteSettings("[Settings]\nAutoRun=1\n");
  RunProcess({"/bin/sh", "-c", "rm -f '" + home / kLogFolder + "'/*.log"});
  r = RunSetup({setup});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(RanToTheEnd(ReadLog(home)));
}

TEST_F(EntryTest, SecondInstanceActivatesTheFirstWindow) {
  const std::string setup = Setup();
  std::atomic<int> activations{0};
  platform::CActivationListener window;
  ASSERT_TRUE(window.Start(L"KV_UI_Frame_127", [&] { ++activations; }));

  ProcessResult r = RunSetup({setup});
  EXPECT_EQ(r.exitCode, 0);
  for (int i = 0; i < 200 && activations == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(activations, 1);
  EXPECT_FALSE(RanToTheEnd(ReadLog(home)));
  // It took no lock on its way out.
  platform::CNamedMutex lock;
  bool exists = true;
  EXPECT_TRUE(lock.Create(L"NRX_Downloader_127", exists));
  EXPECT_FALSE(exists);
  lock.Release();

  WriteSettings("[Settings]\nAutoRun=1\n");
  r = RunSetup({setup});
  EXPECT_TRUE(RanToTheEnd(ReadLog(home)));
  EXPECT_EQ(activations, 1);
}

TEST_F(EntryTest, NoHandOverToAnotherUsersListener) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  const std::string setup = Setup();
  CForeignListener squatter(home / "run/KV_UI_Frame_127.sock");
  ASSERT_TRUE(squatter.Listening());

  ProcessResult r = RunSetup({setup});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(squatter.Outcome(), "connected:");  // looked at, and asked for nothing
  std::string log = ReadLog(home);
  EXPECT_TRUE(RanToTheEnd(log)) << log;
  EXPECT_TRUE(Contains(log, " Activation socket " + home / "run/KV_UI_Frame_127.sock" +
                                " is served by uid 65534, not our user: not handing over"))
      << log;
}

TEST_F(EntryTest, InstanceFolderOfAnotherUserIsNotUsedAndTheRunGoesOn) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  const std::string setup = Setup();
  // No runtime folder: the instance folder would be "kv-<uid>" in the temporary folder, where
  // another user has made it first and waits for a hand-over.
  ScopedTempDir tmp;
  const std::string folder = tmp / ("kv-" + std::to_string(geteuid()));
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  CForeignListener squatter(folder + "/KV_UI_Frame_127.sock");
  ASSERT_TRUE(squatter.Listening());
  ASSERT_EQ(chown(folder.c_str(), kNobody, kNobody), 0);

  ProcessResult r = RunSetup({setup}, {{"XDG_RUNTIME_DIR", ""}, {"TMPDIR", tmp.path()}});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(squatter.Outcome(), "no connection");
  std::string log = ReadLog(home);
  EXPECT_TRUE(RanToTheEnd(log)) << log;
  EXPECT_TRUE(Contains(log, " Instance folder " + folder + " not used (not ours alone)")) << log;
  // The user's own cache folder holds the lock instead.
  EXPECT_FALSE(Contains(log, " Single-instance lock not available, going on without it")) << log;
  const std::vector<std::string> own = ListFiles(home / ("home/.cache/kv-" + std::to_string(geteuid())));
  EXPECT_NE(std::find(own.begin(), own.end(), "NRX_Downloader_127"), own.end()) << ::testing::PrintToString(own);
  EXPECT_EQ(ListFiles(folder), std::vector<std::string>{"KV_UI_Frame_127.sock"});
}

TEST_F(EntryTest, ThirtyTwoBitRule) {
  // Unattended, the box confirms itself.
  WriteSettings("[Settings]\nAutoRun=1\n");
  ProcessResult r = RunSetup({"/usr/bin/setarch", "i686", Setup()});
  EXPECT_EQ(r.exitCode, 0);
  std::string log = ReadLog(home);
  EXPECT_TRUE(Contains(log, " 32-bit system not supported, exit"));
  EXPECT_FALSE(RanToTheEnd(log));

  RunProcess({"/bin/sh", "-c", "rm -f '" + home / kLogFolder + "'/*.log"});
  r = RunSetup({"/usr/bin/setarch", "i686", Setup({{"Support32System", "1"}})});
  EXPECT_TRUE(RanToTheEnd(ReadLog(home)));
}

// No trusted CA certificate anywhere and no bundle configured: the box says so and the run ends
// before the main window.
TEST_F(EntryTest, WithoutATrustStoreTheBoxSaysSoAndTheRunEnds) {
  ScopedTempDir noStore;
  ScopedTrustStore store(noStore.path());
  ProcessResult r = RunSetup({Setup({{"Ca_bundle", ""}})});
  EXPECT_EQ(r.exitCode, 1) << r.output;
  const std::string log = ReadLog(home);
  for (const std::string& line : {" No trust store: none of SSL_CERT_FILE, SSL_CERT_DIR, " + noStore.path(),
                                  std::string(" No CA bundle is configured either: nothing could be verified, exit"),
                                  std::string(" MessageBoxWnd: kind 16 closed with ")})
    EXPECT_TRUE(Contains(log, line)) << line << "\n" << log;
  EXPECT_FALSE(Contains(log, "InstallUIMainWnd")) << log;
  EXPECT_FALSE(RanToTheEnd(log));
}

TEST_F(EntryTest, BothAddressesOnCdnHostsConfigureNoLog) {
  ProcessResult r = RunSetup({Setup({{"Download_url", "https://cdn.molvix.test/p/A.exe"},
                                       {"Extra_download_url", "https://dl.molvix.test/p/B.exe"}})});
  EXPECT_EQ(r.exitCode, 0);
  // No log folder; the report SDK keeps only its own folder there.
  EXPECT_EQ(ListFiles(home / "home/.local/share"), std::vector<std::string>{"ZEDariZiradeVIR"});
  EXPECT_TRUE(ListFiles(home / "home/.cache").empty());
  EXPECT_TRUE(Contains(r.output, " Wait exit 3"));  // the library's default output still works
}

TEST_F(EntryTest, CloseModeUploadsTheLogAndCleansUpOnSuccess) {
  LogUploadServer server(200);
  const std::string setup = Setup({{"LogUpload_host", server.HostPort()}, {"Ca_bundle", PkiDir() + "/ca.pem"}});
  const std::string name = "MarkawaySetup_20260101000000000.log";
  PutLog(name, "the closed run's log\n");

  ProcessResult r = RunSetup({setup, "-close01", name});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(Contains(r.output, "Response from server:\n{\"code\":0}")) << r.output;

  auto uploads = server.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const auto& parts = uploads[0].parts;
  ASSERT_EQ(parts.size(), 4u) << uploads[0].contentType;
  EXPECT_EQ(parts[0].name, "file");
  EXPECT_TRUE(std::regex_match(parts[0].filename, std::regex(R"(MarkawaySetup_\d{17}\.zip)"))) << parts[0].filename;
  EXPECT_EQ(parts[1].name, "product_id");
  EXPECT_EQ(parts[1].content, "RIDodevuva2900");
  EXPECT_EQ(parts[2].name, "version");
  EXPECT_EQ(parts[2].content, GetFileVersionA(platform::FromUtf8(setup)));
  EXPECT_EQ(parts[3].name, "catalogue");
  EXPECT_EQ(parts[3].content, "close01");
  auto entries = ZipEntries(parts[0].content);
  ASSERT_EQ(entries.size(), 1u);  // the log only: no dump search in this mode
  EXPECT_EQ(entries[name], "the closed run's log\n");

  // Archive and copy are gone; the closed run's log and this run's own log stay.
  for (const auto& f : LogFolderFiles()) {
    EXPECT_FALSE(Contains(f, ".zip")) << f;
    EXPECT_FALSE(Contains(f, "_copy.log")) << f;
  }
  EXPECT_EQ(LogFolderFiles().size(), 2u);
  EXPECT_FALSE(RanToTheEnd(ReadLog(home)));
}

TEST_F(EntryTest, FailedUploadLeavesArchiveAndCopy) {
  LogUploadServer server(500);
  const std::string name = "MarkawaySetup_20260101000000000.log";
  PutLog(name, "log\n");
  RunSetup({Setup({{"LogUpload_host", server.HostPort()}, {"Ca_bundle", PkiDir() + "/ca.pem"}}), "-close02", name});
  ASSERT_EQ(server.uploads().size(), 1u);
  int zips = 0, copies = 0;
  for (const auto& f : LogFolderFiles()) {
    zips += Contains(f, ".zip");
    copies += Contains(f, "_copy.log");
  }
  EXPECT_EQ(zips, 1);
  EXPECT_EQ(copies, 1);
}

TEST_F(EntryTest, UploadToAnUntrustedServerFails) {
  LogUploadServer server(200);
  const std::string name = "MarkawaySetup_20260101000000000.log";
  PutLog(name, "log\n");
  // Without the dev CA the server's certificate does not verify: nothing is sent.
  RunSetup({Setup({{"LogUpload_host", server.HostPort()}, {"Ca_bundle", ""}}), "-close03", name});
  EXPECT_TRUE(server.uploads().empty());
  int zips = 0;
  for (const auto& f : LogFolderFiles()) zips += Contains(f, ".zip");
  EXPECT_EQ(zips, 1);
}

TEST_F(EntryTest, CrashModePacksLogAndDumps) {
  LogUploadServer server(200);
  const std::string setup = Setup({{"LogUpload_host", server.HostPort()}, {"Ca_bundle", PkiDir() + "/ca.pem"}});
  const std::string name = "MarkawaySetup_20260101000000000.log";
  PutLog(name, "crashed run\n");
  PutLog(name + ".dmp", "MDMP-of-the-crash");
  PutLog("MarkawaySetup_20250101000000000.log.dmp", "older dump");

  // "-close" on the same line: the crash mode wins.
  ProcessResult r = RunSetup({setup, "-dmp", name, "-close01"});
  EXPECT_EQ(r.exitCode, 0);
  // The name runs to the end of the line, so this run looked for "<name> -close01": only dumps.
  ASSERT_EQ(server.uploads().size(), 1u);
  EXPECT_EQ(server.uploads()[0].parts[3].content, "CrashDmp");

  r = RunSetup({setup, "-dmp", name});
  auto uploads = server.uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[1].parts[3].content, "CrashDmp");
  auto entries = ZipEntries(uploads[1].parts[0].content);
  EXPECT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[name], "crashed run\n");
  EXPECT_EQ(entries[name + ".dmp"], "MDMP-of-the-crash");

  // Without the run's own dump, every dump of the folder goes.
  RunProcess({"/bin/rm", home / kLogFolder + "/" + name + ".dmp"});
  RunSetup({setup, "-dmp", name});
  uploads = server.uploads();
  ASSERT_EQ(uploads.size(), 3u);
  entries = ZipEntries(uploads[2].parts[0].content);
  EXPECT_EQ(entries.count("MarkawaySetup_20250101000000000.log.dmp"), 1u);
  EXPECT_EQ(entries.count(name), 1u);
}

TEST_F(EntryTest, SwitchesAreRecognisedExactly) {
  LogUploadServer server(200);
  const std::string setup = Setup({{"LogUpload_host", server.HostPort()}, {"Ca_bundle", PkiDir() + "/ca.pem"}});
  // "-dmp" without its blank is not the crash switch: a normal run.
  ProcessResult r = RunSetup({setup, "-dmpX"});
  EXPECT_TRUE(RanToTheEnd(ReadLog(home)));
  EXPECT_TRUE(server.uploads().empty());
  // A log name that climbs out of the log folder is refused: nothing of it is read or sent.
  PutLog("../secret.log", "");
  WriteFile(home / "home/.local/share/ZOZozeviveri/logs/secret.log", "not yours");
  r = RunSetup({setup, "-dmp", "../secret.log"});
  for (const auto& u : server.uploads())
    for (const auto& [entry, content] : ZipEntries(u.parts[0].content)) EXPECT_NE(content, "not yours") << entry;
  EXPECT_FALSE(Contains(ReadLog(home), "secret.log_copy"));
}

TEST(LogUploader, NamesUnnamedUploadsAfterTheTime) {
  ScratchHome home;
  LogUploadServer server(200);
  ServerHosts hosts;
  hosts.logUpload = server.HostPort();
  CDeployment::Instance().SetHosts(hosts);
  CDeployment::Instance().SetCaBundle(PkiDir() + "/ca.pem");
  ASSERT_TRUE(WriteFile(home / "20260101.zip", "PK\x05\x06" + std::string(18, '\0')));

  EXPECT_EQ(UploadLogFile(home / "20260101.zip", "", "RIDodevuva2900", "2.5.0.1", "default"), 0);
  ASSERT_EQ(server.uploads().size(), 1u);
  EXPECT_TRUE(std::regex_match(server.uploads()[0].parts[0].filename, std::regex(R"(NoName_\d{17}\.zip)")))
      << server.uploads()[0].parts[0].filename;
  EXPECT_EQ(UploadLogFile("a.zi", "", "p", "v", "c"), -1);
  hosts.logUpload = "logs.localhost:1";
  CDeployment::Instance().SetHosts(hosts);
  EXPECT_EQ(UploadLogFile(home / "20260101.zip", "x.zip", "p", "v", "c"), -3);
  CDeployment::Instance().SetCaBundle("");
}
