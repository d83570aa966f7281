/*
 * Holds the publisher trust settings and the steps around running a downloaded installer. The CA
 * file and signer pin are stored under one mutex by LoadTrustSettings and copied out by
 * VerifyEmbeddedSignature, which builds codesign::TrustAnchors from them, verifies through a file
 * descriptor and hands the result to ConcludeTrust for the logged message and the caller's answer.
 * BuildSilentCommandLine assembles the installer switches, CInstallerRun starts the checked
 * package and waits in fixed steps, and the remaining functions launch the installed product, find
 * or end processes by path, and open URLs.
 */
#include "FuntionImpl.h"

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "install/CodeSignature.h"
#include "language/Languages.h"
#include "log/Log.h"
#include "platform/DesktopLaunch.h"
#include "platform/FileDescriptor.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "platform/ProcessList.h"
#include "platform/Text.h"
#include "report/SingleUserLog.h"
#include "toolkit/LayoutLabels.h"

namespace FuntionImpl {

namespace {

// Guards both publisher strings; the getters return copies, so no caller keeps a reference into
// them after the lock is released.
std::mutex g_trustMutex;
std::string g_publisherCa;
std::string g_publisherSigner;

// Only the first "%s" is replaced, and the path goes in as plain text, so a '%' inside the path is
// never read as a format: "The file \"%s\" is not signed." with /tmp/a gives The file "/tmp/a" is
// not signed.
std::wstring FormatPath(const wchar_t* format, const std::wstring& path) {
  std::wstring text = format;
  size_t pos = text.find(L"%s");
  if (pos != std::wstring::npos) text.replace(pos, 2, path);
  return text;
}

// Server text becomes part of a file name: keep it one path component.
// A product name as part of a file name: no folder separators, and short enough that the whole
// name stays within a file system's limit.
std::wstring FileNamePart(std::wstring text) {
  // Cut to 120 wide characters first, then '/' and NUL become '_', so "a/b" gives "a_b".
  constexpr size_t kMaxNameChars = 120;
  if (text.size() > kMaxNameChars) text.resize(kMaxNameChars);
  for (auto& c : text)
    if (c == L'/' || c == L'\0') c = L'_';
  return text;
}

}  // namespace

void SetPublisherCa(const std::string& pemFile) {
  std::lock_guard<std::mutex> lock(g_trustMutex);
  g_publisherCa = pemFile;
}

std::string GetPublisherCa() {
  std::lock_guard<std::mutex> lock(g_trustMutex);
  return g_publisherCa;
}

void SetPublisherSigner(const std::string& pin) {
  std::lock_guard<std::mutex> lock(g_trustMutex);
  g_publisherSigner = pin;
}

std::string GetPublisherSigner() {
  std::lock_guard<std::mutex> lock(g_trustMutex);
  return g_publisherSigner;
}

// Neither lookup's result is checked; each string is stored as it comes back, the CA converted
// with WideToAnsi and the pin with WideToUtf8, the encoding in which a subject pin is compared.
void LoadTrustSettings(const toolkit::ILabelLookup& layout) {
  std::wstring ca, signer;
  layout.FindLabelText(L"Publisher_ca", ca);
  SetPublisherCa(WideToAnsi(ca));
  layout.FindLabelText(L"Publisher_signer", signer);
  SetPublisherSigner(WideToUtf8(signer));
  // Kept as configured: a pin that cannot be read refuses every package rather than none.
  if (!codesign::IsValidSignerPin(WideToUtf8(signer)))
    KVLOG << " Publisher_signer is neither a SHA-256 fingerprint nor a subject; no package will verify";
}

// A no-signature result is split by lastError: the no-signature codes give "not signed", anything
// else, such as kCryptFileError from a file that would not open, gives the unknown-error text.
// Codes without a case print in lowercase hex, so kCertExpired gives "Error is: 0x800b0101.".
std::wstring TrustMessage(uint32_t result, uint32_t lastError, const std::wstring& path) {
  std::wstring text;
  switch (result) {
    case codesign::kTrustOk:
      text = FormatPath(L"The file \"%s\" is signed and the signature was verified.", path);
      break;
    case codesign::kTrustNoSignature:
      if (lastError == codesign::kTrustNoSignature || lastError == codesign::kTrustSubjectFormUnknown ||
          lastError == codesign::kTrustProviderUnknown)
        text = FormatPath(L"The file \"%s\" is not signed.", path);
      else
        text = FormatPath(L"An unknown error occurred trying to verify the signature of the \"%s\" file.", path);
      break;
    case codesign::kTrustExplicitDistrust:
      text = L"The signature is present, but specifically disallowed.";
      break;
    case codesign::kTrustSubjectNotTrusted:
      text = L"The signature is present, but not trusted.";
      break;
    case codesign::kCryptSecuritySettings:
      text = L"CRYPT_E_SECURITY_SETTINGS - The hash representing the subject or the publisher wasn't explicitly "
             L"trusted by the admin and admin policy has disabled user trust. No signature, publisher or timestamp "
             L"errors.";
      break;
    default: {
      wchar_t buf[64];
      std::swprintf(buf, 64, L"Error is: 0x%x.", result);
      text = buf;
    }
  }
  // The message is capped at 255 wide characters.
  if (text.size() > 255) text.resize(255);
  return text;
}

namespace {

// The one place that turns a trust result into the logged message and the caller's answer.
bool ConcludeTrust(const codesign::TrustResult& r, const std::wstring& file, std::wstring& message,
                   std::string* detail, std::vector<std::string>* refusals) {
  message = TrustMessage(r.code, r.lastError, file);
  // The code is logged as int32_t, so codes with the high bit set print as negative numbers.
  KVLOG << " VerifyEmbeddedSignature result is " << static_cast<int32_t>(r.code) << ", " << WideToAnsi(message);
  if (r.code != codesign::kTrustOk && !r.detail.empty()) KVLOG << " VerifyEmbeddedSignature detail: " << r.detail;
  for (const std::string& rule : r.refusals) KVLOG << " VerifyEmbeddedSignature refused: " << rule;
  // On success the caller's detail is "signed by " and the signer's subject; otherwise it is the
  // failure text from the verifier.
  if (detail) *detail = r.code == codesign::kTrustOk ? "signed by " + r.signer : r.detail;
  if (refusals) *refusals = r.refusals;
  // Only kTrustOk gives true; refusals are logged one per line and copied out, but the answer
  // rests on the code alone.
  return r.code == codesign::kTrustOk;
}

}  // namespace

bool VerifyEmbeddedSignature(int fd, const std::wstring& pathForMessages, std::wstring& message, std::string* detail,
                             std::vector<std::string>* refusals) {
  // The system store stays on by default; a CA file is added only when one is configured, and the
  // pin is passed through even when IsValidSignerPin rejected it, so every package then fails.
  codesign::TrustAnchors anchors;
  std::string ca = GetPublisherCa();
  if (!ca.empty()) anchors.caFiles.push_back(ca);
  anchors.signerPin = GetPublisherSigner();
  return ConcludeTrust(codesign::VerifyDescriptor(fd, anchors), pathForMessages, message, detail, refusals);
}

bool VerifyEmbeddedSignature(const wchar_t* path, std::wstring& message, std::string* detail,
                             std::vector<std::string>* refusals) {
  // A null path is treated as an empty one.
  std::wstring file = path ? path : L"";
  int error = 0;
  // The descriptor stays owned by CFileDescriptor and is closed when it leaves scope; verification
  // reads through it, not by name.
  platform::CFileDescriptor fd(platform::OpenForReading(WideToAnsi(file), false, error));
  if (!fd.IsOpen()) {
    codesign::TrustResult r;
    r.code = codesign::kTrustNoSignature;
    r.lastError = codesign::kCryptFileError;
    r.detail = "cannot open the file (errno " + std::to_string(error) + ")";
    // kCryptFileError as lastError makes TrustMessage choose the unknown-error text rather than
    // "not signed".
    return ConcludeTrust(r, file, message, detail, refusals);
  }
  return VerifyEmbeddedSignature(fd.Get(), file, message, detail, refusals);
}

// Same check with the message thrown away.
bool VerifyEmbeddedSignature(const wchar_t* path) {
  std::wstring message;
  return VerifyEmbeddedSignature(path, message);
}

std::wstring InstallerLanguageCode(int language, int downloaderId) {
  // For Japanese, downloader ids 117–120 and 122–125 get "jp" and every other id, 121 included,
  // gets "ja"; other languages take the innoCode from their language entry.
  if (language == LANG_JAPANESE) {
    switch (downloaderId) {
      case 117: case 118: case 119: case 120: case 122: case 123: case 124: case 125:
        return L"jp";
      default:
        return L"ja";
    }
  }
  return Utf8ToWide(GetLanguageInfo(language).innoCode);
}

std::wstring TrackingToken(bool trackingFlag, const std::wstring& programPath) {
  // With no '/' the rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
  std::wstring name = programPath.substr(programPath.rfind(L'/') + 1);
  // "/dl/app_123.exe" with the flag set gives "app_123.exe"; a name without '_' or a cleared flag
  // gives the literal "null".
  if (trackingFlag && name.find(L'_') != std::wstring::npos) return name;
  return L"null";
}

SilentCommandLine BuildSilentCommandLine(const std::wstring& installDir, int language, int downloaderId,
                                         const std::wstring& logDir, const std::wstring& softwareName,
                                         const std::wstring& trackingToken, const platform::SystemTime& now) {
  // The name may be as long as the server makes it: the time part alone goes through a fixed buffer.
  wchar_t stamp[64];
  std::swprintf(stamp, 64, L"_Setup_%.4d%.2d%.2d%.2d%.2d%.2d.log", now.year, now.month, now.day, now.hour, now.minute,
                now.second);
  // The stamp is "_Setup_" followed by year, month, day, hour, minute and second, zero-padded to 4
  // and 2 digits, then ".log".
  const std::wstring logName = FileNamePart(softwareName) + stamp;
  const std::wstring dir = installDir + L"/";
  const std::wstring lang = InstallerLanguageCode(language, downloaderId);
  const std::wstring logPath = logDir + L"/" + logName;

  // text is the one-string form, with a leading space and quotes around the directory and log
  // path; args holds the same switches as separate, unquoted arguments. Both must change together,
  // and the directory always ends in '/'.
  SilentCommandLine line;
  line.text = L" /VERYSILENT /SP- /NORESTART /DIR=\"" + dir + L"\" /LANG=" + lang + L" /LOG=\"" + logPath +
              L"\" /sptrack " + trackingToken;
  line.args = {L"/VERYSILENT", L"/SP-", L"/NORESTART", L"/DIR=" + dir, L"/LANG=" + lang, L"/LOG=" + logPath,
               L"/sptrack", trackingToken};
  return line;
}

// A package that is not open reports its own error, or EBADF when it has none. A failed
// EnsureExecutable leaves its error in startError_, and every failure path is logged and returns
// false.
bool CInstallerRun::Start(const CVerifiedPackage& package, const std::vector<std::wstring>& args) {
  startError_ = 0;
  // The downloaded package has no execute permission yet; only its owner gets it.
  if (!package.IsOpen()) startError_ = package.error() != 0 ? package.error() : EBADF;
  else if (platform::EnsureExecutable(package.fd(), startError_)) {
    // A script runs from its private copy, whose path its interpreter opens; a binary from the
    // descriptor that was checked.
    if (!package.scriptCopy().empty()) started_ = child_.Start(package.scriptCopy(), args, std::wstring(), startError_);
    else started_ = child_.StartFromDescriptor(package.fd(), package.path(), args, std::wstring(), startError_);
    if (started_) return true;
  }
  KVLOG << " CreateProcess installer failed (" << startError_ << ")";
  return started_ = false;
}

// waits counts the steps that timed out. With installTimeout 2 and a child that never ends, Wait
// is called at waits 0 to 3 and the result reports 4; a child that ends on the third call reports
// 2.
InstallerRunResult CInstallerRun::Wait(int installTimeout, uint32_t stepMs) {
  InstallerRunResult result;
  result.started = started_;
  result.startError = startError_;
  result.pid = child_.pid();
  if (!started_) return result;  // nothing to wait for: counts as timed out at once
  int waits = 0;
  for (;;) {
    if (child_.Wait(stepMs)) {
      result.finished = true;
      result.waits = waits;
      return result;
    }
    if (waits > installTimeout) {
      result.waits = waits + 1;
      child_.Release();  // left running; reaped when it ends
      return result;
    }
    ++waits;
  }
}

// The log texts failed1, failed2 and failed3 tell the three failure paths apart, and each also
// records a StartWindowError event with the error number.
int StartTargetMainExe(const std::wstring& command, int mode) {
  CSingleUserLog& events = CSingleUserLog::GetInstance();
  auto unquoted = [&command] {
    if (command.size() >= 2 && command.front() == L'"' && command.back() == L'"')
      return command.substr(1, command.size() - 2);
    return command;
  };
  if (mode != 0) {
    size_t slash = command.rfind(L'/');
    // Takes the text between the first character and the last '/': "\"/opt/p/run\"" has its last
    // slash at index 7, giving "/opt/p". With no slash, or one at index 0 or 1, the child gets no
    // working directory.
    std::wstring workDir = slash != std::wstring::npos && slash > 1 ? command.substr(1, slash - 1) : std::wstring();
    platform::CChildProcess child;
    int error = 0;
    if (!child.Start(unquoted(), {}, workDir, error)) {
      char line[64];
      std::snprintf(line, sizeof line, "CreateProcess failed3 (%d)", error);
      KVLOG << line;
      events.AddUserEvent("Other", "StartWindowError", std::to_string(error).c_str(), kNoWait);
      return -1;
    }
    child.Release();  // the product outlives this call; reaped when it ends
    return 0;
  }
  // In mode 0 the first and last characters are always dropped, quotes or not; a command shorter
  // than 2 characters gives an empty path and fails with 2.
  std::wstring path = command.size() >= 2 ? command.substr(1, command.size() - 2) : std::wstring();
  if (path.empty() || !platform::PathExists(path)) {
    KVLOG << " CreateProcess failed1 (" << 2 << ")";
    events.AddUserEvent("Other", "StartWindowError", "2", kNoWait);
    return -1;
  }
  int error = 0;
  // The program runs detached, with its own folder as working directory.
  if (!platform::LaunchDetached(path, platform::DirName(path), error)) {
    KVLOG << " CreateProcess failed2 (" << error << ")";
    events.AddUserEvent("Other", "StartWindowError", std::to_string(error).c_str(), kNoWait);
    return -1;
  }
  return 0;
}

int FindProcessByFullPath(const std::wstring& fullPath, bool kill, bool matchTmp) {
  const std::wstring name = platform::Lower(fullPath.substr(fullPath.rfind(L'/') + 1));
  std::wstring tmpName;
  // The last three characters of the name are replaced with "tmp", so "setup.exe" also matches
  // "setup.tmp".
  if (matchTmp) tmpName = (name.size() >= 3 ? name.substr(0, name.size() - 3) : std::wstring()) + L"tmp";
  const std::wstring full = platform::Lower(fullPath);
  const int self = platform::CurrentProcessId();
  int found = -1;
  for (const auto& proc : platform::ListProcesses()) {
    std::wstring exe = platform::Lower(proc.exeName);
    if (exe != name && !(matchTmp && exe == tmpName)) continue;
    KVLOG << " Find proc: " << proc.pid;
    // Never ourselves: we may share the name, and ending ourselves here would help nobody.
    if (proc.pid == self) continue;
    std::wstring image;
    if (!platform::GetProcessImagePath(proc.pid, image)) continue;  // cannot be inspected: skipped
    KVLOG << " Get proc info: " << image.size() << ", " << image.size();
    image = platform::Lower(image);
    // Without matchTmp the full image path must equal fullPath, ignoring case; with matchTmp any
    // image path containing ".tmp" also passes.
    if (image != full && !(matchTmp && image.find(L".tmp") != std::wstring::npos)) continue;
    found = proc.pid;
    if (kill) {
      int error = 0;
      bool ok = platform::KillProcess(proc.pid, error);
      KVLOG << " Kill proc: " << (ok ? 1 : 0) << ", " << error;
    }
    // Without matchTmp the search stops at the first match; with it every match is killed when
    // asked, and the last pid found is returned, -1 when none.
    if (!matchTmp) break;
  }
  return found;
}

bool OpenUrl(const std::wstring& url) {
  std::string error;
  // The URL is converted with WideToAnsi, and a failure is logged with the platform's error text.
  if (platform::OpenWebUrl(WideToAnsi(url), error)) return true;
  KVLOG << " Open Url failed: " << error;
  return false;
}

}  // namespace FuntionImpl
