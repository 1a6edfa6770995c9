// What a logger writes to standard output while JOURNAL_STREAM names it (the
// journal's "<N>" priority prefixes included), for tests of which priority a
// line gets. The process's standard output is borrowed while write runs.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "common/files.h"
#include "common/logger.h"
#include "support/temp_dir.h"

namespace tesmora::testing {

// With journal false JOURNAL_STREAM names another file, so the stream is not
// the journal's; *file gets the log file's copy.
inline std::string onStdout(bool journal, const std::function<void(Logger&)>& write, std::string* file = nullptr) {
  TempDir dir;
  const std::string path = dir.file("stdout");
  std::FILE* out = std::fopen(path.c_str(), "w");
  struct stat st{};
  ::fstat(::fileno(out), &st);
  const std::string named = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + (journal ? 0 : 1));
  std::fflush(stdout);
  const int saved = ::dup(1);
  ::dup2(::fileno(out), 1);
  ::setenv("JOURNAL_STREAM", named.c_str(), 1);
  char* buf = nullptr;
  std::size_t size = 0;
  {
    Logger log("[P] ", true, false, open_memstream(&buf, &size));
    write(log);
  }
  ::unsetenv("JOURNAL_STREAM");
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  std::fclose(out);
  if (file) *file = std::string(buf, size);
  std::free(buf);
  return readFile(path).value_or("");
}

}  // namespace tesmora::testing
