#pragma once
// Stopping a background service: a systemd unit, reached over D-Bus on the user's bus first and
// then on the system's.
#include <cstdint>
#include <string>

namespace platform {

// Results of StopServiceUnit.
constexpr int kServiceStopped = 0;        // stopped now, or it was not running
constexpr int kServiceNoManager = 1;      // no bus with a service manager on it
constexpr int kServiceNotInstalled = 2;   // no such unit on any bus that has a manager
constexpr int kServiceStateUnknown = 3;   // the unit's state could not be read
constexpr int kServiceStopRefused = 4;    // the manager refused to stop it

// Stops the unit (e.g. "Name.service") with the "replace" job mode and waits until it is
// "inactive" or "failed", at most `waitMs` (its state is read every `pollMs`). A unit that is
// not running is left alone. The user's bus is asked first; the system's bus is asked when the
// user's has no manager or no such unit.
int StopServiceUnit(const std::string& unit, uint32_t waitMs = 30000, uint32_t pollMs = 250);

}  // namespace platform
