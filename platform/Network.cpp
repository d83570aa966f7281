#include "Network.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace platform {

namespace {

std::mutex g_probeMutex;
std::function<bool()> g_probe;

bool RealNetworkAlive() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool alive = false;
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

}  // namespace

bool IsNetworkAlive() {
  {
    std::lock_guard<std::mutex> lock(g_probeMutex);
    if (g_probe) return g_probe();
  }
  if (const char* fake = std::getenv("KV_FAKE_NETWORK")) {
    if (std::strcmp(fake, "up") == 0) return true;
    if (std::strcmp(fake, "down") == 0) return false;
  }
  return RealNetworkAlive();
}

void SetNetworkAliveProbe(std::function<bool()> probe) {
  std::lock_guard<std::mutex> lock(g_probeMutex);
  g_probe = std::move(probe);
}

}  // namespace platform
