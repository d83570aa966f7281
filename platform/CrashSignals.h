#pragma once
// The crash signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) and what a handler for them may
// use: every function marked async-signal-safe below neither allocates, locks, nor uses stdio,
// and works on what was prepared before the crash.
#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

using CrashSignalHandler = void (*)(int signal, siginfo_t* info, void* ucontext);

// Catches the crash signals on the alternate stack of the thread that crashes, and gives the
// calling thread its alternate stack. False (logged) when a signal could not be caught.
bool InstallCrashSignals(CrashSignalHandler handler);

// The calling thread's own alternate stack, so that even a stack overflow reaches the handler.
// Release it before the thread ends. Neither is needed on a thread that never crashes.
bool UseAlternateSignalStack();
void ReleaseAlternateSignalStack();
// The same for the life of a scope: the first line of every thread body we start.
class CThreadSignalStack {
 public:
  CThreadSignalStack() { UseAlternateSignalStack(); }
  ~CThreadSignalStack() { ReleaseAlternateSignalStack(); }
  CThreadSignalStack(const CThreadSignalStack&) = delete;
  CThreadSignalStack& operator=(const CThreadSignalStack&) = delete;
};

// Async-signal-safe: the signal's default action comes back and the signal is raised again on
// this thread, so the process ends with the signal's usual status once the handler returns.
void RestoreDefaultAndRaise(int signal);

// Async-signal-safe: the thread id, as the system numbers threads, and the thread's handle as
// the C++ library prints a thread's id (the logging library's "%thread").
long CurrentThreadId();
unsigned long CurrentThreadHandle();

// Local time taken safely in a handler: the offset from UTC is fixed once by
// PrepareSignalSafeClock (a change of daylight saving time during the run is not followed).
struct SignalSafeTime {
  int year, month, day, hour, minute, second, millisecond;
};
void PrepareSignalSafeClock();
SignalSafeTime SignalSafeLocalTime();

// A line of text built in a fixed buffer (async-signal-safe); text beyond the buffer is dropped.
class CSignalSafeText {
 public:
  CSignalSafeText& Add(const char* text);
  CSignalSafeText& Add(const char* text, size_t length);
  CSignalSafeText& AddNumber(long long value);
  CSignalSafeText& AddPadded(unsigned value, int width);
  const char* data() const { return text_; }
  size_t size() const { return size_; }

 private:
  char text_[1024];
  size_t size_ = 0;
};

// Async-signal-safe writes and file creation. CreateFreshFile replaces an earlier file of that
// name and creates the new one exclusively (never through a link), private to us; -1 with
// `error` when it cannot.
bool WriteAllTo(int fd, const char* data, size_t size);
int CreateFreshFile(const char* path, int& error);
void CloseDescriptor(int fd);
// Not in a handler: the log file opened again for lines appended after a crash (never through
// a link); -1 when it cannot be.
int OpenForAppending(const std::string& path);
// Async-signal-safe: this thread sleeps until the process ends.
[[noreturn]] void SleepUntilProcessEnds();

// Our own executable started detached and hidden with fixed arguments, prepared beforehand and
// started from a handler: standard streams on /dev/null, a session of its own.
class CPreparedSelfStart {
 public:
  // Not safe in a handler; replaces an earlier preparation.
  void Prepare(const std::vector<std::string>& args);
  bool Prepared() const { return argc_ > 0; }
  // Async-signal-safe. True when the copy was started.
  bool Start() const;

 private:
  char storage_[4096];
  char* argv_[8];
  int argc_ = 0;
};

}  // namespace platform

// The crash test's invalid memory access, in a function of its own so that it stands out in
// the dump's backtrace.
void CrashTestInvalidAccess();
