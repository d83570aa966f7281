/*
 * Gives the process one firewall object whose sessions succeed doing nothing, while opening a
 * profile logs and fails with kFirewallNotRegistered.
 */
#include "Firewall.h"

#include "PlatformLog.h"

namespace platform {

namespace {

class CLinuxFirewall : public CFirewall {
 public:
  FirewallResult BeginSession() override { return FirewallResult{}; }
  void EndSession() override {}
  FirewallResult OpenCurrentProfile(std::unique_ptr<CFirewallProfile>& profile) override {
    profile.reset();
    PlatformLog(" Firewall: this system keeps no per-application authorisation, no firewall manager to reach");
    return FirewallResult::Failed(kFirewallNotRegistered, FirewallCall::CreateManager);
  }
};

}  // namespace

CFirewall& SystemFirewall() {
  // Built on first call and shared by every later caller.
  static CLinuxFirewall firewall;
  return firewall;
}

}  // namespace platform
