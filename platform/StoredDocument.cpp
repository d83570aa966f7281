/*
 * Turns JSON and XML text into documents without letting errors escape: a jsoncpp reader built
 * once with a depth limit, and with text after the value refused, catches what the library throws
 * and reports a reason instead. Small accessors read a member, a string or an integer of a parsed
 * value, giving a fallback when the type differs. Stored files pass through ReadStoredText (lstat,
 * regular file, size cap) and then ReadStoredJson or ReadStoredXml. Anything unusable goes to
 * SetAsideDamaged, which moves it through SetAsideAt relative to a handle on its folder and logs
 * the outcome.
 */
#include "StoredDocument.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

#include "Encoding.h"
#include "FileSystem.h"
#include "PlatformLog.h"

namespace platform {

CJsonTextParser::CJsonTextParser(int depthLimit) {
  Json::CharReaderBuilder builder;
  // stackLimit caps nesting; failIfExtra refuses text after the value, so "{} x" fails.
  builder["stackLimit"] = depthLimit;
  builder["failIfExtra"] = true;
  try {
    // When building the reader throws, reader_ stays null and every Parse then fails with "not
    // JSON".
    reader_.reset(builder.newCharReader());
  } catch (const std::exception&) {
    reader_.reset();
  }
}

CJsonTextParser::~CJsonTextParser() = default;

bool CJsonTextParser::Parse(const char* begin, const char* end, Json::Value& out, std::string* why) {
  // Reset first so a failure never leaves an earlier document in out.
  out = Json::Value();
  std::string errors;
  bool ok = false;
  // The library reports a nesting over its stack limit, and a few other limits, by throwing.
  try {
    // A parse that returns true but still recorded a message counts as a failure.
    ok = reader_ && reader_->parse(begin, end, &out, &errors) && errors.empty();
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

bool ParseJsonText(const std::string& text, Json::Value& out, std::string* why, int depthLimit) {
  // A new reader per call; CJsonTextParser keeps one for many texts.
  return CJsonTextParser(depthLimit).Parse(text.data(), text.data() + text.size(), out, why);
}

const Json::Value& JsonMember(const Json::Value& object, const char* name) {
  static const Json::Value kNull;
  if (!object.isObject()) return kNull;
  // A missing member yields the shared null value, never a new member.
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
    // Truncates toward zero: 3.9 gives 3 and -3.9 gives -3; outside ±9.2e18 the cast could leave
    // the int64 range, so the fallback is returned.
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
      // Default stream precision, six significant digits: 0.1234567 gives "0.123457".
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
  const std::string full = ToUtf8(path);
  const std::string::size_type slash = full.rfind('/');
  // "/var/x/a.json" splits into "/var/x" and "a.json", "/a.json" into "/" and "a.json", "a.json"
  // into "." and itself; a trailing slash leaves an empty name, which keeps EINVAL.
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : full.substr(0, slash);
  const std::string name = slash == std::string::npos ? full : full.substr(slash + 1);
  std::string aside;
  int err = EINVAL;
  const int dir = name.empty() ? -1 : open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    err = SetAsideAt(dir, name, &aside);
    close(dir);
  } else if (!name.empty()) {
    err = errno;
  }
  std::string outcome;
  if (err == 0) {
    outcome = "set aside as " + (folder == "." ? aside : folder + (folder == "/" ? "" : "/") + aside);
  } else if (err == ENOENT && !PathExists(path)) {
    outcome = "gone before it could be set aside";
    err = 0;
  } else {
    outcome = "and could not be set aside (" + std::string(std::strerror(err)) + "): it stays in place and is not replaced";
  }
  PlatformLog(std::string(" ") + what + " is damaged (" + why + "), " + outcome + "; it reads as empty");
  return err == 0;
}

namespace {

// The stored text, or the reason it cannot be used; false with an empty reason when there is none.
// Only a regular file is read, without following a link and without waiting on a pipe.
bool ReadStoredText(const std::wstring& path, std::string& text, std::string& why) {
  why.clear();
  text.clear();
  struct stat st {};
  // lstat does not follow a link, so a link is "not a regular file"; a missing file returns with
  // an empty reason.
  if (lstat(ToUtf8(path).c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
    return false;
  }
  // Checked before reading, so an oversized file is never loaded.
  if (st.st_size > kStoredDocumentByteLimit) {
    why = "larger than " + std::to_string(kStoredDocumentByteLimit) + " bytes";
    return false;
  }
  // A failed read or an empty file leaves why empty, which the caller treats as missing.
  if (!ReadRegularFile(path, text)) return false;
  return !text.empty();
}

}  // namespace

StoredRead ReadStoredJson(const std::wstring& path, Json::Value& out, const char* what, Json::ValueType root) {
  // Every outcome but Read leaves out as this empty root.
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
      // A stored "[]" where an object is wanted is damaged too.
      why = root == Json::arrayValue ? "its root is no array" : "its root is no object";
    }
  }
  return SetAsideDamaged(path, what, why) ? StoredRead::SetAside : StoredRead::DamagedInPlace;
}

StoredRead ReadStoredXml(const std::wstring& path, tinyxml2::XMLDocument& doc, const char* what) {
  doc.Clear();
  std::string text, why;
  if (!ReadStoredText(path, text, why)) {
    if (why.empty()) return StoredRead::Missing;
  } else {
    // A text with no element, only a declaration or comment, fails through RootElement.
    if (doc.Parse(text.data(), text.size()) == tinyxml2::XML_SUCCESS && doc.RootElement()) return StoredRead::Read;
    why = doc.Error() ? doc.ErrorStr() : "no root element";
    doc.Clear();
  }
  return SetAsideDamaged(path, what, why) ? StoredRead::SetAside : StoredRead::DamagedInPlace;
}

}  // namespace platform
