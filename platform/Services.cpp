/*
 * Stops a systemd unit over D-Bus. StopServiceUnit opens a private connection to the session bus,
 * then the system bus. On each bus StopOnBus finds the unit's object through FindUnit and reads
 * LoadState and ActiveState with UnitProperty. It then sends StopUnit and polls ActiveState until
 * the unit settles or the wait runs out. Every call is synchronous with a ten-second timeout, and
 * each bus is closed before the next is tried.
 */
#include "Services.h"

#include <gio/gio.h>

#include <chrono>
#include <thread>

#include "PlatformLog.h"

namespace platform {

namespace {

constexpr const char* kManagerName = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";
constexpr int kCallTimeoutMs = 10000;

std::string Message(GError* error) { return error ? error->message : "unknown error"; }

// A connection of our own (not the process-wide shared one), so the bus is looked up afresh and
// closing it disturbs no one else.
GDBusConnection* Connect(GBusType type, const char* what) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(type, nullptr, &error);
  GDBusConnection* bus = nullptr;
  if (address) {
    bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
  }
  if (!bus) PlatformLog(std::string(" Service manager: no ") + what + " bus: " + Message(error));
  if (error) g_error_free(error);
  return bus;
}

GVariant* Call(GDBusConnection* bus, const char* path, const char* interface, const char* method, GVariant* args,
               const char* replyType, GError** error) {
  // NO_AUTO_START keeps the call from starting a manager that is not on the bus, so the call fails
  // instead and FindUnit reads that as no manager.
  return g_dbus_connection_call_sync(bus, kManagerName, path, interface, method, args,
                                     replyType ? G_VARIANT_TYPE(replyType) : nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                     kCallTimeoutMs, nullptr, error);
}

bool UnitProperty(GDBusConnection* bus, const std::string& path, const char* name, std::string& value) {
  GError* error = nullptr;
  GVariant* reply = Call(bus, path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kUnitInterface, name), "(v)", &error);
  if (!reply) {
    PlatformLog(std::string(" Service manager: ") + name + " unreadable: " + Message(error));
    g_error_free(error);
    return false;
  }
  GVariant* inner = nullptr;
  // The variant inside the reply is a reference of its own, released with the reply; a value of
  // any type but string counts as unreadable.
  g_variant_get(reply, "(v)", &inner);
  const bool isString = g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING);
  if (isString) value = g_variant_get_string(inner, nullptr);
  g_variant_unref(inner);
  g_variant_unref(reply);
  return isString;
}

bool IsNoSuchUnit(GError* error) {
  // Only the manager's NoSuchUnit error means the unit is absent; any other failure is treated as
  // no usable manager.
  if (!error || !g_dbus_error_is_remote_error(error)) return false;
  gchar* name = g_dbus_error_get_remote_error(error);
  const bool missing = name && std::string(name) == "org.freedesktop.systemd1.NoSuchUnit";
  g_free(name);
  return missing;
}

// The unit's object: GetUnit for a loaded unit, LoadUnit otherwise. kServiceStopped with the
// path, else the status.
int FindUnit(GDBusConnection* bus, const std::string& unit, std::string& path) {
  // GetUnit fails with NoSuchUnit for a unit that is not loaded, so LoadUnit is tried next;
  // NoSuchUnit from both gives kServiceNotInstalled.
  for (const char* method : {"GetUnit", "LoadUnit"}) {
    GError* error = nullptr;
    GVariant* reply = Call(bus, kManagerPath, kManagerInterface, method, g_variant_new("(s)", unit.c_str()), "(o)",
                           &error);
    if (reply) {
      const gchar* object = nullptr;
      // "&o" borrows the path from the reply, so it is copied into path before the reply is
      // released.
      g_variant_get(reply, "(&o)", &object);
      path = object;
      g_variant_unref(reply);
      return kServiceStopped;
    }
    const bool missing = IsNoSuchUnit(error);
    PlatformLog(std::string(" Service manager: ") + method + " " + unit + ": " + Message(error));
    g_error_free(error);
    if (!missing) return kServiceNoManager;
  }
  return kServiceNotInstalled;
}

int StopOnBus(GDBusConnection* bus, const std::string& unit, uint32_t waitMs, uint32_t pollMs) {
  std::string path;
  int status = FindUnit(bus, unit, path);
  if (status != kServiceStopped) return status;
  std::string load, active;
  if (!UnitProperty(bus, path, "LoadState", load)) return kServiceStateUnknown;
  if (load == "not-found") return kServiceNotInstalled;
  if (!UnitProperty(bus, path, "ActiveState", active)) return kServiceStateUnknown;
  // Any other state, such as "inactive", "failed" or "deactivating", counts as stopped, and no
  // StopUnit is sent.
  if (active != "active" && active != "reloading" && active != "activating") return kServiceStopped;

  GError* error = nullptr;
  GVariant* reply = Call(bus, kManagerPath, kManagerInterface, "StopUnit",
                         g_variant_new("(ss)", unit.c_str(), "replace"), "(o)", &error);
  if (!reply) {
    PlatformLog(" Service manager: StopUnit " + unit + " refused: " + Message(error));
    g_error_free(error);
    return kServiceStopRefused;
  }
  g_variant_unref(reply);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  // The loop also ends when ActiveState cannot be read; with the defaults of 30000 and 250 ms the
  // state is read about 120 times before the deadline.
  while (UnitProperty(bus, path, "ActiveState", active) && active != "inactive" && active != "failed") {
    if (std::chrono::steady_clock::now() >= deadline) {
      // Running past the deadline is only logged, and the result is still kServiceStopped.
      PlatformLog(" Service manager: " + unit + " still " + active + " after " + std::to_string(waitMs) + " ms");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
  }
  return kServiceStopped;
}

}  // namespace

int StopServiceUnit(const std::string& unit, uint32_t waitMs, uint32_t pollMs) {
  int result = kServiceNoManager;
  for (GBusType type : {G_BUS_TYPE_SESSION, G_BUS_TYPE_SYSTEM}) {
    GDBusConnection* bus = Connect(type, type == G_BUS_TYPE_SESSION ? "user" : "system");
    if (!bus) continue;
    const int status = StopOnBus(bus, unit, waitMs, pollMs);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    // A definite answer from the session bus (stopped, state unknown or refused) ends the search;
    // only no manager or no such unit moves on to the system bus.
    if (status != kServiceNoManager && status != kServiceNotInstalled) return status;
    // A unit missing on the session bus, with no manager on the system bus, reports
    // kServiceNotInstalled rather than kServiceNoManager.
    if (status == kServiceNotInstalled) result = kServiceNotInstalled;
  }
  return result;
}

}  // namespace platform
