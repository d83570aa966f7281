/*
 * Opens the lock file through OpenForWriting and takes an exclusive flock, retrying waits a signal
 * interrupts; fd_ keeps the descriptor only once locked.
 */
#include "FileLock.h"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "FileSystem.h"

namespace platform {

CFileLock::CFileLock(const std::wstring& lockFile) {
  int fd = OpenForWriting(lockFile, WriteOpen::Keep);
  if (fd < 0) return;
  int rc;
  while ((rc = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    close(fd);
    return;
  }
  fd_ = fd;
}

CFileLock::~CFileLock() {
  if (fd_ >= 0) close(fd_);  // closing the descriptor releases the lock
}

}  // namespace platform
