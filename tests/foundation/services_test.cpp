// Stopping a service unit through a stand-in service manager on private buses: the statuses, the
// wait for the stop, and the user's bus asked before the system's.
#include <gtest/gtest.h>

#include <chrono>

#include "FakeServiceManager.h"
#include "TestSupport.h"
#include "platform/Services.h"

using namespace kvtest;

namespace {

constexpr const char* kUnit = "CalderwiseWinAdService.service";

// None starts no fake manager, so the bus address names a socket that was never created; Empty
// starts a bus with no manager on it; Manager starts a bus that answers as a service manager.
enum class Bus { None, Empty, Manager };

// status is what StopServiceUnit must return; userStops and systemStops are the stop calls each
// manager must have recorded, checked only on a bus with a manager.
struct Case {
  const char* name;
  Bus user;
  Bus system;
  bool unitOnUser;
  bool unitOnSystem;
  FakeUnit unit;
  int status;
  std::vector<std::string> userStops, systemStops;
};

// Builds a unit with the given active state, then lets the optional function change other fields,
// so each case stays one expression.
FakeUnit Unit(const char* active, void (*change)(FakeUnit&) = nullptr) {
  FakeUnit u;
  u.activeState = active;
  if (change) change(u);
  return u;
}

}  // namespace

TEST(Services, StatusesOfAStopOnTheUsersAndTheSystemsBus) {
  // Each recorded stop call reads as the unit name followed by the mode, e.g.
  // "CalderwiseWinAdService.service replace".
  const std::string stop = std::string(kUnit) + " replace";
  const Case cases[] = {
      {"no bus at all", Bus::None, Bus::None, false, false, Unit("active"), platform::kServiceNoManager, {}, {}},
      {"a bus without a manager", Bus::Empty, Bus::None, false, false, Unit("active"), platform::kServiceNoManager,
       {}, {}},
      {"no such unit", Bus::Manager, Bus::None, false, false, Unit("active"), platform::kServiceNotInstalled, {}, {}},
      {"unit file not found", Bus::Manager, Bus::None, true, false,
       Unit("inactive", [](FakeUnit& u) { u.loaded = false; u.loadState = "not-found"; }),
       platform::kServiceNotInstalled, {}, {}},
      {"state unreadable", Bus::Manager, Bus::None, true, false,
       Unit("active", [](FakeUnit& u) { u.hideProperties = true; }), platform::kServiceStateUnknown, {}, {}},
      {"not running", Bus::Manager, Bus::None, true, false, Unit("inactive"), platform::kServiceStopped, {}, {}},
      {"running, loaded on demand", Bus::Manager, Bus::None, true, false,
       Unit("active", [](FakeUnit& u) { u.loaded = false; }), platform::kServiceStopped, {stop}, {}},
      {"stop refused", Bus::Manager, Bus::None, true, false,
       Unit("active", [](FakeUnit& u) { u.refuseStop = true; }), platform::kServiceStopRefused, {stop}, {}},
      {"only on the system's bus", Bus::Manager, Bus::Manager, false, true, Unit("active"),
       platform::kServiceStopped, {}, {stop}},
      {"on the user's bus first", Bus::Manager, Bus::Manager, true, true, Unit("active"), platform::kServiceStopped,
       {stop}, {}},
  };
  // The last case puts the unit on both buses but expects a stop only on the user's, which shows
  // the user's bus is asked first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir userDir, systemDir;
    // Fresh managers for each case, so recorded stops never carry over between cases.
    std::unique_ptr<CFakeServiceManager> user, system;
    if (c.user != Bus::None) user = std::make_unique<CFakeServiceManager>(userDir.path(), c.user == Bus::Manager);
    if (c.system != Bus::None)
      system = std::make_unique<CFakeServiceManager>(systemDir.path(), c.system == Bus::Manager);
    ASSERT_TRUE(!user || user->Ready());
    ASSERT_TRUE(!system || system->Ready());
    // Dereferences without a check, so a case may set unitOnUser or unitOnSystem only where that
    // bus exists.
    if (c.unitOnUser) user->SetUnit(kUnit, c.unit);
    if (c.unitOnSystem) system->SetUnit(kUnit, c.unit);
    // A missing bus points at a path in the case's own temp dir, so the call cannot reach the
    // machine's real buses.
    ScopedEnv userBus("DBUS_SESSION_BUS_ADDRESS", (user ? user->Address() : "unix:path=" + userDir / "none").c_str());
    ScopedEnv systemBus("DBUS_SYSTEM_BUS_ADDRESS",
                        (system ? system->Address() : "unix:path=" + systemDir / "none").c_str());
    EXPECT_EQ(platform::StopServiceUnit(kUnit, 5000, 10), c.status);
    if (user && c.user == Bus::Manager) {
      EXPECT_EQ(user->StopCalls(), c.userStops);
    }
    if (system && c.system == Bus::Manager) {
      EXPECT_EQ(system->StopCalls(), c.systemStops);
    }
  }
}

// readsUntilStopped = -1 keeps the first unit active forever; the second reads inactive on its
// fifth state read.
TEST(Services, TheWaitForAStopIsBounded) {
  ScopedTempDir dir;
  CFakeServiceManager user(dir.path(), true);
  ASSERT_TRUE(user.Ready());
  FakeUnit stuck;
  stuck.readsUntilStopped = -1;
  user.SetUnit(kUnit, stuck);
  FakeUnit slow;
  slow.readsUntilStopped = 5;
  user.SetUnit("Slow.service", slow);
  ScopedEnv userBus("DBUS_SESSION_BUS_ADDRESS", user.Address().c_str());
  ScopedEnv systemBus("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir / "none").c_str());

  auto begin = std::chrono::steady_clock::now();
  // The stuck unit is still reported as stopped once the 400 ms wait runs out, and the call takes
  // at least that long.
  EXPECT_EQ(platform::StopServiceUnit(kUnit, 400, 20), platform::kServiceStopped);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_GE(ms, 400);
  EXPECT_LT(ms, 5000);

  // A unit that stops in time is waited for: the call returns after its state read "inactive".
  begin = std::chrono::steady_clock::now();
  EXPECT_EQ(platform::StopServiceUnit("Slow.service", 30000, 50), platform::kServiceStopped);
  ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
  // Five state reads 50 ms apart span four gaps, at least 200 ms.
  EXPECT_GE(ms, 200);
  EXPECT_LT(ms, 5000);
  // Stopped now, so a second call has nothing to stop.
  EXPECT_EQ(platform::StopServiceUnit("Slow.service", 30000, 50), platform::kServiceStopped);
  // Two stops: one for the stuck unit and one for the first Slow call; the second Slow call found
  // it inactive and sent none.
  EXPECT_EQ(user.StopCalls().size(), 2u);
}
