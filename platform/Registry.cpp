/*
 * Keeps the registry as one JSON document per hive, HKLM.json or HKCU.json under RegistryRoot, in
 * which each key node holds its subkeys in a "keys" object and its values in a "values" object.
 * Every public call checks the key path and locks the hive's .lock file, shared to read and
 * exclusive to write. It then loads the whole document and walks to the key with WalkKey. A change
 * writes the whole document back through SaveHive while the lock is still held. Names match
 * through SameName, and ActualName keeps the stored spelling.
 */
#include "Registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <json/json.h>

#include <string>

#include "Encoding.h"
#include "FileSystem.h"
#include "PlatformLog.h"
#include "StoredDocument.h"
#include "Text.h"

namespace platform {

namespace {

const char* HiveName(RegHive hive) { return hive == RegHive::LocalMachine ? "HKLM" : "HKCU"; }

// Splits at every backslash and keeps empty pieces: "A\B" gives {"A","B"}, "A\" gives {"A",""},
// and "" gives no parts, which WalkKey reads as the hive's root.
std::vector<std::wstring> SplitKey(const std::wstring& key) {
  std::vector<std::wstring> parts;
  if (key.empty()) return parts;
  size_t start = 0;
  for (;;) {
    size_t pos = key.find(L'\\', start);
    parts.push_back(key.substr(start, pos == std::wstring::npos ? std::wstring::npos : pos - start));
    if (pos == std::wstring::npos) break;
    start = pos + 1;
  }
  return parts;
}

// Compares after converting both UTF-8 names to wide text and lowering them, so "Run" and "RUN"
// name the same member.
bool SameName(const std::string& a, const std::string& b) { return Lower(FromUtf8(a)) == Lower(FromUtf8(b)); }

// Member of obj whose name matches without regard to case; null when absent.
Json::Value* FindMember(Json::Value& obj, const std::string& name) {
  if (!obj.isObject()) return nullptr;
  for (const auto& member : obj.getMemberNames())
    if (SameName(member, name)) return &obj[member];
  return nullptr;
}

// The stored spelling of the member matching `name`, or `name` itself when none matches; writes
// and removals use it, so setting "PATH" where "Path" exists replaces "Path" instead of adding a
// second member.
std::string ActualName(Json::Value& obj, const std::string& name) {
  for (const auto& member : obj.getMemberNames())
    if (SameName(member, name)) return member;
  return name;
}

// The object member `name` of obj; null when absent or no object. Asked to create it, a member of
// another type (a damaged hive) is replaced by an empty object.
Json::Value* ObjectMember(Json::Value& obj, const char* name, bool create) {
  if (!obj.isObject()) return nullptr;
  // isMember is checked first because the non-const operator[] would add a missing name as a null
  // member.
  Json::Value* found = obj.isMember(name) ? &obj[name] : nullptr;
  if (found && found->isObject()) return found;
  if (!create) return nullptr;
  if (found) PlatformLog(std::string(" Registry: \"") + name + "\" is no object, replaced by an empty one");
  obj[name] = Json::Value(Json::objectValue);
  return &obj[name];
}

// The node of the key. Every step checks that "keys" and the key itself are objects: a damaged
// hive reads as if the key were missing, and a write replaces the damaged node by an empty key.
Json::Value* WalkKey(Json::Value& root, const std::vector<std::wstring>& parts, bool create) {
  Json::Value* node = &root;
  for (const auto& part : parts) {
    Json::Value* keysPtr = ObjectMember(*node, "keys", create);
    if (!keysPtr) return nullptr;
    Json::Value& keys = *keysPtr;
    Json::Value* child = FindMember(keys, ToUtf8(part));
    // A child that exists but is no object stops a read as if it were missing, while a write
    // overwrites it with an empty object.
    if (child && !child->isObject()) {
      if (!create) return nullptr;
      PlatformLog(" Registry key " + ToUtf8(part) + " is no object, replaced by an empty key");
      *child = Json::Value(Json::objectValue);
    }
    if (!child) {
      if (!create) return nullptr;
      keys[ToUtf8(part)] = Json::Value(Json::objectValue);
      child = &keys[ToUtf8(part)];
    }
    node = child;
  }
  return node;
}

// Holds the hive's lock file locked for the life of the object.
class HiveLock {
 public:
  // Creates the registry folder if needed, then opens the hive's lock file and blocks in flock
  // until the lock is granted; shared locks let readers run together, and the exclusive one keeps
  // all others out. A failed open or flock leaves fd_ at -1 for ok().
  HiveLock(RegHive hive, bool exclusive) {
    std::wstring root = RegistryRoot();
    EnsureDirectory(root);
    std::string path = ToUtf8(JoinPath(root, FromUtf8(std::string(HiveName(hive)) + ".lock")));
    fd_ = OpenForWriting(path, WriteOpen::Keep);
    if (fd_ >= 0 && flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~HiveLock() {
    if (fd_ >= 0) close(fd_);  // closing releases the lock
  }
  bool ok() const { return fd_ >= 0; }

 private:
  // Makes each ancestor in turn before the folder itself: "/a/b/c" calls MakeDirectory on "/a",
  // "/a/b", then "/a/b/c". Index 0 is skipped, so "/" itself is not attempted.
  static void EnsureDirectory(const std::wstring& dir) {
    for (size_t i = 0; i < dir.size(); ++i) {
      if (dir[i] == L'/' && i > 0) MakeDirectory(dir.substr(0, i));
    }
    MakeDirectory(dir);
  }
  int fd_ = -1;
};

std::wstring HivePath(RegHive hive) {
  return JoinPath(RegistryRoot(), FromUtf8(std::string(HiveName(hive)) + ".json"));
}

// The hive's document; a damaged one is set aside and the hive starts afresh. A writer (holding
// the exclusive lock, so no other write is under way) also removes the temporary files of a
// writer that was killed. A damaged hive that could not be set aside reads as empty and must not
// be written over: a writer gets false in `writable` (and the line in the log).
Json::Value LoadHive(RegHive hive, bool forWrite, bool* writable = nullptr) {
  const std::wstring path = HivePath(hive);
  if (forWrite)
    for (const std::wstring& name : RemoveAtomicWriteLeftovers(path))
      PlatformLog(" Registry: leftover temporary file removed: " + ToUtf8(name));
  Json::Value root;
  const StoredRead read = ReadStoredJson(path, root, (std::string("Registry hive ") + HiveName(hive)).c_str());
  // writable is false only for DamagedInPlace; every other StoredRead outcome lets the caller
  // write.
  if (writable) *writable = read != StoredRead::DamagedInPlace;
  if (forWrite && read == StoredRead::DamagedInPlace)
    PlatformLog(std::string(" Registry hive ") + HiveName(hive) + " not written: its damaged file could not be set aside");
  return root;
}

// Serialises with one-space indentation and a final newline, and replaces the file through
// WriteFileAtomic; the callers still hold the exclusive HiveLock here.
bool SaveHive(RegHive hive, const Json::Value& root) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = " ";
  std::string text = Json::writeString(builder, root) + "\n";
  if (WriteFileAtomic(HivePath(hive), text)) return true;
  PlatformLog(std::string(" Registry hive ") + HiveName(hive) + " could not be written");
  return false;
}

// Each value becomes {"type": ..., "data": ...} holding a string, an array of strings or an
// unsigned number, so REG_DWORD 5 is stored as {"type":"REG_DWORD","data":5}.
Json::Value ToJson(const RegValue& v) {
  Json::Value out(Json::objectValue);
  switch (v.type) {
    case RegType::Sz:
      out["type"] = "REG_SZ";
      out["data"] = ToUtf8(v.sz);
      break;
    case RegType::MultiSz: {
      out["type"] = "REG_MULTI_SZ";
      Json::Value list(Json::arrayValue);
      for (const auto& s : v.multi) list.append(ToUtf8(s));
      out["data"] = list;
      break;
    }
    case RegType::Dword:
      out["type"] = "REG_DWORD";
      out["data"] = Json::UInt(v.dword);
      break;
  }
  return out;
}

// Resets v first, so a REG_SZ result keeps the default Sz type. A type whose data does not match,
// or a REG_MULTI_SZ array with any non-string element, yields false, which RegGetValue passes on.
bool FromJson(const Json::Value& j, RegValue& v) {
  const std::string type = JsonString(JsonMember(j, "type"));
  const Json::Value& data = JsonMember(j, "data");
  v = RegValue();
  if (type == "REG_SZ" && data.isString()) {
    v.sz = FromUtf8(data.asString());
  } else if (type == "REG_MULTI_SZ" && data.isArray()) {
    v.type = RegType::MultiSz;
    for (const auto& s : data) {
      if (!s.isString()) return false;
      v.multi.push_back(FromUtf8(s.asString()));
    }
  } else if (type == "REG_DWORD" && data.isUInt()) {
    v.type = RegType::Dword;
    v.dword = data.asUInt();
  } else {
    return false;
  }
  return true;
}

bool CheckKey(const std::wstring& key) {
  if (RegIsValidKeyPath(key)) return true;
  PlatformLog(" Registry key path refused: " + ToUtf8(key));
  return false;
}

}  // namespace

std::wstring RegistryRoot() {
  // Only an absolute override is taken; an empty or relative KV_REGISTRY_ROOT falls back to the
  // folder under ConfigDir.
  std::wstring overridden = GetEnv("KV_REGISTRY_ROOT");
  if (!overridden.empty() && overridden[0] == L'/') return overridden;
  return ConfigDir() + L"/ZOZozeviveri/registry";
}

bool RegIsValidKeyPath(const std::wstring& key) {
  if (key.empty()) return true;
  for (const auto& part : SplitKey(key)) {
    if (part.empty() || part == L"." || part == L".." || part.find(L'/') != std::wstring::npos ||
        part.find(L'\0') != std::wstring::npos)
      return false;
  }
  return true;
}

bool RegGetValue(RegHive hive, const std::wstring& key, const std::wstring& name, RegValue& out) {
  if (!CheckKey(key)) return false;
  HiveLock lock(hive, false);
  // A missing key, a key without "values", a missing name or a stored value FromJson rejects each
  // return false.
  Json::Value root = LoadHive(hive, false);
  Json::Value* node = WalkKey(root, SplitKey(key), false);
  if (!node) return false;
  Json::Value* values = ObjectMember(*node, "values", false);
  if (!values) return false;
  Json::Value* v = FindMember(*values, ToUtf8(name));
  return v && FromJson(*v, out);
}

bool RegSetValue(RegHive hive, const std::wstring& key, const std::wstring& name, const RegValue& value) {
  if (!CheckKey(key)) return false;
  // The exclusive lock is held from before the load until after SaveHive, so no other process's
  // write can fall between reading and writing the hive.
  HiveLock lock(hive, true);
  if (!lock.ok()) {
    PlatformLog(std::string(" Registry hive ") + HiveName(hive) + " could not be locked");
    return false;
  }
  bool writable = true;
  Json::Value root = LoadHive(hive, true, &writable);
  if (!writable) return false;
  Json::Value* node = WalkKey(root, SplitKey(key), true);
  Json::Value& values = *ObjectMember(*node, "values", true);
  values[ActualName(values, ToUtf8(name))] = ToJson(value);
  return SaveHive(hive, root);
}

bool RegDeleteValue(RegHive hive, const std::wstring& key, const std::wstring& name) {
  if (!CheckKey(key)) return false;
  HiveLock lock(hive, true);
  if (!lock.ok()) return false;
  bool writable = true;
  Json::Value root = LoadHive(hive, true, &writable);
  if (!writable) return false;
  // Deleting never creates: WalkKey runs without create, and a missing key, values object or name
  // returns false without writing the file.
  Json::Value* node = WalkKey(root, SplitKey(key), false);
  Json::Value* valuesPtr = node ? ObjectMember(*node, "values", false) : nullptr;
  if (!valuesPtr) return false;
  Json::Value& values = *valuesPtr;
  if (!FindMember(values, ToUtf8(name))) return false;
  values.removeMember(ActualName(values, ToUtf8(name)));
  return SaveHive(hive, root);
}

bool RegDeleteKey(RegHive hive, const std::wstring& key) {
  // The empty path, the hive's root, cannot be deleted; past this check the path is non-empty and
  // valid, so parts has at least one element for back().
  if (key.empty() || !CheckKey(key)) return false;
  HiveLock lock(hive, true);
  if (!lock.ok()) return false;
  bool writable = true;
  Json::Value root = LoadHive(hive, true, &writable);
  if (!writable) return false;
  auto parts = SplitKey(key);
  std::wstring last = parts.back();
  parts.pop_back();
  Json::Value* parent = WalkKey(root, parts, false);
  Json::Value* keysPtr = parent ? ObjectMember(*parent, "keys", false) : nullptr;
  if (!keysPtr) return false;
  Json::Value& keys = *keysPtr;
  if (!FindMember(keys, ToUtf8(last))) return false;
  keys.removeMember(ActualName(keys, ToUtf8(last)));
  return SaveHive(hive, root);
}

bool RegKeyExists(RegHive hive, const std::wstring& key) {
  if (!CheckKey(key)) return false;
  HiveLock lock(hive, false);
  Json::Value root = LoadHive(hive, false);
  return WalkKey(root, SplitKey(key), false) != nullptr;
}

std::vector<std::wstring> RegSubKeys(RegHive hive, const std::wstring& key) {
  std::vector<std::wstring> names;
  if (!CheckKey(key)) return names;
  HiveLock lock(hive, false);
  Json::Value root = LoadHive(hive, false);
  Json::Value* node = WalkKey(root, SplitKey(key), false);
  Json::Value* keys = node ? ObjectMember(*node, "keys", false) : nullptr;
  // Names come back with their stored case; a missing key yields an empty list.
  if (keys)
    for (const auto& n : keys->getMemberNames()) names.push_back(FromUtf8(n));
  return names;
}

}  // namespace platform
