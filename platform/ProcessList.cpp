#include "ProcessList.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "Encoding.h"
#include "FileSystem.h"

namespace platform {

namespace {

bool ReadLink(const std::string& link, std::string& target) {
  char buf[4096];
  ssize_t n = readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return false;
  target.assign(buf, static_cast<size_t>(n));
  return true;
}

// The command name of /proc/<pid>/stat: between the first "(" and the last ")".
std::string StatName(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::string();
  size_t open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::string();
  return line.substr(open + 1, close - open - 1);
}

}  // namespace

std::vector<ProcessEntry> ListProcesses() {
  std::vector<ProcessEntry> list;
  for (const auto& entry : ListDirectory(L"/proc")) {
    if (!entry.isDirectory || entry.name.empty()) continue;
    std::string digits = ToUtf8(entry.name);
    if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcessEntry p;
    p.pid = std::atoi(digits.c_str());
    std::wstring path;
    if (GetProcessImagePath(p.pid, path)) p.exeName = BaseName(path);
    else p.exeName = FromUtf8(StatName(p.pid));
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
