#pragma once
// Facts about the operating system and the user's settings.
#include <string>

namespace platform {

// PRETTY_NAME of /etc/os-release, else the kernel's name and release.
std::string OsPrettyName(const std::string& osRelease = "/etc/os-release");
// The operating system is 64-bit (what a 32-bit installer learns from running under WOW64).
// Honours the process personality, so `setarch i686` shows a 32-bit system.
bool IsOs64Bit();
// The user's interface locale, "ll_CC" (from LC_ALL, LC_MESSAGES, LANG; "C" counts as en_US).
std::string UiLocale();
// The territory of the locale: "US" for en_US.
std::string LocaleTerritory();

// Size of the primary monitor in device pixels and its scale factor; all 0 without a display.
double ScreenInfo(int& width, int& height);

}  // namespace platform
