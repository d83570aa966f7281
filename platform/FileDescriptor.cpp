/*
 * Wraps POSIX file calls around descriptors. CFileDescriptor owns one and closes it, and the open
 * helpers return errno through an out parameter. The stat checks inspect the opened file itself,
 * and reads use pread at explicit offsets. A file can be written through CreateExclusive and
 * WriteFully, completed by FinishFile, and moved into place with RenameOver.
 */
#include "FileDescriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace platform {

CFileDescriptor& CFileDescriptor::operator=(CFileDescriptor&& other) noexcept {
  // The self check keeps Reset from closing the descriptor it is about to take over.
  if (this != &other) Reset(other.Release());
  return *this;
}

int CFileDescriptor::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void CFileDescriptor::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int OpenForReading(const std::string& path, bool noFollow, int& error) {
  // O_NONBLOCK stays set on the returned descriptor; it changes reads only on pipes and devices.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (noFollow ? O_NOFOLLOW : 0));
  error = fd < 0 ? errno : 0;
  return fd;
}

int SymlinkError() { return ELOOP; }

int CreateExclusive(const std::string& path, unsigned mode, int& error) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  error = fd < 0 ? errno : 0;
  return fd;
}

int AlreadyExistsError() { return EEXIST; }

int64_t RegularFileSize(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool IsOwnRegularFile(int fd) {
  struct stat st {};
  return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

bool IsPrivateRegularFile(int fd) {
  struct stat st {};
  return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

int FilePermissions(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return -1;
  // 07777 keeps the setuid, setgid and sticky bits along with the permission bits.
  return static_cast<int>(st.st_mode & 07777);
}

int64_t ReadAt(int fd, void* out, size_t len, uint64_t offset) {
  char* p = static_cast<char*>(out);
  size_t done = 0;
  while (done < len) {
    // pread leaves the descriptor's file position untouched; each pass continues at offset + done.
    ssize_t n = ::pread(fd, p + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    // End of file: the shorter count is returned, which ReadFullyAt turns into false.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

bool ReadFullyAt(int fd, void* out, size_t len, uint64_t offset) {
  return ReadAt(fd, out, len, offset) == static_cast<int64_t>(len);
}

bool WriteFully(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::write(fd, p + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool FinishFile(CFileDescriptor& fd, unsigned mode) {
  // Short-circuit: a failed fchmod skips the fsync, but the descriptor is still closed below.
  bool ok = fd.IsOpen() && ::fchmod(fd.Get(), static_cast<mode_t>(mode)) == 0 && ::fsync(fd.Get()) == 0;
  int raw = fd.Release();
  // close can report a delayed write error, so its failure also makes the result false.
  if (raw >= 0 && ::close(raw) != 0) ok = false;
  return ok;
}

bool RenameOver(const std::string& from, const std::string& to, int& error) {
  bool ok = ::rename(from.c_str(), to.c_str()) == 0;
  error = ok ? 0 : errno;
  return ok;
}

bool RemoveName(const std::string& path) { return ::unlink(path.c_str()) == 0; }

}  // namespace platform
