#pragma once
// Named single-instance lock and the activation channel between instances.
#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace platform {

// Folder of the lock files and sockets: $XDG_RUNTIME_DIR, else /tmp (names then carry the uid).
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
  bool IsHeld() const { return fd_ >= 0; }
  // Gives the lock up; true when a lock was held.
  bool Release();

 private:
  int fd_ = -1;
};

// The first instance listens on a socket named after its window class; a later instance that
// finds it sends "activate" and the first brings its window forward.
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

// FindWindow + bring forward: true when an instance listens under that class (it has been
// asked to activate itself).
bool ActivateExistingInstance(const std::wstring& className);

}  // namespace platform
