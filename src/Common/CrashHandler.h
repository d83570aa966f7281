#pragma once
// UnhandledExceptionHandler: what happens when the installer crashes. The crash signals are
// caught on an alternate stack; the handler logs, gives up the single-instance lock, writes a
// minidump next to the log and, when the server asks for crash logs (Downloader_config 1 or 2),
// starts the hidden " -dmp " copy that packs and uploads them. Nothing is shown to the user; the
// process then ends with the signal's usual status.
#include <string>

// Start-up's first step.
void InstallCrashHandler();

// Once the log is configured (`logFile` empty when there is none): the log lines, the dump's
// name and the restart are prepared here, since the handler may only use what exists already.
void PrepareCrashLog(const std::wstring& logFile);

