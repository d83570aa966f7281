#pragma once
// Helpers shared by the tests: scratch folders, environment overrides, child processes and
// loopback HTTP(S) servers speaking TLS with the development PKI.
#include <httplib.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

namespace kvtest {

std::string PkiDir();       // development CA, server and publisher certificates
std::string BuildDir();
std::string SetupPath();    // the built installer

// A fresh folder, removed with everything in it at the end of the scope.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets (or, with nullptr, unsets) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_;
  std::string old_;
};

// The process's system trust store looked for under `root`, a scratch tree standing in for "/"
// (KV_TRUST_STORE_ROOT), with SSL_CERT_FILE and SSL_CERT_DIR as given (nullptr: unset); programs
// started meanwhile inherit the same. The kept answer is forgotten on the way in and out.
class ScopedTrustStore {
 public:
  explicit ScopedTrustStore(const std::string& root, const char* certFile = nullptr, const char* certDir = nullptr);
  ~ScopedTrustStore();

 private:
  ScopedEnv root_, file_, dir_;
};

// Puts the PEM certificate into `folder` (made with its parents) under its own name and links
// "<subject hash>.0" to it, as a distribution's hashed certificate folder holds it.
bool AddHashedCertificate(const std::string& folder, const std::string& pemFile);

// HOME, XDG_DATA_HOME, XDG_CACHE_HOME, XDG_CONFIG_HOME, XDG_RUNTIME_DIR and KV_REGISTRY_ROOT
// pointed into one scratch folder.
class ScratchHome {
 public:
  ScratchHome();
  const std::string& path() const { return dir_.path(); }
  std::string operator/(const std::string& name) const { return dir_ / name; }

 private:
  ScopedTempDir dir_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

struct ProcessResult {
  int exitCode = -1;  // -1 when killed or not started
  int termSignal = 0;  // the signal that ended the program, 0 when it exited
  bool timedOut = false;
  std::string output;  // standard output and error together
};
// Runs a program with an argument vector (no shell); extra environment entries are added.
ProcessResult RunProcess(const std::vector<std::string>& argv, int timeoutMs = 60000,
                         const std::map<std::string, std::string>& env = {});

// A program running while the test goes on; its output is collected as it comes.
class CChildProcess {
 public:
  CChildProcess() = default;
  ~CChildProcess();  // kills a child still running
  CChildProcess(const CChildProcess&) = delete;
  CChildProcess& operator=(const CChildProcess&) = delete;
  bool Start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
  int Pid() const { return pid_; }
  // True once the child has ended (it is reaped then).
  bool Ended();
  // Sends a signal to the running child; false when it has ended.
  bool Signal(int signal);
  // The output so far.
  std::string Output();
  // Waits for the end (killing the child after timeoutMs).
  ProcessResult Wait(int timeoutMs = 60000);

 private:
  int pid_ = -1;
  bool reaped_ = false;
  int exitStatus_ = -1;
  int termSignal_ = 0;
  bool timedOut_ = false;
  std::atomic<bool> stopReading_{false}, readerDone_{false};
  std::thread reader_;
  std::mutex mutex_;
  std::string output_;
};

// A copy of the built installer in `dir` whose embedded configure.xml has the given labels set
// (replaced, or added at the end of the group). Returns the copy's path, empty on failure.
std::string MakeSetupCopy(const std::string& dir, const std::map<std::string, std::string>& config = {});
// Sets labels of a configure.xml text (replaced, or added at the end of the first group).
void SetConfigLabels(std::string& xml, const std::map<std::string, std::string>& config);

// A label's text in a section of a language file of the mounted resource archive ("" when the
// file, section or label is missing).
std::wstring ArchiveLanguageText(int language, const std::string& section, const std::string& key);

bool ReadFile(const std::string& path, std::string& out);
bool WriteFile(const std::string& path, const std::string& data);
std::vector<std::string> ListFiles(const std::string& dir);
// Process ids of our own children whose command line holds `argument` (zombies left out).
std::vector<int> OwnChildrenWith(const std::string& argument);

// Takes every name a file at `path` could be set aside as (platform::SetAsideName): the newer ones
// by files holding "earlier <n>", the oldest by a folder, which is never dropped. A damaged file
// at `path` then cannot be set aside. False when the names could not be taken.
bool BlockSetAside(const std::string& path);
// The names BlockSetAside took still hold what it put there.
bool SetAsideNamesUntouched(const std::string& path);

// An HTTP or HTTPS server on 127.0.0.1 with an ephemeral port, serving from its own thread.
// Register handlers on server() before Start().
class LoopbackServer {
 public:
  explicit LoopbackServer(bool tls);
  ~LoopbackServer();
  httplib::Server& server() { return *server_; }
  bool Start();
  void Stop();
  int port() const { return port_; }
  // "host:port" for a host name that libcurl resolves to loopback ("logs.localhost").
  std::string HostPort(const std::string& host = "localhost") const;
  std::string Url(const std::string& host = "localhost") const;

 private:
  bool tls_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace kvtest
