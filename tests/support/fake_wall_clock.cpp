#include "support/fake_wall_clock.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>

namespace tesmora::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDebianPath = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

// The libfaketime.so.1 that dpkg says the libfaketime package installed.
std::string fromPackageList() {
  std::FILE* list = ::popen("dpkg -L libfaketime 2>/dev/null", "r");
  if (list == nullptr) return {};
  std::string found;
  char line[4096];
  while (std::fgets(line, sizeof line, list) != nullptr) {
    std::string path(line);
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
    if (found.empty() && path.ends_with("/libfaketime.so.1") && fs::is_regular_file(path)) found = path;
  }
  ::pclose(list);
  return found;
}

}  // namespace

FakeWallClock::FakeWallClock(std::string dir) : file_(std::move(dir) + "/faketime-offset") { step("+0"); }

std::string FakeWallClock::library() {
  static const std::string path = [] {
    std::error_code ec;
    if (fs::is_regular_file(kDebianPath, ec)) return std::string(kDebianPath);
    return fromPackageList();
  }();
  return path;
}

std::vector<std::string> FakeWallClock::env() const {
  const std::string lib = library();
  if (lib.empty()) throw std::runtime_error(kMissing);
  const char* preload = std::getenv("LD_PRELOAD");
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {
      "LD_PRELOAD=" + lib + (preload && *preload ? ":" + std::string(preload) : ""),
      "FAKETIME_TIMESTAMP_FILE=" + file_,
      // The file is read again at every reading of the clock (the default
      // cache keeps its content for 10 s, so a step would come late).
      "FAKETIME_NO_CACHE=1",
      // The steady clock stays real: the waits that must not follow the wall
      // clock are measured on it.
      "FAKETIME_DONT_FAKE_MONOTONIC=1",
      // File times stay the kernel's: no file is moved in time by a step.
      "NO_FAKE_STAT=1",
      // A program built with ASan must accept a library preloaded ahead of
      // its runtime; the test's own options are kept.
      "ASAN_OPTIONS=" + (asan && *asan ? std::string(asan) + ":" : std::string()) + "verify_asan_link_order=0",
  };
}

void FakeWallClock::step(const std::string& offset) {
  static const std::regex kOffset(R"([+-](0|[0-9]+[smhdy]))");
  if (!std::regex_match(offset, kOffset)) {
    throw std::invalid_argument("not a libfaketime offset: \"" + offset + "\"");
  }
  const std::string fresh = file_ + ".new";
  {
    std::ofstream out(fresh, std::ios::trunc);
    out << offset << "\n";
    if (!out.flush()) throw std::runtime_error("cannot write " + fresh);
  }
  fs::rename(fresh, file_);
  offset_ = offset;
}

void FakeWallClock::removeLeftovers(pid_t pid) {
  const std::string id = std::to_string(pid);
  std::error_code ec;
  fs::remove("/dev/shm/faketime_shm_" + id, ec);
  fs::remove("/dev/shm/sem.faketime_sem_" + id, ec);
}

}  // namespace tesmora::testing
