/*
 * Logs a fatal line, holds an interactive terminal until Enter, then ends the process.
 */
#include "ops/console.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace tesmora {

bool isInteractive() { return ::isatty(STDIN_FILENO) == 1; }

void pauseForExit() {
  if (!isInteractive()) return;
  std::fputs("\nPritisnite Enter za izlaz... ", stdout);
  std::fflush(stdout);
  char c;
  // End of input or a read error also ends the wait.
  while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
  }
}

void fatalLine(Logger* logger, std::string_view line, int status) {
  (logger ? *logger : startupLogger()).error(line);
  pauseForExit();
  // _Exit runs no destructors and may drop buffered output, so flush all streams first.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace tesmora
