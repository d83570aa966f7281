/*
 * Lets a handler deal with a crash signal without allocating or locking: the crash signals are
 * routed to it on a per-thread alternate stack, and it can then read the clock, format text, write
 * files and restart the program. Whatever a handler cannot do is done beforehand. The alternate
 * stack is mapped per thread. PrepareSignalSafeClock stores the UTC offset.
 * CPreparedSelfStart::Prepare copies the restart's arguments into fixed storage. A handler can
 * build lines with CSignalSafeText, write them with WriteAllTo, call Start, and end with
 * RestoreDefaultAndRaise so the process exits with the signal's status.
 */
#include "CrashSignals.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cerrno>
#include <cstring>

#include "PlatformLog.h"

extern char** environ;

namespace platform {

namespace {

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// Room for the handler and the dump helper's frames (the helper starts on a copy of this stack).
constexpr size_t kAltStackSize = 128 * 1024;

// This thread's mapped alternate stack, or null; thread-local, so each thread maps and releases
// its own, and a repeated UseAlternateSignalStack on one thread does nothing.
thread_local void* t_altStack = nullptr;
// Seconds east of UTC, written only by PrepareSignalSafeClock; stays 0 (UTC) until then.
long g_utcOffsetSeconds = 0;

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(long long days, int& year, int& month, int& day) {
  // Worked example, days 0: days becomes 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, so
  // day 1, month 1 and year 369 + 1600 + 1 = 1970. Years run from March here, so mp 10 and 11 are
  // January and February of the following year.
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long doe = days - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

}  // namespace

bool InstallCrashSignals(CrashSignalHandler handler) {
  UseAlternateSignalStack();
  struct sigaction action {};
  action.sa_sigaction = handler;
  // SA_ONSTACK runs the handler on the faulting thread's alternate stack when it has one; without
  // SA_NODEFER the caught signal stays blocked while the handler runs.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  bool all = true;
  for (int signal : kCrashSignals) {
    if (sigaction(signal, &action, nullptr) != 0) {
      PlatformLog(" Crash signal " + std::to_string(signal) + " not caught: " + std::strerror(errno));
      // Keeps going so the remaining signals are still caught; the result is false when any one
      // failed.
      all = false;
    }
  }
  return all;
}

bool UseAlternateSignalStack() {
  if (t_altStack) return true;
  void* stack = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return false;
  stack_t ss{};
  ss.ss_sp = stack;
  ss.ss_size = kAltStackSize;
  // On failure the fresh mapping is unmapped again, and t_altStack stays null so a later call
  // retries.
  if (sigaltstack(&ss, nullptr) != 0) {
    munmap(stack, kAltStackSize);
    return false;
  }
  t_altStack = stack;
  return true;
}

void ReleaseAlternateSignalStack() {
  if (!t_altStack) return;
  stack_t ss{};
  ss.ss_flags = SS_DISABLE;
  // Unmapped only when the kernel accepted the disable, as a stack still in use must stay mapped;
  // the pointer is cleared either way.
  if (sigaltstack(&ss, nullptr) == 0) munmap(t_altStack, kAltStackSize);
  t_altStack = nullptr;
}

void RestoreDefaultAndRaise(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  // The default action must be back before the raise, or the raised signal would enter the handler
  // again.
  sigaction(signal, &action, nullptr);
  // Pending while the handler runs (the signal is blocked there), delivered as it returns; a
  // fault would come again anyway, but a signal sent from outside would not.
  syscall(SYS_tgkill, syscall(SYS_getpid), syscall(SYS_gettid), signal);
}

long CurrentThreadId() { return syscall(SYS_gettid); }

unsigned long CurrentThreadHandle() { return static_cast<unsigned long>(pthread_self()); }

void PrepareSignalSafeClock() {
  time_t now = time(nullptr);
  struct tm local {};
  // localtime_r may read time-zone data and lock, so the offset is taken here, outside any
  // handler.
  if (localtime_r(&now, &local)) g_utcOffsetSeconds = local.tm_gmtoff;
}

SignalSafeTime SignalSafeLocalTime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  long long seconds = static_cast<long long>(now.tv_sec) + g_utcOffsetSeconds;
  // Floor division keeps inDay within 0..86399 before the epoch: seconds -1 gives days -1 and
  // inDay 86399, 23:59:59 of the day before.
  long long days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  long long inDay = seconds - days * 86400;
  SignalSafeTime t{};
  CivilFromDays(days, t.year, t.month, t.day);
  t.hour = static_cast<int>(inDay / 3600);
  t.minute = static_cast<int>(inDay / 60 % 60);
  t.second = static_cast<int>(inDay % 60);
  t.millisecond = static_cast<int>(now.tv_nsec / 1000000);
  return t;
}

CSignalSafeText& CSignalSafeText::Add(const char* text, size_t length) {
  // Text past the 1024-byte buffer is cut off; size_ never exceeds it, and the text is not
  // NUL-terminated, so readers use size().
  size_t room = sizeof text_ - size_;
  if (length > room) length = room;
  std::memcpy(text_ + size_, text, length);
  size_ += length;
  return *this;
}

CSignalSafeText& CSignalSafeText::Add(const char* text) { return Add(text, std::strlen(text)); }

CSignalSafeText& CSignalSafeText::AddNumber(long long value) {
  char digits[24];
  int n = 0;
  // Negating in unsigned arithmetic also handles the most negative value; 24 places hold its 20
  // digits.
  unsigned long long v = value < 0 ? 0ull - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (value < 0) Add("-", 1);
  while (n > 0) Add(&digits[--n], 1);
  return *this;
}

CSignalSafeText& CSignalSafeText::AddPadded(unsigned value, int width) {
  char digits[16];
  // Fills exactly width places from the right, zero-padded, dropping higher digits: 7 with width 3
  // gives 007, 1234 with width 2 gives 34.
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return Add(digits, static_cast<size_t>(width));
}

bool WriteAllTo(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int CreateFreshFile(const char* path, int& error) {
  // The old name is removed so O_EXCL can succeed; O_EXCL with O_NOFOLLOW then refuses anything
  // placed under the name in between.
  unlink(path);
  int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  error = fd < 0 ? errno : 0;
  return fd;
}

void CloseDescriptor(int fd) { close(fd); }

int OpenForAppending(const std::string& path) {
  return open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
}

void SleepUntilProcessEnds() {
  for (;;) pause();
}

void CPreparedSelfStart::Prepare(const std::vector<std::string>& args) {
  // Zeroed first, so an overflow below also cancels an earlier preparation and Start refuses.
  argc_ = 0;
  size_t used = 0;
  int count = 0;
  const std::string self = "/proc/self/exe";
  std::vector<std::string> all{self};
  all.insert(all.end(), args.begin(), args.end());
  for (const std::string& a : all) {
    // count + 1 keeps a slot for the closing null, so at most 7 entries fit, self included;
    // storage_ must hold every string with its terminator.
    if (count + 1 >= static_cast<int>(sizeof argv_ / sizeof argv_[0]) || used + a.size() + 1 > sizeof storage_) {
      PlatformLog(" Restart after a crash not prepared: arguments too long");
      return;
    }
    std::memcpy(storage_ + used, a.c_str(), a.size() + 1);
    argv_[count++] = storage_ + used;
    used += a.size() + 1;
  }
  argv_[count] = nullptr;
  argc_ = count;
}

bool CPreparedSelfStart::Start() const {
  if (argc_ == 0) return false;
  // The child reports a failed exec through this pipe; a successful exec closes it.
  int report[2];
  // Both ends are close-on-exec, so a successful execve closes the child's write end.
  if (pipe2(report, O_CLOEXEC) != 0) return false;
  // A raw clone: the library's fork handlers (which take locks) do not run.
  long child = syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr);
  if (child == 0) {
    close(report[0]);
    // The crash signal is blocked in the handler, and a blocked mask survives exec.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    setsid();
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
    }
    execve(argv_[0], argv_, environ);
    int error = errno;
    WriteAllTo(report[1], reinterpret_cast<const char*>(&error), sizeof error);
    _exit(127);
  }
  // The parent drops its write end, or read would never see end of file after a successful exec.
  close(report[1]);
  if (child < 0) {
    close(report[0]);
    return false;
  }
  int error = 0;
  ssize_t n;
  while ((n = read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  // Zero bytes read means the exec succeeded; an errno sent by the child or a read error gives
  // false.
  return n == 0;
}

}  // namespace platform

// Kept out of line and its store kept, so that the fault happens in this very function.
__attribute__((noinline, noclone)) void CrashTestInvalidAccess() {
  // The pointer is read back, so the compiler can neither see through it nor drop the store.
  int* volatile invalid = reinterpret_cast<int*>(static_cast<uintptr_t>(0x10));
  *invalid = 1;
}
