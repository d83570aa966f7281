/*
 * Gives the tests their process, file and environment helpers. CChildProcess spawns a program with
 * stdout and stderr sent to one pipe, which a thread drains, and Wait reaps the program under one
 * deadline. Scoped types set environment variables or a temporary folder and undo this when
 * destroyed. Other helpers build a patched setup binary, run a local HTTP(S) server, look up
 * archived language text, and fill or check the set-aside names next to a queue file.
 */
#include "TestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <tinyxml2.h>

#include <filesystem>

#include "language/Languages.h"
#include "platform/Encoding.h"
#include "platform/FileSystem.h"
#include "platform/TrustStore.h"
#include "toolkit/ResourceArchive.h"

// Read by Start to pass this process's environment on to children.
extern char** environ;

namespace kvtest {

std::string PkiDir() { return KV_PKI_DIR; }
std::string BuildDir() { return KV_BUILD_DIR; }
std::string SetupPath() { return KV_SETUP_PATH; }

namespace {
// Uses lstat, so a symbolic link is unlinked rather than followed. Errors are ignored and the
// removal goes as far as it can.
void RemoveTree(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* d = opendir(path.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") RemoveTree(path + "/" + name);
      }
      closedir(d);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}
}  // namespace

ScopedTempDir::ScopedTempDir() {
  std::string tmpl = "/tmp/kvtest-XXXXXX";
  char* made = mkdtemp(&tmpl[0]);
  // If mkdtemp fails the path falls back to "/tmp", and the destructor never removes that folder.
  path_ = made ? made : "/tmp";
}

ScopedTempDir::~ScopedTempDir() {
  if (path_ != "/tmp") RemoveTree(path_);
}

// Records whether the variable existed and its old value; a null `value` unsets it. The destructor
// restores the old value, or unsets the variable if it had none.
ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  const char* old = std::getenv(name);
  had_ = old != nullptr;
  if (had_) old_ = old;
  if (value) setenv(name, value, 1);
  else unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (had_) setenv(name_.c_str(), old_.c_str(), 1);
  else unsetenv(name_.c_str());
}

ScopedTrustStore::ScopedTrustStore(const std::string& root, const char* certFile, const char* certDir)
    : root_("KV_TRUST_STORE_ROOT", root.c_str()), file_("SSL_CERT_FILE", certFile), dir_("SSL_CERT_DIR", certDir) {
  // The destructor body calls ForgetSystemTrustStore before the member ScopedEnvs put back the old
  // variables.
  platform::ForgetSystemTrustStore();
}

ScopedTrustStore::~ScopedTrustStore() { platform::ForgetSystemTrustStore(); }

bool AddHashedCertificate(const std::string& folder, const std::string& pemFile) {
  FILE* f = std::fopen(pemFile.c_str(), "r");
  X509* cert = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) std::fclose(f);
  if (!cert) return false;
  char hash[16];
  // The link name is the subject hash as eight hex digits plus ".0", e.g. 0x1a2b3c4d gives
  // "1a2b3c4d.0". This lets a hashed-directory lookup find the copied file.
  std::snprintf(hash, sizeof hash, "%08lx.0", X509_subject_name_hash(cert));
  X509_free(cert);
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  const std::string name = std::filesystem::path(pemFile).filename().string();
  std::filesystem::copy_file(pemFile, folder + "/" + name, std::filesystem::copy_options::overwrite_existing, error);
  if (error) return false;
  // The link target is relative to the folder. If a link with that hash already exists, this fails
  // and the function returns false.
  std::filesystem::create_symlink(name, folder + "/" + hash, error);
  return !error;
}

ScratchHome::ScratchHome() {
  const std::pair<const char*, const char*> vars[] = {
      {"HOME", "home"},           {"XDG_DATA_HOME", "home/.local/share"}, {"XDG_CACHE_HOME", "home/.cache"},
      {"XDG_CONFIG_HOME", "home/.config"}, {"XDG_RUNTIME_DIR", "run"},   {"KV_REGISTRY_ROOT", "registry"}};
  for (const auto& [var, sub] : vars) {
    std::string p = dir_ / sub;
    // Creates each prefix of the path in turn with mode 0700; prefixes that already exist just
    // fail harmlessly. Each ScopedEnv is kept so the variables go back when the home is destroyed.
    for (size_t i = 1; i <= p.size(); ++i)
      if (i == p.size() || p[i] == '/') mkdir(p.substr(0, i).c_str(), 0700);
    env_.push_back(std::make_unique<ScopedEnv>(var, p.c_str()));
  }
}

// A child still running is killed and reaped before the reader thread is stopped.
CChildProcess::~CChildProcess() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    Wait(1000);
  }
  stopReading_ = true;
  if (reader_.joinable()) reader_.join();
}

bool CChildProcess::Start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on fds 1 and 2 only, so the child keeps its output while the
  // original pipe fds close at exec.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);

  std::vector<std::string> envStorage;
  // Keeps the parent's entries except those whose names `env` overrides, then appends the
  // overrides.
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string key = entry.substr(0, entry.find('='));
    if (!env.count(key)) envStorage.push_back(entry);
  }
  for (const auto& [k, v] : env) envStorage.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStorage) envp.push_back(&s[0]);
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(&s[0]);
  argp.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawn does not search PATH, so argv[0] must be a full path.
  int rc = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end is closed here so the reader sees end-of-file once the child and its
  // descendants close theirs.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return false;
  }
  pid_ = pid;
  // Read as it comes, so a child that writes much never blocks on a full pipe.
  reader_ = std::thread([this, fd = out[0]] {
    char buf[4096];
    for (;;) {
      pollfd p = {fd, POLLIN, 0};
      // The reader stops only when poll finds no data for 50 ms after stopReading_ is set, or at
      // end-of-file, so output still flowing is drained first.
      const int ready = poll(&p, 1, 50);
      if (ready == 0) {
        if (stopReading_) break;
        continue;
      }
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard<std::mutex> lock(mutex_);
      output_.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    readerDone_ = true;
  });
  return true;
}

bool CChildProcess::Ended() {
  if (pid_ <= 0 || reaped_) return true;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
  reaped_ = true;
  // exitStatus_ is -1 unless the child exited normally; termSignal_ is 0 unless a signal ended it.
  exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  termSignal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return true;
}

// Refused after reaping, so a process id the kernel may have reused is never signalled.
bool CChildProcess::Signal(int signal) { return pid_ > 0 && !reaped_ && kill(pid_, signal) == 0; }

std::string CChildProcess::Output() {
  std::lock_guard<std::mutex> lock(mutex_);
  return output_;
}

ProcessResult CChildProcess::Wait(int timeoutMs) {
  ProcessResult result;
  if (pid_ <= 0) return result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  if (!reaped_) {
    while (!Ended()) {
      // At the deadline the child is killed and reaped, and termSignal is reported as 0 so the
      // timeout shows through timedOut alone.
      if (std::chrono::steady_clock::now() >= deadline) {
        timedOut_ = true;
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (reader_.joinable()) {
    // The output ends when every holder of the pipe has gone; children of the child that keep
    // it are waited for until the time is up, not longer.
    while (!readerDone_ && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stopReading_ = true;
    reader_.join();
  }
  result.exitCode = exitStatus_;
  result.termSignal = timedOut_ ? 0 : termSignal_;
  result.timedOut = timedOut_;
  result.output = Output();
  return result;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, int timeoutMs,
                         const std::map<std::string, std::string>& env) {
  CChildProcess child;
  if (!child.Start(argv, env)) return ProcessResult();
  return child.Wait(timeoutMs);
}

// For each key, replaces the value inside the first `name="key" text="..."`, so name must come
// right before text. Otherwise it inserts a Label before the first "</VerticalLayout>". Values are
// inserted unescaped.
void SetConfigLabels(std::string& xml, const std::map<std::string, std::string>& config) {
  for (const auto& [key, value] : config) {
    std::string marker = "name=\"" + key + "\" text=\"";
    size_t pos = xml.find(marker);
    if (pos != std::string::npos) {
      size_t start = pos + marker.size();
      xml.replace(start, xml.find('"', start) - start, value);
    } else {
      size_t close = xml.find("</VerticalLayout>");
      xml.insert(close, "  <Label name=\"" + key + "\" text=\"" + value + "\" />\n  ");
    }
  }
}

// Copies the staged resources, patches configure.xml, and zips from inside the folder so entry
// paths are relative (-X drops extra attributes, -D drops directory entries). It then copies setup
// and replaces its .zipres section with the zip. Any failed step returns an empty string.
std::string MakeSetupCopy(const std::string& dir, const std::map<std::string, std::string>& config) {
  std::string res = dir + "/setup-resources";
  RemoveTree(res);
  if (RunProcess({"/bin/cp", "-r", BuildDir() + "/resources-staged", res}).exitCode != 0) return std::string();
  std::string xmlPath = res + "/configure/configure.xml", xml;
  if (!ReadFile(xmlPath, xml)) return std::string();
  SetConfigLabels(xml, config);
  if (!WriteFile(xmlPath, xml)) return std::string();
  std::string zip = dir + "/setup-resources.zip";
  unlink(zip.c_str());
  std::string zipCmd = "cd '" + res + "' && zip -q -X -D -r '" + zip + "' .";
  if (RunProcess({"/bin/sh", "-c", zipCmd}).exitCode != 0) return std::string();
  std::string copy = dir + "/setup";
  if (RunProcess({"/bin/cp", SetupPath(), copy}).exitCode != 0) return std::string();
  if (RunProcess({"/usr/bin/objcopy", "--update-section", ".zipres=" + zip, copy}).exitCode != 0) return std::string();
  return copy;
}

// Returns false only when the file cannot be opened, and reads it whole as bytes.
bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

bool WriteFile(const std::string& path, const std::string& data) {
  std::ofstream o(path, std::ios::binary | std::ios::trunc);
  o << data;
  return static_cast<bool>(o);
}

// Names come in readdir order, unsorted; a folder that cannot be opened gives an empty list.
std::vector<std::string> ListFiles(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  return names;
}

// Finds only direct, non-zombie children of this process whose raw cmdline contains `argument`.
std::vector<int> OwnChildrenWith(const std::string& argument) {
  std::vector<int> found;
  const std::string self = std::to_string(getpid());
  for (const std::string& name : ListFiles("/proc")) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat, cmdline;
    if (!ReadFile("/proc/" + name + "/stat", stat) || !ReadFile("/proc/" + name + "/cmdline", cmdline)) continue;
    // "pid (comm) state ppid ...": the name may hold blanks and brackets, the last ")" ends it.
    std::istringstream rest(stat.substr(stat.rfind(')') + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self && state != "Z" && cmdline.find(argument) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

LoopbackServer::LoopbackServer(bool tls) : tls_(tls) {
  if (tls) {
    std::string cert = PkiDir() + "/server.pem", key = PkiDir() + "/server.key";
    server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
}

LoopbackServer::~LoopbackServer() { Stop(); }

bool LoopbackServer::Start() {
  // Binds to any free loopback port. Start then waits up to about a second (500 waits of 2 ms) for
  // the listening thread to report it is running.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return false;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return server_->is_running();
}

void LoopbackServer::Stop() {
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string LoopbackServer::HostPort(const std::string& host) const { return host + ":" + std::to_string(port_); }

std::string LoopbackServer::Url(const std::string& host) const {
  return std::string(tls_ ? "https://" : "http://") + HostPort(host);
}

std::wstring ArchiveLanguageText(int language, const std::string& section, const std::string& key) {
  std::string xml;
  if (!toolkit::CResourceArchive::Instance().ReadFile(std::string("language/") + GetLanguageInfo(language).fileName,
                                                       xml))
    return L"";
  tinyxml2::XMLDocument doc;
  if (doc.Parse(xml.c_str(), xml.size()) != tinyxml2::XML_SUCCESS) return L"";
  // A std::function is used so the lambda can call itself. It searches depth first: each element
  // is checked, then its children, then its next sibling.
  std::function<const tinyxml2::XMLElement*(const tinyxml2::XMLElement*, const char*)> find =
      [&](const tinyxml2::XMLElement* e, const char* name) -> const tinyxml2::XMLElement* {
    for (; e; e = e->NextSiblingElement()) {
      const char* n = e->Attribute("name");
      if (n && std::string(n) == name) return e;
      if (const tinyxml2::XMLElement* inner = find(e->FirstChildElement(), name)) return inner;
    }
    return nullptr;
  };
  // The section is searched for anywhere in the document, and the key only below the section's
  // first child and that child's siblings. Any miss gives L"".
  const tinyxml2::XMLElement* part = find(doc.RootElement(), section.c_str());
  const tinyxml2::XMLElement* label = part ? find(part->FirstChildElement(), key.c_str()) : nullptr;
  const char* text = label ? label->Attribute("text") : nullptr;
  return text ? platform::FromUtf8(text) : L"";
}

// Fills set-aside names 0 to kSetAsideCopies-2 with known files. The last name becomes a non-empty
// folder, which POSIX lets no file be renamed over.
bool BlockSetAside(const std::string& path) {
  for (int n = 0; n + 1 < platform::kSetAsideCopies; ++n)
    if (!WriteFile(platform::SetAsideName(path, n), "earlier " + std::to_string(n))) return false;
  const std::string oldest = platform::SetAsideName(path, platform::kSetAsideCopies - 1);
  return mkdir(oldest.c_str(), 0700) == 0 && WriteFile(oldest + "/inside", "a folder set aside earlier");
}

// Checks that every file BlockSetAside wrote is unchanged, the folder's file is intact, and
// nothing readable exists at index kSetAsideCopies.
bool SetAsideNamesUntouched(const std::string& path) {
  std::string text;
  for (int n = 0; n + 1 < platform::kSetAsideCopies; ++n)
    if (!ReadFile(platform::SetAsideName(path, n), text) || text != "earlier " + std::to_string(n)) return false;
  const std::string oldest = platform::SetAsideName(path, platform::kSetAsideCopies - 1);
  return ReadFile(oldest + "/inside", text) && text == "a folder set aside earlier" &&
         !ReadFile(platform::SetAsideName(path, platform::kSetAsideCopies), text);
}

}  // namespace kvtest
