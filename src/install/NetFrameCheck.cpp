// The finished page's .NET check (see FuntionImpl.h).
#include <sstream>

#include "install/FuntionImpl.h"
#include "log/Log.h"
#include "platform/FileSystem.h"
#include "platform/Registry.h"
#include "util/Helpers.h"

namespace FuntionImpl {

namespace {

constexpr size_t kMaxLine = 1023;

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
  std::istringstream in(content);
  std::string line;
  bool inSettings = false;
  while (std::getline(in, line)) {
    if (line.size() > kMaxLine) line.resize(kMaxLine);
    if (line.size() < 3) continue;
    if (line.find("[Settings]") != std::string::npos) {
      inSettings = true;
      continue;
    }
    if (line.find("[Text]") != std::string::npos) break;
    const size_t equals = line.find('=');
    if (!inSettings || equals == std::string::npos || equals == 0) continue;
    if (line.substr(0, equals) != "NetFrameworkVersion") continue;
    std::string value = line.substr(equals + 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    return Utf8ToWide(value);
  }
  return std::wstring();
}

std::wstring GetNet4ClientVersion() {
  platform::RegValue value;
  if (!platform::RegGetValue(platform::RegHive::LocalMachine, L"SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v4\\Client",
                             L"Version", value) ||
      value.type != platform::RegType::Sz || value.sz.size() > 260)
    return std::wstring();
  return value.sz;
}

bool WillShowNetFrameCheck(const std::wstring& installDir) {
  const std::wstring needed = ReadNeededNetVersion(installDir);
  if (needed.empty()) return false;
  const std::wstring installed = GetNet4ClientVersion();
  KVLOG << " LocalNetFrame: " << WideToAnsi(installed) << ", NeedNetFrame: " << WideToAnsi(needed);
  if (installed.empty()) return false;  // no runtime here, so no runtime setup either
  return CompareVersions(installed, needed) < 0;
}

}  // namespace FuntionImpl
