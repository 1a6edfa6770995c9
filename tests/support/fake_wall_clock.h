// A wall clock that a test steps while the program it started runs: the
// program runs under libfaketime (LD_PRELOAD), whose offset from the real
// time is read from a file of the test's folder at every reading of the
// clock, so a step reaches the running process at its next reading.
//
//   if (FakeWallClock::library().empty()) GTEST_SKIP() << FakeWallClock::kMissing;
//   FakeWallClock clock(dir.path());               // "+0": the real time
//   agent.start({}, "/dev/null", clock.env());
//   clock.step("+2h");                             // the agent's wall clock is 2 h ahead from now on
//   clock.step("-1h");                             // ... and then 1 h behind the real time
//
// Only the wall clock moves: the steady clock (CLOCK_MONOTONIC) stays real,
// and so do the times of files (stat is not faked): a file keeps the time
// the kernel gave it, as the files written before a real step of the clock
// do. A step is an offset from the real time, not from the last step.
//
// libfaketime keeps a shared-memory segment per process (/dev/shm, named by
// the pid) and removes it when the process exits normally; removeLeftovers
// clears it after a process that was killed.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tesmora::testing {

class FakeWallClock {
 public:
  // The reason a test gives when it skips for want of libfaketime.
  static constexpr const char* kMissing = "libfaketime is not installed (Debian package faketime)";

  // dir: a folder of the test, where the offset file is kept. Starts at "+0".
  explicit FakeWallClock(std::string dir);

  // The path of libfaketime.so.1, found at run time; empty when it is not
  // installed.
  static std::string library();

  // The environment entries a program is started with (AgentProcess::start's
  // extraEnv): the library preloaded ahead of any LD_PRELOAD of the test's
  // own environment, the offset file, no caching of its content, the
  // monotonic clock and file times left real.
  std::vector<std::string> env() const;

  // Sets the program's wall clock to the real time plus offset: "+0", "+2h",
  // "-1h", "+90s", "-3d" (a sign, digits and one of s m h d y, or "+0").
  // Throws std::invalid_argument for anything else, which libfaketime would
  // read as something other than an offset. The file is replaced in one
  // step, so the program never reads half of it.
  void step(const std::string& offset);
  const std::string& offset() const { return offset_; }
  const std::string& file() const { return file_; }

  // Removes libfaketime's shared memory of an ended process of pid that did
  // not exit normally (killed); nothing when there is none.
  static void removeLeftovers(pid_t pid);

 private:
  std::string file_;
  std::string offset_;
};

}  // namespace tesmora::testing
