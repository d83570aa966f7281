/*
 * Asks the firewall to let a program through, printing each step to the given stream.
 * FirewallAuthorize opens a session, WindowsFirewallInitialize gets the current profile, and
 * WindowsFirewallAddApp first asks WindowsFirewallAppIsEnabled whether the path already has an
 * enabled entry, adding one only when it has not. Every failure is printed as the failing call's
 * name and its code in eight hex digits. The profile is released before the session is ended, and
 * only a session this call began is ended.
 */
#include "install/Firewall.h"

#include "util/Helpers.h"

// Name given to each entry added here; whether an entry already exists is looked up by path, not
// by this name.
const wchar_t kFirewallRuleName[] = L"Calderwise_steup1.0.0.1";

namespace {

using platform::FirewallCall;
using platform::FirewallResult;

// The name under which each call's failure is printed.
const char* CallName(FirewallCall call) {
  // CreateManager and CreateApplication print the same name, so the printed line alone does not
  // tell which of the two failed.
  switch (call) {
    case FirewallCall::Session: return "CoInitializeEx";
    case FirewallCall::CreateManager:
    case FirewallCall::CreateApplication: return "CoCreateInstance";
    case FirewallCall::LocalPolicy: return "get_LocalPolicy";
    case FirewallCall::CurrentProfile: return "get_CurrentProfile";
    case FirewallCall::AuthorizedApplications: return "get_AuthorizedApplications";
    case FirewallCall::Enabled: return "get_Enabled";
    case FirewallCall::ProcessImageFileName: return "put_ProcessImageFileName";
    case FirewallCall::Name: return "put_Name";
    case FirewallCall::Add: return "Add";
    case FirewallCall::None: break;
  }
  // Reached for FirewallCall::None and for any value outside the listed cases.
  return "Firewall call";
}

// Reinterprets the signed code as unsigned, so "%08lx" prints it as eight hex digits rather than a
// negative number.
unsigned long Hex(int32_t code) { return static_cast<uint32_t>(code); }

void PrintFailure(std::FILE* out, const char* what, int32_t code) {
  std::fprintf(out, "%s failed: 0x%08lx\n", what, Hex(code));
  std::fflush(out);
}

void PrintLine(std::FILE* out, const char* format, const std::wstring& path) {
  std::fprintf(out, format, WideToUtf8(path).c_str());
  std::fflush(out);
}

}  // namespace

FirewallResult WindowsFirewallInitialize(platform::CFirewall& firewall,
                                         std::unique_ptr<platform::CFirewallProfile>& profile, std::FILE* out) {
  // On failure the profile is reset, so a caller never holds a profile from a failed open.
  FirewallResult result = firewall.OpenCurrentProfile(profile);
  if (!result.Ok()) {
    profile.reset();
    PrintFailure(out, CallName(result.call), result.code);
  }
  return result;
}

FirewallResult WindowsFirewallAppIsEnabled(platform::CFirewallProfile& profile, const std::wstring& path,
                                           bool& enabled, std::FILE* out) {
  // Cleared first, so a failed lookup leaves the answer at "disabled".
  enabled = false;
  bool listed = false, listedEnabled = false;
  FirewallResult result = profile.FindApplication(path, listed, listedEnabled);
  if (!result.Ok()) {
    PrintFailure(out, CallName(result.call), result.code);
    return result;
  }
  // A listed but disabled entry and a missing entry both count as not enabled, and both lead
  // WindowsFirewallAddApp to add one.
  enabled = listed && listedEnabled;
  PrintLine(out,
            enabled ? "Authorized application %s is enabled in the firewall.\n"
                    : "Authorized application %s is disabled in the firewall.\n",
            path);
  return result;
}

FirewallResult WindowsFirewallAddApp(platform::CFirewallProfile& profile, const std::wstring& path, std::FILE* out) {
  bool enabled = false;
  FirewallResult result = WindowsFirewallAppIsEnabled(profile, path, enabled, out);
  if (!result.Ok()) {
    // The failing call was already printed inside WindowsFirewallAppIsEnabled; this adds a second
    // line naming the step.
    PrintFailure(out, "WindowsFirewallAppIsEnabled", result.code);
    return result;
  }
  if (enabled) return result;

  platform::FirewallApplication application;
  application.imagePath = path;
  application.name = kFirewallRuleName;
  // The new entry covers all scopes and any IP version, and is enabled from the start.
  application.scope = platform::kFirewallScopeAll;
  application.ipVersion = platform::kFirewallIpVersionAny;
  application.enabled = true;
  result = profile.AddApplication(application);
  if (!result.Ok()) {
    PrintFailure(out, CallName(result.call), result.code);
    return result;
  }
  PrintLine(out, "Authorized application %s is now enabled in the firewall.\n", path);
  return result;
}

int FirewallAuthorize(const std::wstring& path, platform::CFirewall& firewall, std::FILE* out) {
  const FirewallResult session = firewall.BeginSession();
  // Joined in another mode already: the work proceeds, but the session is not ours to leave.
  const bool otherMode = session.code == platform::kFirewallOtherMode;
  // Any failure other than the other-mode code ends here with -1, before a profile is asked for.
  if (!session.Ok() && !otherMode) {
    PrintFailure(out, CallName(FirewallCall::Session), session.code);
    return -1;
  }
  std::unique_ptr<platform::CFirewallProfile> profile;
  const FirewallResult opened = WindowsFirewallInitialize(firewall, profile, out);
  // Stays 0 when the profile opens, even if adding the entry then fails; only a failure to reach
  // the firewall gives -1.
  int rc = 0;
  if (!opened.Ok()) {
    PrintFailure(out, "WindowsFirewallInitialize", opened.code);
    rc = -1;
  } else {
    // Whether the entry is there now or not, the firewall was reached.
    WindowsFirewallAddApp(*profile, path, out);
  }
  // Released before EndSession so that no profile object outlives the session it came from.
  profile.reset();
  if (!otherMode) firewall.EndSession();
  return rc;
}

int FirewallAuthorize(const std::wstring& path) { return FirewallAuthorize(path, platform::SystemFirewall(), stdout); }
