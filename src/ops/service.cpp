#include "ops/service.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "common/files.h"
#include "common/paths.h"

namespace tesmora {

ServiceConfig tesmoraService() {
  return {"Tesmora", "Tesmora - Automatic Fiscal Invoice Processing",
          "Monitors directory for Brastel INP files and processes fiscal invoices via Kelto API"};
}

namespace {

std::string unitDir() {
  const char* dir = std::getenv("TESMORA_UNIT_DIR");
  if (dir && *dir) return dir;
  return "/etc/systemd/system";
}

bool systemdPresent() {
  const char* dir = std::getenv("TESMORA_UNIT_DIR");
  if (dir && *dir) return true;
  struct stat st{};
  return ::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

std::string lowerName(const std::string& name) {
  std::string out;
  for (char c : name) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Quotes one word for a unit file command line: double quotes with C-style
// escapes, and "%" doubled so systemd does not expand specifiers.
std::string unitQuote(const std::string& word) {
  std::string out = "\"";
  for (char c : word) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '%') {
      out += "%%";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// A path setting takes the rest of the line as it stands; only "%" needs
// doubling.
std::string unitPath(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '%') out += '%';
    if (c != '\n') out += c;
  }
  return out;
}

// Runs systemctl with the given arguments; the error carries its output.
VoidResult systemctl(const std::vector<std::string>& args) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  pid_t pid = ::fork();
  if (pid < 0) return fail(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::dup2(pipefd[1], 2);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("systemctl"));
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp("systemctl", argv.data());
    std::fprintf(stderr, "exec systemctl: %s\n", std::strerror(errno));
    ::_exit(127);
  }
  ::close(pipefd[1]);
  std::string output;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) output.append(buf, static_cast<size_t>(n));
  }
  ::close(pipefd[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  while (!output.empty() && std::isspace(static_cast<unsigned char>(output.back()))) output.pop_back();
  std::string cmd = "systemctl";
  for (auto& a : args) cmd += " " + a;
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::string text = fmt::format("\"{}\" failed: exit status {}", cmd, code);
  if (!output.empty()) text += ": " + output;
  return fail(text);
}

}  // namespace

ServiceManager::ServiceManager(ServiceConfig config, std::string executable)
    : config_(std::move(config)), executable_(std::move(executable)) {}

Result<ServiceManager> ServiceManager::create(ServiceConfig config, std::string executable) {
  if (config.Name.empty()) return fail("Config.Name field is required");
  return ServiceManager(std::move(config), std::move(executable));
}

std::string ServiceManager::unitFilePath() const {
  return joinPath(unitDir(), lowerName(config_.Name) + ".service");
}

std::string ServiceManager::unitFileText() const {
  return fmt::format(
      "# {}\n"
      "[Unit]\n"
      "Description={}\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart={}\n"
      "WorkingDirectory={}\n"
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "KillMode=mixed\n"
      "TimeoutStopSec=40\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      config_.Description, config_.DisplayName, unitQuote(executable_), unitPath(dirName(executable_)));
}

VoidResult ServiceManager::controlUnchecked(const std::string& word) {
  static const char* words[] = {"start", "stop", "restart", "install", "uninstall"};
  bool known = false;
  for (const char* w : words) known = known || word == w;
  if (!known) return fail("Unknown action " + word);
  if (!systemdPresent()) return fail("No service system detected");
  const std::string unit = lowerName(config_.Name) + ".service";
  if (word == "install") {
    if (pathExists(unitFilePath())) return fail("Init already exists: " + unitFilePath());
    if (auto r = writeFile(unitFilePath(), unitFileText(), 0644); !r) return r;
    if (auto r = systemctl({"daemon-reload"}); !r) return r;
    return systemctl({"enable", unit});
  }
  if (word == "uninstall") {
    if (!pathExists(unitFilePath())) return fail("Service is not installed: " + unitFilePath());
    (void)systemctl({"disable", unit});
    if (::unlink(unitFilePath().c_str()) != 0) return fail(osError("remove", unitFilePath(), errno));
    return systemctl({"daemon-reload"});
  }
  return systemctl({word, unit});
}

VoidResult ServiceManager::control(const std::string& word) {
  auto r = controlUnchecked(word);
  if (!r) return fail(fmt::format("Failed to {} {}: {}", word, config_.DisplayName, r.error().text));
  return {};
}

VoidResult ServiceManager::runForeground(const std::function<void()>& start, const std::function<void()>& stop) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Block before any thread starts so every thread inherits the mask and the
  // signal is taken here by sigwait.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  start();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  stop();
  return {};
}

}  // namespace tesmora
