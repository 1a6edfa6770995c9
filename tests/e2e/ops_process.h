// Helpers of the operator-command tests. Running the real program: with its standard input
// read from a regular file, or under a pseudo-terminal (so it sees a
// terminal and asks its questions). Both collect what it prints and give up
// (killing it) after a time limit, so a program that waits forever fails the
// test instead of hanging it.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tesmora::testing {

struct ProcessResult {
  int exitCode = -1;  // -1: killed at the time limit
  std::string out;    // standard output (with a terminal: everything shown)
  std::string err;    // standard error (empty with a terminal)
};

// A loopback port with nothing listening on it: a device that is switched off.
inline int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

using EnvOverrides = std::map<std::string, std::string>;

inline void applyEnv(const EnvOverrides& env) {
  for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
}

inline int waitExit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::vector<char*> argvOf(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// Standard input from a regular file holding input; output to files.
inline ProcessResult runProcess(std::vector<std::string> args, const EnvOverrides& env, const std::string& input,
                                std::chrono::seconds limit = std::chrono::seconds(60)) {
  TempDir io("tesmora-io-");
  const std::string in = io.writeFile("in", input);
  const std::string out = io.file("out");
  const std::string err = io.file("err");
  pid_t pid = ::fork();
  if (pid == 0) {
    applyEnv(env);
    int i = ::open(in.c_str(), O_RDONLY);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(i, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    auto argv = argvOf(args);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ProcessResult r;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      status = -1;
      break;
    }
    ::usleep(10000);
  }
  r.exitCode = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = io.readFile("out");
  r.err = io.readFile("err");
  return r;
}

// Under a pseudo-terminal with echo off and no output translation: input is
// typed ahead in one go ("\x04" at the start of a line ends the input).
inline ProcessResult runInTerminal(std::vector<std::string> args, const EnvOverrides& env, const std::string& input,
                                   std::chrono::seconds limit = std::chrono::seconds(60)) {
  int probeMaster = -1;
  int probeSlave = -1;
  if (::openpty(&probeMaster, &probeSlave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
  termios tio{};
  ::tcgetattr(probeSlave, &tio);
  ::close(probeMaster);
  ::close(probeSlave);
  tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
  tio.c_lflag |= ICANON;
  tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);

  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, &tio, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty");
  if (pid == 0) {
    applyEnv(env);
    auto argv = argvOf(args);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ProcessResult r;
  if (::write(master, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    throw std::runtime_error("write to terminal");
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      ::close(master);
      waitExit(pid);
      return r;
    }
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the program has ended
    r.out.append(buf, static_cast<size_t>(n));
  }
  ::close(master);
  r.exitCode = waitExit(pid);
  return r;
}

}  // namespace tesmora::testing
