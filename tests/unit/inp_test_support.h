// Shared pieces of the INP tests, benchmark and fuzz target: a configuration
// with the shipped defaults, and a logger whose lines a test can read.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include <unistd.h>

#include "common/logger.h"
#include "config/config.h"

namespace tesmora::testing {

// The configuration as loaded from a file that sets only the required keys,
// so every invoice setting (labels, rates, character mapping, ...) has the
// value the program ships with. Throws when it cannot be loaded.
inline Config inpDefaults() {
  char path[] = "/tmp/tesmora-inp-config-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  const std::string text = "[Paths]\nWatchDir = /tmp/inbox\n[API]\nBearerToken = secret-token\n";
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  auto cfg = written ? loadConfig(path) : fail("write failed");
  ::unlink(path);
  if (!cfg) throw std::runtime_error("default configuration: " + cfg.error().text);
  return *cfg;
}

// A logger writing into memory; text() is everything logged so far.
class CapturedLog {
 public:
  CapturedLog() : log_("", false, false, open_memstream(&buf_, &size_)) {}
  ~CapturedLog() = default;

  Logger& logger() { return log_; }
  std::string text() const { return buf_ ? std::string(buf_, size_) : std::string(); }
  int count(std::string_view needle) const {
    std::string t = text();
    int n = 0;
    for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + needle.size())) ++n;
    return n;
  }

 private:
  struct Freer {
    char** p;
    ~Freer() { std::free(*p); }
  };
  char* buf_ = nullptr;
  size_t size_ = 0;
  Freer freer_{&buf_};  // runs after the logger has closed the stream
  Logger log_;
};

}  // namespace tesmora::testing
