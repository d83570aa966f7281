// The engine and kvget against a real nginx on 127.0.0.1, started by the test in its own folder.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "DownloadFixture.h"
#include "platform/CurlSetup.h"

// Declared here so that posix_spawn can hand the test's own environment to nginx.
extern char** environ;

using namespace kvtest;

namespace {

// Binding port 0 on loopback makes the kernel choose a free port, which getsockname then reads
// back. The socket is closed before nginx binds the port, so the port is only known to be free at
// that moment.
int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// Used as a readiness probe: the result is true once something accepts TCP connections on that
// loopback port.
bool CanConnect(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// nginx in the foreground, in a prefix of its own; ended when the object goes.
class Nginx {
 public:
  explicit Nginx(const std::string& prefix) : prefix_(prefix) {}
  // SIGTERM stops the foreground master. waitpid then reaps it, so no zombie is left and its ports
  // are released before the next test.
  ~Nginx() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
  }
  // Writes a config inside the prefix, spawns nginx, and polls both ports every 20 ms for up to
  // 200 rounds (about 4 s plus connect time). It returns false unless both ports answer in that
  // time.
  bool Start(int httpPort, int httpsPort) {
    http_ = httpPort;
    https_ = httpsPort;
    // These folders must exist first because the config points the temp paths, error log, access
    // log and pid file into them.
    mkdir((prefix_ + "/tmp").c_str(), 0700);
    mkdir((prefix_ + "/logs").c_str(), 0700);
    std::ofstream conf(prefix_ + "/nginx.conf");
    if (geteuid() == 0) conf << "user root;\n";  // workers must read the test's private folder
    // The ranges log format records status, URI and Range header, so a test can search for a line
    // such as "206 /files/pkg.bin bytes=65536-131071".
    conf << "worker_processes 1;\nerror_log " << prefix_ << "/logs/error.log;\npid " << prefix_ << "/nginx.pid;\n"
         << "events { worker_connections 128; }\nhttp {\n"
         << "  log_format ranges '$status $request_uri $http_range';\n"
         << "  access_log " << prefix_ << "/logs/access.log ranges;\n";
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      conf << "  " << t << "_temp_path " << prefix_ << "/tmp;\n";
    // One server listens on both ports, plain and TLS. /chain answers 301 to /redirect, which
    // answers 302 to /files/pkg.bin, so fetching /chain follows two redirects.
    conf << "  sendfile on;\n  server {\n    listen 127.0.0.1:" << http_ << ";\n    listen 127.0.0.1:" << https_
         << " ssl;\n    ssl_certificate " << PkiDir() << "/server.pem;\n    ssl_certificate_key " << PkiDir()
         << "/server.key;\n    root " << prefix_ << "/www;\n"
         << "    location = /chain { return 301 /redirect; }\n"
         << "    location = /redirect { return 302 /files/pkg.bin; }\n  }\n}\n";
    conf.close();
    // "-g daemon off;" keeps nginx in the foreground, so pid_ is the master process that the
    // destructor signals.
    std::vector<std::string> args = {"/usr/sbin/nginx", "-p", prefix_, "-c", prefix_ + "/nginx.conf", "-g",
                                     "daemon off;"};
    std::vector<char*> argv;
    // &a[0] gives writable char pointers into args, which must stay alive until posix_spawn
    // returns.
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    for (int i = 0; i < 200; ++i) {
      if (CanConnect(http_) && CanConnect(https_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::string AccessLog() {
    std::string s;
    ReadFile(prefix_ + "/logs/access.log", s);
    return s;
  }

 private:
  std::string prefix_;
  pid_t pid_ = -1;
  int http_ = 0, https_ = 0;
};

class NginxDownload : public DownloadFixture {
 protected:
  // The test is skipped when nginx is absent. Otherwise it creates www/files/pkg.bin with kSize
  // pattern bytes and starts nginx on two freshly chosen ports.
  void SetUp() override {
    DownloadFixture::SetUp();
    if (access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx is not installed (scripts/bootstrap.sh)";
    mkdir((dir_ / "www").c_str(), 0700);
    mkdir((dir_ / "www/files").c_str(), 0700);
    ASSERT_TRUE(WriteFile(dir_ / "www/files/pkg.bin", PatternBytes(0, kSize)));
    nginx_ = std::make_unique<Nginx>(dir_.path());
    httpPort_ = FreePort();
    httpsPort_ = FreePort();
    ASSERT_TRUE(nginx_->Start(httpPort_, httpsPort_));
  }
  void TearDown() override {
    // nginx is stopped before the base teardown. The extra CA bundle set by the HTTPS case is
    // cleared so that later tests do not trust it.
    nginx_.reset();
    platform::SetExtraCaBundle("");
    DownloadFixture::TearDown();
  }
  // 5,000,321 bytes is not a multiple of 65536: 76 full 65536-byte ranges cover 4,980,736 bytes,
  // leaving 19,585 for a short last range.
  static constexpr int64_t kSize = 5 * 1000 * 1000 + 321;
  std::unique_ptr<Nginx> nginx_;
  int httpPort_ = 0, httpsPort_ = 0;
};

}  // namespace

TEST_F(NginxDownload, RangesAndRedirectsOverHttpAndHttps) {
  const std::string http = "http://127.0.0.1:" + std::to_string(httpPort_);
  EXPECT_EQ(Download(http + "/chain"), ERR_SUCCESS);
  EXPECT_TRUE(SameAsServed(kSize));
  const std::string log = nginx_->AccessLog();
  // A 206 for the second 64 KiB range at the final address shows that the engine fetched in ranges
  // after following the redirects.
  EXPECT_NE(log.find("206 /files/pkg.bin bytes=65536-131071"), std::string::npos) << log.substr(0, 400);
  EXPECT_NE(log.find("302 /redirect"), std::string::npos);

  // Removing the output and task file makes the HTTPS download start from nothing instead of
  // resuming.
  std::remove(out().c_str());
  std::remove(taskFile().c_str());
  platform::SetExtraCaBundle(PkiDir() + "/ca.pem");
  EXPECT_EQ(Download("https://localhost:" + std::to_string(httpsPort_) + "/redirect"), ERR_SUCCESS);
  EXPECT_TRUE(SameAsServed(kSize));
}

TEST_F(NginxDownload, KvgetVerifiesTlsAndChecksum) {
  const std::string url = "https://localhost:" + std::to_string(httpsPort_) + "/files/pkg.bin";
  const std::map<std::string, std::string> env;
  // Without the development CA the server is not trusted.
  ProcessResult untrusted = RunProcess({KVGET_PATH, "--attempts", "1", url, out()}, 60000, env);
  // Without --cacert, kvget must refuse the certificate and exit with ERR_TLS.
  EXPECT_EQ(untrusted.exitCode, ERR_TLS) << untrusted.output;
  // The expected digest is computed from the same pattern bytes, so --md5 makes kvget check the
  // assembled file.
  const std::string md5 = MD5String(PatternBytes(0, kSize));
  ProcessResult ok = RunProcess({KVGET_PATH, "--cacert", PkiDir() + "/ca.pem", "--threads", "3", "--md5", md5, url, out()},
                                60000, env);
  EXPECT_EQ(ok.exitCode, 0) << ok.output;
  EXPECT_TRUE(SameAsServed(kSize));
}
