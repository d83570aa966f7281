/*
 * Answers whether the network can be reached and whether a URL's host lies on this machine or its
 * own link. IsNetworkAlive and IsNetworkAliveFor both ask InjectedAnswer first, and only when no
 * test probe is set do they scan the interfaces; IsNetworkAliveFor also skips that scan for a
 * local host. The probe lives in a global that SetNetworkAliveProbe and InjectedAnswer guard with
 * the same mutex.
 */
#include "Network.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "Text.h"

namespace platform {

namespace {

std::mutex g_probeMutex;
std::function<bool()> g_probe;

bool RealNetworkAlive() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool alive = false;
  // The loop stops at the first qualifying entry. Entries with no address, or with a family other
  // than IPv4 or IPv6, never count, so an interface listed only under another family is not taken
  // as alive.
  for (ifaddrs* a = list; a && !alive; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    int family = a->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    unsigned flags = a->ifa_flags;
    alive = (flags & IFF_UP) && (flags & IFF_RUNNING) && !(flags & IFF_LOOPBACK);
  }
  freeifaddrs(list);
  return alive;
}

// An answer put in place by a test: 1 up, 0 down, -1 none.
int InjectedAnswer() {
  {
    std::lock_guard<std::mutex> lock(g_probeMutex);
    // The probe runs while the mutex is held, so it must not call SetNetworkAliveProbe itself.
    if (g_probe) return g_probe() ? 1 : 0;
  }
  return -1;
}

std::string HostOf(const std::string& url) {
  std::string host;
  CURLU* u = curl_url();
  char* part = nullptr;
  if (u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK && part) {
    host = part;
  }
  curl_free(part);
  curl_url_cleanup(u);
  // The host is normalised for the checks below: "[::1]" loses its brackets so inet_pton can parse
  // it, any "%zone" suffix is cut off, and a trailing dot goes so that "localhost." matches
  // "localhost".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string::size_type zone = host.find('%');
  if (zone != std::string::npos) host.erase(zone);
  host = Lower(host);
  if (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

bool LocalIpv4(const unsigned char* a) { return a[0] == 127 || (a[0] == 169 && a[1] == 254); }

}  // namespace

bool IsLocalAddress(const std::string& url) {
  const std::string host = HostOf(url);
  if (host.empty()) return false;
  const std::string suffix = ".localhost";
  // The size test means ".localhost" alone does not match, while "a.localhost" does.
  if (host == "localhost" ||
      (host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0))
    return true;
  unsigned char v4[4];
  if (inet_pton(AF_INET, host.c_str(), v4) == 1) return LocalIpv4(v4);
  in6_addr v6;
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_LINKLOCAL(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && LocalIpv4(v6.s6_addr + 12);
}

bool IsNetworkAliveFor(const std::string& url) {
  const int injected = InjectedAnswer();
  // An injected answer wins even for a local address.
  if (injected >= 0) return injected == 1;
  return IsLocalAddress(url) || RealNetworkAlive();
}

bool IsNetworkAlive() {
  const int injected = InjectedAnswer();
  if (injected >= 0) return injected == 1;
  return RealNetworkAlive();
}

void SetNetworkAliveProbe(std::function<bool()> probe) {
  std::lock_guard<std::mutex> lock(g_probeMutex);
  g_probe = std::move(probe);
}

}  // namespace platform
