// The finished page's .NET check (see FuntionImpl.h).
#include "install/FuntionImpl.h"
#include "log/Log.h"
#include "platform/FileSystem.h"
#include "platform/Registry.h"
#include "platform/SystemInfo.h"
#include "util/Helpers.h"

namespace FuntionImpl {

namespace {

constexpr size_t kMaxLine = 1023;
// The registry value's buffer, with its terminating zero.
constexpr size_t kMaxVersionChars = 260;

// The four numbers of a version text: leading digits of each part, 0 where there are none.
void VersionParts(const std::wstring& text, long parts[4]) {
  for (int i = 0; i < 4; ++i) parts[i] = 0;
  size_t start = 0;
  for (int i = 0; i < 4 && start <= text.size(); ++i) {
    size_t dot = text.find(L'.', start);
    const std::wstring part = text.substr(start, dot == std::wstring::npos ? std::wstring::npos : dot - start);
    long value = 0;
    for (wchar_t c : part) {
      if (c < L'0' || c > L'9' || value > 100000000) break;
      value = value * 10 + (c - L'0');
    }
    parts[i] = value;
    if (dot == std::wstring::npos) break;
    start = dot + 1;
  }
}

}  // namespace

int CompareVersions(const std::wstring& a, const std::wstring& b) {
  long pa[4], pb[4];
  VersionParts(a, pa);
  VersionParts(b, pb);
  for (int i = 0; i < 4; ++i)
    if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
  return 0;
}

std::wstring ReadNeededNetVersion(const std::wstring& installDir) {
  const std::wstring path = platform::JoinPath(installDir, L"NetFrameCheck.db");
  std::string content;
  if (!platform::PathExists(path) || !platform::ReadRegularFile(path, content)) return std::wstring();
  // Read as text: a line ends in "\n" alone.
  std::wstring text = Utf8ToWide(content);
  for (size_t crlf = text.find(L"\r\n"); crlf != std::wstring::npos; crlf = text.find(L"\r\n", crlf))
    text.erase(crlf, 1);

  bool inSettings = false;
  size_t pos = 0;
  while (pos < text.size()) {
    // One read: up to and with the line end, at most kMaxLine characters; the rest of a longer
    // line comes as the next read.
    size_t end = text.find(L'\n', pos);
    end = end == std::wstring::npos ? text.size() : end + 1;
    if (end - pos > kMaxLine) end = pos + kMaxLine;
    const std::wstring line = text.substr(pos, end - pos);
    pos = end;
    if (line.size() < 3) continue;
    if (line.find(L"[Settings]") != std::wstring::npos) {
      inSettings = true;
      continue;
    }
    if (line.find(L"[Text]") != std::wstring::npos) break;
    const size_t equals = line.find(L'=');
    if (!inSettings || equals == std::wstring::npos || equals == 0) continue;
    // The value keeps the line end the reader kept; the version's numbers ignore it.
    if (line.compare(0, equals, L"NetFrameworkVersion") == 0) return line.substr(equals + 1);
  }
  return std::wstring();
}

std::wstring GetNet4ClientVersion() {
  // The 32-bit view: on a 64-bit system the key lies under WOW6432Node.
  const std::wstring key = platform::IsOs64Bit()
                               ? L"SOFTWARE\\WOW6432Node\\Microsoft\\NET Framework Setup\\NDP\\v4\\Client"
                               : L"SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v4\\Client";
  platform::RegValue value;
  if (!platform::RegGetValue(platform::RegHive::LocalMachine, key, L"Version", value) ||
      value.type != platform::RegType::Sz || value.sz.size() >= kMaxVersionChars)
    return std::wstring();
  return value.sz;
}

bool WillShowNetFrameCheck(const std::wstring& installDir) {
  const std::wstring needed = ReadNeededNetVersion(installDir);
  if (needed.empty()) return false;
  // No version recorded reads as 0.0.0.0.
  const std::wstring installed = GetNet4ClientVersion();
  KVLOG << " LocalNetFrame: " << WideToAnsi(installed) << ", NeedNetFrame: " << WideToAnsi(needed);
  return CompareVersions(installed, needed) < 0;
}

}  // namespace FuntionImpl
