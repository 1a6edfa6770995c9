// Line loggers. Each line is "<prefix>YYYY/MM/DD hh:mm:ss message" in local
// time, ended by a line break. Every line has a priority (error, warning or
// the rest) chosen by what it reports: a failed file is an error, a retry a
// warning. The priority shows only where the journal reads the console: when
// JOURNAL_STREAM names the stream (standard output or error), each line
// there is "<N><prefix>message" (N = 3 error, 4 warning, 6 the rest) without
// the time the journal keeps anyway; to a terminal, a pipe or a file the line
// stays as it is. One message is one line: its control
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

// syslog's numbers, as the journal reads them in a "<N>" line prefix.
enum class Priority { Error = 3, Warning = 4, Info = 6 };

// True when JOURNAL_STREAM ("<device>:<inode>") names the file open at fd.
bool isJournalStream(int fd);

class Logger {
 public:
  // file may be null; toStdout/toStderr choose the console copies (stdout first).
  Logger(std::string prefix, bool toStdout, bool toStderr, std::FILE* file);
  // The same with the agent's log file (rotated, followed by path).
  Logger(std::string prefix, bool toStdout, bool toStderr, std::unique_ptr<LogFile> file);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void log(std::string_view message) { log(Priority::Info, message); }
  void log(Priority priority, std::string_view message);
  void error(std::string_view message) { log(Priority::Error, message); }
  void warning(std::string_view message) { log(Priority::Warning, message); }

  // The program's own multi-line dumps (the request shown in a dry run or at
  // DEBUG level): line feeds are kept, every other control character is
  // escaped, and nothing is cut.
  void logBlock(std::string_view text);

  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) {
    if (writesSomewhere()) log(fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void errorf(fmt::format_string<Args...> f, Args&&... args) {
    if (writesSomewhere()) log(Priority::Error, fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void warningf(fmt::format_string<Args...> f, Args&&... args) {
    if (writesSomewhere()) log(Priority::Warning, fmt::format(f, std::forward<Args>(args)...));
  }

  bool writesSomewhere() const { return toStdout_ || toStderr_ || file_ != nullptr || logFile_ != nullptr; }

  // The agent's log prefix.
  static constexpr const char* kAgentPrefix = "[Kelto-Agent] ";

 private:
  void write(Priority priority, std::string_view message);

  std::string prefix_;
  bool toStdout_;
  bool toStderr_;
  // Decided once, when the logger is made: the journal reads that stream.
  bool stdoutJournal_;
  bool stderrJournal_;
  std::FILE* file_;
  std::unique_ptr<LogFile> logFile_;
  std::mutex mu_;  // one line written whole at a time: the writes to the console and the file
};

// The start-up logger: standard error, no prefix.
Logger& startupLogger();

}  // namespace tesmora
