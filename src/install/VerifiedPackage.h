#pragma once
// The downloaded package, held open from its check to its run. The checksum and the signature are
// computed on this one descriptor and the installer is started from it, so a file put in the
// package's place after the check never runs. A script (it starts with "#!") needs a path that its
// interpreter opens after exec: it is first copied into a private folder of ours, and the copy is
// the file that is checked and run.
#include <string>

#include "platform/FileDescriptor.h"

class CVerifiedPackage {
 public:
  CVerifiedPackage() = default;
  ~CVerifiedPackage() { Close(); }
  CVerifiedPackage(const CVerifiedPackage&) = delete;
  CVerifiedPackage& operator=(const CVerifiedPackage&) = delete;

  // Opens the package without following a symlink; it must be a regular file of this user.
  // False (logged) otherwise, or when a script cannot be copied.
  bool Open(const std::wstring& path);
  void Close();

  bool IsOpen() const { return fd_.IsOpen(); }
  // The descriptor every check reads and the run executes; -1 when not open.
  int fd() const { return fd_.Get(); }
  const std::wstring& path() const { return path_; }
  // A script's private copy, which its interpreter is given; empty for a binary.
  const std::wstring& scriptCopy() const { return copy_; }
  // errno of a failed Open (EPERM for a file that is not a regular file of ours).
  int error() const { return error_; }

 private:
  bool CopyScript();

  platform::CFileDescriptor fd_;
  int error_ = 0;
  std::wstring path_;
  std::wstring copy_;
  std::wstring copyDir_;
};
