/*
 * Runs a small systemd-style service manager on a private dbus-daemon for tests. The constructor
 * starts the daemon, then a thread with its own GLib main context connects, registers the Manager
 * object, requests the manager's bus name and runs the loop, so every D-Bus callback runs on that
 * thread. Tests add units with SetUnit, which has each unit's object registered on that same
 * thread, and read StopUnit requests back with StopCalls. All unit data lives in the shared State
 * under one mutex, which test threads and callbacks both take. The State is held by shared_ptr, so
 * queued jobs and the thread keep it alive.
 */
#include "FakeServiceManager.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>

namespace kvtest {

namespace {

// The order of the interfaces matters: interfaces[0] (Manager) is registered on the manager object
// and interfaces[1] (Unit) on each unit's object.
const char* kIntrospection =
    "<node>"
    " <interface name='org.freedesktop.systemd1.Manager'>"
    "  <method name='GetUnit'><arg type='s' direction='in'/><arg type='o' direction='out'/></method>"
    "  <method name='LoadUnit'><arg type='s' direction='in'/><arg type='o' direction='out'/></method>"
    "  <method name='StopUnit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "   <arg type='o' direction='out'/></method>"
    " </interface>"
    " <interface name='org.freedesktop.systemd1.Unit'>"
    "  <property name='LoadState' type='s' access='read'/>"
    "  <property name='ActiveState' type='s' access='read'/>"
    " </interface>"
    "</node>";

std::string UnitPath(const std::string& name) {
  std::string path = "/org/freedesktop/systemd1/unit/";
  // Each byte that is not a letter or digit becomes '_' followed by its decimal code, so "a.b"
  // gives ".../unit/a_46b" because '.' is 46.
  for (unsigned char c : name) path += std::isalnum(c) ? std::string(1, c) : "_" + std::to_string(c);
  return path;
}

}  // namespace

struct CFakeServiceManager::State {
  std::mutex mutex;
  std::map<std::string, FakeUnit> units;
  std::map<std::string, int> readsLeft;  // after StopUnit
  std::vector<std::string> stopCalls;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusNodeInfo* info = nullptr;
  GDBusConnection* bus = nullptr;
  std::vector<guint> registrations;

  // Finds the unit for the object path a property read arrived on by recomputing every name's
  // path. It fills `name`, returns nullptr when no unit matches, and points into `units`, so use
  // it only while the mutex is held.
  const FakeUnit* ByPath(const std::string& path, std::string& name) {
    for (auto& entry : units)
      if (UnitPath(entry.first) == path) {
        name = entry.first;
        return &entry.second;
      }
    return nullptr;
  }
};

namespace {

void OnManagerCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* state = static_cast<CFakeServiceManager::State*>(data);
  std::lock_guard<std::mutex> lock(state->mutex);
  const gchar* name = nullptr;
  const gchar* mode = "";
  if (std::string(method) == "StopUnit") g_variant_get(parameters, "(&s&s)", &name, &mode);
  else g_variant_get(parameters, "(&s)", &name);
  auto it = state->units.find(name);
  // Unknown names get NoSuchUnit. A unit with loaded == false is still found by LoadUnit and
  // StopUnit, but not by GetUnit.
  const bool known = it != state->units.end() && (it->second.loaded || std::string(method) != "GetUnit");
  if (!known) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.systemd1.NoSuchUnit", "no such unit");
    return;
  }
  if (std::string(method) == "StopUnit") {
    // The call is recorded before the refusal check, so a refused stop still shows up in
    // StopCalls.
    state->stopCalls.push_back(std::string(name) + " " + mode);
    if (it->second.refuseStop) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied", "refused");
      return;
    }
    it->second.activeState = "deactivating";
    // Starts the countdown of ActiveState reads that OnUnitProperty uses. The reply is always the
    // same job path.
    state->readsLeft[name] = it->second.readsUntilStopped;
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", "/org/freedesktop/systemd1/job/1"));
    return;
  }
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", UnitPath(name).c_str()));
}

GVariant* OnUnitProperty(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* property,
                         GError** error, gpointer data) {
  auto* state = static_cast<CFakeServiceManager::State*>(data);
  std::lock_guard<std::mutex> lock(state->mutex);
  std::string name;
  const FakeUnit* unit = state->ByPath(path, name);
  // An unknown path or hideProperties answers AccessDenied. LoadState reads never touch the stop
  // countdown.
  if (!unit || unit->hideProperties) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED, "unreadable");
    return nullptr;
  }
  if (std::string(property) == "LoadState") return g_variant_new_string(unit->loadState.c_str());
  FakeUnit& changing = state->units[name];
  auto left = state->readsLeft.find(name);
  // With readsUntilStopped 2, the first two reads turn 2 into 1 and 1 into 0 and still see
  // "deactivating". The third sees 0, sets "inactive" and leaves -1, which is then ignored. A -1
  // from the start means the unit never stops.
  if (left != state->readsLeft.end() && left->second >= 0 && left->second-- == 0) changing.activeState = "inactive";
  return g_variant_new_string(changing.activeState.c_str());
}

// The manager object serves only method calls and unit objects serve only property reads; property
// writes are not handled.
const GDBusInterfaceVTable kManagerVTable = {OnManagerCall, nullptr, nullptr, {}};
const GDBusInterfaceVTable kUnitVTable = {nullptr, OnUnitProperty, nullptr, {}};

}  // namespace

CFakeServiceManager::CFakeServiceManager(const std::string& dir, bool withManager)
    : state_(std::make_shared<State>()) {
  const std::string socket = dir + "/bus";
  address_ = "unix:path=" + socket;
  // Ready() stays false if the daemon fails to start or its socket does not appear within about
  // five seconds (500 waits of 10 ms).
  if (!daemon_.Start({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_})) return;
  for (int i = 0; i < 500 && access(socket.c_str(), F_OK) != 0; ++i) usleep(10000);
  if (access(socket.c_str(), F_OK) != 0) return;
  if (!withManager) {
    ready_ = true;
    return;
  }
  state_->context = g_main_context_new();
  state_->loop = g_main_loop_new(state_->context, FALSE);
  state_->info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  std::mutex startMutex;
  std::condition_variable started;
  bool done = false, ok = false;
  thread_ = std::thread([&, state = state_] {
    // Making the context the thread's default binds the connection and its objects to it, so this
    // loop dispatches their callbacks.
    g_main_context_push_thread_default(state->context);
    GError* error = nullptr;
    state->bus = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    bool registered = false;
    if (state->bus) {
      registered = g_dbus_connection_register_object(state->bus, "/org/freedesktop/systemd1",
                                                     state->info->interfaces[0], &kManagerVTable, state.get(),
                                                     nullptr, nullptr) > 0;
      GVariant* reply = g_dbus_connection_call_sync(
          state->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.systemd1", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          5000, nullptr, &error);
      if (reply) g_variant_unref(reply);
      // Ready requires both the object registration and a reply to RequestName; the reply's value
      // is not checked.
      registered = registered && reply;
    }
    if (error) g_error_free(error);
    {
      std::lock_guard<std::mutex> lock(startMutex);
      ok = registered;
      done = true;
    }
    started.notify_all();
    g_main_loop_run(state->loop);
    g_main_context_pop_thread_default(state->context);
  });
  std::unique_lock<std::mutex> lock(startMutex);
  started.wait(lock, [&] { return done; });
  ready_ = ok;
}

void CFakeServiceManager::SetUnit(const std::string& name, const FakeUnit& unit) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->units[name] = unit;
  }
  if (!state_->bus) return;
  // The unit's object is registered from the bus's own thread.
  struct Job {
    std::shared_ptr<State> state;
    std::string path;
  };
  auto* job = new Job{state_, UnitPath(name)};
  // Registration is queued to the bus thread's context. The Job's shared_ptr keeps State alive
  // until the callback runs, and the destroy function frees the Job.
  g_main_context_invoke_full(
      state_->context, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        guint id = g_dbus_connection_register_object(j->state->bus, j->path.c_str(), j->state->info->interfaces[1],
                                                     &kUnitVTable, j->state.get(), nullptr, nullptr);
        std::lock_guard<std::mutex> lock(j->state->mutex);
        if (id) j->state->registrations.push_back(id);
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<Job*>(data); });
  // Until it is in place.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      // Waits up to about one second (200 waits of 5 ms) until there are as many registrations as
      // distinct unit names. A failed registration is not counted, so in that case the wait runs
      // out.
      if (state_->registrations.size() >= state_->units.size()) break;
    }
    usleep(5000);
  }
}

std::vector<std::string> CFakeServiceManager::StopCalls() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->stopCalls;
}

// The loop is quit and the thread joined before the connection is closed and freed, so no callback
// can still be running. The daemon is signalled last and given five seconds to end.
CFakeServiceManager::~CFakeServiceManager() {
  if (thread_.joinable()) {
    g_main_loop_quit(state_->loop);
    thread_.join();
  }
  if (state_->bus) {
    g_dbus_connection_close_sync(state_->bus, nullptr, nullptr);
    g_object_unref(state_->bus);
  }
  if (state_->info) g_dbus_node_info_unref(state_->info);
  if (state_->loop) g_main_loop_unref(state_->loop);
  if (state_->context) g_main_context_unref(state_->context);
  daemon_.Signal(15);
  daemon_.Wait(5000);
}

}  // namespace kvtest
