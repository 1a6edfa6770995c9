// Line loggers without levels. Each line is "<prefix>YYYY/MM/DD hh:mm:ss message"
// in local time, ended by a line break. One message is one line: its control
// characters (a line break in a file name or a device text) are written as
// escapes ("\n", "\r", "\t", "\xNN"), so nothing from outside can start a line
// that looks like the agent's own. A message longer than 2,000 bytes (a device
// answer, a huge file name) is cut there with a marker that says how much was
// left out. A Logger
// writes to any of: standard output, standard error, an open file. Safe to
// use from many threads; lines never interleave.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tesmora {

class LogFile;

class Logger {
 public:
  // file may be null; toStdout/toStderr choose the console copies (stdout first).
  Logger(std::string prefix, bool toStdout, bool toStderr, std::FILE* file);
  // The same with the agent's log file (rotated, followed by path).
  Logger(std::string prefix, bool toStdout, bool toStderr, std::unique_ptr<LogFile> file);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void log(std::string_view message);

  // The program's own multi-line dumps (the request shown in a dry run or at
  // DEBUG level): line feeds are kept, every other control character is
  // escaped, and nothing is cut.
  void logBlock(std::string_view text);

  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) {
    if (writesSomewhere()) log(fmt::format(f, std::forward<Args>(args)...));
  }

  bool writesSomewhere() const { return toStdout_ || toStderr_ || file_ != nullptr || logFile_ != nullptr; }

  // The agent's log prefix.
  static constexpr const char* kAgentPrefix = "[Kelto-Agent] ";

 private:
  void write(std::string_view message);

  std::string prefix_;
  bool toStdout_;
  bool toStderr_;
  std::FILE* file_;
  std::unique_ptr<LogFile> logFile_;
  std::mutex mu_;  // one line written whole at a time: the writes to the console and the file
};

// The start-up logger: standard error, no prefix.
Logger& startupLogger();

}  // namespace tesmora
