// What the whole-agent benchmarks share: the agent's config.ini, starting the
// real program and other programs, reading a process's CPU time, and where
// their folders go.
#pragma once

#include <linux/magic.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/agent_process.h"
#include "support/temp_dir.h"

namespace tesmora::bench {

// service: more [Service] keys ("MaxConcurrent=8\n").
inline std::string config(const std::string& dir, const std::string& endpoint, const std::string& service = "",
                          int timeoutSeconds = 30) {
  return "[Paths]\nWatchDir=" + dir + "/Inbox\nArchiveDir=" + dir + "/Archive\nErrorDir=" + dir +
         "/Error\nProcessingDir=" + dir + "/Processing\n[API]\nEndpoint=" + endpoint +
         "\nBearerToken=bench-token-0123456789\nTimeout=" + std::to_string(timeoutSeconds) +
         "\n[Logging]\nFilePath=" + dir + "/Logs/agent.log\nConsole=no\n[Service]\nPollInterval=60\n" + service +
         "[Telemetry]\nEnabled=no\n";
}

// A process's utime + stime in seconds, from /proc.
inline double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string tok;
  long utime = 0, stime = 0;
  for (int i = 3; rest >> tok; ++i) {
    if (i == 14) utime = std::stol(tok);
    if (i == 15) {
      stime = std::stol(tok);
      break;
    }
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Runs argv (searched in PATH), its standard output on stdoutFd when >= 0.
inline pid_t spawn(const std::vector<std::string>& argv, int stdoutFd) {
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (stdoutFd >= 0) ::dup2(stdoutFd, 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Where the benchmarks' folders are made (BENCH_DIR, else /tmp).
inline std::string benchParent() {
  const char* dir = getenv("BENCH_DIR");
  return dir && *dir ? dir : "/tmp";
}

inline bool onMemoryFileSystem(const std::string& dir) {
  struct statfs fs {};
  return ::statfs(dir.c_str(), &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

inline std::string fileText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Starts the agent on the config.ini in its folder and waits until its log
// file (it logs there only, as a service does) says it is running.
inline bool startAgent(testing::AgentProcess& agent, const testing::TempDir& dir) {
  dir.writeFile("Logs/.keep", "");  // the log folder exists, as after a first start
  agent.start();
  return testing::eventually(
      [&] { return fileText(dir.file("Logs/agent.log")).find("Agent is running") != std::string::npos; });
}

// The filing floor (bench/filing_floor.c) over files in a fresh folder below
// parent: its CPU milliseconds per file, and its line in `line`; < 0 when it failed.
inline double filingFloorMs(const std::string& parent, int files, std::string& line) {
  testing::TempDir dir("tesmora-floor-", parent);
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = spawn({TESMORA_FLOOR_BIN, dir.file("run"), std::to_string(files)}, fds[1]);
  ::close(fds[1]);
  line.clear();
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) line.append(buf, size_t(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  int counted = 0;
  double ms = -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(line.c_str(), "filing floor: %d files, CPU %lf", &counted, &ms) != 2) {
    return -1;
  }
  return ms;
}

}  // namespace tesmora::bench
