/*
 * Opens a downloaded package and keeps one descriptor on it, refusing anything that is not a
 * regular file of this user. Open resets any earlier state through Close, opens the path, checks
 * ownership, then peeks at the first two bytes. A file starting with "#!" is copied by CopyScript
 * into a fresh private folder, and the descriptor is switched to the copy. Close undoes both the
 * descriptor and any copy, and the destructor calls it. error_ holds the errno of the last
 * failure, with EIO when a step failed without setting one.
 */
#include "VerifiedPackage.h"

#include <cerrno>
#include <utility>

#include "log/Log.h"
#include "platform/FileDescriptor.h"
#include "platform/FileSystem.h"

bool CVerifiedPackage::Open(const std::wstring& path) {
  // Dropping an earlier package here also deletes its script copy and folder.
  Close();
  path_ = path;
  error_ = 0;
  const std::string file = WideToAnsi(path);
  fd_.Reset(platform::OpenForReading(file, true, error_));
  if (!fd_.IsOpen()) {
    KVLOG << " Package not opened: " << file << ", " << error_;
    return false;
  }
  if (!platform::IsOwnRegularFile(fd_.Get())) {
    KVLOG << " Package refused, not a file of ours: " << file;
    Close();
    error_ = EPERM;
    return false;
  }
  char head[2] = {0, 0};
  // A file shorter than two bytes fails the read and is kept as a binary, with no copy made.
  if (platform::ReadFullyAt(fd_.Get(), head, sizeof head, 0) && head[0] == '#' && head[1] == '!' && !CopyScript()) {
    Close();
    if (error_ == 0) error_ = EIO;
    return false;
  }
  return true;
}

// The copy lives in a folder that only this user can enter, so nobody can put another file
// under the name the interpreter opens.
bool CVerifiedPackage::CopyScript() {
  // The folder is made next to the package, so the copy lands on the same volume.
  copyDir_ = platform::MakeTempFolder(platform::DirName(path_), L".run-");
  if (copyDir_.empty()) {
    error_ = errno;
    KVLOG << " Script copy folder not created: " << WideToAnsi(platform::DirName(path_)) << ", " << error_;
    return false;
  }
  const std::string target = WideToAnsi(platform::JoinPath(copyDir_, platform::BaseName(path_)));
  platform::CFileDescriptor out(platform::CreateExclusive(target, 0700, error_));
  if (!out.IsOpen()) {
    KVLOG << " Script copy not created: " << target << ", " << error_;
    return false;
  }
  // Recorded before the copy is written, so a failure below still lets Close delete the partial
  // file.
  copy_ = Utf8ToWide(target);
  char buf[65536];
  int64_t got = 0;
  // The loop stops at end of file (0) or a read error (negative). A failed write breaks out with
  // got still positive, so only a clean end of file can pass the check below.
  for (uint64_t offset = 0; (got = platform::ReadAt(fd_.Get(), buf, sizeof buf, offset)) > 0; offset += got)
    if (!platform::WriteFully(out.Get(), buf, static_cast<size_t>(got))) break;
  // The copy is opened again for reading only after it was written completely and FinishFile
  // succeeded.
  platform::CFileDescriptor copy(got == 0 && platform::FinishFile(out, 0700)
                                     ? platform::OpenForReading(target, true, error_)
                                     : -1);
  if (!copy.IsOpen()) {
    KVLOG << " Script copy failed: " << target;
    if (error_ == 0) error_ = EIO;
    return false;
  }
  // From here on the copy is what is checked and run.
  fd_ = std::move(copy);
  return true;
}

void CVerifiedPackage::Close() {
  fd_.Reset();
  // The copy is removed first, then the folder that held it.
  if (!copy_.empty()) platform::DeleteFilePath(copy_);
  if (!copyDir_.empty()) platform::RemoveFolder(copyDir_);
  copy_.clear();
  copyDir_.clear();
}
