#pragma once
// The one call with which the installer downloads a file, and the package checksum.
#include <cstdint>
#include <functional>
#include <string>

#include "download/DownloadSession.h"
#include "download/DownloadTypes.h"

class CDownLoadImpl {
 public:
  // One attempt: downloads the address into the local file, continuing from its task file
  // (local path + ".xml"), until done, a stop rule fires or the session's stop is requested.
  // Everything it reads comes from the session; the result carries the code, why it failed and
  // the CDN report text.
  static DownloadResult Download(const std::wstring& url, const std::wstring& localPath,
                                 const DownloadSession& session);

  // 1 when the file's MD5 equals one of the expected texts (lower-case hex), else 0. Writes the
  // record file path + ".db": tag, "###", the file's MD5.
  static int checkMD5(std::wstring path, std::wstring md5, std::wstring md5Extra, std::wstring tag);
  // The same over the bytes behind an open descriptor of the file at `path` (read by offset; the
  // descriptor is neither moved nor closed), so that the bytes checked are the bytes later run.
  static int checkMD5(int fd, const std::wstring& path, const std::wstring& md5, const std::wstring& md5Extra,
                      const std::wstring& tag);
  // The same, ended by `stop` (looked at every MiB): then -1 and no record is written.
  static int checkMD5(int fd, const std::wstring& path, const std::wstring& md5, const std::wstring& md5Extra,
                      const std::wstring& tag, const CStopToken* stop);
};

// Lower-case hexadecimal MD5 of a text, and of a file's bytes (of no bytes when unreadable).
std::string MD5String(const std::string& text);
std::string MD5OfFile(const std::string& path);
// Of a descriptor: empty when `stop` was requested before the end.
std::string MD5OfDescriptor(int fd, const CStopToken* stop = nullptr);
