#pragma once
// A private message bus (dbus-daemon started for the test) with a small stand-in for the
// service manager: the manager object's GetUnit, LoadUnit and StopUnit, and the units' LoadState
// and ActiveState, served from a thread of its own. What a unit does is set per unit.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace kvtest {

struct FakeUnit {
  std::string loadState = "loaded";
  std::string activeState = "active";
  bool loaded = true;           // GetUnit finds it; otherwise only LoadUnit does
  bool refuseStop = false;      // StopUnit answers with an error
  bool hideProperties = false;  // reading its properties fails
  int readsUntilStopped = 2;    // ActiveState reads after StopUnit before it is "inactive"; -1: never
};

class CFakeServiceManager {
 public:
  // Starts a bus at `dir`/bus; with `withManager` the manager's name is taken on it.
  CFakeServiceManager(const std::string& dir, bool withManager);
  ~CFakeServiceManager();
  bool Ready() const { return ready_; }
  // "unix:path=..." of the bus.
  const std::string& Address() const { return address_; }
  void SetUnit(const std::string& name, const FakeUnit& unit);
  // The StopUnit calls received: "name mode".
  std::vector<std::string> StopCalls();

  struct State;  // shared with the bus thread

 private:
  CChildProcess daemon_;
  std::string address_;
  bool ready_ = false;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace kvtest
