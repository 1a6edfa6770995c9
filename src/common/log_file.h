// The agent's log file: appended to by path, rotated by size, and reopened
// when it was moved or deleted from outside.
//
// Rotation: before a line would take the file past maxBytes, the file is
// renamed to "<path>.1" (older ones move up: .1 → .2 → …), the oldest beyond
// maxBackups is removed, and a new file is opened under the path. So the file
// holds at most maxBytes, or one line when that line alone is larger; a line
// is never split and never lost (when the new file cannot be opened, writing
// goes on in the renamed one). maxBytes <= 0: never rotated. maxBackups <= 0:
// every old file is kept.
//
// Moved or deleted from outside (logrotate's move-and-create): the path is
// checked at most once per recheck interval, and before every rotation, and
// reopened when it no longer names the file held open. Another process
// writing the same file (a console command beside the service) is followed
// the same way.
//
// Between rechecks the file's size is counted from what this writer wrote,
// not asked of the file system for every line; another writer's lines are
// counted at the next recheck (before a rotation the file is always asked).
//
// Not thread safe: the Logger serialises writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tesmora {

class LogFile {
 public:
  struct Limits {
    int64_t maxBytes = 0;
    int64_t maxBackups = 0;
  };

  // Opens (creating with mode 0644) the file at path for appending; fails
  // with "open <path>: <cause>".
  static Result<std::unique_ptr<LogFile>> open(std::string path, Limits limits,
                                               std::chrono::milliseconds recheck = std::chrono::seconds(1));
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Appends text (one or more whole lines) in one piece; write errors are
  // dropped, as a log cannot report its own failure.
  void write(std::string_view text);

 private:
  LogFile(std::string path, Limits limits, std::chrono::milliseconds recheck, int fd);
  void followPath(bool now);
  void reopen();
  void rotate(std::size_t incoming);
  bool fits(std::size_t incoming);
  std::string numbered(int64_t n) const;
  std::vector<int64_t> backupNumbers() const;  // N of every "<file>.N" beside the file

  const std::string path_;
  const Limits limits_;
  const std::chrono::milliseconds recheck_;
  std::chrono::steady_clock::time_point lastCheck_;
  int fd_;
  int64_t size_ = -1;  // the held file's size as last counted; -1: not known
};

}  // namespace tesmora
