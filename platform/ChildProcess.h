#pragma once
// Programs we start and wait for (the product's installer, the product itself): always an
// argument vector, never a shell, and only the standard streams inherited. A child still running when its owner lets go is left running
// and reaped in the background when it ends, so it never lingers as a zombie of ours.
#include <cstdint>
#include <string>
#include <vector>

#include "Spawn.h"

namespace platform {

class CChildProcess {
 public:
  CChildProcess() = default;
  ~CChildProcess();
  CChildProcess(const CChildProcess&) = delete;
  CChildProcess& operator=(const CChildProcess&) = delete;

  // Starts `program` with argv[0] = program and the given arguments, in `workDir` (empty: ours),
  // with our environment. False with the errno value in `error` when it cannot be executed.
  bool Start(const std::wstring& program, const std::vector<std::wstring>& args, const std::wstring& workDir,
             int& error);
  // The same for the program file open at `programFd`: exactly that file runs, whatever its path
  // names by now (argv[0] = name). The file must be a binary: an interpreter would need a path.
  bool StartFromDescriptor(int programFd, const std::wstring& name, const std::vector<std::wstring>& args,
                           const std::wstring& workDir, int& error);

  // The same for a request of our own making (standard streams handed over, for example).
  bool Start(const SpawnRequest& request, int& error);

  int pid() const { return pid_; }
  // Readable once the process has ended; -1 on kernels without process descriptors.
  int pidfd() const { return pidfd_; }
  bool started() const { return pid_ > 0; }
  bool ended() const { return ended_; }

  // Waits at most timeoutMs for the end. True when the process has ended.
  bool Wait(uint32_t timeoutMs);
  // Exit status once ended: the exit code, or 128 + signal number when it was killed.
  int exitCode() const { return exitCode_; }

  // SIGKILL; the end is then collected by Wait. False with errno in `error`.
  bool Kill(int& error);

  // Stop owning the process: if it still runs, it is left running and reaped when it ends.
  void Release();

 private:
  bool StartImage(const std::wstring& program, int programFd, const std::vector<std::wstring>& args,
                  const std::wstring& workDir, int& error);
  bool Reap(bool block);

  int pid_ = -1;
  int pidfd_ = -1;
  bool ended_ = false;
  int exitCode_ = -1;
};

// Lets the owner execute the open file (a downloaded program arrives without the permission).
// False with errno in `error` when the permission cannot be set.
bool EnsureExecutable(int fd, int& error);

}  // namespace platform
