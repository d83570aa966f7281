#pragma once
#include <functional>
#include <string>

// The installer's entry sequence and shutdown. `commandLine` is the whole command line without
// the program path. Returns 0, or 1 when the window cannot be shown (no display, no layout).
int wWinMain(const std::wstring& commandLine);

// Replaces the "is the system 64-bit" answer of the 32-bit rule (tests; empty: the system's own).
void SetSystem64BitCheck(std::function<bool()> check);
