/*
 * Runs a private copy of the program as a child process and lets a test watch it from outside.
 * Construction puts the copy in the scratch folder; a start then forks, and the child's standard
 * output and error go to one file there. Output queries reread that file from disk, so they also
 * work after the process has ended. The pid is the shared state: it is set by a start and goes
 * back to -1 once a wait has reaped the child, so a later signal or the destructor cannot hit a
 * reused pid.
 */
#include "support/agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tesmora::testing {

namespace fs = std::filesystem;

AgentProcess::AgentProcess(std::string binary, std::string dir) : dir_(std::move(dir)) {
  outPath_ = dir_ + "/.process-output.txt";
  // A program that just ended may still be mapped from exe() ("Text file
  // busy" on a copy over it): the new copy is written beside it and renamed
  // into place, which never writes into the running file.
  const std::string fresh = exe() + ".new";
  fs::copy_file(binary, fresh, fs::copy_options::overwrite_existing);
  fs::permissions(fresh, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  fs::rename(fresh, exe());
}

AgentProcess::~AgentProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

void AgentProcess::start(const std::vector<std::string>& args, const std::string& stdinPath,
                         const std::vector<std::string>& extraEnv, const std::vector<std::string>& launcher) {
  // Truncating drops an earlier run's text, so output queries see the latest start alone. Both
  // output streams share this one descriptor's offset and therefore do not overwrite each other.
  int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) throw std::runtime_error("cannot open output file");
  int in = -1;
  int pipefd[2] = {-1, -1};
  if (stdinPath.empty()) {
    if (::pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    in = pipefd[0];
  } else {
    in = ::open(stdinPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw std::runtime_error("cannot open stdin " + stdinPath);
  }
  std::string exePath = exe();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::chdir(dir_.c_str());
    // Children must not inherit a blocked signal mask from the test runner.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // putenv keeps the pointer instead of copying; the strings live in the child's memory until
    // exec replaces it.
    for (auto& e : extraEnv) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv;
    // With a launcher, its first part is what execv runs, and execv does not search PATH, so that
    // part must be a path.
    for (auto& l : launcher) argv.push_back(const_cast<char*>(l.c_str()));
    argv.push_back(exePath.data());
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(in);
  // The child's copy of the write end closes on exec, so after this close the program reads end of
  // file at once.
  if (pipefd[1] >= 0) ::close(pipefd[1]);
  pid_ = pid;
}

int AgentProcess::run(const std::vector<std::string>& args, const std::string& stdinPath,
                      std::chrono::milliseconds limit) {
  start(args, stdinPath);
  return wait(limit);
}

std::string AgentProcess::output() const {
  std::ifstream in(outPath_, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool AgentProcess::waitForOutput(const std::string& text, std::chrono::milliseconds limit) const {
  return eventually([&] { return output().find(text) != std::string::npos; }, limit);
}

int AgentProcess::countInOutput(const std::string& text) const {
  std::string out = output();
  int n = 0;
  // Matches do not overlap: "aa" is counted twice in "aaaa", at 0 and 2. The text must not be
  // empty, since the search advances by its length.
  for (size_t pos = out.find(text); pos != std::string::npos; pos = out.find(text, pos + text.size())) ++n;
  return n;
}

void AgentProcess::signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

int AgentProcess::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1000;
  auto deadline = std::chrono::steady_clock::now() + limit;
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      pid_ = -1;
      return -1000;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  // An exit with 3 gives 3 and a death by SIGKILL gives -9, so -1000 stays distinct from both.
  return -WTERMSIG(st);
}

std::vector<std::string> listFilesRecursive(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  // The agent writes while this lists: a temporary file may be gone by the
  // time it is looked at, so nothing here may throw for a vanished name.
  const fs::path base(dir);
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // A separate error code keeps a vanished entry from ending the walk; it is merely left out.
    std::error_code kind;
    if (it->is_regular_file(kind)) out.push_back(it->path().lexically_relative(base).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tesmora::testing
