#pragma once
#include <string>

// The installer's entry sequence and shutdown. `commandLine` is the whole command line without
// the program path. Returns 0 on every path.
int wWinMain(const std::wstring& commandLine);
