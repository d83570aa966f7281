#pragma once
// The one way to read JSON and XML that came from outside the process: files of ours that another
// program, a crash or a person may have damaged, and texts handed to us by callers. Nothing here
// throws: a text nested deeper than the limit, too large or malformed is refused with a reason, and
// every member access checks the value's type first.
//
// A stored file that cannot be read is set aside as "<name>.corrupt" (the copies set aside before
// move to ".corrupt.1" and on, see kSetAsideCopies), logged, and read as empty, so one damaged file
// never stops the installer for good. One that cannot be moved stays where it is and reads as empty
// too; its reader then must not replace it, so the damaged file is never lost.
#include <json/json.h>
#include <tinyxml2.h>

#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// Deeper than any document of ours; far below what would exhaust a thread's stack.
constexpr int kDocumentDepthLimit = 64;
// Larger than any document of ours.
constexpr int64_t kStoredDocumentByteLimit = 32LL * 1024 * 1024;

// ---- JSON

// Parses a whole JSON text. False, with the reason in `why`, when it is not JSON, has text after the
// value, or nests deeper than `depthLimit`; `out` is then null.
bool ParseJsonText(const std::string& text, Json::Value& out, std::string* why = nullptr,
                   int depthLimit = kDocumentDepthLimit);

// ParseJsonText for many texts in a row (the lines of a journal): the reader is built once.
class CJsonTextParser {
 public:
  explicit CJsonTextParser(int depthLimit = kDocumentDepthLimit);
  ~CJsonTextParser();
  CJsonTextParser(const CJsonTextParser&) = delete;
  CJsonTextParser& operator=(const CJsonTextParser&) = delete;
  bool Parse(const char* begin, const char* end, Json::Value& out, std::string* why = nullptr);

 private:
  std::unique_ptr<Json::CharReader> reader_;
};

// The member `name` of an object; a null value when `object` is no object or has no such member.
const Json::Value& JsonMember(const Json::Value& object, const char* name);
// The value as text when it is a string, else `fallback`.
std::string JsonString(const Json::Value& value, const std::string& fallback = std::string());
// The value as an integer when it is one that fits, else `fallback`.
int64_t JsonInt(const Json::Value& value, int64_t fallback = 0);
// Any value as text: strings as they are, numbers and booleans written out, null as empty text,
// arrays and objects as compact JSON.
std::string JsonAsText(const Json::Value& value);

// ---- stored files

enum class StoredRead {
  Missing,   // no file, or an empty one: `out` is the empty root
  Read,      // `out` holds the document
  SetAside,  // damaged: moved to "<name>.corrupt", `out` is the empty root
  // Damaged, and it could not be moved: it stays at the path, `out` is the empty root. The caller
  // works without it and must not write the path (it would lose the damaged original).
  DamagedInPlace,
};

// Reads the JSON document stored at `path`, whose root must be of type `root` (an object or an
// array). A damaged document is set aside as described above; `what` names it in the log line.
StoredRead ReadStoredJson(const std::wstring& path, Json::Value& out, const char* what,
                          Json::ValueType root = Json::objectValue);

// Reads the XML document stored at `path` into `doc`, with the same rule: a file that does not parse
// (tinyxml2 also refuses nesting deeper than its own limit) or is larger than the limit is set aside.
StoredRead ReadStoredXml(const std::wstring& path, tinyxml2::XMLDocument& doc, const char* what);

// Moves a damaged stored file to "<path>.corrupt" (see kSetAsideCopies: nothing set aside before is
// overwritten) and logs why. False when the file could not be moved: it is then left where it is.
// A file that is gone already (another process set it aside) counts as moved.
bool SetAsideDamaged(const std::wstring& path, const char* what, const std::string& why);

}  // namespace platform
