#pragma once
// Files, folders and the user's standard folders.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// System error codes returned by the folder functions, with the values the installer tests.
constexpr int kErrorSuccess = 0;
constexpr int kErrorDiskFull = 112;

std::wstring GetEnv(const char* name);

std::wstring HomeDir();
// $XDG_DATA_HOME, default ~/.local/share: where APPDATA-style data lives.
std::wstring AppDataDir();
// $XDG_CACHE_HOME, default ~/.cache.
std::wstring CacheDir();
// $XDG_CONFIG_HOME, default ~/.config.
std::wstring ConfigDir();
// $XDG_RUNTIME_DIR, empty when unset.
std::wstring RuntimeDir();
// Default parent of installed products: ~/.local/opt (the installer runs as the user).
std::wstring ProgramFilesDir();
// $TMPDIR, default /tmp.
std::wstring TempDir();
// Full path of the running executable.
std::wstring OwnExecutablePath();

std::wstring DirName(const std::wstring& path);   // "/a/b/c.log" -> "/a/b"
std::wstring BaseName(const std::wstring& path);  // "/a/b/c.log" -> "c.log"
std::wstring JoinPath(const std::wstring& dir, const std::wstring& name);

// A single path component built from outside text: not empty, not "." or "..", and without
// separators or NUL. Anything else could name a file outside the intended folder.
bool IsSafeComponent(const std::wstring& name);

bool PathExists(const std::wstring& path);
bool IsDirectory(const std::wstring& path);
// Size in bytes, -1 when the file cannot be read.
int64_t FileSize(const std::wstring& path);

// Creates one folder. kErrorSuccess when it exists afterwards, kErrorDiskFull when the disk is
// full, else the errno value.
int MakeDirectory(const std::wstring& path);
bool CopyFileTo(const std::wstring& from, const std::wstring& to);  // overwrites
bool DeleteFilePath(const std::wstring& path);
bool ReadWholeFile(const std::wstring& path, std::string& out);
// Replaces the file atomically: temporary file in the same folder, fsync, rename.
bool WriteFileAtomic(const std::wstring& path, const std::string& data);

struct DirEntry {
  std::wstring name;
  bool isDirectory = false;
};
// Entries of a folder without "." and "..", in the order the file system gives them.
std::vector<DirEntry> ListDirectory(const std::wstring& dir);

}  // namespace platform
