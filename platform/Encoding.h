#pragma once
// Text conversions. Wide strings hold Unicode code points (UTF-32 on Linux); the "ANSI code
// page" of the installer's texts is UTF-8 here.
#include <string>

namespace platform {

std::string ToUtf8(const std::wstring& text);
// Invalid UTF-8 sequences become U+FFFD.
std::wstring FromUtf8(const std::string& text);

}  // namespace platform
