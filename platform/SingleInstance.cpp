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

namespace platform {

namespace {

std::string OctalMode(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

void RefuseFolder(const std::string& path, const std::string& why) {
  PlatformLog(" Instance folder " + path + " not used (" + why +
              "): no single-instance lock and no hand-over to a running instance");
}

// Whether another user could remove or rename what we create in the folder `fd`.
bool OthersMayReplaceEntries(int fd, std::string& why) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    why = std::strerror(errno);
    return true;
  }
  if (st.st_uid != 0 && st.st_uid != geteuid()) {
    why = "its parent belongs to uid " + std::to_string(st.st_uid);
    return true;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    why = "its parent is writable by others without the sticky bit, mode " + OctalMode(st.st_mode);
    return true;
  }
  return false;
}

}  // namespace

std::wstring InstanceObjectDir() {
  std::wstring runtime = RuntimeDir();
  if (!runtime.empty()) return runtime;

  const uid_t uid = geteuid();
  const std::wstring parent = TempDir();
  const std::string name = "kv-" + std::to_string(uid);
  const std::wstring dir = JoinPath(parent, FromUtf8(name));
  const std::string dirText = ToUtf8(dir);
  std::string why;

  int parentFd = open(ToUtf8(parent).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parentFd < 0) {
    RefuseFolder(dirText, "its parent cannot be opened: " + std::string(std::strerror(errno)));
    return std::wstring();
  }
  if (OthersMayReplaceEntries(parentFd, why)) {
    close(parentFd);
    RefuseFolder(dirText, why);
    return std::wstring();
  }
  const bool created = mkdirat(parentFd, name.c_str(), 0700) == 0;
  if (!created && errno != EEXIST) {
    why = std::strerror(errno);
    close(parentFd);
    RefuseFolder(dirText, "cannot be created: " + why);
    return std::wstring();
  }
  // Whatever is found under the name is judged by what the descriptor shows, never by a path
  // that could be swapped between the look and the use.
  int fd = openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const int openError = errno;
  close(parentFd);
  if (fd < 0) {
    RefuseFolder(dirText, openError == ELOOP || openError == ENOTDIR ? "not a real folder"
                                                                    : std::string(std::strerror(openError)));
    return std::wstring();
  }
  if (created) fchmod(fd, 0700);  // the umask may have taken more than it should
  struct stat st {};
  const bool known = fstat(fd, &st) == 0;
  const int statError = errno;
  close(fd);
  if (!known) {
    RefuseFolder(dirText, std::strerror(statError));
    return std::wstring();
  }
  if (st.st_uid != uid) {
    RefuseFolder(dirText, "owned by uid " + std::to_string(st.st_uid));
    return std::wstring();
  }
  if ((st.st_mode & 07777) != 0700) {
    RefuseFolder(dirText, "mode " + OctalMode(st.st_mode) + ", not 0700");
    return std::wstring();
  }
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
  if (fd_ < 0) return false;
  close(fd_);
  fd_ = -1;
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
