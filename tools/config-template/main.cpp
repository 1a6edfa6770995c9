// Prints the default config.ini with its folders under the given data folder:
// the file the package installs as /etc/tesmora/config.ini, so the shipped
// file is always the program's own default.
// Usage: tesmora-config-template DATA_FOLDER
#include <cstdio>

#include "common/timefmt.h"
#include "config/default_config.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: tesmora-config-template DATA_FOLDER\n", stderr);
    return 2;
  }
  const std::string text = tesmora::defaultConfigText(argv[1], tesmora::systemNow());
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : 1;
}
