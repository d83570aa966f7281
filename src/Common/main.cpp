#include <string>

#include "Common/wWndMain.h"
#include "util/Helpers.h"

int main(int argc, char** argv) {
  // The installer examines its command line as one text.
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  return wWinMain(Utf8ToWide(line));
}
