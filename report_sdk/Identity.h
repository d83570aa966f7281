#pragma once
// What a report says about the machine and the run, in the forms the collector expects. Every
// reader gives "" when the system keeps the information to itself; none fails otherwise.
#include <cstdint>
#include <string>

#include "platform/MachineIdentity.h"

namespace identity {

// 36 characters: upper-case hexadecimal groups of 8-4-4-4-12 (a random version-4 UUID).
std::string NewGuidText();
// The system volume's UUID, lower-case 8-4-4-4-12; the machine id in that form when the root
// file system has no UUID.
std::string ReadDeviceUid(const platform::IdentitySources& sources = platform::IdentitySources());
// The system's name followed by "-64" or "-32".
std::string ReadOsName();
// The release's version, "(", the kernel release, ")": "12(6.1.0-18-amd64)".
std::string ReadOsVersion(const platform::IdentitySources& sources = platform::IdentitySources());
// "0A:1B:2C:3D:4E:5F": each byte of the first adapter's address as two upper-case digits.
std::string ReadMacAddress(const platform::IdentitySources& sources = platform::IdentitySources());
void ReadBoardInfo(std::string& manufacturer, std::string& product,
                   const platform::IdentitySources& sources = platform::IdentitySources());
// The system volume's serial: upper-case hexadecimal without leading zeros.
std::string ReadVolumeSerial();

// The click id of the program: for type 1 (installed product) from "SP.dat" in the program's
// folder, for type 2 (downloader) from the program's file name; "" for other types.
std::string ReadClickId(int type, const std::wstring& executablePath);
// Type 2's rule: the text between the file name's last "_" and its last ".", when in that order.
std::string ClickIdFromFileName(const std::string& fileName);
// Type 1's rule: the first line of SP.dat longer than 4 characters whose last "_" lies before its
// last "." gives the text between them.
std::string ClickIdFromSpDat(const std::string& content);

// Milliseconds since 1970-01-01 UTC.
int64_t NowMillis();

}  // namespace identity
