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

// EX_CONFIG: the program is not configured (config.ini was just written with
// its defaults, or cannot be read, or is invalid). The unit names it in
// RestartPreventExitStatus=, so systemd shows the failure and does not
// restart a program that would only fail the same way.
inline constexpr int kExitNotConfigured = 78;

// Logs the line as an error (start-up logger, or the given logger), pauses,
// exits with status (1 unless told).
[[noreturn]] void fatalLine(Logger* logger, std::string_view line, int status = 1);

template <class... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> f, Args&&... args) {
  fatalLine(nullptr, fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
[[noreturn]] void agentFatalf(Logger* logger, fmt::format_string<Args...> f, Args&&... args) {
  fatalLine(logger, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace tesmora
