// The launcher progress: the signals a desktop's launcher receives on a session bus of the
// test's own (a private dbus-daemon), and the quiet, non-blocking behaviour without a usable bus.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "platform/Taskbar.h"

using namespace kvtest;
using platform::CTaskbarProgress;
using platform::TaskbarState;

namespace {

// One Update signal as a launcher sees it.
struct Update {
  std::string sender, path, uri;
  double progress = -1;
  bool visible = false, urgent = false;
  bool hasProgress = false, hasVisible = false, hasUrgent = false;
};

// A private session bus and a listener on it, subscribed to the launcher entry's signal.
class LauncherBus : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon_.Start({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                               "--address=unix:path=" + (dir_ / "bus")}));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (address_.empty() && std::chrono::steady_clock::now() < deadline) {
      const std::string out = daemon_.Output();
      const size_t end = out.find('\n');
      if (end != std::string::npos) address_ = out.substr(0, end);
      else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(address_.empty()) << daemon_.Output();
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    listener_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(listener_, nullptr) << (error ? error->message : "");
    subscription_ = g_dbus_connection_signal_subscribe(listener_, nullptr, "com.canonical.Unity.LauncherEntry",
                                                       "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                       &LauncherBus::OnSignal, this, nullptr);
    // The subscription has reached the bus once a call made after it has been answered.
    GVariant* id = g_dbus_connection_call_sync(listener_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                               G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (id) g_variant_unref(id);
  }
  void TearDown() override {
    if (listener_) {
      g_dbus_connection_signal_unsubscribe(listener_, subscription_);
      g_object_unref(listener_);
    }
    if (context_) {
      while (g_main_context_iteration(context_, FALSE)) {
      }
      g_main_context_pop_thread_default(context_);
      g_main_context_unref(context_);
    }
  }

  static void OnSignal(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*, const gchar*,
                       GVariant* parameters, gpointer self) {
    Update u;
    u.sender = sender ? sender : "";
    u.path = path;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv})"))) return;
    const gchar* uri = nullptr;
    GVariantIter* properties = nullptr;
    g_variant_get(parameters, "(&sa{sv})", &uri, &properties);
    u.uri = uri;
    const gchar* key;
    GVariant* value;
    while (g_variant_iter_loop(properties, "{&sv}", &key, &value)) {
      const std::string name = key;
      if (name == "progress" && g_variant_is_of_type(value, G_VARIANT_TYPE_DOUBLE)) {
        u.progress = g_variant_get_double(value), u.hasProgress = true;
      } else if (name == "progress-visible" && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
        u.visible = g_variant_get_boolean(value), u.hasVisible = true;
      } else if (name == "urgent" && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
        u.urgent = g_variant_get_boolean(value), u.hasUrgent = true;
      }
    }
    g_variant_iter_free(properties);
    static_cast<LauncherBus*>(self)->updates.push_back(u);
  }

  // Turns the listener's loop until the last update received satisfies `match`.
  bool WaitForUpdate(const std::function<bool(const Update&)>& match, int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      while (g_main_context_iteration(context_, FALSE)) {
      }
      if (!updates.empty() && match(updates.back())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  ScopedTempDir dir_;
  CChildProcess daemon_;
  std::string address_;
  GMainContext* context_ = nullptr;
  GDBusConnection* listener_ = nullptr;
  guint subscription_ = 0;
  std::vector<Update> updates;
};

}  // namespace

TEST_F(LauncherBus, EachChangeReachesTheLauncherWithProgressVisibilityAndUrgency) {
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address_.c_str());
  CTaskbarProgress taskbar;
  taskbar.SetDesktopId("markaway-setup.desktop");
  EXPECT_EQ(taskbar.AppUri(), "application://markaway-setup.desktop");

  const struct {
    const char* name;
    int value;
    TaskbarState state;
    double progress;
    bool visible, urgent;
  } steps[] = {
      {"running", 42, TaskbarState::Normal, 0.42, true, false},
      {"further", 90, TaskbarState::Normal, 0.90, true, false},
      {"failed", 90, TaskbarState::Error, 0.90, true, true},
      {"over the top is shown full", 150, TaskbarState::Normal, 1.0, true, false},
      {"below zero is shown empty", -5, TaskbarState::Normal, 0.0, true, false},
      {"finished: no bar", 100, TaskbarState::None, 1.0, false, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    taskbar.SetProgressValue(s.value, 100);
    taskbar.SetProgressState(s.state);
    // What was asked is kept as asked.
    EXPECT_EQ(taskbar.Value(), s.value);
    EXPECT_EQ(taskbar.State(), s.state);
    EXPECT_TRUE(WaitForUpdate([&](const Update& u) {
      return u.hasProgress && u.hasVisible && u.hasUrgent && u.progress == s.progress && u.visible == s.visible &&
             u.urgent == s.urgent;
    })) << (updates.empty() ? std::string("no update") : "last progress " + std::to_string(updates.back().progress));
  }
  ASSERT_FALSE(updates.empty());
  for (const Update& u : updates) {
    EXPECT_EQ(u.uri, "application://markaway-setup.desktop");
    EXPECT_EQ(u.path.rfind("/com/canonical/unity/launcherentry/", 0), 0u) << u.path;
    EXPECT_EQ(u.sender, updates.front().sender);  // one connection for the whole run
  }
}

TEST_F(LauncherBus, TheLastChangeBeforeTheEndIsDelivered) {
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address_.c_str());
  {
    CTaskbarProgress taskbar;
    taskbar.SetDesktopId("markaway-setup.desktop");
    taskbar.SetProgressState(TaskbarState::Normal);
    ASSERT_TRUE(WaitForUpdate([](const Update& u) { return u.visible; }));
    // A burst, and the object goes at once: the launcher must not be left showing a bar.
    for (int v = 1; v <= 99; ++v) taskbar.SetProgressValue(v, 100);
    taskbar.SetProgressState(TaskbarState::None);
  }
  EXPECT_TRUE(WaitForUpdate([](const Update& u) { return u.progress == 0.99 && !u.visible; }));
}

TEST(LauncherDesktopId, FromTheLaunchingDesktopFileElseTheProgramsName) {
  {
    ScopedEnv launched("GIO_LAUNCHED_DESKTOP_FILE", "/usr/share/applications/org.molvix.MarkawaySetup.desktop");
    CTaskbarProgress taskbar;
    EXPECT_EQ(taskbar.DesktopId(), "org.molvix.MarkawaySetup.desktop");
  }
  ScopedEnv launched("GIO_LAUNCHED_DESKTOP_FILE", nullptr);
  CTaskbarProgress taskbar;
  EXPECT_EQ(taskbar.AppUri(), "application://taskbar_tests.desktop");
  taskbar.SetDesktopId("");
  EXPECT_EQ(taskbar.DesktopId(), "taskbar_tests.desktop");
}

TEST(LauncherSessionBus, TheAddressFromTheEnvironmentElseTheUsersBusSocket) {
  ScratchHome home;
  {
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nowhere/bus");
    EXPECT_EQ(platform::SessionBusAddress(), "unix:path=/nowhere/bus");
  }
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  EXPECT_EQ(platform::SessionBusAddress(), "");
  // A plain file named "bus" is no bus.
  ASSERT_TRUE(WriteFile(home / "run/bus", ""));
  EXPECT_EQ(platform::SessionBusAddress(), "");
  unlink((home / "run/bus").c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = home / "run/bus";
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(platform::SessionBusAddress(), "unix:path=" + path);
  close(fd);
}

// Without a bus, with a dead one or with one that takes the connection and never answers, the
// calls return at once, what was asked is kept, and the object goes away without waiting for
// the bus.
TEST(LauncherWithoutABus, CallsNeverWaitOnTheBus) {
  ScratchHome home;
  ScopedTempDir dir;
  // A socket that is listened on and never answered.
  int silent = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (dir / "silent").c_str());
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(silent, 4), 0);

  const struct {
    const char* name;
    const char* address;
  } cases[] = {
      {"no session bus", nullptr},
      {"nobody listens", "unix:path=/nonexistent/bus"},
      {"the bus never answers", nullptr},
  };
  const std::string silentAddress = "unix:path=" + (dir / "silent");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool hung = std::string(c.name) == "the bus never answers";
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", hung ? silentAddress.c_str() : c.address);
    const auto start = std::chrono::steady_clock::now();
    {
      CTaskbarProgress taskbar;
      for (int v = 0; v <= 100; ++v) taskbar.SetProgressValue(v, 100);
      taskbar.SetProgressState(TaskbarState::Error);
      EXPECT_EQ(taskbar.Value(), 100);
      EXPECT_EQ(taskbar.Total(), 100);
      EXPECT_EQ(taskbar.State(), TaskbarState::Error);
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  }
  close(silent);
}
