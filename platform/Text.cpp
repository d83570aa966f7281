/*
 * Trims by a caller-given set of characters and lower-cases narrow and wide strings; one template
 * serves both trims.
 */
#include "Text.h"

#include <cwctype>

namespace platform {

namespace {

template <typename Char>
std::basic_string<Char> TrimChars(std::basic_string_view<Char> text, std::basic_string_view<Char> strip) {
  const size_t begin = text.find_first_not_of(strip);
  if (begin == std::basic_string_view<Char>::npos) return {};
  const size_t end = text.find_last_not_of(strip);
  // For "  ab " begin is 2 and end is 3, so substr(2, 2) gives "ab".
  return std::basic_string<Char>(text.substr(begin, end - begin + 1));
}

}  // namespace

std::string Trim(std::string_view text, std::string_view strip) { return TrimChars(text, strip); }

std::wstring Trim(std::wstring_view text, std::wstring_view strip) { return TrimChars(text, strip); }

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::wstring Lower(std::wstring_view text) {
  std::wstring out(text);
  // towlower takes and returns wint_t, so each character is converted there and back.
  for (wchar_t& c : out) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return out;
}

}  // namespace platform
