#pragma once
// An exclusive lock shared by every process that opens the same lock file (flock). It guards a
// read-modify-write of a data file that several processes of ours may rewrite at once; the data
// file itself is replaced by rename, so the lock lives in a file of its own.
#include <string>

namespace platform {

class CFileLock {
 public:
  // Waits for the lock; the lock file is created when missing, and a symbolic link in its place
  // is replaced, never followed. Without a usable lock file the
  // object holds nothing (IsHeld false) and the caller goes on unguarded against other processes.
  explicit CFileLock(const std::wstring& lockFile);
  ~CFileLock();
  CFileLock(const CFileLock&) = delete;
  CFileLock& operator=(const CFileLock&) = delete;
  bool IsHeld() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace platform
