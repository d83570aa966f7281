#include "StoredDocument.h"

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <sstream>

#include "Encoding.h"
#include "FileSystem.h"
#include "PlatformLog.h"

namespace platform {

bool ParseJsonText(const std::string& text, Json::Value& out, std::string* why, int depthLimit) {
  out = Json::Value();
  Json::CharReaderBuilder builder;
  builder["stackLimit"] = depthLimit;
  builder["failIfExtra"] = true;
  std::string errors;
  bool ok = false;
  // The library reports a nesting over its stack limit, and a few other limits, by throwing.
  try {
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    ok = reader->parse(text.data(), text.data() + text.size(), &out, &errors) && errors.empty();
  } catch (const std::exception& e) {
    errors = e.what();
    ok = false;
  }
  if (!ok) {
    out = Json::Value();
    if (why) *why = errors.empty() ? std::string("not JSON") : errors;
  }
  return ok;
}

const Json::Value& JsonMember(const Json::Value& object, const char* name) {
  static const Json::Value kNull;
  if (!object.isObject()) return kNull;
  const Json::Value* found = object.find(name, name + std::char_traits<char>::length(name));
  return found ? *found : kNull;
}

std::string JsonString(const Json::Value& value, const std::string& fallback) {
  return value.isString() ? value.asString() : fallback;
}

int64_t JsonInt(const Json::Value& value, int64_t fallback) {
  if (value.isInt64()) return value.asInt64();
  if (value.isDouble()) {
    const double d = value.asDouble();
    if (d >= -9.2e18 && d <= 9.2e18) return static_cast<int64_t>(d);
  }
  return fallback;
}

std::string JsonAsText(const Json::Value& value) {
  switch (value.type()) {
    case Json::nullValue: return std::string();
    case Json::stringValue: return value.asString();
    case Json::intValue: return std::to_string(value.asLargestInt());
    case Json::uintValue: return std::to_string(value.asLargestUInt());
    case Json::booleanValue: return value.asBool() ? "true" : "false";
    case Json::realValue: {
      std::ostringstream s;
      s << value.asDouble();
      return s.str();
    }
    default: {
      Json::StreamWriterBuilder b;
      b["indentation"] = "";
      return Json::writeString(b, value);
    }
  }
}

bool SetAsideDamaged(const std::wstring& path, const char* what, const std::string& why) {
  const std::string from = ToUtf8(path);
  const std::string to = from + ".corrupt";
  const bool moved = std::rename(from.c_str(), to.c_str()) == 0;
  PlatformLog(std::string(" ") + what + " is damaged (" + why + "), " +
              (moved ? "set aside as " + to : std::string("and could not be set aside")) +
              "; it reads as empty");
  return moved;
}

namespace {

// The stored text, or the reason it cannot be used; false with an empty reason when there is none.
// Only a regular file is read, without following a link and without waiting on a pipe.
bool ReadStoredText(const std::wstring& path, std::string& text, std::string& why) {
  why.clear();
  text.clear();
  struct stat st {};
  if (lstat(ToUtf8(path).c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
    return false;
  }
  if (st.st_size > kStoredDocumentByteLimit) {
    why = "larger than " + std::to_string(kStoredDocumentByteLimit) + " bytes";
    return false;
  }
  if (!ReadRegularFile(path, text)) return false;
  return !text.empty();
}

}  // namespace

StoredRead ReadStoredJson(const std::wstring& path, Json::Value& out, const char* what, Json::ValueType root) {
  out = Json::Value(root);
  std::string text, why;
  if (!ReadStoredText(path, text, why)) {
    if (why.empty()) return StoredRead::Missing;
  } else {
    Json::Value parsed;
    if (ParseJsonText(text, parsed, &why)) {
      if (parsed.type() == root) {
        out = std::move(parsed);
        return StoredRead::Read;
      }
      why = root == Json::arrayValue ? "its root is no array" : "its root is no object";
    }
  }
  SetAsideDamaged(path, what, why);
  return StoredRead::SetAside;
}

StoredRead ReadStoredXml(const std::wstring& path, tinyxml2::XMLDocument& doc, const char* what) {
  doc.Clear();
  std::string text, why;
  if (!ReadStoredText(path, text, why)) {
    if (why.empty()) return StoredRead::Missing;
  } else {
    if (doc.Parse(text.data(), text.size()) == tinyxml2::XML_SUCCESS && doc.RootElement()) return StoredRead::Read;
    why = doc.Error() ? doc.ErrorStr() : "no root element";
    doc.Clear();
  }
  SetAsideDamaged(path, what, why);
  return StoredRead::SetAside;
}

}  // namespace platform
