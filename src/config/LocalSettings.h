#pragma once
// Developer switches in kv_downloader.cfg next to the program, section [Settings]. A switch is on
// only when the file exists and its value is exactly 1. Every query reads the file again, so an
// edit takes effect at the next query.
#include <string>

// The settings file of the running program: its folder + "/kv_downloader.cfg".
std::wstring LocalSettingsPath();

bool IsTestEnv();
bool IsAutoRun();
bool IsCrashTest();
// "Network" = "down" or "up": the network check gives that answer (tests of a machine without a
// network); -1 without the setting.
int NetworkSetting();
// "ProductsUnder" = a folder: only programs below it count as the running product (tests that
// install side by side, each in its own home); empty without the setting.
std::wstring ProductsUnderSetting();
