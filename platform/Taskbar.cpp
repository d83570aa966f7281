#include "Taskbar.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "Encoding.h"
#include "FileSystem.h"
#include "PlatformLog.h"
#include "CrashSignals.h"

namespace platform {

namespace {

constexpr char kInterface[] = "com.canonical.Unity.LauncherEntry";
constexpr char kObjectPathBase[] = "/com/canonical/unity/launcherentry/";
// How long the last updates may take to leave when the object goes away.
constexpr int kFlushLimitMs = 500;

std::string DefaultDesktopId() {
  if (const char* launched = std::getenv("GIO_LAUNCHED_DESKTOP_FILE")) {
    const std::string path = launched;
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (!name.empty()) return name;
  }
  const std::wstring self = BaseName(OwnExecutablePath());
  return (self.empty() ? std::string("setup") : ToUtf8(self)) + ".desktop";
}

}  // namespace

std::string SessionBusAddress() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return address;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return std::string();
  const std::string socket = std::string(runtime) + "/bus";
  struct stat st {};
  if (stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::string();
  // The socket path goes into an address: characters outside the plain set are escaped.
  gchar* escaped = g_dbus_address_escape_value(socket.c_str());
  std::string result = std::string("unix:path=") + escaped;
  g_free(escaped);
  return result;
}

// What the window asked for, and the thread that sends it. The thread owns its GLib main
// context; the window's calls only change the values under the lock and wake that context.
struct CTaskbarProgress::Sender {
  std::mutex mutex;
  int value = 0;
  int total = 100;
  TaskbarState state = TaskbarState::None;
  std::string desktopId;
  uint64_t changes = 0;  // counts the changes; the thread sends when it has not seen the last
  bool started = false;  // the thread runs (or there was no bus to run it for)
  bool stop = false;
  GMainContext* context = nullptr;
  std::thread thread;

  // Connection attempt; shared with the connect callback, which may come after the thread ended
  // (a bus that accepted the socket and then never answered).
  struct Connect {
    std::mutex mutex;
    GDBusConnection* connection = nullptr;
    bool done = false;
    bool abandoned = false;
    std::string error;
  };

  static void OnConnected(GObject*, GAsyncResult* result, gpointer data);
  void Run(const std::string& address);
  template <typename Assign>
  void Change(Assign assign);
  void Emit(GDBusConnection* connection, const std::string& uri, int value, int total, TaskbarState state);
};

void CTaskbarProgress::Sender::OnConnected(GObject*, GAsyncResult* result, gpointer data) {
  auto* attempt = static_cast<std::shared_ptr<Connect>*>(data);
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, &error);
  {
    std::lock_guard<std::mutex> lock((*attempt)->mutex);
    (*attempt)->done = true;
    if (connection && (*attempt)->abandoned) g_object_unref(connection);
    else (*attempt)->connection = connection;
    if (error) (*attempt)->error = error->message;
  }
  if (error) g_error_free(error);
  delete attempt;
}

namespace {

// A flag a GLib callback raises; shared, since the callback may come after the waiter left.
using Flag = std::shared_ptr<std::atomic<bool>>;

gboolean RaiseFlag(gpointer data) {
  static_cast<Flag*>(data)->get()->store(true);
  return G_SOURCE_REMOVE;
}

void DeleteFlag(gpointer data) { delete static_cast<Flag*>(data); }

// A one-shot timer on the context that raises the flag.
GSource* AttachTimer(GMainContext* context, uint32_t ms, const Flag& flag) {
  GSource* source = g_timeout_source_new(ms);
  g_source_set_callback(source, RaiseFlag, new Flag(flag), DeleteFlag);
  g_source_attach(source, context);
  return source;
}

void DropTimer(GSource* source) {
  g_source_destroy(source);
  g_source_unref(source);
}

void OnFlushed(GObject* connection, GAsyncResult* result, gpointer data) {
  g_dbus_connection_flush_finish(G_DBUS_CONNECTION(connection), result, nullptr);
  RaiseFlag(data);
  DeleteFlag(data);
}

}  // namespace

void CTaskbarProgress::Sender::Emit(GDBusConnection* connection, const std::string& uri, int value, int total,
                                    TaskbarState state) {
  double progress = total > 0 ? static_cast<double>(value) / total : 0.0;
  if (progress < 0) progress = 0;
  if (progress > 1) progress = 1;
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "progress", g_variant_new_double(progress));
  g_variant_builder_add(&properties, "{sv}", "progress-visible", g_variant_new_boolean(state != TaskbarState::None));
  g_variant_builder_add(&properties, "{sv}", "urgent", g_variant_new_boolean(state == TaskbarState::Error));
  const std::string path = kObjectPathBase + std::to_string(g_str_hash(uri.c_str()));
  GError* error = nullptr;
  // Queued on the connection: the bus's pace never reaches this thread.
  if (!g_dbus_connection_emit_signal(connection, nullptr, path.c_str(), kInterface, "Update",
                                     g_variant_new("(sa{sv})", uri.c_str(), &properties), &error)) {
    PlatformLog(std::string(" Launcher progress not sent: ") + (error ? error->message : "?"));
    if (error) g_error_free(error);
  }
}

void CTaskbarProgress::Sender::Run(const std::string& address) {
  g_main_context_push_thread_default(context);
  auto attempt = std::make_shared<Connect>();
  GCancellable* cancellable = g_cancellable_new();
  g_dbus_connection_new_for_address(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable, OnConnected, new std::shared_ptr<Connect>(attempt));
  Flag timedOut = std::make_shared<std::atomic<bool>>(false);
  GSource* timer = AttachTimer(context, kConnectTimeoutMs, timedOut);

  GDBusConnection* connection = nullptr;
  uint64_t sent = 0;
  for (;;) {
    g_main_context_iteration(context, TRUE);
    if (!connection) {
      std::lock_guard<std::mutex> lock(attempt->mutex);
      connection = attempt->connection;
      attempt->connection = nullptr;
      if (!connection && attempt->done) {
        PlatformLog(" Launcher progress off, the session bus did not take us: " + attempt->error);
        break;
      }
      if (!connection && timedOut->load()) {
        // The bus took the socket and never answered: the attempt is left to end by itself.
        PlatformLog(" Launcher progress off, the session bus did not answer in time");
        break;
      }
    }
    int value, total;
    TaskbarState state;
    std::string uri;
    uint64_t latest;
    bool stopping;
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = stop;
      value = this->value, total = this->total, state = this->state;
      uri = "application://" + desktopId;
      latest = changes;
    }
    if (connection && latest != sent) {
      Emit(connection, uri, value, total, state);
      sent = latest;
    }
    if (stopping) break;
  }
  DropTimer(timer);
  if (!connection) {
    {
      std::lock_guard<std::mutex> lock(attempt->mutex);
      attempt->abandoned = true;
    }
    g_cancellable_cancel(cancellable);
  }
  g_object_unref(cancellable);
  if (connection) {
    // What was queued leaves before the connection closes, within a limit.
    Flag flushed = std::make_shared<std::atomic<bool>>(false), expired = std::make_shared<std::atomic<bool>>(false);
    g_dbus_connection_flush(connection, nullptr, OnFlushed, new Flag(flushed));
    GSource* limit = AttachTimer(context, kFlushLimitMs, expired);
    while (!flushed->load() && !expired->load()) g_main_context_iteration(context, TRUE);
    DropTimer(limit);
    g_object_unref(connection);
  }
  g_main_context_pop_thread_default(context);
}

CTaskbarProgress::CTaskbarProgress() : sender_(std::make_shared<Sender>()) {}

CTaskbarProgress::~CTaskbarProgress() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(sender_->mutex);
    sender_->stop = true;
    thread = std::move(sender_->thread);
  }
  if (sender_->context) g_main_context_wakeup(sender_->context);
  if (thread.joinable()) thread.join();
  if (sender_->context) g_main_context_unref(sender_->context);
}

template <typename Assign>
void CTaskbarProgress::Sender::Change(Assign assign) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    assign();
    ++changes;
    if (!started) {
      // The first change starts the sender, when there is a session bus at all.
      started = true;
      if (desktopId.empty()) desktopId = DefaultDesktopId();
      const std::string address = SessionBusAddress();
      if (!address.empty()) {
        context = g_main_context_new();
        thread = std::thread([this, address] {
          CThreadSignalStack signalStack;
          Run(address);
        });
      }
    }
  }
  if (context) g_main_context_wakeup(context);
}

void CTaskbarProgress::SetProgressValue(int value, int total) {
  Sender& s = *sender_;
  s.Change([&] {
    s.value = value;
    s.total = total;
  });
}

void CTaskbarProgress::SetProgressState(TaskbarState state) {
  Sender& s = *sender_;
  s.Change([&] { s.state = state; });
}

int CTaskbarProgress::Value() const {
  std::lock_guard<std::mutex> lock(sender_->mutex);
  return sender_->value;
}

int CTaskbarProgress::Total() const {
  std::lock_guard<std::mutex> lock(sender_->mutex);
  return sender_->total;
}

TaskbarState CTaskbarProgress::State() const {
  std::lock_guard<std::mutex> lock(sender_->mutex);
  return sender_->state;
}

void CTaskbarProgress::SetDesktopId(const std::string& id) {
  std::lock_guard<std::mutex> lock(sender_->mutex);
  if (!id.empty()) sender_->desktopId = id;
}

std::string CTaskbarProgress::DesktopId() const {
  std::lock_guard<std::mutex> lock(sender_->mutex);
  return sender_->desktopId.empty() ? DefaultDesktopId() : sender_->desktopId;
}

std::string CTaskbarProgress::AppUri() const { return "application://" + DesktopId(); }

}  // namespace platform
