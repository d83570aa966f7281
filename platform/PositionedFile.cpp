/*
 * Wraps one descriptor for writes at explicit offsets, and adds a whole-file replace and a 64-bit
 * size query. WriteAt and Truncate do nothing and report failure while fd_ is -1, so Open must
 * succeed first. Close resets fd_, which lets a file be opened again.
 */
#include "PositionedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "FileDescriptor.h"
#include "FileSystem.h"
#include "PlatformLog.h"

namespace platform {

int TextFileBusyError() { return ETXTBSY; }

int CPositionedFile::Open(const std::string& path) {
  Close();
  // Any earlier file has already been released by the Close above.
  fd_ = OpenForWriting(path, WriteOpen::Keep);
  // errno is read at once, before any later call can change it.
  if (fd_ < 0) return errno;
  // What we download must not land in a file that someone else owns or may change.
  if (!IsPrivateRegularFile(fd_)) {
    Close();
    PlatformLog(" Not a file of ours alone, not written: " + path);
    return EPERM;
  }
  return 0;
}

size_t CPositionedFile::WriteAt(const void* data, size_t size, int64_t offset) {
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  // pwrite leaves the file position alone, which lets threads share the descriptor. After a short
  // write the rest follows at the moved offset: with 100 bytes and a first write of 60, the next
  // writes 40 at offset+60. The loop stops on an error or a zero result, and the partial count is
  // returned.
  while (fd_ >= 0 && done < size) {
    ssize_t n = ::pwrite(fd_, p + done, size - done, static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

bool CPositionedFile::Truncate(int64_t size) { return fd_ >= 0 && ::ftruncate(fd_, static_cast<off_t>(size)) == 0; }

void CPositionedFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool ReplaceFileContents(const std::string& path, const std::string& data) {
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = mkostemp(&tmp[0], O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  size_t done = 0;
  while (ok && done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  // mkostemp creates the file as 0600, so the final file is given 0644. The chmod and the close
  // run even after a failed write, so the descriptor is always released.
  ok = fchmod(fd, 0644) == 0 && ok;
  ok = (::close(fd) == 0) && ok;
  // The rename only happens after every step has worked; any failure removes the temporary file.
  if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

int64_t FileSize64(const std::string& path) {
  struct stat st {};
  // A directory or any other file that is not regular gives -1.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace platform
