/*
 * Keeps the SDK's dated log. Open picks the file for the local date and swaps it in, and Write
 * formats, stamps and appends one line per message, flushed at once. The mutex guards the file
 * handle and its path, so Open may run while other threads write. After a failed Open the log
 * stays closed and later messages are dropped.
 */
#include "SdkLog.h"

#include <cstdarg>

#include "platform/Encoding.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "platform/Time.h"

namespace {
constexpr size_t kMessageLimit = 4096;
constexpr size_t kLineLimit = 1024;

// Cuts a UTF-8 text to at most `limit` bytes without splitting a character.
void CutUtf8(std::string& text, size_t limit) {
  if (text.size() <= limit) return;
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
}
}  // namespace

CSdkLog::~CSdkLog() {
  if (file_) std::fclose(file_);
}

bool CSdkLog::Open(const std::wstring& logsDir) {
  platform::SystemTime t = platform::GetLocalTime();
  char name[32];
  std::snprintf(name, sizeof name, "%4d%02d%02d.log", t.year, t.month, t.day);
  std::wstring path = platform::JoinPath(logsDir, platform::FromUtf8(name));
  // Never through a symbolic link; close-on-exec like every descriptor of ours.
  FILE* f = platform::OpenForAppending(path);
  // The file is opened before the lock is taken, so writers wait only for the swap and not for the
  // file system.
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_) std::fclose(file_);
  file_ = f;
  path_ = f ? path : std::wstring();
  return f != nullptr;
}

std::wstring CSdkLog::Path() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return path_;
}

void CSdkLog::Write(const char* format, ...) {
  char message[kMessageLimit + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  std::string text = message;
  CutUtf8(text, kMessageLimit);

  platform::SystemTime t = platform::GetLocalTime();
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "%4d%02d%02d-%02d%02d%02d-%03d [%d] ", t.year, t.month, t.day, t.hour,
                t.minute, t.second, t.milliseconds, platform::CurrentProcessId());
  std::string line = prefix + text;
  // The line is at most 1022 bytes before the newline, so it ends at 1023 bytes.
  CutUtf8(line, kLineLimit - 2);  // room for the newline and the terminator
  line += '\n';

  std::lock_guard<std::mutex> lock(mutex_);
  if (!file_) return;
  std::fputs(line.c_str(), file_);
  std::fflush(file_);
}
