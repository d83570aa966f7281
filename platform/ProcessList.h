#pragma once
// The processes of the system, read from /proc: the stand-in for a process snapshot.
#include <string>
#include <vector>

namespace platform {

struct ProcessEntry {
  int pid = 0;
  // File name of the program the process runs (the basename of its executable), or, when that
  // cannot be read (another user's process), the kernel's short name of the process.
  std::wstring exeName;
  // The executable's full path; empty when it cannot be read.
  std::wstring exePath;
  // The user it runs as; -1 when unknown.
  long uid = -1;
  // Ended, waiting for its parent to collect it: it runs nothing any more.
  bool zombie = false;
};

std::vector<ProcessEntry> ListProcesses();

// Full path of the program file the process runs. False when it cannot be read: the process
// has ended or belongs to someone we may not inspect.
bool GetProcessImagePath(int pid, std::wstring& path);

// Some process of the system holds the folder or something below it: an open file, a mapped
// file or its working folder (read from /proc/<pid>/fd, maps and cwd, where we may read them).
// The folder is compared by its resolved path; a folder that does not exist is held by no one.
bool FolderInUse(const std::wstring& folder);

// SIGKILL. False with errno in `error`.
bool KillProcess(int pid, int& error);

}  // namespace platform
