#include "FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "Encoding.h"

namespace platform {

namespace {
std::string N(const std::wstring& s) { return ToUtf8(s); }

std::wstring XdgDir(const char* var, const wchar_t* fallbackUnderHome) {
  std::wstring v = GetEnv(var);
  if (!v.empty() && v[0] == L'/') return v;
  return HomeDir() + fallbackUnderHome;
}
}  // namespace

std::wstring GetEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? FromUtf8(v) : std::wstring();
}

std::wstring HomeDir() {
  std::wstring home = GetEnv("HOME");
  if (!home.empty()) return home;
  passwd pw{};
  passwd* result = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 && result && result->pw_dir)
    return FromUtf8(result->pw_dir);
  return L"/tmp";
}

std::wstring AppDataDir() { return XdgDir("XDG_DATA_HOME", L"/.local/share"); }
std::wstring CacheDir() { return XdgDir("XDG_CACHE_HOME", L"/.cache"); }
std::wstring ConfigDir() { return XdgDir("XDG_CONFIG_HOME", L"/.config"); }
std::wstring RuntimeDir() {
  std::wstring v = GetEnv("XDG_RUNTIME_DIR");
  return (!v.empty() && v[0] == L'/') ? v : std::wstring();
}
std::wstring ProgramFilesDir() { return HomeDir() + L"/.local/opt"; }
std::wstring TempDir() {
  std::wstring v = GetEnv("TMPDIR");
  return (!v.empty() && v[0] == L'/') ? v : std::wstring(L"/tmp");
}

std::wstring OwnExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::wstring();
  buf[n] = 0;
  return FromUtf8(buf);
}

std::wstring DirName(const std::wstring& path) {
  size_t pos = path.find_last_of(L'/');
  if (pos == std::wstring::npos) return std::wstring();
  if (pos == 0) return L"/";
  return path.substr(0, pos);
}

std::wstring BaseName(const std::wstring& path) {
  size_t pos = path.find_last_of(L'/');
  return pos == std::wstring::npos ? path : path.substr(pos + 1);
}

std::wstring JoinPath(const std::wstring& dir, const std::wstring& name) {
  if (dir.empty()) return name;
  if (dir.back() == L'/') return dir + name;
  return dir + L"/" + name;
}

bool IsSafeComponent(const std::wstring& name) {
  if (name.empty() || name == L"." || name == L"..") return false;
  return name.find_first_of(std::wstring(L"/\\\0", 3)) == std::wstring::npos;
}

bool PathExists(const std::wstring& path) { return access(N(path).c_str(), F_OK) == 0; }

bool IsDirectory(const std::wstring& path) {
  struct stat st {};
  return stat(N(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int64_t FileSize(const std::wstring& path) {
  struct stat st {};
  if (stat(N(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

int MakeDirectory(const std::wstring& path) {
  if (mkdir(N(path).c_str(), 0755) == 0) return kErrorSuccess;
  int err = errno;
  if (err == EEXIST && IsDirectory(path)) return kErrorSuccess;
  if (err == ENOSPC || err == EDQUOT) return kErrorDiskFull;
  return err;
}

bool CopyFileTo(const std::wstring& from, const std::wstring& to) {
  std::string data;
  if (!ReadWholeFile(from, data)) return false;
  int fd = open(N(to).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return close(fd) == 0;
}

bool DeleteFilePath(const std::wstring& path) { return unlink(N(path).c_str()) == 0; }

bool ReadWholeFile(const std::wstring& path, std::string& out) {
  out.clear();
  int fd = open(N(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

bool WriteFileAtomic(const std::wstring& path, const std::string& data) {
  std::string target = N(path);
  std::string tmp = target + ".tmp-XXXXXX";
  int fd = mkostemp(&tmp[0], O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  size_t done = 0;
  while (ok && done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  ok = ok && fchmod(fd, 0644) == 0 && fsync(fd) == 0;
  ok = (close(fd) == 0) && ok;
  if (ok) ok = rename(tmp.c_str(), target.c_str()) == 0;
  if (!ok) unlink(tmp.c_str());
  return ok;
}

std::vector<DirEntry> ListDirectory(const std::wstring& dir) {
  std::vector<DirEntry> entries;
  std::string d = N(dir);
  DIR* h = opendir(d.c_str());
  if (!h) return entries;
  while (dirent* e = readdir(h)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry;
    entry.name = FromUtf8(name);
    if (e->d_type == DT_DIR) entry.isDirectory = true;
    else if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) entry.isDirectory = IsDirectory(JoinPath(dir, entry.name));
    entries.push_back(entry);
  }
  closedir(h);
  return entries;
}

}  // namespace platform
