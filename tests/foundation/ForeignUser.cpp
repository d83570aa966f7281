/*
 * Lets the tests play a second user by forking children that drop from root to the nobody user and
 * group. RunAsNobody runs a callable in such a child and returns its exit code, with 120 read as
 * "could not switch user". A CForeignListener child binds its socket as root, then drops to nobody
 * and listens. It reports over a pipe: first "L", then either "no connection" or "connected:" plus
 * what the client sent. Outcome closes the stop pipe, reads the report to its end and reaps the
 * child; because it resets each handle, the destructor can call it again.
 */
#include "ForeignUser.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace kvtest {

namespace {

// Groups go first and the group before the user, because once the user id is nobody, the other two
// can no longer be changed.
bool BecomeNobody() {
  return setgroups(0, nullptr) == 0 && setresgid(kNobody, kNobody, kNobody) == 0 &&
         setresuid(kNobody, kNobody, kNobody) == 0;
}

void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

int RunAsNobody(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  // A body that itself returns 120 is also reported as -1.
  if (pid == 0) _exit(BecomeNobody() ? body() : 120);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 120) return -1;
  return WEXITSTATUS(status);
}

CForeignListener::CForeignListener(const std::string& socketPath) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path too long for sun_path with its terminator leaves the object not listening, with no
  // child started.
  if (socketPath.size() >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  int reportPipe[2], stopPipe[2];
  if (pipe2(reportPipe, O_CLOEXEC) != 0) return;
  if (pipe2(stopPipe, O_CLOEXEC) != 0) {
    close(reportPipe[0]);
    close(reportPipe[1]);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    close(reportPipe[0]);
    close(stopPipe[1]);
    const int out = reportPipe[1];
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    // Removes any old file at the path, since bind fails on an existing one.
    unlink(addr.sun_path);
    // Dropping to nobody between bind and listen gives root's reach for bind, while the listening
    // side holds nobody's credentials.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || !BecomeNobody() ||
        listen(fd, 4) != 0)
      _exit(1);
    WriteAll(out, "L", 1);
    // A connection, or the test saying it is done.
    pollfd waits[2] = {{fd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
    while (poll(waits, 2, -1) < 0) {
    }
    // Closing the stop pipe in Outcome wakes the poll with a hangup and no pending connection.
    if (!(waits[0].revents & POLLIN)) {
      WriteAll(out, "no connection", 13);
      _exit(0);
    }
    int client = accept(fd, nullptr, nullptr);
    char buf[64];
    ssize_t n = 0;
    pollfd waitData = {client, POLLIN, 0};
    if (client >= 0 && poll(&waitData, 1, 2000) > 0) n = read(client, buf, sizeof buf);
    WriteAll(out, "connected:", 10);
    if (n > 0) WriteAll(out, buf, static_cast<size_t>(n));
    _exit(0);
  }
  close(reportPipe[1]);
  close(stopPipe[0]);
  report_ = reportPipe[0];
  stop_ = stopPipe[1];
  if (pid_ < 0) return;
  char ready = 0;
  // Closing the parent's write end above lets this read see end-of-file if the child exits before
  // writing "L".
  listening_ = read(report_, &ready, 1) == 1 && ready == 'L';
}

std::string CForeignListener::Outcome() {
  if (stop_ >= 0) {
    close(stop_);
    stop_ = -1;
  }
  std::string text;
  if (report_ >= 0) {
    char buf[64];
    ssize_t n;
    while ((n = read(report_, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(report_);
    report_ = -1;
  }
  if (pid_ > 0) {
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  return text;
}

CForeignListener::~CForeignListener() { Outcome(); }

}  // namespace kvtest
