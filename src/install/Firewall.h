#pragma once
// Authorising our own program in the firewall, so that its downloads are not blocked. Start-up
// asks for it and goes on whatever the answer. Diagnostics go to standard output (seen in the
// "debug" console), not to the log.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/Firewall.h"

// The name our entry gets in the firewall's list.
extern const wchar_t kFirewallRuleName[];

// 0 when the firewall could be reached (whether or not the entry had to be added, or could be),
// -1 when the session or the firewall manager could not be set up. Uses the system's firewall
// and standard output.
int FirewallAuthorize(const std::wstring& path);
int FirewallAuthorize(const std::wstring& path, platform::CFirewall& firewall, std::FILE* out);

// The current profile of the local policy, or the failure.
platform::FirewallResult WindowsFirewallInitialize(platform::CFirewall& firewall,
                                                   std::unique_ptr<platform::CFirewallProfile>& profile,
                                                   std::FILE* out);
// Whether an enabled entry exists for the program (a program not listed counts as disabled).
platform::FirewallResult WindowsFirewallAppIsEnabled(platform::CFirewallProfile& profile, const std::wstring& path,
                                                     bool& enabled, std::FILE* out);
// Adds an enabled entry for the program unless one is enabled already.
platform::FirewallResult WindowsFirewallAddApp(platform::CFirewallProfile& profile, const std::wstring& path,
                                               std::FILE* out);
