#pragma once
#include <functional>
#include <memory>
#include <string>

#include "config/EarlyConfig.h"

class InstallUIMainWnd;

// The installer's entry sequence and shutdown. `commandLine` is the whole command line without
// the program path. Returns 0, or 1 when the window cannot be shown (no display, no layout) or
// nothing could be verified (no trust store).
int wWinMain(const std::wstring& commandLine);

// Replaces the "is the system 64-bit" answer of the 32-bit rule (tests; empty: the system's own).
void SetSystem64BitCheck(std::function<bool()> check);

// ---- the steps every installer run shares (the normal command line and setup --quiet)

// The product's configuration in the embedded archive.
inline constexpr const char* kConfigurePath = "configure/configure.xml";

// Mounts the embedded archive and reads its early values, deployment and trust settings; hands
// the desktop's proxy to the transfers; starts the HTTP library; prepares the log.
void StartUpCommon(EarlyConfig& early);
// Takes the product's single-instance lock; false when another instance holds it (AutoRun off).
bool TakeInstanceLock(const EarlyConfig& early);
// The process-wide product id and the report SDK.
void InitReportFromEarly(const EarlyConfig& early);
// The 32-bit rule: true (reported) when this system may not run the installer.
bool RefusedOn32BitSystem(const EarlyConfig& early);
// No system trust store was found and the configuration names no usable CA bundle: no transfer
// and no signature could be verified. True (logged) then, with `why` naming where the store was
// looked for and the package that brings it; otherwise the store found is logged.
bool RefusedWithoutTrustStore(std::string& why);
// Asks the firewall to let our own program through; start-up goes on whatever it answers.
void AuthorizeInFirewall();
// The end of a run: its threads stopped and waited for (`stopThreads`), then the lock given up,
// the report SDK's own threads ended, the run's objects let go (`release`, which hands the report
// SDK to its flush copy), and the HTTP library shut down.
void ShutDownRun(const std::function<void()>& stopThreads, const std::function<void()>& release);
// The same after the main window's loop.
void ShutDownInstaller(std::unique_ptr<InstallUIMainWnd> window);
