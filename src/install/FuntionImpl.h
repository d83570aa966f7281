#pragma once
// Operations on the product's installer and on the installed product: the signature check, the
// silent command line and the timed run, starting the product, finding (and ending) the
// processes that run a given file, and opening the product's web page.
#include <cstdint>
#include <string>
#include <vector>

#include "install/VerifiedPackage.h"
#include "platform/ChildProcess.h"
#include "platform/Time.h"

namespace toolkit {
class ILabelLookup;
}

namespace FuntionImpl {

// Trust anchors of the package signature besides the system's certificates: the publisher CA
// named by the configuration's "Publisher_ca" (a PEM file; empty for none).
void SetPublisherCa(const std::string& pemFile);
std::string GetPublisherCa();
// The one publisher accepted, from the configuration's "Publisher_signer" (a SHA-256
// fingerprint or a subject line of the signer certificate, see codesign::TrustAnchors; empty:
// any signer whose chain is trusted).
void SetPublisherSigner(const std::string& pin);
std::string GetPublisherSigner();
void LoadTrustSettings(const toolkit::ILabelLookup& layout);

// True only when the file's embedded signature verifies to a trusted publisher.
bool VerifyEmbeddedSignature(const wchar_t* path);
// The same, handing out the message it logs, what exactly failed, and each exact-structure rule
// the signature breaks (codesign::TrustResult::refusals), one line each.
bool VerifyEmbeddedSignature(const wchar_t* path, std::wstring& message, std::string* detail = nullptr,
                             std::vector<std::string>* refusals = nullptr);
// The same on a file already open (read by offset; the descriptor stays open and keeps its
// position); `pathForMessages` only names the file in the message and the log.
bool VerifyEmbeddedSignature(int fd, const std::wstring& pathForMessages, std::wstring& message,
                             std::string* detail = nullptr, std::vector<std::string>* refusals = nullptr);
// The message for a trust result (at most 255 characters).
std::wstring TrustMessage(uint32_t result, uint32_t lastError, const std::wstring& path);

// Language code of the silent command line for the UI language.
std::wstring InstallerLanguageCode(int language, int downloaderId);
// The program's own file name when tracking is on and the name holds "_", else "null".
std::wstring TrackingToken(bool trackingFlag, const std::wstring& programPath);

struct SilentCommandLine {
  std::wstring text;               // for the log, in the form the installer documents
  std::vector<std::wstring> args;  // what the installer is started with, one switch per argument
};
SilentCommandLine BuildSilentCommandLine(const std::wstring& installDir, int language, int downloaderId,
                                         const std::wstring& logDir, const std::wstring& softwareName,
                                         const std::wstring& trackingToken, const platform::SystemTime& now);

struct InstallerRunResult {
  bool started = false;
  bool finished = false;  // ended within the limit (its exit code is not looked at)
  int waits = 0;          // timed-out waiting steps
  int startError = 0;     // errno when it could not be started
  int pid = -1;
};

// The installer as a child process: made executable for its owner (a download arrives without
// the permission), started with an argument vector from the very file that was checked, then
// waited for in steps of `stepMs` (1000 in the product). The run times out at the step after which
// more than `installTimeout` steps have timed out; the installer is then left running.
class CInstallerRun {
 public:
  bool Start(const CVerifiedPackage& package, const std::vector<std::wstring>& args);
  InstallerRunResult Wait(int installTimeout, uint32_t stepMs = 1000);
  int pid() const { return child_.pid(); }

 private:
  platform::CChildProcess child_;
  int startError_ = 0;
  bool started_ = false;
};

// Starts the installed product. `command` is its quoted full path; mode 1 starts it as our
// child in its folder, mode 0 hands it to the desktop, detached from us. 0 or -1.
int StartTargetMainExe(const std::wstring& command, int mode);

// The id of the last process running `fullPath` (compared without regard to case), or -1. With
// `matchTmp` also the installer's temporary copy (same name ending in "tmp", or any program
// path holding ".tmp"), and every match is handled; with `kill` the matches are ended.
int FindProcessByFullPath(const std::wstring& fullPath, bool kill, bool matchTmp);

// Opens a web page in the user's browser: http and https addresses only.
bool OpenUrl(const std::wstring& url);

// The .NET check of the finished page: whether the installed product will first show a setup of
// its own for a newer .NET Framework 4 than the machine has. The product names the version it
// needs in "NetFrameCheck.db" (UTF-8, INI style: [Settings] NetFrameworkVersion=...; reading stops
// at [Text]) in its folder; the installed version is the "Version" value of the .NET 4 Client
// Profile key in the 32-bit view of the registry store. No version recorded reads as 0.0.0.0, so a
// product that names one will show its runtime setup; the two are compared as four whole numbers.
bool WillShowNetFrameCheck(const std::wstring& installDir);
// The needed version of the folder's settings file, with the line end it was read with; empty
// when none is named.
std::wstring ReadNeededNetVersion(const std::wstring& installDir);
// The installed .NET 4 Client Profile version of the registry store; empty when none.
std::wstring GetNet4ClientVersion();
// -1, 0 or 1 as `a` is lower than, equal to or higher than `b` (four parts, missing ones 0).
int CompareVersions(const std::wstring& a, const std::wstring& b);

}  // namespace FuntionImpl
