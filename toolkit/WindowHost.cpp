#include "WindowHost.h"

#include <atomic>

#include "HeadlessHost.h"
#include "platform/PlatformLog.h"

namespace toolkit {

namespace {
std::atomic<IHostFactory*> g_factory{nullptr};
}

void SetHostFactory(IHostFactory* factory) { g_factory = factory; }

IHostFactory& HostFactory() {
  if (IHostFactory* factory = g_factory.load()) return *factory;
  // Start-up forgot to choose: windows still work, without a display.
  static CHeadlessHostFactory fallback;
  static std::atomic<bool> logged{false};
  if (!logged.exchange(true)) platform::PlatformLog(" No host factory set; windows are headless");
  return fallback;
}

}  // namespace toolkit
