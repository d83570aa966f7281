/*
 * Small standalone helpers over the platform layer. They cover string values under the
 * local-machine registry hive, text conversion and replacement, a depth-bounded search for a file
 * in subfolders, and creating nested directories. They also parse configuration numbers and
 * inspect URLs. No function keeps state between calls.
 */
#include "Helpers.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "platform/Encoding.h"
#include "platform/FileSystem.h"
#include "platform/PlatformLog.h"
#include "platform/Registry.h"
#include "platform/SystemInfo.h"
#include "platform/Text.h"

// Gives empty text for a missing value, a non-string type or 260 or more characters. It cuts at
// the first embedded null, so L"abc\0def" gives L"abc".
std::wstring RegReadString(const std::wstring& subKey, const std::wstring& valueName) {
  platform::RegValue v;
  if (!platform::RegGetValue(platform::RegHive::LocalMachine, subKey, valueName, v)) return std::wstring();
  if (v.type != platform::RegType::Sz || v.sz.size() >= 260) return std::wstring();
  return v.sz.substr(0, v.sz.find(L'\0'));
}

bool RegWriteString(const std::wstring& subKey, const std::wstring& valueName, const std::wstring& data) {
  return platform::RegSetValue(platform::RegHive::LocalMachine, subKey, valueName, platform::RegValue::String(data));
}


std::string WideToUtf8(const std::wstring& text) { return platform::ToUtf8(text); }
std::wstring Utf8ToWide(const std::string& text) { return platform::FromUtf8(text); }
std::string AnsiToUtf8(const std::string& text) { return text; }
std::string WideToAnsi(const std::wstring& text) { return platform::ToUtf8(text); }

namespace {
// An empty pattern returns 0 at once, since an empty string would match at every position and
// never end the loop. The search resumes after the inserted text, so replacing "a" with "aa" in
// "aa" gives "aaaa" and a count of 2.
template <typename S>
int ReplaceAllImpl(S& text, const S& from, const S& to) {
  if (text.empty() || from.empty()) return 0;
  int count = 0;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != S::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
    ++count;
  }
  return count;
}
}  // namespace

int ReplaceAll(std::wstring& text, const std::wstring& from, const std::wstring& to) {
  return ReplaceAllImpl(text, from, to);
}
int ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  return ReplaceAllImpl(text, from, to);
}

bool EndsWithExe(const std::wstring& text) {
  if (text.size() < 4) return true;
  return text.compare(text.size() - 4, 4, L".exe") == 0;
}

namespace {
// Depth-first, in listing order, returning the first match. With maxDepth 2 it checks
// dir/sub/name, then dir/sub/subsub/name. A file directly in the starting folder is never checked,
// and a depth of 0 or less finds nothing. root stays the starting folder, so every candidate is
// checked against it.
std::wstring SearchSubdirectories(const std::wstring& root, const std::wstring& directory, const std::wstring& fileName,
                                  int levelsLeft) {
  if (levelsLeft <= 0) return std::wstring();
  for (const auto& entry : platform::ListDirectory(directory)) {
    // Real folders only: a linked folder may lead out of the tree or back into it.
    if (!entry.isDirectory) continue;
    std::wstring sub = platform::JoinPath(directory, entry.name);
    std::wstring candidate = platform::JoinPath(sub, fileName);
    if (platform::IsRegularFileInside(candidate, root)) return candidate;
    std::wstring found = SearchSubdirectories(root, sub + L"/", fileName, levelsLeft - 1);
    if (!found.empty()) return found;
  }
  return std::wstring();
}
}  // namespace

std::wstring FindFileInSubdirectories(const std::wstring& directory, const std::wstring& fileName, int maxDepth) {
  return SearchSubdirectories(directory, directory, fileName, maxDepth);
}

// Each prefix that ends before a separator is created in turn, so "a/b/c" makes "a", "a/b" and
// then "a/b/c". Starting at 1 skips a leading separator. Only a full disk stops early; other
// errors are ignored, and the result of the whole path is returned.
int CreateDirectoryPath(const std::wstring& path) {
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] != L'/' && path[i] != L'\\') continue;
    int rc = platform::MakeDirectory(path.substr(0, i));
    if (rc == platform::kErrorDiskFull) return rc;
  }
  return platform::MakeDirectory(path);
}

namespace FuntionImpl {
// Converts the locale territory from UTF-8 and logs it on every call.
std::wstring GetSystemRegion() {
  std::wstring region = platform::FromUtf8(platform::LocaleTerritory());
  platform::PlatformLog(" System Region info is : " + platform::ToUtf8(region));
  return region;
}
}  // namespace FuntionImpl

// strtol in base 10 stops at the first non-digit, so "12abc" gives 12 and text without a leading
// number gives 0.
int ConfigInt(const std::wstring& text) {
  return static_cast<int>(std::strtol(WideToAnsi(text).c_str(), nullptr, 10));
}

int64_t ConfigInt64(const std::wstring& text) {
  return static_cast<int64_t>(std::strtoll(WideToAnsi(text).c_str(), nullptr, 10));
}

// The markers may appear anywhere in the text, not only right after the scheme.
bool IsCdnOrDlUrl(const std::wstring& url) {
  return url.find(L"//cdn.") != std::wstring::npos || url.find(L"//dl.") != std::wstring::npos;
}

std::string GetUrlHost(const std::string& url) {
  size_t dot = url.find('.');
  if (dot == std::string::npos) return std::string();
  size_t end = url.find('/', dot);
  size_t start = url.rfind('/', dot);
  if (end == std::string::npos || start == std::string::npos) return std::string();
  return platform::Lower(url.substr(start + 1, end - start - 1));
}
