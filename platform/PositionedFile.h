#pragma once
// A file written at explicit offsets by several threads at once: every write names its own
// position, so writers of disjoint ranges need no shared lock and no shared file position.
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// errno value of an open that failed because the file is a program being run (the Linux
// counterpart of a file held open by another process).
int TextFileBusyError();

class CPositionedFile {
 public:
  CPositionedFile() = default;
  ~CPositionedFile() { Close(); }
  CPositionedFile(const CPositionedFile&) = delete;
  CPositionedFile& operator=(const CPositionedFile&) = delete;

  // Opens for reading and writing without truncation, creating the file when it is missing; a
  // symbolic link at the path is replaced by a new file, never followed (see OpenForWriting). A
  // file of another user, or one that group or others may write, is refused (EPERM). Returns 0
  // or the errno value.
  int Open(const std::string& path);
  bool IsOpen() const { return fd_ >= 0; }
  // Writes all bytes at the offset unless the disk refuses; returns the bytes written.
  size_t WriteAt(const void* data, size_t size, int64_t offset);
  // Shortens or extends the file.
  bool Truncate(int64_t size);
  void Close();

 private:
  int fd_ = -1;
};

// Replaces a small file through a temporary file and a rename, so a reader (or a process killed
// mid-write) sees the old or the new content, never a mix. No fsync: the content only has to
// survive the process, not the machine.
bool ReplaceFileContents(const std::string& path, const std::string& data);

// Size of a file in bytes (64-bit), -1 when it cannot be read.
int64_t FileSize64(const std::string& path);

}  // namespace platform
