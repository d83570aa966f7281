#pragma once
// Files handled through open descriptors. What is checked through a descriptor is what is later
// read or run from it, whatever happens to the name in between; reads name their offset, so a
// descriptor shared with someone else keeps its position.
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// An owned descriptor, closed when it goes out of scope.
class CFileDescriptor {
 public:
  CFileDescriptor() = default;
  explicit CFileDescriptor(int fd) : fd_(fd) {}
  ~CFileDescriptor() { Reset(); }
  CFileDescriptor(CFileDescriptor&& other) noexcept : fd_(other.Release()) {}
  CFileDescriptor& operator=(CFileDescriptor&& other) noexcept;
  CFileDescriptor(const CFileDescriptor&) = delete;
  CFileDescriptor& operator=(const CFileDescriptor&) = delete;

  int Get() const { return fd_; }
  bool IsOpen() const { return fd_ >= 0; }
  int Release();
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens for reading, close-on-exec, without waiting (a FIFO planted in a file's place must not
// hold the open; regular files do not notice). With `noFollow` a symbolic link is refused (`error`
// is then SymlinkError()). -1 and the errno value on failure.
int OpenForReading(const std::string& path, bool noFollow, int& error);
// The errno value of an open refused because the name is a symbolic link.
int SymlinkError();

// Creates a file that must not exist yet, never through a symbolic link, close-on-exec, for
// writing with the given permission bits. -1 and the errno value on failure (AlreadyExistsError()
// when the name is taken).
int CreateExclusive(const std::string& path, unsigned mode, int& error);
int AlreadyExistsError();

// Size of the open file when it is a regular file, else -1.
int64_t RegularFileSize(int fd);
// The open file is a regular file owned by this user.
bool IsOwnRegularFile(int fd);
// The open file is a regular file owned by this user that neither group nor others may write.
bool IsPrivateRegularFile(int fd);
// Permission bits of the open file, -1 when it cannot be inspected.
int FilePermissions(int fd);

// Reads up to `len` bytes at `offset` (fewer only at the end of the file); -1 on a read error.
int64_t ReadAt(int fd, void* out, size_t len, uint64_t offset);
// Exactly `len` bytes at `offset`, or false.
bool ReadFullyAt(int fd, void* out, size_t len, uint64_t offset);
// Writes all bytes at the current position, or false.
bool WriteFully(int fd, const void* data, size_t len);
// Sets the permission bits, flushes to the disk, and closes (the descriptor is closed even on failure).
bool FinishFile(CFileDescriptor& fd, unsigned mode);

// Renames within one file system, replacing `to` (a symbolic link named `to` is replaced itself).
bool RenameOver(const std::string& from, const std::string& to, int& error);
bool RemoveName(const std::string& path);

}  // namespace platform
