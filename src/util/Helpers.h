#pragma once
// Registry, text and file helpers shared across the installer.
#include <cstdint>
#include <string>

// Text values under HKEY_LOCAL_MACHINE. A value of 260 characters or more does not fit the
// read buffer and reads as empty, as does anything missing.
std::wstring RegReadString(const std::wstring& subKey, const std::wstring& valueName);
bool RegWriteString(const std::wstring& subKey, const std::wstring& valueName, const std::wstring& data);

// Decimal text to number as the configuration reads it: leading digits (with sign), 0 when the
// text does not start with a number.
int ConfigInt(const std::wstring& text);
int64_t ConfigInt64(const std::wstring& text);

// True for addresses on a CDN host or a "dl." host ("//cdn." or "//dl."), which neither name the
// log nor serve as the fallback, and whose failures the download counts against the CDN.
bool IsCdnOrDlUrl(const std::wstring& url);
// Host of an address, lower case: from after the last "/" before the first "." to the first "/"
// after it; empty when there is no "." or no such "/".
std::string GetUrlHost(const std::string& url);

std::string WideToUtf8(const std::wstring& text);
std::wstring Utf8ToWide(const std::string& text);
// The "ANSI code page" is UTF-8 on this platform.
std::string AnsiToUtf8(const std::string& text);
std::string WideToAnsi(const std::wstring& text);

// Replaces every occurrence, continuing after each inserted replacement; returns the count.
int ReplaceAll(std::wstring& text, const std::wstring& from, const std::wstring& to);
int ReplaceAll(std::string& text, const std::string& from, const std::string& to);

// True for texts shorter than four characters, else when they end in ".exe" (case-sensitive).
bool EndsWithExe(const std::wstring& text);

// Depth-first search of the sub-folders of `directory` (files directly in it do not count) for
// `fileName`, at most `maxDepth` folder levels down; the full path of the first match, or empty.
// Symbolic links to folders are not entered, so the walk stays in the tree and ends. A match is a
// regular file, or a symbolic link that resolves to a regular file inside `directory`; a link
// that leads out of the tree is not a match.
std::wstring FindFileInSubdirectories(const std::wstring& directory, const std::wstring& fileName, int maxDepth = 8);

// Creates every folder of the path; returns the system error of the last creation (0 when the
// folder exists afterwards), or 112 at once when the disk is full.
int CreateDirectoryPath(const std::wstring& path);

namespace FuntionImpl {
// Two-letter country code of the user's region (the locale's territory).
std::wstring GetSystemRegion();
}  // namespace FuntionImpl
