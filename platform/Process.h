#pragma once
// Starting programs. Programs are always started with an argument vector, never through a shell.
#include <functional>
#include <string>
#include <vector>

namespace platform {

// Starts the program in a new session, detached from us (its parent becomes init), with its
// standard streams on /dev/null. True when the program could be executed.
bool StartDetached(const std::wstring& program, const std::vector<std::wstring>& args);

// Our own executable, started detached and hidden with the given parameters.
bool StartSelfDetached(const std::vector<std::wstring>& args);

}  // namespace platform

namespace platform {

// Our own command line without the program path: the arguments joined by single blanks.
std::wstring OwnCommandLine();
int CurrentProcessId();

}  // namespace platform

namespace platform {

// Tests see our hidden restarts instead of having them: the hook gets the arguments and its
// answer stands for the start. An empty function restores the real start.
void SetStartSelfDetachedHook(std::function<bool(const std::vector<std::wstring>&)> hook);

}  // namespace platform
