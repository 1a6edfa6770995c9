// Ending the process from a console path, and the terminal test.
#pragma once

#include <string_view>

#include <fmt/format.h>

#include "common/logger.h"

namespace tesmora {

// True when standard input is a terminal. Not any character device: a service
// started with /dev/null as input has nobody to answer a question.
bool isInteractive();

// When interactive: an empty line, then "Pritisnite Enter za izlaz... " and a
// wait for one line of input. Otherwise nothing.
void pauseForExit();

// Logs the line (start-up logger, or the given logger), pauses, exits with 1.
[[noreturn]] void fatalLine(Logger* logger, std::string_view line);

template <class... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> f, Args&&... args) {
  fatalLine(nullptr, fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
[[noreturn]] void agentFatalf(Logger* logger, fmt::format_string<Args...> f, Args&&... args) {
  fatalLine(logger, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace tesmora
