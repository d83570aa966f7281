#include "SingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Encoding.h"
#include "FileSystem.h"
#include "PlatformLog.h"
#include "CrashSignals.h"

namespace platform {

namespace {

// Why the folder is no place for our lock and socket ("" when it is ours alone, mode 0700): one
// that another user can reach can be squatted or its lock held.
std::string NotPrivate(const std::wstring& dir) {
  struct stat st {};
  if (lstat(ToUtf8(dir).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "not a folder";
  if (st.st_uid != geteuid()) return "not ours";
  if ((st.st_mode & 07777) != 0700) {
    char text[48];
    std::snprintf(text, sizeof text, "mode %04o, not 0700", static_cast<unsigned>(st.st_mode & 07777));
    return text;
  }
  return std::string();
}

// The private folder `name` below `base`, made when missing; empty (logged) when it cannot be ours.
std::wstring PrivateFolderIn(const std::wstring& base, const std::wstring& name) {
  const std::wstring dir = JoinPath(base, name);
  std::string why = MakePrivateFolder(base, name) != kErrorSuccess ? "not ours alone" : NotPrivate(dir);
  if (why.empty()) return dir;
  PlatformLog(" Instance folder " + ToUtf8(dir) + " not used (" + why + ")");
  return std::wstring();
}

}  // namespace

std::wstring InstanceObjectDir() {
  const std::wstring runtime = RuntimeDir();
  if (!runtime.empty()) {
    const std::string why = NotPrivate(runtime);
    if (why.empty()) return runtime;
    PlatformLog(" XDG_RUNTIME_DIR " + ToUtf8(runtime) + " not used (" + why + ")");
  }
  const std::wstring name = L"kv-" + std::to_wstring(geteuid());
  std::wstring dir = PrivateFolderIn(TempDir(), name);
  // Someone else took the name in the shared temporary folder: the user's own cache folder.
  if (dir.empty() && !HomeDir().empty()) dir = PrivateFolderIn(CacheDir(), name);
  if (dir.empty())
    PlatformLog(" No private instance folder: no single-instance lock and no hand-over to a running instance");
  return dir;
}

std::wstring InstanceObjectPath(const std::wstring& name) {
  std::wstring dir = InstanceObjectDir();
  return dir.empty() ? dir : JoinPath(dir, name);
}

bool CNamedMutex::Create(const std::wstring& name, bool& alreadyExists) {
  alreadyExists = false;
  Release();
  std::string path = ToUtf8(InstanceObjectPath(name));
  if (path.empty()) return false;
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
  int fd = fd_.exchange(-1);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool CNamedMutex::ReleaseInHandler(int& unlocked, int& unlockError, int& closed, int& closeError) {
  int fd = fd_.exchange(-1);
  if (fd < 0) return false;
  unlocked = flock(fd, LOCK_UN) == 0 ? 1 : 0;
  unlockError = unlocked ? 0 : errno;
  closed = close(fd) == 0 ? 1 : 0;
  closeError = closed ? 0 : errno;
  return true;
}

namespace {

// Whether the other end of a connected Unix socket runs as our own user; `who` names it for
// the log.
bool PeerIsOurUser(int fd, std::string& who) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred) {
    who = "an unknown user";
    return false;
  }
  who = "uid " + std::to_string(cred.uid);
  return cred.uid == geteuid();
}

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
  if (path_.empty()) return false;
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
    CThreadSignalStack signalStack;
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string who;
      if (!PeerIsOurUser(client, who)) {
        PlatformLog(" Activation request from " + who + " ignored: not our user");
        close(client);
        continue;
      }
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
  const std::string path = ToUtf8(InstanceObjectPath(className + L".sock"));
  sockaddr_un addr{};
  if (path.empty() || !FillAddress(path, addr)) return false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return false;
  }
  // Only an instance of our own user may take the hand-over; anyone else listening there would
  // otherwise end this run with nothing installed.
  std::string who;
  if (!PeerIsOurUser(fd, who)) {
    PlatformLog(" Activation socket " + path + " is served by " + who + ", not our user: not handing over");
    close(fd);
    return false;
  }
  ssize_t ignored = send(fd, "activate", 8, MSG_NOSIGNAL);
  (void)ignored;
  close(fd);
  return true;
}

}  // namespace platform
