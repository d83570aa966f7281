#pragma once
// INI files ("private profiles"): sections and keys compared without regard to case, values
// trimmed. Read afresh on every call.
#include <string>

namespace platform {

// The key's value, or `def` when the file, section or key is missing.
std::wstring GetProfileString(const std::wstring& file, const std::wstring& section, const std::wstring& key,
                              const std::wstring& def);
// The leading decimal number of the value (0 when it has none), or `def` when the key is missing.
int GetProfileInt(const std::wstring& file, const std::wstring& section, const std::wstring& key, int def);

}  // namespace platform
