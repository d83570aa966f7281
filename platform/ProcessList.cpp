/*
 * Reads /proc to list processes, to tell whether any process holds a folder, to find a process's
 * executable and to kill a process. Each process is a decimal-named directory of /proc. ReadLink,
 * StatName and MapsHold read one pid's links, stat line and maps. When a process ends or denies
 * access during a scan, the read simply fails. That failure counts as "not held" or as a missing
 * field, never as an error.
 */
#include "ProcessList.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>

#include "Encoding.h"
#include "FileSystem.h"

namespace platform {

namespace {

bool ReadLink(const std::string& link, std::string& target) {
  char buf[4096];
  ssize_t n = readlink(link.c_str(), buf, sizeof buf);
  // readlink adds no terminating NUL. A result that fills the buffer may be cut short, so it is
  // refused.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return false;
  target.assign(buf, static_cast<size_t>(n));
  return true;
}

// The command name of /proc/<pid>/stat (between the first "(" and the last ")") and the state
// letter after it.
std::string StatName(int pid, char* state = nullptr) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::string();
  // The name may itself contain ')', so the last one is used. For "12 (a) b) S 1", the name is "a)
  // b" and the state is 'S', two characters after ')'.
  size_t open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::string();
  if (state && close + 2 < line.size()) *state = line[close + 2];
  return line.substr(open + 1, close - open - 1);
}

bool IsUnder(const std::string& path, const std::string& folder) {
  // Under any other folder, the prefix must end at a '/' boundary, so "/opt/apple" is not under
  // "/opt/app".
  if (folder == "/") return !path.empty() && path[0] == '/';
  return path.compare(0, folder.size(), folder) == 0 && (path.size() == folder.size() || path[folder.size()] == '/');
}

// The file names of a maps file: the sixth field, when it is a path.
bool MapsHold(const std::string& mapsFile, const std::string& folder) {
  std::ifstream in(mapsFile);
  std::string line;
  while (std::getline(in, line)) {
    // Anonymous mappings and lines such as "[heap]" have no " /" and are skipped.
    size_t slash = line.find(" /");
    if (slash == std::string::npos) continue;
    std::string path = line.substr(slash + 1);
    const std::string deleted = " (deleted)";
    // The kernel adds " (deleted)" to unlinked files; that suffix is removed before comparing.
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
      path.resize(path.size() - deleted.size());
    if (IsUnder(path, folder)) return true;
  }
  return false;
}

}  // namespace

bool FolderInUse(const std::wstring& folder) {
  char resolved[PATH_MAX];
  // realpath resolves links and fails for a missing folder. The /proc links are compared with this
  // resolved form.
  if (!realpath(ToUtf8(folder).c_str(), resolved)) return false;
  const std::string target(resolved);
  for (const auto& entry : ListDirectory(L"/proc")) {
    const std::string pid = ToUtf8(entry.name);
    // Entries that are not all digits, such as "self", are not processes.
    if (!entry.isDirectory || pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string dir = "/proc/" + pid;
    std::string link;
    // A link that cannot be read (no permission, or the process has ended) is just skipped.
    if (ReadLink(dir + "/cwd", link) && IsUnder(link, target)) return true;
    for (const auto& fd : ListDirectory(FromUtf8(dir + "/fd"))) {
      if (ReadLink(dir + "/fd/" + ToUtf8(fd.name), link) && IsUnder(link, target)) return true;
    }
    if (MapsHold(dir + "/maps", target)) return true;
  }
  return false;
}

std::vector<ProcessEntry> ListProcesses() {
  std::vector<ProcessEntry> list;
  for (const auto& entry : ListDirectory(L"/proc")) {
    if (!entry.isDirectory || entry.name.empty()) continue;
    std::string digits = ToUtf8(entry.name);
    if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcessEntry p;
    p.pid = std::atoi(digits.c_str());
    char state = '?';
    const std::string statName = StatName(p.pid, &state);
    // When stat cannot be read, the state stays '?', so the process does not count as a zombie.
    p.zombie = state == 'Z';
    struct stat st {};
    // The owner of /proc/<pid> is the user the process runs as.
    if (stat(("/proc/" + digits).c_str(), &st) == 0) p.uid = static_cast<long>(st.st_uid);
    std::wstring path;
    if (GetProcessImagePath(p.pid, path)) {
      p.exeName = BaseName(path);
      p.exePath = path;
    } else {
      p.exeName = FromUtf8(statName);
    }
    if (p.pid > 0) list.push_back(p);
  }
  return list;
}

bool GetProcessImagePath(int pid, std::wstring& path) {
  std::string target;
  if (!ReadLink("/proc/" + std::to_string(pid) + "/exe", target)) return false;
  path = FromUtf8(target);
  return true;
}

bool KillProcess(int pid, int& error) {
  error = 0;
  // kill with 0 or a negative pid signals process groups or every process, so such values are
  // refused.
  if (pid <= 0) {
    error = ESRCH;
    return false;
  }
  if (kill(pid, SIGKILL) != 0) {
    error = errno;
    return false;
  }
  return true;
}

}  // namespace platform
