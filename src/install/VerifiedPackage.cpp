#include "VerifiedPackage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log/Log.h"
#include "platform/FileSystem.h"

namespace {

bool ReadAtMost(int fd, char* buf, size_t len, off_t offset, size_t& got) {
  got = 0;
  while (got < len) {
    ssize_t n = pread(fd, buf + got, len - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool CVerifiedPackage::Open(const std::wstring& path) {
  Close();
  path_ = path;
  error_ = 0;
  const std::string file = WideToAnsi(path);
  int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error_ = errno;
    KVLOG << " Package not opened: " << file << ", " << error_;
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    error_ = EPERM;
    KVLOG << " Package refused, not a file of ours: " << file;
    close(fd);
    return false;
  }
  fd_ = fd;
  char head[2] = {0, 0};
  size_t got = 0;
  if (ReadAtMost(fd_, head, sizeof head, 0, got) && got == 2 && head[0] == '#' && head[1] == '!') {
    if (!CopyScript()) {
      error_ = errno != 0 ? errno : EIO;
      Close();
      return false;
    }
  }
  return true;
}

// The copy lives in a folder that only this user can enter, so nobody can put another file
// under the name the interpreter opens.
bool CVerifiedPackage::CopyScript() {
  std::string dir = WideToAnsi(platform::JoinPath(platform::DirName(path_), L".run-XXXXXX"));
  if (!mkdtemp(&dir[0])) {
    KVLOG << " Script copy folder not created: " << dir << ", " << errno;
    return false;
  }
  copyDir_ = Utf8ToWide(dir);
  std::string target = dir + "/" + WideToAnsi(platform::BaseName(path_));
  int out = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (out < 0) {
    KVLOG << " Script copy not created: " << target << ", " << errno;
    return false;
  }
  copy_ = Utf8ToWide(target);
  char buf[65536];
  bool ok = true;
  for (off_t offset = 0;;) {
    size_t got = 0;
    if (!ReadAtMost(fd_, buf, sizeof buf, offset, got)) ok = false;
    if (!ok || got == 0) break;
    if (!WriteAll(out, buf, got)) ok = false;
    offset += static_cast<off_t>(got);
  }
  ok = close(out) == 0 && ok;
  int copyFd = ok ? open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
  if (copyFd < 0) {
    KVLOG << " Script copy failed: " << target;
    return false;
  }
  // From here on the copy is what is checked and run.
  close(fd_);
  fd_ = copyFd;
  return true;
}

void CVerifiedPackage::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!copy_.empty()) platform::DeleteFilePath(copy_);
  if (!copyDir_.empty()) rmdir(WideToAnsi(copyDir_).c_str());
  copy_.clear();
  copyDir_.clear();
}
