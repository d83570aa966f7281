#pragma once
// The registry: a file-backed store with one JSON document per hive under
// $KV_REGISTRY_ROOT, default $XDG_CONFIG_HOME/ZOZozeviveri/registry. Key and value names are
// compared without regard to case and stored with their case. Every write happens under an
// exclusive lock on the hive and replaces the document atomically, so concurrent writers in
// several processes lose nothing.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

enum class RegHive { LocalMachine, CurrentUser };
enum class RegType { Sz, MultiSz, Dword };

struct RegValue {
  RegType type = RegType::Sz;
  std::wstring sz;
  std::vector<std::wstring> multi;
  uint32_t dword = 0;

  static RegValue String(const std::wstring& s) { RegValue v; v.sz = s; return v; }
  static RegValue Dword(uint32_t d) { RegValue v; v.type = RegType::Dword; v.dword = d; return v; }
  static RegValue Multi(const std::vector<std::wstring>& m) { RegValue v; v.type = RegType::MultiSz; v.multi = m; return v; }
};

std::wstring RegistryRoot();

// Key paths use "\" between components; the empty path is the hive's root. Refused: empty,
// "." or ".." components and components holding "/".
bool RegIsValidKeyPath(const std::wstring& key);

bool RegGetValue(RegHive hive, const std::wstring& key, const std::wstring& name, RegValue& out);
// Creates the key and its parents as needed.
bool RegSetValue(RegHive hive, const std::wstring& key, const std::wstring& name, const RegValue& value);
bool RegDeleteValue(RegHive hive, const std::wstring& key, const std::wstring& name);
// Removes the key with everything below it.
bool RegDeleteKey(RegHive hive, const std::wstring& key);
bool RegKeyExists(RegHive hive, const std::wstring& key);
std::vector<std::wstring> RegSubKeys(RegHive hive, const std::wstring& key);

}  // namespace platform
