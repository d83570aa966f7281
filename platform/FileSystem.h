#pragma once
// Files, folders and the user's standard folders.
#include <cstdint>
#include <cstdio>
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

// Folders that hold what we will run must be ours alone: another user who can write into them, or
// swap one for a symbolic link, decides what we run.
//
// Creates `base` when it is missing, then each folder of `relative` below it (each one created
// with mode 0700), and checks without following symbolic links that every folder of `relative` is
// a real folder owned by this user that neither group nor others may write. `base` itself may be
// a shared mount point: it must belong to us or to root, and when others may write into it, it
// must be sticky (else they could rename our folder away and put theirs in its place).
// With StrayFile::SetAside (for folders of our own tree, whose names no one else uses), a regular
// file of this user where one of the folders of `relative` belongs is set aside (see SetAsideAt)
// and the folder made in its place.
// kErrorSuccess, kErrorDiskFull, else the errno value: ELOOP or ENOTDIR for a symbolic link or a
// file in the way (another user's, or one that cannot be set aside), EPERM for a folder that is
// not ours or that others may write, EINVAL for a
// `relative` with an empty, "." or ".." component. A refusal is logged.
enum class StrayFile { Refuse, SetAside };
int MakePrivateFolder(const std::wstring& base, const std::wstring& relative, StrayFile stray = StrayFile::Refuse);
// The path (its last component not followed) is a real folder of this user that neither group
// nor others may write.
bool IsPrivateFolder(const std::wstring& path);
// Permission bits of a folder (its last component not followed), -1 when it is no real folder.
int FolderPermissions(const std::wstring& path);
// A new folder with a unique name (`prefix` + six random characters) inside `parent`, mode 0700;
// its path, or empty with errno set.
std::wstring MakeTempFolder(const std::wstring& parent, const std::wstring& prefix);
// Removes an empty folder.
bool RemoveFolder(const std::wstring& path);

// Damaged or stray files are set aside, never removed: the newest as "<name>.corrupt", the ones
// set aside before moved one number up (".corrupt.1" ... ".corrupt.4"). Only a copy past that bound
// is dropped (a folder never is), so repeated damage keeps the last few for a person to look at
// without filling the volume.
constexpr int kSetAsideCopies = 5;
// The name of set-aside copy `n` of `name` (0: the newest).
std::string SetAsideName(const std::string& name, int n);
// Sets `name` in the open folder `dir` aside as above. Nothing at a set-aside name is ever
// replaced. 0, with the name it now has in `setAsideAs`, or the errno value (the file then stays
// where it is; ENOENT when it is gone).
int SetAsideAt(int dir, const std::string& name, std::string* setAsideAs = nullptr);

// How OpenForWriting opens a file.
enum class WriteOpen {
  Keep,      // reading and writing, the content kept
  Truncate,  // writing, the content dropped
  Append,    // writing, each write at the end
};
// Opens a file that we write, creating it with O_CREAT | O_EXCL when it is missing. A symbolic
// link at the path is never followed: it is logged and removed (the link itself, never what it
// points to) and a new file is created in its place. Anything else that is not a regular file is
// refused. The descriptor is close-on-exec. Returns it, or -1 with errno set (ETXTBSY: a program
// runs from the file).
int OpenForWriting(const std::string& path, WriteOpen how, unsigned permissions = 0644);
int OpenForWriting(const std::wstring& path, WriteOpen how, unsigned permissions = 0644);
void CloseFile(int fd);
// A stream appending to the file, opened as OpenForWriting does; null when it cannot be opened.
std::FILE* OpenForAppending(const std::wstring& path);
// Makes sure that a regular file of ours is at the path before a library opens it by name: the
// file is created when missing, kept when it is a regular file, and a symbolic link is replaced.
bool PrepareFileForLibrary(const std::wstring& path);
// Creates a new empty file with O_CREAT | O_EXCL | O_NOFOLLOW, for a library that replaces it by
// name. False (logged) when anything, a symbolic link included, is at the path already.
bool CreateNewFile(const std::wstring& path);

bool CopyFileTo(const std::wstring& from, const std::wstring& to);  // overwrites, as OpenForWriting
bool DeleteFilePath(const std::wstring& path);
bool ReadWholeFile(const std::wstring& path, std::string& out);
// As ReadWholeFile, for files of ours: a symbolic link at the path is not followed, and only a
// regular file is read.
bool ReadRegularFile(const std::wstring& path, std::string& out);
// Writes the whole file in place, opened as OpenForWriting does (emptied first).
bool WriteWholeFile(const std::wstring& path, const std::string& data);
// Replaces the file atomically: temporary file in the same folder, fsync, rename. A symbolic link
// at the path is replaced, never followed.
bool WriteFileAtomic(const std::wstring& path, const std::string& data);
// Removes the temporary files that WriteFileAtomic leaves beside `path` when the process is killed
// mid-write, and returns their names. Call it only while holding whatever lock guards the file's
// writers, so a write in progress elsewhere keeps its temporary file.
std::vector<std::wstring> RemoveAtomicWriteLeftovers(const std::wstring& path);
// The path itself is a symbolic link (it is not followed).
bool IsSymbolicLink(const std::wstring& path);
// Size of the file at the path when it is a regular file of this user (the path itself, a
// symbolic link not followed); -1 otherwise.
int64_t OwnRegularFileSize(const std::string& path);
// Why we must not write the file at `path`, empty when we may (also when nothing is there yet):
// the path itself is not followed, and a file there must be a regular file of this user that
// neither group nor others may write. Another user's file in a shared folder such as /tmp is
// theirs: what we wrote into it would be theirs to read, and theirs to change under us.
std::string ForeignFileReason(const std::string& path);
// Why we must not make files in `folder` (itself followed), empty when we may: others may write
// into it and it is not sticky, so they could swap our files for theirs between two of our steps.
std::string OpenFolderReason(const std::string& folder);
// Bytes this user may still write on the volume holding the folder; -1 when unknown.
int64_t FreeBytesAt(const std::string& folder);

struct DirEntry {
  std::wstring name;
  bool isDirectory = false;  // a real folder; a symbolic link is never reported as one
  bool isSymlink = false;
};
// Entries of a folder without "." and "..", in the order the file system gives them. Symbolic
// links are reported as such, not resolved.
std::vector<DirEntry> ListDirectory(const std::wstring& dir);

// The path resolves (symbolic links followed) to a regular file inside the folder.
bool IsRegularFileInside(const std::wstring& path, const std::wstring& folder);

}  // namespace platform
