#pragma once
// The one way this process starts another program. The child gets exactly standard input, output
// and error: every other descriptor of ours (log file, sockets, pipes, certificate files, whatever
// a library opened without close-on-exec) is closed at exec. Signals start at their defaults with
// an empty mask, whatever this process ignores or blocks.
#include <string>
#include <vector>

namespace platform {

struct SpawnRequest {
  // argv[0]; also what is executed when `programFd` is -1.
  std::string program;
  // An open descriptor of the program file: the child executes exactly this file, whatever its
  // path names by then. -1: execute `program` by path.
  int programFd = -1;
  std::vector<std::string> args;  // after argv[0]
  std::string workDir;            // empty: ours
  // A new session, standard streams on /dev/null, and an intermediate process so that the program
  // is re-parented to init and never becomes our zombie.
  bool detach = false;
  // Descriptors that become the program's standard input, output and error; -1 keeps ours.
  int stdinFd = -1, stdoutFd = -1, stderrFd = -1;
};

// Starts the program. Returns its process id (0 for a detached start, whose id we never learn),
// or -1 with the errno value in `error` when it could not be executed.
int Spawn(const SpawnRequest& request, int& error);

}  // namespace platform
