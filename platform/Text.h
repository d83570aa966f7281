#pragma once
// Trimming and lower-casing: one implementation for every layer of the installer.
#include <string>
#include <string_view>

namespace platform {

// What isspace() takes for white space in the C locale.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";
inline constexpr std::wstring_view kWideAsciiSpace = L" \t\n\v\f\r";

// The text without the leading and trailing characters listed in `strip`; empty when nothing else
// is left. Callers with a narrower idea of a blank pass it (HTTP header values: " \t").
std::string Trim(std::string_view text, std::string_view strip = kAsciiSpace);
std::wstring Trim(std::wstring_view text, std::wstring_view strip = kWideAsciiSpace);

// Narrow text: ASCII letters only, whatever the locale, so UTF-8 sequences pass unchanged.
std::string Lower(std::string_view text);
// Wide text: towlower in the process's locale (in the C locale that too is ASCII only).
std::wstring Lower(std::wstring_view text);

}  // namespace platform
