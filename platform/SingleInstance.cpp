#include "SingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Encoding.h"
#include "FileSystem.h"

namespace platform {

std::wstring InstanceObjectPath(const std::wstring& name) {
  std::wstring dir = RuntimeDir();
  if (!dir.empty()) return JoinPath(dir, name);
  return L"/tmp/" + name + L"-" + std::to_wstring(getuid());
}

bool CNamedMutex::Create(const std::wstring& name, bool& alreadyExists) {
  alreadyExists = false;
  Release();
  std::string path = ToUtf8(InstanceObjectPath(name));
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    alreadyExists = (errno == EWOULDBLOCK);
    return alreadyExists;
  }
  fd_ = fd;
  return true;
}

bool CNamedMutex::Release() {
  if (fd_ < 0) return false;
  close(fd_);
  fd_ = -1;
  return true;
}

namespace {
bool FillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}
}  // namespace

bool CActivationListener::Start(const std::wstring& className, std::function<void()> onActivate) {
  Stop();
  path_ = ToUtf8(InstanceObjectPath(className + L".sock"));
  sockaddr_un addr{};
  if (!FillAddress(path_, addr)) return false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A socket file left by a crashed instance answers nobody; replace it. The caller holds the
  // single-instance lock, so no live instance is listening on it.
  unlink(path_.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0 ||
      pipe2(wakePipe_, O_CLOEXEC) != 0) {
    close(fd);
    return false;
  }
  fd_ = fd;
  thread_ = std::thread([this, onActivate] {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      char buf[16] = {};
      pollfd cp = {client, POLLIN, 0};
      ssize_t n = poll(&cp, 1, 1000) > 0 ? read(client, buf, sizeof buf - 1) : 0;
      close(client);
      if (n > 0 && std::strncmp(buf, "activate", 8) == 0 && onActivate) onActivate();
    }
  });
  return true;
}

void CActivationListener::Stop() {
  if (fd_ < 0) return;
  ssize_t ignored = write(wakePipe_[1], "x", 1);
  (void)ignored;
  if (thread_.joinable()) thread_.join();
  close(fd_);
  close(wakePipe_[0]);
  close(wakePipe_[1]);
  fd_ = -1;
  wakePipe_[0] = wakePipe_[1] = -1;
  unlink(path_.c_str());
}

bool ActivateExistingInstance(const std::wstring& className) {
  sockaddr_un addr{};
  if (!FillAddress(ToUtf8(InstanceObjectPath(className + L".sock")), addr)) return false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool found = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (found) {
    ssize_t ignored = write(fd, "activate", 8);
    (void)ignored;
  }
  close(fd);
  return found;
}

}  // namespace platform
