#include "LocalSettings.h"

#include "platform/FileSystem.h"
#include "platform/Profile.h"

namespace {
// On only when the file exists and the key reads as 1; a missing key defaults to 0, so off.
bool SwitchOn(const wchar_t* key) {
  std::wstring file = LocalSettingsPath();
  if (!platform::PathExists(file)) return false;
  return platform::GetProfileInt(file, L"Settings", key, 0) == 1;
}
}  // namespace

// Built from the running program's own folder, not the working directory.
std::wstring LocalSettingsPath() {
  return platform::JoinPath(platform::DirName(platform::OwnExecutablePath()), L"kv_downloader.cfg");
}

bool IsTestEnv() { return SwitchOn(L"TestEnv"); }
bool IsAutoRun() { return SwitchOn(L"AutoRun"); }
bool IsCrashTest() { return SwitchOn(L"CrashTest"); }

int NetworkSetting() {
  const std::wstring file = LocalSettingsPath();
  if (!platform::PathExists(file)) return -1;
  const std::wstring value = platform::GetProfileString(file, L"Settings", L"Network", L"");
  // Exactly "down" gives 0, "up" gives 1; anything else, or no file, gives -1.
  return value == L"down" ? 0 : value == L"up" ? 1 : -1;
}

std::wstring ProductsUnderSetting() {
  const std::wstring file = LocalSettingsPath();
  if (!platform::PathExists(file)) return std::wstring();
  return platform::GetProfileString(file, L"Settings", L"ProductsUnder", L"");
}
