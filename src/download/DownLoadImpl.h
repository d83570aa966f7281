#pragma once
// The one call with which the installer downloads a file, and the package checksum.
#include <cstdint>
#include <functional>
#include <string>

#include "download/DownloadTypes.h"

// How one download behaves besides its address and file.
struct DownloadOptions {
  bool logSlices = false;       // the slices write their log lines
  bool reportProgress = false;  // the progress handler is called while bytes arrive
  bool minimumSize = false;     // the finished file must be at least 1 MiB
  // The installer's two kinds: the product package (all three) and banner images (none).
  static DownloadOptions ForPackage(bool mainPackage) { return {mainPackage, mainPackage, mainPackage}; }
};

class CDownLoadImpl {
 public:
  // One attempt: downloads the address into the local file, continuing from its task file
  // (local path + ".xml"), until done or a stop rule fires. Returns an EnumErrorCode value and
  // the CDN report text.
  static int SuperDownloadFile(const wchar_t* url, const wchar_t* localPath, std::string& cdnReport,
                               bool mainPackage);
  static int SuperDownloadFile(const std::wstring& url, const std::wstring& localPath, std::string& cdnReport,
                               const DownloadOptions& options);

  // 1 when the file's MD5 equals one of the expected texts (lower-case hex), else 0. Writes the
  // record file path + ".db": tag, "###", the file's MD5.
  static int checkMD5(std::wstring path, std::wstring md5, std::wstring md5Extra, std::wstring tag);
  // The same over the bytes behind an open descriptor of the file at `path` (read by offset; the
  // descriptor is neither moved nor closed), so that the bytes checked are the bytes later run.
  static int checkMD5(int fd, const std::wstring& path, const std::wstring& md5, const std::wstring& md5Extra,
                      const std::wstring& tag);

  // The main window's download-progress handler (bytes downloaded, total bytes); empty when
  // there is no window.
  static void SetProgressHandler(std::function<void(int64_t, int64_t)> handler);
};

// Lower-case hexadecimal MD5 of a text, and of a file's bytes (of no bytes when unreadable).
std::string MD5String(const std::string& text);
std::string MD5OfFile(const std::string& path);
std::string MD5OfDescriptor(int fd);

// Workers for one download: processors x 8 / 5, at least 4 (or the configured count).
int DownloadThreadCount();
