/*
 * Wraps POSIX file and folder calls for paths held as wide strings, converted to UTF-8 at each
 * call. MakePrivateFolder walks a folder path by descriptor, opening each level relative to the
 * one already checked, so a symbolic link swapped in is refused rather than followed. File writes
 * go through OpenForWriting, which removes a symbolic link at the path and accepts only regular
 * files. Damaged files move through numbered set-aside names. Errors come back as errno values,
 * with full-disk and quota errors folded into kErrorDiskFull.
 */
#include "FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Encoding.h"
#include "FileDescriptor.h"
#include "PlatformLog.h"

namespace platform {

namespace {
std::string N(const std::wstring& s) { return ToUtf8(s); }

// Out of space and over quota both become kErrorDiskFull, so callers test one code; any other
// errno passes through unchanged.
int DiskError(int err) { return (err == ENOSPC || err == EDQUOT) ? kErrorDiskFull : err; }

// Creates the missing folders of an absolute path, each with mode 0700.
int MakeFolderPath(const std::string& path) {
  // Stops at each slash and once at the full length: for "/a/b" it makes "/a", then "/a/b".
  // Starting at 1 keeps the root out of mkdir.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    if (mkdir(path.substr(0, i).c_str(), 0700) != 0 && errno != EEXIST) {
      int err = errno;
      // Other mkdir errors are not returned here; the stat below judges whether the folder exists
      // in the end.
      if (DiskError(err) == kErrorDiskFull) return kErrorDiskFull;
    }
  }
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return DiskError(errno);
  // A file at the path gives ENOTDIR, even though mkdir reported EEXIST for it.
  return S_ISDIR(st.st_mode) ? kErrorSuccess : ENOTDIR;
}

// A folder that only this user can change.
// The user's private group (named as the user, with no other member), which desktops give each
// user and make new folders group-writable for: its write permission lets no one else in.
bool PrivateGroup(gid_t gid) {
  if (gid != getegid()) return false;
  // One buffer split in half, the user record in the first half and the group record in the
  // second, so both sets of strings stay valid together.
  char buffer[16384];
  passwd pw{};
  passwd* user = nullptr;
  group gr{};
  group* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buffer, sizeof buffer / 2, &user) != 0 || !user) return false;
  if (getgrgid_r(gid, &gr, buffer + sizeof buffer / 2, sizeof buffer / 2, &found) != 0 || !found) return false;
  // Private means the group has exactly the user's name and lists no members; a null or empty
  // member list both pass.
  return std::string(found->gr_name) == user->pw_name && (!found->gr_mem || !found->gr_mem[0]);
}

bool OursAlone(const struct stat& st) {
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & S_IWOTH) != 0) return false;
  // Group write is tolerated only for the user's private group; write by others never is.
  return (st.st_mode & S_IWGRP) == 0 || PrivateGroup(st.st_gid);
}

// A folder where our folders can stay: ours or root's, and sticky when others may write into it.
bool FitToHoldOurs(const struct stat& st) {
  if (!S_ISDIR(st.st_mode) || (st.st_uid != geteuid() && st.st_uid != 0)) return false;
  // Root ownership lets a system mount point serve as base; mode 1777 passes, 0777 fails.
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

int Refuse(const std::string& what, const std::string& path, int err) {
  PlatformLog(" " + what + ": " + path);
  return err;
}

// Only an absolute value is honoured; an empty or relative one, such as "cache", falls back to
// HomeDir() plus the suffix.
std::wstring XdgDir(const char* var, const wchar_t* fallbackUnderHome) {
  std::wstring v = GetEnv(var);
  if (!v.empty() && v[0] == L'/') return v;
  return HomeDir() + fallbackUnderHome;
}
}  // namespace

std::wstring GetEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? FromUtf8(v) : std::wstring();
}

// $HOME first, then the password entry of the real user id, and /tmp when neither gives a folder.
std::wstring HomeDir() {
  std::wstring home = GetEnv("HOME");
  if (!home.empty()) return home;
  passwd pw{};
  passwd* result = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 && result && result->pw_dir)
    return FromUtf8(result->pw_dir);
  return L"/tmp";
}

std::wstring AppDataDir() { return XdgDir("XDG_DATA_HOME", L"/.local/share"); }
std::wstring CacheDir() { return XdgDir("XDG_CACHE_HOME", L"/.cache"); }
std::wstring ConfigDir() { return XdgDir("XDG_CONFIG_HOME", L"/.config"); }
// Unlike the other XDG folders there is no fallback: an unset or relative value gives an empty
// path.
std::wstring RuntimeDir() {
  std::wstring v = GetEnv("XDG_RUNTIME_DIR");
  return (!v.empty() && v[0] == L'/') ? v : std::wstring();
}
std::wstring ProgramFilesDir() { return HomeDir() + L"/.local/opt"; }
std::wstring TempDir() {
  std::wstring v = GetEnv("TMPDIR");
  return (!v.empty() && v[0] == L'/') ? v : std::wstring(L"/tmp");
}

std::wstring OwnExecutablePath() {
  char buf[PATH_MAX];
  // readlink adds no NUL, so one byte is kept for it; failure gives an empty path.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::wstring();
  buf[n] = 0;
  return FromUtf8(buf);
}

std::wstring DirName(const std::wstring& path) {
  size_t pos = path.find_last_of(L'/');
  if (pos == std::wstring::npos) return std::wstring();
  // "/c.log" gives "/", while "c.log" gives an empty string.
  if (pos == 0) return L"/";
  return path.substr(0, pos);
}

std::wstring BaseName(const std::wstring& path) {
  size_t pos = path.find_last_of(L'/');
  return pos == std::wstring::npos ? path : path.substr(pos + 1);
}

std::wstring JoinPath(const std::wstring& dir, const std::wstring& name) {
  if (dir.empty()) return name;
  // No second slash after "/" or "/a/"; an empty dir leaves name as it is.
  if (dir.back() == L'/') return dir + name;
  return dir + L"/" + name;
}

bool IsSafeComponent(const std::wstring& name) {
  if (name.empty() || name == L"." || name == L"..") return false;
  // The length 3 keeps the NUL in the search set; built from the literal alone the string would
  // end before it.
  return name.find_first_of(std::wstring(L"/\\\0", 3)) == std::wstring::npos;
}

bool PathExists(const std::wstring& path) { return access(N(path).c_str(), F_OK) == 0; }

bool IsDirectory(const std::wstring& path) {
  struct stat st {};
  return stat(N(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int64_t FileSize(const std::wstring& path) {
  struct stat st {};
  // Anything not a regular file, a folder included, gives -1, so 0 means an empty file.
  if (stat(N(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

int MakeDirectory(const std::wstring& path) {
  if (mkdir(N(path).c_str(), 0755) == 0) return kErrorSuccess;
  int err = errno;
  // EEXIST counts as success only when a folder (links followed) is there; a file at the path
  // returns EEXIST.
  if (err == EEXIST && IsDirectory(path)) return kErrorSuccess;
  return DiskError(err);
}

std::string SetAsideName(const std::string& name, int n) {
  return n == 0 ? name + ".corrupt" : name + ".corrupt." + std::to_string(n);
}

namespace {

bool NameTaken(int dir, const std::string& name) {
  struct stat st {};
  // Any stat error other than ENOENT counts as taken, and so does a dangling link, so an uncertain
  // name is never chosen as a target.
  return fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// Renames within the folder unless something is at `to`: 0, or the errno value (EEXIST when the
// name is taken).
int RenameNoReplace(int dir, const std::string& from, const std::string& to) {
  // RENAME_NOREPLACE checks and renames in one step, so a name that appears meanwhile yields
  // EEXIST instead of being overwritten.
  if (renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  // Only errors meaning the flag is unsupported lead to the fallbacks below.
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
  // A file system without that flag: a hard link refuses a taken name too (files only).
  if (linkat(dir, from.c_str(), dir, to.c_str(), 0) == 0) {
    // Both names now point at the file; if the old one cannot be removed, the new link goes so the
    // file keeps only its old name.
    if (unlinkat(dir, from.c_str(), 0) == 0) return 0;
    err = errno;
    unlinkat(dir, to.c_str(), 0);
    return err;
  }
  err = errno;
  if (err == EEXIST || err == ENOENT) return err;
  // Neither (a folder, or no hard links there): looked at first; only a writer racing us on such a
  // file system could slip in between.
  if (NameTaken(dir, to)) return EEXIST;
  return renameat(dir, from.c_str(), dir, to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

// Finds the first free slot, shifts the copies below it up from the highest, then moves the file
// to slot 0. With .corrupt and .corrupt.1 present, slot is 2: .corrupt.1 becomes .corrupt.2,
// .corrupt becomes .corrupt.1, the file becomes .corrupt.
int SetAsideAt(int dir, const std::string& name, std::string* setAsideAs) {
  struct stat st {};
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  int slot = 0;
  while (slot < kSetAsideCopies && NameTaken(dir, SetAsideName(name, slot))) ++slot;
  if (slot == kSetAsideCopies) {
    // Every name is taken: the oldest copy goes, unless it is a folder.
    slot = kSetAsideCopies - 1;
    const std::string oldest = SetAsideName(name, slot);
    // unlinkat with flags 0 refuses a folder, so a folder in the last slot stops the step with its
    // errno.
    if (unlinkat(dir, oldest.c_str(), 0) != 0 && errno != ENOENT) {
      const int err = errno;
      PlatformLog(" Oldest set-aside copy " + oldest + " cannot be dropped (" + std::to_string(err) + ")");
      return err;
    }
    PlatformLog(" Oldest set-aside copy dropped: " + oldest);
  }
  // Highest first, so each rename targets a name just emptied; any failure returns with the file
  // still at its name.
  for (int n = slot; n > 0; --n) {
    const int err = RenameNoReplace(dir, SetAsideName(name, n - 1), SetAsideName(name, n));
    if (err != 0) return err;
  }
  const int err = RenameNoReplace(dir, name, SetAsideName(name, 0));
  if (err == 0 && setAsideAs) *setAsideAs = SetAsideName(name, 0);
  return err;
}

// Every component of relative is checked before the disk is touched; base is then created and must
// pass FitToHoldOurs, and each level below must pass OursAlone before the walk descends into it.
int MakePrivateFolder(const std::wstring& base, const std::wstring& relative, StrayFile stray) {
  const std::string b = N(base);
  std::vector<std::string> parts;
  // The <= takes the text after the last slash too, so an empty relative, "a//b" or a trailing
  // slash yields an empty part and is refused.
  for (size_t start = 0; start <= relative.size();) {
    size_t slash = relative.find(L'/', start);
    if (slash == std::wstring::npos) slash = relative.size();
    std::wstring part = relative.substr(start, slash - start);
    if (!IsSafeComponent(part)) return Refuse("Folder name refused", N(relative), EINVAL);
    parts.push_back(N(part));
    start = slash + 1;
  }
  if (b.empty() || b[0] != '/') return Refuse("Folder base refused", b, EINVAL);
  int rc = MakeFolderPath(b);
  if (rc != kErrorSuccess) return rc;

  // O_PATH gives an anchor for the *at calls and fstat only; base itself is followed if it is a
  // link, unlike the parts below it.
  int dir = open(b.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return DiskError(errno);
  struct stat st {};
  if (fstat(dir, &st) != 0 || !FitToHoldOurs(st)) {
    close(dir);
    return Refuse("Folder base is open to others, not used", b, EPERM);
  }
  std::string path = b;
  for (const std::string& part : parts) {
    // path serves only the log messages; every system call goes through dir and part.
    path += (path.back() == '/' ? "" : "/") + part;
    // Each step opens the name relative to the folder already checked, never through a link.
    int next = openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A regular file of ours where the folder belongs (left by some other program, or a folder's
    // name taken by mistake) is set aside like a damaged file, and the folder made in its place.
    // Another user's file is not ours to move.
    struct stat in {};
    if (next < 0 && errno == ENOTDIR && stray == StrayFile::SetAside &&
        fstatat(dir, part.c_str(), &in, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(in.st_mode) && in.st_uid == geteuid()) {
      std::string aside;
      const int err = SetAsideAt(dir, part, &aside);
      if (err != 0) {
        close(dir);
        return Refuse("A file is where the folder belongs and cannot be set aside (" + std::to_string(err) + ")",
                      path, ENOTDIR);
      }
      PlatformLog(" A file was where the folder belongs, set aside as " + aside + ": " + path);
      // Posing as ENOENT sends the code into the creation step below, now that the name is free.
      errno = ENOENT;
    }
    if (next < 0 && errno == ENOENT) {
      // EEXIST is tolerated since another process may make the folder first; the reopen and
      // OursAlone then decide.
      if (mkdirat(dir, part.c_str(), 0700) != 0 && errno != EEXIST) {
        int err = errno;
        close(dir);
        return DiskError(err);
      }
      next = openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    // errno is saved before close can change it; the parent is closed on every path, and on
    // success next becomes the anchor.
    int err = errno;
    close(dir);
    if (next < 0) {
      if (err == ELOOP || err == ENOTDIR) return Refuse("Not a real folder, not used", path, err);
      return DiskError(err);
    }
    if (fstat(next, &st) != 0 || !OursAlone(st)) {
      close(next);
      return Refuse("Folder not ours alone, not used", path, EPERM);
    }
    dir = next;
  }
  close(dir);
  return kErrorSuccess;
}

std::wstring MakeTempFolder(const std::wstring& parent, const std::wstring& prefix) {
  std::string dir = N(JoinPath(parent, prefix + L"XXXXXX"));
  // mkdtemp replaces the six X characters inside the buffer, so dir then holds the created path.
  if (!mkdtemp(&dir[0])) return std::wstring();
  return FromUtf8(dir);
}

bool RemoveFolder(const std::wstring& path) { return rmdir(N(path).c_str()) == 0; }

bool IsPrivateFolder(const std::wstring& path) {
  int fd = open(N(path).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && OursAlone(st);
  close(fd);
  return ok;
}

int FolderPermissions(const std::wstring& path) {
  int fd = open(N(path).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  // Only permission, setuid, setgid and sticky bits are kept: a sticky 0700 folder reads as 01700.
  int mode = fstat(fd, &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  close(fd);
  return mode;
}

// Opens without O_CREAT, creates with O_EXCL only on ENOENT, removes a link on ELOOP, and loops
// while the path keeps changing; after eight rounds it gives up with EEXIST.
int OpenForWriting(const std::string& path, WriteOpen how, unsigned permissions) {
  const int access = how == WriteOpen::Keep ? O_RDWR : O_WRONLY;
  const int mode = how == WriteOpen::Truncate ? O_TRUNC : how == WriteOpen::Append ? O_APPEND : 0;
  // O_NONBLOCK: a FIFO planted at the path must not hold the open; it is refused below.
  const int flags = access | mode | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  for (int round = 0; round < 8; ++round) {
    int fd = open(path.c_str(), flags);
    if (fd < 0 && errno == ENOENT) {
      // permissions apply only to a file created here, still masked by the umask; an existing file
      // keeps its mode.
      fd = open(path.c_str(), flags | O_CREAT | O_EXCL, static_cast<mode_t>(permissions));
      if (fd < 0 && errno == EEXIST) continue;  // something appeared meanwhile: look again
    } else if (fd < 0 && errno == ELOOP) {
      struct stat st {};
      // ELOOP is confirmed with lstat; when no link is there, nothing is removed and -1 is
      // returned.
      if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return -1;
      PlatformLog(" Symbolic link where a file of ours belongs, removed and not followed: " + path);
      if (unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
      continue;
    }
    if (fd < 0) return -1;
    struct stat st {};
    // fstat checks the very file opened, so a FIFO or device at the path is refused with EINVAL.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      PlatformLog(" Not a regular file, not written: " + path);
      errno = EINVAL;
      return -1;
    }
    // O_NONBLOCK served only the open; clearing it makes later writes block as usual.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
  }
  errno = EEXIST;
  return -1;
}

int OpenForWriting(const std::wstring& path, WriteOpen how, unsigned permissions) {
  return OpenForWriting(N(path), how, permissions);
}

void CloseFile(int fd) {
  if (fd >= 0) close(fd);
}

std::FILE* OpenForAppending(const std::wstring& path) {
  int fd = OpenForWriting(path, WriteOpen::Append);
  if (fd < 0) return nullptr;
  std::FILE* f = fdopen(fd, "a");
  // On success the stream owns the descriptor and fclose closes it.
  if (!f) close(fd);
  return f;
}

bool PrepareFileForLibrary(const std::wstring& path) {
  int fd = OpenForWriting(path, WriteOpen::Append);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool CreateNewFile(const std::wstring& path) {
  int error = 0;
  int fd = CreateExclusive(N(path), 0644, error);
  if (fd < 0) {
    PlatformLog(" File not created (" + std::to_string(error) + "), something is in its place: " + N(path));
    return false;
  }
  close(fd);
  return true;
}

namespace {
bool ReadAll(int fd, std::string& out) {
  char buf[65536];
  // Reads 64 KiB at a time until read returns 0, retrying on EINTR; bytes read before a failure
  // stay in out.
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}
}  // namespace

bool WriteWholeFile(const std::wstring& path, const std::string& data) {
  // Truncate empties the file at open, before any byte is written; a failed close also counts as
  // failure.
  int fd = OpenForWriting(path, WriteOpen::Truncate);
  if (fd < 0) {
    PlatformLog(" File not written (" + std::to_string(errno) + "): " + N(path));
    return false;
  }
  bool ok = WriteFully(fd, data.data(), data.size());
  return (close(fd) == 0) && ok;
}

bool CopyFileTo(const std::wstring& from, const std::wstring& to) {
  std::string data;
  if (!ReadWholeFile(from, data)) return false;
  return WriteWholeFile(to, data);
}

bool DeleteFilePath(const std::wstring& path) { return unlink(N(path).c_str()) == 0; }

bool ReadWholeFile(const std::wstring& path, std::string& out) {
  out.clear();
  // Follows links and accepts any readable file; ReadRegularFile is the stricter form.
  int fd = open(N(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ReadAll(fd, out);
  close(fd);
  return ok;
}

bool ReadRegularFile(const std::wstring& path, std::string& out) {
  out.clear();
  int fd = open(N(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ReadAll(fd, out);
  close(fd);
  return ok;
}

int64_t OwnRegularFileSize(const std::string& path) {
  struct stat st {};
  // lstat, so a link gives -1 rather than its target's size.
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) return -1;
  return static_cast<int64_t>(st.st_size);
}

namespace {
std::string Octal(unsigned mode) {
  char text[8];
  // Four octal digits: 0755 prints as 0755, 01777 as 1777.
  snprintf(text, sizeof text, "%04o", mode & 07777);
  return text;
}
}  // namespace

// Checks existence, link, type, owner, then group or other write, returning the first reason
// found; a missing file gives an empty string.
std::string ForeignFileReason(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0)
    return errno == ENOENT ? std::string() : path + " cannot be inspected: " + std::strerror(errno);
  if (S_ISLNK(st.st_mode)) return path + " is a symbolic link, which is never followed";
  if (!S_ISREG(st.st_mode)) return path + " is not a regular file";
  if (st.st_uid != geteuid()) return path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return path + " can be written by other users (mode " + Octal(st.st_mode) + ")";
  return std::string();
}

std::string OpenFolderReason(const std::string& folder) {
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::string();
  // 0777 gives a reason; 1777 gives none.
  if ((st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX))
    return "the folder " + folder + " can be written by anyone and is not sticky (mode " + Octal(st.st_mode) + ")";
  return std::string();
}

int64_t FreeBytesAt(const std::string& folder) {
  struct statvfs sv {};
  if (statvfs(folder.c_str(), &sv) != 0) return -1;
  // f_bavail counts blocks free to unprivileged users in f_frsize units: 1000 blocks of 4096 bytes
  // give 4096000.
  return static_cast<int64_t>(sv.f_bavail) * static_cast<int64_t>(sv.f_frsize);
}

bool IsSymbolicLink(const std::wstring& path) {
  struct stat st {};
  return lstat(N(path).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool WriteFileAtomic(const std::wstring& path, const std::string& data) {
  std::string target = N(path);
  // Beside the target, so the rename stays on one file system; the ".tmp-" part is what
  // RemoveAtomicWriteLeftovers matches.
  std::string tmp = target + ".tmp-XXXXXX";
  // mkostemp creates the temporary file exclusively, and the rename replaces whatever is at the
  // path (a symbolic link included) without following it.
  int fd = mkostemp(&tmp[0], O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = WriteFully(fd, data.data(), data.size());
  // mkostemp creates the file 0600, so fchmod widens it; fsync puts the data on disk before the
  // rename exposes it.
  ok = ok && fchmod(fd, 0644) == 0 && fsync(fd) == 0;
  ok = (close(fd) == 0) && ok;
  if (ok) ok = rename(tmp.c_str(), target.c_str()) == 0;
  // Any failure removes the temporary file and leaves the target as it was.
  if (!ok) unlink(tmp.c_str());
  return ok;
}

std::vector<std::wstring> RemoveAtomicWriteLeftovers(const std::wstring& path) {
  std::vector<std::wstring> removed;
  const std::wstring dir = DirName(path);
  const std::wstring prefix = BaseName(path) + L".tmp-";
  for (const DirEntry& e : ListDirectory(dir.empty() ? L"." : dir)) {
    // Links pass the folder test and are unlinked as links; a path without folder part is looked
    // up in the current folder.
    if (e.isDirectory || e.name.compare(0, prefix.size(), prefix) != 0) continue;
    if (DeleteFilePath(JoinPath(dir.empty() ? L"." : dir, e.name))) removed.push_back(e.name);
  }
  return removed;
}

std::vector<DirEntry> ListDirectory(const std::wstring& dir) {
  std::vector<DirEntry> entries;
  std::string d = N(dir);
  DIR* h = opendir(d.c_str());
  if (!h) return entries;
  while (dirent* e = readdir(h)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry;
    entry.name = FromUtf8(name);
    unsigned char type = e->d_type;
    // When d_type is unknown, fstatat without following fills it in; if that fails the entry is
    // reported as neither folder nor link.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (fstatat(dirfd(h), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    entry.isDirectory = type == DT_DIR;
    entry.isSymlink = type == DT_LNK;
    entries.push_back(entry);
  }
  closedir(h);
  return entries;
}

// realpath resolves links and ".." in both paths. Inside means a slash follows the folder's text:
// "/a/bc" is not inside "/a/b", and "/" contains every regular file.
bool IsRegularFileInside(const std::wstring& path, const std::wstring& folder) {
  char file[PATH_MAX], root[PATH_MAX];
  if (!realpath(N(path).c_str(), file) || !realpath(N(folder).c_str(), root)) return false;
  struct stat st {};
  if (stat(file, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::string f = file, r = root;
  if (r == "/") return true;
  return f.size() > r.size() && f.compare(0, r.size(), r) == 0 && f[r.size()] == '/';
}

}  // namespace platform
