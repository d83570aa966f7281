#pragma once
// Network state and the user's proxy settings.
#include <functional>
#include <string>

namespace platform {

// True when some interface other than loopback is up, running and has an address. Tests replace
// the answer in-process with SetNetworkAliveProbe (setup does so for its developer setting).
bool IsNetworkAlive();
// Replaces the probe; an empty function restores the real one.
void SetNetworkAliveProbe(std::function<bool()> probe);

// True when the address's host is this machine or its own link: a loopback or link-local IP
// address, or "localhost" and its sub-domains. Such a host needs no other interface to be up.
bool IsLocalAddress(const std::string& url);
// Whether a download from `url` can reach its server: always for a local address, else
// IsNetworkAlive(). A replaced probe answers for every address.
bool IsNetworkAliveFor(const std::string& url);

struct ProxySettings {
  std::string autoConfigUrl;  // automatic configuration script
  std::string proxies;        // proxy servers, "scheme=host:port;..."
  std::string bypass;         // hosts reached without a proxy
};
// The user's proxy settings: http_proxy / https_proxy / no_proxy, and the desktop's
// org.gnome.system.proxy settings when that schema is installed. False when none is set.
bool GetUserProxySettings(ProxySettings& out);

// Hands the desktop's manual proxy (org.gnome.system.proxy) to every transfer of the process as
// http_proxy, https_proxy and no_proxy, when the environment names no proxy of its own and the
// process runs in a desktop session (XDG_CURRENT_DESKTOP, DESKTOP_SESSION,
// DBUS_SESSION_BUS_ADDRESS or GSETTINGS_BACKEND set). Call it at start, before other threads run
// (it changes the environment). True when a proxy was set.
bool UseDesktopProxy();

}  // namespace platform
