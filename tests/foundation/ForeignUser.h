#pragma once
// Another user of the same machine, played by the tests (which run as root) through forked
// children that drop to "nobody".
#include <sys/types.h>

#include <functional>
#include <string>

namespace kvtest {

constexpr uid_t kNobody = 65534;

// Runs `body` in a forked child acting as nobody; its result is the child's exit code (-1 when
// the child did not end normally or could not change user).
int RunAsNobody(const std::function<int()>& body);

// A listener of another user at a Unix socket path: the child binds the socket while still root
// (so it can reach the test's private folders), then becomes nobody and listens, so whoever
// connects sees uid 65534 on the other end. It takes at most one connection.
class CForeignListener {
 public:
  explicit CForeignListener(const std::string& socketPath);
  ~CForeignListener();
  CForeignListener(const CForeignListener&) = delete;
  CForeignListener& operator=(const CForeignListener&) = delete;

  // True once the child listens.
  bool Listening() const { return listening_; }
  // Ends the wait and tells what happened: "connected:" followed by what the first connection
  // sent, or "no connection".
  std::string Outcome();

 private:
  pid_t pid_ = -1;
  int report_ = -1;
  int stop_ = -1;
  bool listening_ = false;
};

}  // namespace kvtest
