#pragma once
// Process-wide values the entry sequence sets and later code reads.
#include <string>

namespace AppGlobals {

void SetDownloaderId(int id);
int DownloaderId();

void SetMainWindowClass(const std::wstring& className);
std::wstring MainWindowClass();

// The single-instance lock "NRX_Downloader_%d". Three places may give it up (the AutoRun
// restart, the crash handler, shutdown); whoever comes first releases it, the others find it
// gone. Returns whether this call released it.
bool CreateInstanceMutex(int downloaderId, bool& alreadyExists);
bool ReleaseInstanceMutex();
bool InstanceMutexHeld();

// The crash handler's release: no lock of ours is taken (async-signal-safe). False when the
// lock was not held any more.
struct InstanceMutexRelease {
  int unlocked = 0, unlockError = 0, closed = 0, closeError = 0;
};
bool ReleaseInstanceMutexInHandler(InstanceMutexRelease& result);

}  // namespace AppGlobals
