#pragma once
// Progress of the installer on the desktop's launcher. Desktops that show progress on a launcher
// icon listen on the session bus for com.canonical.Unity.LauncherEntry.Update signals naming
// the application by "application://<desktop id>"; this object sends one with "progress"
// (0 ... 1), "progress-visible" and "urgent" (the error state) whenever the window asks for a
// change. Where no session bus can be reached nothing is sent and nothing is printed.
//
// The window calls it on the UI thread as it would a task bar; the calls only record the values
// and wake a sender thread of this object, which connects (bounded by a time limit) and emits.
// A hung or failing bus never holds the caller up.
//
// The desktop id: the desktop file that launched us when a desktop launched us through one
// (GIO_LAUNCHED_DESKTOP_FILE, its base name), else our executable's name with ".desktop"
// (a desktop file installed for the installer is named after it). SetDesktopId replaces it.
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

enum class TaskbarState { None, Normal, Error };

// The session bus's address as we use it: DBUS_SESSION_BUS_ADDRESS, else the user's bus socket
// $XDG_RUNTIME_DIR/bus when it exists; empty when neither (no bus is ever started for us).
std::string SessionBusAddress();

class CTaskbarProgress {
 public:
  // Limits how long the sender waits for the bus to accept it.
  static constexpr uint32_t kConnectTimeoutMs = 2000;

  CTaskbarProgress();
  ~CTaskbarProgress();
  CTaskbarProgress(const CTaskbarProgress&) = delete;
  CTaskbarProgress& operator=(const CTaskbarProgress&) = delete;

  // The value out of `total`; values outside 0 ... total are kept as they come (the launcher
  // gets them clamped to 0 ... 1).
  void SetProgressValue(int value, int total);
  void SetProgressState(TaskbarState state);
  int Value() const;
  int Total() const;
  TaskbarState State() const;

  // Before the first change; "" keeps the default.
  void SetDesktopId(const std::string& id);
  std::string DesktopId() const;
  // "application://" + the desktop id.
  std::string AppUri() const;

 private:
  struct Sender;
  std::shared_ptr<Sender> sender_;
};

}  // namespace platform
