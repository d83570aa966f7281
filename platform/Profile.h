#pragma once
// INI files ("private profiles"): sections and keys compared without regard to case, values
// trimmed. Read afresh on every call.
#include <cstdint>
#include <string>

namespace platform {

// Reads a settings file beside the program (an INI file, proxy.txt): only a regular file of at most
// `limit` bytes, not a link, that belongs to this user or root and that no one else may write, in
// a folder that belongs to this user or root and that no one else may write either. Whoever could
// plant such a file could replace the program itself. False (logged once per file) otherwise: the
// caller then uses its defaults.
bool ReadSettingsFile(const std::wstring& file, std::string& bytes, int64_t limit = 64 * 1024);

// The key's value, or `def` when the file, section or key is missing (files read as
// ReadSettingsFile reads them).
std::wstring GetProfileString(const std::wstring& file, const std::wstring& section, const std::wstring& key,
                              const std::wstring& def);
// The leading decimal number of the value (0 when it has none), or `def` when the key is missing.
int GetProfileInt(const std::wstring& file, const std::wstring& section, const std::wstring& key, int def);

}  // namespace platform
