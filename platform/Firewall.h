#pragma once
// The firewall's list of authorised applications, as the installer sees it: a session on the
// calling thread, the current profile of the local policy, and in that profile whether an
// application is listed and enabled, and adding (or replacing) an application's entry.
//
// Results follow the firewall's own convention: 0 or another value >= 0 is success, a negative
// value is the failure code. A failure also names the call that failed, so the caller can say
// which step went wrong.
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// The calls a result can name.
enum class FirewallCall {
  None,
  Session,                 // joining the thread to the firewall's object system
  CreateManager,           // the firewall manager
  LocalPolicy,             // the manager's local policy
  CurrentProfile,          // the policy's current profile
  AuthorizedApplications,  // the profile's list of authorised applications
  Enabled,                 // reading a listed application's enabled state
  CreateApplication,       // a new application entry
  ProcessImageFileName,    // the entry's program path
  Name,                    // the entry's name
  Add,                     // handing the entry to the list
};

struct FirewallResult {
  int32_t code = 0;
  FirewallCall call = FirewallCall::None;
  bool Ok() const { return code >= 0; }
  static FirewallResult Failed(int32_t c, FirewallCall where) { return FirewallResult{c, where}; }
};

// Success, but the thread had already joined the object system in the same mode.
constexpr int32_t kFirewallAlreadyJoined = 1;
// The thread had already joined the object system in another mode; the work may proceed, and
// the session must not be left, since it is not ours.
constexpr int32_t kFirewallOtherMode = static_cast<int32_t>(0x80010106);
// No firewall manager is registered on this system.
constexpr int32_t kFirewallNotRegistered = static_cast<int32_t>(0x80040154);

constexpr int kFirewallScopeAll = 0;
constexpr int kFirewallIpVersionAny = 2;

struct FirewallApplication {
  std::wstring imagePath;
  std::wstring name;
  int scope = kFirewallScopeAll;
  int ipVersion = kFirewallIpVersionAny;
  bool enabled = true;
};

// The current profile; released when destroyed.
class CFirewallProfile {
 public:
  virtual ~CFirewallProfile() = default;
  // Whether the program is listed and, when it is, whether its entry is enabled.
  virtual FirewallResult FindApplication(const std::wstring& imagePath, bool& listed, bool& enabled) = 0;
  // Adds the entry; an entry for the same program is replaced.
  virtual FirewallResult AddApplication(const FirewallApplication& application) = 0;
};

class CFirewall {
 public:
  virtual ~CFirewall() = default;
  // 0 (joined now), kFirewallAlreadyJoined, kFirewallOtherMode, or a failure.
  virtual FirewallResult BeginSession() = 0;
  // Leaves a session that BeginSession joined with a success code.
  virtual void EndSession() = 0;
  virtual FirewallResult OpenCurrentProfile(std::unique_ptr<CFirewallProfile>& profile) = 0;
};

// This system's firewall. Linux desktops keep no per-application authorisation, so there is no
// firewall manager to reach: opening the profile fails with kFirewallNotRegistered.
CFirewall& SystemFirewall();

}  // namespace platform
