// The real program in a scratch folder, for end-to-end tests: the binary is
// copied beside a config.ini (the program reads the one beside itself), run
// with one argument or none, its standard output and error captured in a
// file, and stopped with a signal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tesmora::testing {

class AgentProcess {
 public:
  // dir: the folder that holds (or will hold) config.ini. The binary is copied
  // there as "tesmora".
  AgentProcess(std::string binary, std::string dir);
  ~AgentProcess();  // SIGKILLs a process still running

  // Starts the program with the arguments. stdinPath: what standard input is
  // opened from ("/dev/null" by default; "" gives a pipe that is closed at once).
  // launcher: a command line the program is run under (each part execs the
  // next, so the pid stays the program's).
  void start(const std::vector<std::string>& args = {}, const std::string& stdinPath = "/dev/null",
             const std::vector<std::string>& extraEnv = {}, const std::vector<std::string>& launcher = {});

  // Runs to the end and returns the exit status (or -signal).
  int run(const std::vector<std::string>& args = {}, const std::string& stdinPath = "/dev/null",
          std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Waits until the captured output contains text; false on time-out.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Number of times text occurs in the captured output.
  int countInOutput(const std::string& text) const;
  std::string output() const;

  void signal(int sig);
  // Waits for the process to end; returns the exit status, -signal, or -1000
  // on time-out (the process is then killed).
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(40));
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  const std::string& dir() const { return dir_; }
  std::string exe() const { return dir_ + "/tesmora"; }

 private:
  std::string dir_;
  std::string outPath_;
  pid_t pid_ = -1;
};

// Waits until pred() holds, polling every 20 ms; false on time-out.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    struct timespec ts{0, 20 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  return pred();
}

// Every regular file below dir (relative paths, sorted).
std::vector<std::string> listFilesRecursive(const std::string& dir);

}  // namespace tesmora::testing
