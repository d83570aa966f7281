/*
 * Gathers the machine and run facts that a report carries and puts them in the collector's text
 * forms: random GUIDs, device and volume ids, system name and version, MAC address, board, and the
 * click id. Each reader asks the platform layer and formats its answer, passing "" on when the
 * platform has nothing to give.
 */
#include "Identity.h"

#include <chrono>
#include <cstdio>
#include <sstream>

#include "platform/Encoding.h"
#include "platform/FileSystem.h"
#include "platform/SystemInfo.h"

namespace identity {

namespace {
// 32 hexadecimal digits as 8-4-4-4-12.
std::string GroupGuid(const std::string& hex) {
  // Uses the first 32 characters; for example "0123456789ABCDEF0123456789ABCDEF" becomes
  // "01234567-89AB-CDEF-0123-456789ABCDEF".
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}
}  // namespace

std::string NewGuidText() {
  unsigned char b[16];
  // With no random source it returns "" rather than a predictable id.
  if (!platform::RandomBytes(b, sizeof b)) return std::string();
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char hex[33];
  // Each byte writes two digits and a terminator, and the next byte overwrites that terminator, so
  // the final terminator lands at hex[32].
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02X", b[i]);
  return GroupGuid(hex);
}

std::string ReadDeviceUid(const platform::IdentitySources& sources) {
  std::string uuid = platform::RootFileSystemUuid(sources);
  if (!uuid.empty()) return uuid;
  std::string id = platform::MachineId(sources);
  // The fallback only regroups the machine id, and no id at all gives "".
  return id.empty() ? std::string() : GroupGuid(id);
}

std::string ReadOsName() { return platform::OsPrettyName() + (platform::IsOs64Bit() ? "-64" : "-32"); }

std::string ReadOsVersion(const platform::IdentitySources& sources) {
  return platform::OsReleaseField("VERSION_ID", sources) + "(" + platform::KernelRelease() + ")";
}

std::string ReadMacAddress(const platform::IdentitySources& sources) {
  std::string text;
  for (unsigned char byte : platform::FirstHardwareAddress(sources)) {
    char part[4];
    std::snprintf(part, sizeof part, "%02X", byte);
    // The separator goes before every byte except the first, and no adapter gives "".
    if (!text.empty()) text += ':';
    text += part;
  }
  return text;
}

void ReadBoardInfo(std::string& manufacturer, std::string& product, const platform::IdentitySources& sources) {
  manufacturer = platform::BoardVendor(sources);
  product = platform::BoardName(sources);
}

std::string ReadVolumeSerial() {
  uint64_t id = 0;
  if (!platform::FileSystemId(L"/", id)) return std::string();
  char buf[24];
  // %llX prints upper case without leading zeros, so 0x00AB12 gives "AB12"; 16 digits fit in buf.
  std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(id));
  return buf;
}

std::string ClickIdFromFileName(const std::string& fileName) {
  size_t us = fileName.rfind('_');
  size_t dot = fileName.rfind('.');
  // "setup_ab12.exe" gives "ab12"; "a.b_c" has its last "_" after its last ".", so it gives "".
  if (us == std::string::npos || dot == std::string::npos || us > dot) return std::string();
  return fileName.substr(us + 1, dot - us - 1);
}

std::string ClickIdFromSpDat(const std::string& content) {
  std::string text = content;
  // Without this, a UTF-8 byte-order mark at the start would become part of the first line's text.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();  // text mode
    // Lines are read into a buffer of 255 characters.
    std::wstring wide = platform::FromUtf8(line).substr(0, 255);
    // Length is counted in characters after conversion, so "ab_c" (4) is skipped while "a_bc.d"
    // gives "bc".
    if (wide.size() <= 4) continue;
    size_t us = wide.rfind(L'_');
    size_t dot = wide.rfind(L'.');
    // A line without both marks in this order is passed over, and the search goes on with the next
    // line.
    if (us == std::wstring::npos || dot == std::wstring::npos || us > dot) continue;
    return platform::ToUtf8(wide.substr(us + 1, dot - us - 1));
  }
  return std::string();
}

std::string ReadClickId(int type, const std::wstring& executablePath) {
  if (type == 1) {
    std::string content;
    if (!platform::ReadWholeFile(platform::JoinPath(platform::DirName(executablePath), L"SP.dat"), content))
      return std::string();
    return ClickIdFromSpDat(content);
  }
  if (type == 2) return ClickIdFromFileName(platform::ToUtf8(platform::BaseName(executablePath)));
  return std::string();
}

int64_t NowMillis() {
  using namespace std::chrono;
  // This is wall-clock time, so it follows changes to the system clock; it stamps report keys and
  // documents.
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace identity
