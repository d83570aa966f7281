/*
 * Reads INI-style settings files and refuses any file that another user could have written or
 * placed. ReadSettingsFile does the checks and the reading. Lookup scans the text for a section
 * and key, ignoring case. GetProfileString and GetProfileInt turn what Lookup finds into a value
 * or fall back to the caller's default. Each refusal is logged once per file name, through a set
 * shared by the whole process and guarded by a mutex.
 */
#include "Profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <sstream>

#include "Encoding.h"
#include "PlatformLog.h"
#include "Text.h"

namespace platform {

namespace {
bool SameText(const std::wstring& a, const std::wstring& b) { return Lower(a) == Lower(b); }

// Each file refused is logged once: the settings are queried many times a run.
void LogRefusedOnce(const std::wstring& file, const char* why) {
  static std::mutex mutex;
  static std::set<std::wstring> logged;
  std::lock_guard<std::mutex> lock(mutex);
  // insert reports true only the first time a name is added.
  if (logged.insert(file).second) PlatformLog(" Settings file " + ToUtf8(file) + " not read: " + why);
}

// Belongs to this user or root, and no one else may write it.
bool OursAlone(const struct stat& st) {
  // A file owned by root is accepted too.
  return (st.st_uid == getuid() || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

bool ReadSettingsFile(const std::wstring& file, std::string& bytes, int64_t limit) {
  bytes.clear();
  const std::string path = ToUtf8(file);
  const size_t slash = path.rfind('/');
  // The folder comes from the path: "a.ini" gives ".", "/a.ini" gives "/", and "/etc/x/a.ini"
  // gives "/etc/x".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  // A pipe or a device is never waited on: it is opened without blocking and refused.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Because of O_NOFOLLOW, the open fails with ELOOP when the last part of the path is a
    // symbolic link.
    if (errno == ELOOP) LogRefusedOnce(file, "a symbolic link");
    return false;
  }
  struct stat st {}, dir {};
  const char* why = nullptr;
  // The file checks use fstat on the open descriptor, so they describe the very file that is read.
  // The folder is checked by path.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) why = "not a regular file";
  else if (st.st_size > limit) why = "too large";
  else if (!OursAlone(st)) why = "another user could have written it";
  else if (stat(folder.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode) || !OursAlone(dir))
    why = "another user could have put it in its folder";
  // Reading stops at the size fstat reported. A file that shrank meanwhile yields fewer bytes, and
  // bytes is cut to what arrived.
  if (!why) {
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = read(fd, &bytes[got], bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    bytes.resize(got);
  }
  close(fd);
  if (why) {
    bytes.clear();
    LogRefusedOnce(file, why);
  }
  return why == nullptr;
}

namespace {

bool Lookup(const std::wstring& file, const std::wstring& section, const std::wstring& key, std::wstring& value) {
  std::string bytes;
  if (!ReadSettingsFile(file, bytes)) return false;
  // A UTF-8 byte-order mark is removed before decoding.
  if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
  std::wistringstream in(FromUtf8(bytes));
  std::wstring line;
  bool inSection = false;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == L';' || line[0] == L'#') continue;
    if (line.front() == L'[') {
      size_t close = line.find(L']');
      // A header such as "[ Net ]" matches "net". A header with no ']' ends the current section.
      inSection = close != std::wstring::npos && SameText(Trim(line.substr(1, close - 1)), section);
      continue;
    }
    if (!inSection) continue;
    size_t eq = line.find(L'=');
    if (eq == std::wstring::npos || !SameText(Trim(line.substr(0, eq)), key)) continue;
    // The first matching key wins. Surrounding quotes are removed: "\"a b\"" becomes a b.
    value = Trim(line.substr(eq + 1));
    if (value.size() >= 2 && value.front() == L'"' && value.back() == L'"') value = value.substr(1, value.size() - 2);
    return true;
  }
  return false;
}
}  // namespace

std::wstring GetProfileString(const std::wstring& file, const std::wstring& section, const std::wstring& key,
                              const std::wstring& def) {
  std::wstring value;
  return Lookup(file, section, key, value) ? value : def;
}

int GetProfileInt(const std::wstring& file, const std::wstring& section, const std::wstring& key, int def) {
  std::wstring value;
  if (!Lookup(file, section, key, value)) return def;
  size_t i = 0;
  bool negative = false;
  if (i < value.size() && (value[i] == L'-' || value[i] == L'+')) negative = value[i++] == L'-';
  long long n = 0;
  // Digits are read until a non-digit appears or n reaches 0x7FFFFFFF, and the result is capped
  // there. "12abc" gives 12, "-5" gives -5, and an empty value gives 0 rather than the default.
  for (; i < value.size() && value[i] >= L'0' && value[i] <= L'9' && n < 0x7FFFFFFF; ++i) n = n * 10 + (value[i] - L'0');
  if (n > 0x7FFFFFFF) n = 0x7FFFFFFF;
  return static_cast<int>(negative ? -n : n);
}

}  // namespace platform
