#pragma once
// Named single-instance lock and the activation channel between instances.
//
// Both live in a folder that only this user can write to, so no other user of the machine can
// take our lock name or pose as our first instance: $XDG_RUNTIME_DIR when the session has one
// (the session's private folder), else "kv-<uid>" in the temporary folder ($TMPDIR, default
// /tmp). $TMPDIR is honoured because a session that sets it sets it for all of the user's
// programs, so every instance still finds the others; a temporary folder that others could empty
// under us (writable by them without the sticky bit, or owned by another user) is not used.
// The "kv-<uid>" folder is created 0700 and used only while it is a real folder (no symlink),
// owned by us, with exactly that mode. Without such a folder there is no lock and no hand-over:
// each function below then fails, logs why, and start-up goes on as a lone instance.
#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace platform {

// The folder described above; empty (with a log line) when none may be used.
std::wstring InstanceObjectDir();
// The path of a lock file or socket in that folder; empty when there is no folder.
std::wstring InstanceObjectPath(const std::wstring& name);

// A named lock held by at most one process: flock on a lock file of that name. Unlike a file
// that merely exists, the lock disappears with its process, so a crash never blocks a restart.
class CNamedMutex {
 public:
  CNamedMutex() = default;
  ~CNamedMutex() { Release(); }
  CNamedMutex(const CNamedMutex&) = delete;
  CNamedMutex& operator=(const CNamedMutex&) = delete;

  // Takes the lock. Returns false when the lock file cannot be opened; alreadyExists tells
  // whether another process holds it (then this object holds nothing).
  bool Create(const std::wstring& name, bool& alreadyExists);
  bool IsHeld() const { return fd_.load() >= 0; }
  // Gives the lock up; true when a lock was held.
  bool Release();
  // The same from a crash signal's handler (async-signal-safe): the unlock's and the close's
  // results (1 or 0) and error numbers. False when no lock was held.
  bool ReleaseInHandler(int& unlocked, int& unlockError, int& closed, int& closeError);

 private:
  // Whoever takes the descriptor out first releases it: shutdown, a restart or a crash.
  std::atomic<int> fd_{-1};
};

// The first instance listens on a socket named after its window class; a later instance that
// finds it sends "activate" and the first brings its window forward. Only processes of our own
// user are listened to.
class CActivationListener {
 public:
  ~CActivationListener() { Stop(); }
  // onActivate runs on the listener's own thread.
  bool Start(const std::wstring& className, std::function<void()> onActivate);
  void Stop();

 private:
  int fd_ = -1;
  int wakePipe_[2] = {-1, -1};
  std::string path_;
  std::thread thread_;
};

// FindWindow + bring forward: true when an instance of our own user listens under that class
// (it has been asked to activate itself). A listener of another user counts as none.
bool ActivateExistingInstance(const std::wstring& className);

}  // namespace platform
