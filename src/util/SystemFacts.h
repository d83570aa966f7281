#pragma once
// Stateless facts about the machine, for logs, reports and the server query. None of them fails
// loudly: missing information gives empty or zero results.
#include <string>

// The system's display name; `number` orders releases. Every Linux release we run on counts as
// a current system (10): the rules for old releases concern systems we do not support.
std::string GetOSName(float& number);
// True on a 64-bit operating system (the meaning the 32-bit rule and the reports give it).
bool IsWow64();
// The user's interface language identifier, from the locale.
unsigned short GetUserDefaultUILanguage();
// "Language_Country" of the interface language, or "0x%.4x_0x%.4x" for an unknown identifier.
std::string GetUILanguageName();
std::string GetUILanguageName(unsigned short languageId);
// Pixel size of the primary monitor; returns its scale factor. All 0 without a display.
double GetScreenInfo(int& width, int& height);
// "%04d-%02d-%02d %02d:%02d:%02d" in China Standard Time (UTC+8, no daylight saving).
std::string GetChinaTime();
// The file version of one of our executables, "%d.%d.%d.%d"; empty without a version note.
std::string GetFileVersionA(const std::wstring& path);
std::wstring GetFileVersionW(const std::wstring& path);

struct FileVersionStrings {
  std::wstring productName, productVersion, legalCopyright, fileDescription;
};
FileVersionStrings GetFileVersionStrings(const std::wstring& path);
