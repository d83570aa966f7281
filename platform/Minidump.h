#pragma once
// A minidump of this process, written from a crash signal's handler.
//
// The dump is the portable minidump layout that debuggers open for Linux processes: system
// information, every thread with its registers and a window of its stack, the exception (the
// signal), the mapped ELF modules with their build ids, the stacks as a memory list, and the
// process's maps, status and command line as text streams.
//
// Writing it must not allocate, lock or touch stdio: the crash may have happened inside malloc
// or with any lock held. The handler starts a helper process (a raw clone, so no fork handlers
// run) that stops the other threads with ptrace, reads their registers and stacks from the
// crashed process, writes the file and exits; the handler waits for it, within a limit.
#include <signal.h>

namespace platform {

// Once, on an ordinary thread, before any crash: the system facts a dump carries (CPU, kernel
// release, processor count), read now because reading them later is not safe in a handler.
void PrepareMinidump();

// From a signal handler (async-signal-safe): writes the dump of this process into `fd`, which
// must be empty and open for writing. The crashing thread's registers come from `ucontext`;
// `signal` and `info` fill the exception. Waits at most `timeLimitMs` for the helper. True when
// the dump was written; otherwise `error` holds the reason as an errno value.
bool WriteMinidumpFromSignal(int fd, int signal, const siginfo_t* info, const void* ucontext, int timeLimitMs,
                             int& error);

}  // namespace platform
