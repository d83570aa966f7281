#include "Profile.h"

#include <cwctype>
#include <sstream>

#include "Encoding.h"
#include "FileSystem.h"

namespace platform {

namespace {
std::wstring Trim(const std::wstring& s) {
  size_t b = s.find_first_not_of(L" \t\r\n");
  if (b == std::wstring::npos) return std::wstring();
  size_t e = s.find_last_not_of(L" \t\r\n");
  return s.substr(b, e - b + 1);
}

bool SameText(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  return true;
}

bool Lookup(const std::wstring& file, const std::wstring& section, const std::wstring& key, std::wstring& value) {
  std::string bytes;
  if (!ReadWholeFile(file, bytes)) return false;
  if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
  std::wistringstream in(FromUtf8(bytes));
  std::wstring line;
  bool inSection = false;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == L';' || line[0] == L'#') continue;
    if (line.front() == L'[') {
      size_t close = line.find(L']');
      inSection = close != std::wstring::npos && SameText(Trim(line.substr(1, close - 1)), section);
      continue;
    }
    if (!inSection) continue;
    size_t eq = line.find(L'=');
    if (eq == std::wstring::npos || !SameText(Trim(line.substr(0, eq)), key)) continue;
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
  for (; i < value.size() && value[i] >= L'0' && value[i] <= L'9' && n < 0x7FFFFFFF; ++i) n = n * 10 + (value[i] - L'0');
  if (n > 0x7FFFFFFF) n = 0x7FFFFFFF;
  return static_cast<int>(negative ? -n : n);
}

}  // namespace platform
