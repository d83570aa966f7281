#pragma once
// Network state and the user's proxy settings.
#include <functional>
#include <string>

namespace platform {

// True when some interface other than loopback is up, running and has an address. Tests replace
// the answer in-process with SetNetworkAliveProbe, or for child processes with the environment
// variable KV_FAKE_NETWORK ("up" or "down").
bool IsNetworkAlive();
// Replaces the probe; an empty function restores the real one.
void SetNetworkAliveProbe(std::function<bool()> probe);

struct ProxySettings {
  std::string autoConfigUrl;  // automatic configuration script
  std::string proxies;        // proxy servers, "scheme=host:port;..."
  std::string bypass;         // hosts reached without a proxy
};
// The user's proxy settings: http_proxy / https_proxy / no_proxy, and the desktop's
// org.gnome.system.proxy settings when that schema is installed. False when none is set.
bool GetUserProxySettings(ProxySettings& out);

}  // namespace platform
