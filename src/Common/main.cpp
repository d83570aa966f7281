#include <cstring>
#include <string>
#include <vector>

#include "Common/QuietMode.h"
#include "Common/wWndMain.h"
#include "util/Helpers.h"

int main(int argc, char** argv) {
  // An unattended install keeps its arguments apart: a folder may hold blanks or a text that
  // looks like a maintenance switch, and is never searched for one.
  if (argc > 1 && std::strcmp(argv[1], "--quiet") == 0) return QuietMain(std::vector<std::string>(argv + 2, argv + argc));
  // The installer examines its command line as one text.
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  return wWinMain(Utf8ToWide(line));
}
