#include "ops/service.h"

#include <grp.h>
#include <pwd.h>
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
#include "common/utf8.h"
#include "ops/console.h"  // kExitNotConfigured
#include "ops/installation.h"  // kConfigOption
#include "ops/prompt.h"   // trimSpace

namespace tesmora {

ServiceConfig tesmoraService() {
  return {"Tesmora", "Tesmora - Automatic Fiscal Invoice Processing",
          "Monitors directory for Brastel INP files and processes fiscal invoices via Kelto API", {}};
}

namespace {
std::string accountName(uid_t uid);
}  // namespace

Result<ServiceAccount> serviceAccountOf(const std::string& executable) {
  struct stat st{};
  if (::stat(executable.c_str(), &st) != 0) return fail(osError("stat", executable, errno));
  const passwd* pw = ::getpwuid(st.st_uid);
  return ServiceAccount{st.st_uid, pw ? pw->pw_gid : st.st_gid, accountName(st.st_uid)};
}

namespace {

// The values of a unit's "key=" lines, in order, trimmed.
std::vector<std::string> unitValues(const std::string& unitText, std::string_view key) {
  std::vector<std::string> values;
  size_t start = 0;
  while (start < unitText.size()) {
    size_t end = unitText.find('\n', start);
    if (end == std::string::npos) end = unitText.size();
    const std::string line = trimSpace(std::string_view(unitText).substr(start, end - start));
    start = end + 1;
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      values.push_back(trimSpace(std::string_view(line).substr(key.size() + 1)));
    }
  }
  return values;
}

// The last value of a unit's key ("" when absent): later lines win in systemd.
std::string unitSetting(const std::string& unitText, std::string_view key) {
  std::vector<std::string> values = unitValues(unitText, key);
  return values.empty() ? std::string() : values.back();
}

}  // namespace

std::vector<std::string> unitExecWords(const std::string& unitText) {
  for (std::string value : unitValues(unitText, "ExecStart")) {
    // Prefixes that change how systemd runs the command, not what it runs.
    while (!value.empty() && std::string_view("-@:+!").find(value[0]) != std::string_view::npos) value.erase(0, 1);
    std::vector<std::string> words;
    size_t i = 0;
    while (i < value.size()) {
      if (value[i] == ' ' || value[i] == '\t') {
        ++i;
        continue;
      }
      std::string word;
      if (value[i] == '"') {
        for (++i; i < value.size() && value[i] != '"'; ++i) {
          if (value[i] == '\\' && i + 1 < value.size()) {
            ++i;
            word += value[i] == 'n' ? '\n' : value[i];
          } else {
            word += value[i];
          }
        }
        ++i;  // the closing quote
      } else {
        for (; i < value.size() && value[i] != ' ' && value[i] != '\t'; ++i) word += value[i];
      }
      // "%%" is a literal "%" in a unit file.
      std::string plain;
      for (size_t k = 0; k < word.size(); ++k) {
        plain += word[k];
        if (word[k] == '%' && k + 1 < word.size() && word[k + 1] == '%') ++k;
      }
      words.push_back(std::move(plain));
    }
    if (!words.empty() && !words.front().empty()) return words;
  }
  return {};
}

std::string unitExecStart(const std::string& unitText) {
  const std::vector<std::string> words = unitExecWords(unitText);
  return words.empty() ? std::string() : words.front();
}

namespace {

std::string unitDir() {
  const char* dir = std::getenv("TESMORA_UNIT_DIR");
  if (dir && *dir) return dir;
  return "/etc/systemd/system";
}

bool systemdRunning() {
  struct stat st{};
  return ::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

bool systemdPresent() {
  const char* dir = std::getenv("TESMORA_UNIT_DIR");
  if (dir && *dir) return true;
  return systemdRunning();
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
// doubling (the path was checked by representable() first).
std::string unitPath(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// The service manager refuses executable paths with control characters,
// quotes or backslashes, and any text that is not UTF-8.
VoidResult representable(const std::string& path) {
  for (size_t i = 0; i < path.size();) {
    const unsigned char c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '\\') {
      return fail(fmt::format("the executable path {:?} cannot be written into a unit file "
                              "(control characters, quotes and backslashes are not allowed)",
                              path));
    }
    char32_t cp = 0;
    const size_t n = utf8SequenceAt(path, i, &cp);
    if (n == 0) return fail(fmt::format("the executable path {:?} is not valid UTF-8", path));
    i += n;
  }
  return {};
}

bool underTmp(const std::string& path) {
  const std::string clean = cleanPath(path);
  for (const char* tmp : {"/tmp", "/var/tmp"}) {
    const std::string t = tmp;
    if (clean == t || clean.starts_with(t + "/")) return true;
  }
  return false;
}

// Why an account other than owner (or root) can change the file at path: its
// write bits, or a folder on the way to it that another account owns or can
// write (the file's own folder even with the sticky bit). Ok when none can.
VoidResult replaceableBy(const std::string& path, uid_t owner) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return fail(osError("stat", path, errno));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail(fmt::format("{} can be written by other accounts (mode {:04o})", path, st.st_mode & 07777));
  }
  const std::string own = dirName(path);
  for (std::string dir = own;; dir = dirName(dir)) {
    if (::stat(dir.c_str(), &st) != 0) return fail(osError("stat", dir, errno));
    if (st.st_uid != owner && st.st_uid != 0) {
      return fail(fmt::format("the folder {} belongs to another account (uid {})", dir, st.st_uid));
    }
    const bool sticky = (st.st_mode & S_ISVTX) != 0 && dir != own;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky) {
      return fail(fmt::format("the folder {} can be written by other accounts (mode {:04o})", dir,
                              st.st_mode & 07777));
    }
    if (dir == "/" || dir.empty() || dir == ".") break;
  }
  return {};
}

std::string accountName(uid_t uid) {
  if (const passwd* pw = ::getpwuid(uid)) return pw->pw_name;
  return std::to_string(uid);
}

std::string groupName(gid_t gid) {
  if (const group* gr = ::getgrgid(gid)) return gr->gr_name;
  return std::to_string(gid);
}

// "User=…\nGroup=…\n" (and CAP_LEASE) for an executable owned by an ordinary
// account (its primary group); "" when root owns it, after making sure nobody but root can
// change what root runs.
//
// An owner uid without an account (what an archive unpacked as root leaves)
// is refused: systemd could not start the service as it. So is a program that
// an account other than its owner can change: its own write bits, or a folder
// on its path that such an account can write (replace the file) — a folder
// with the sticky bit (/tmp) only lets its files' owners rename them.
Result<std::string> serviceAccount(const std::string& executable) {
  auto account = serviceAccountOf(executable);
  if (!account) return fail(account.error());
  if (account->uid != 0) {
    if (!::getpwuid(account->uid)) {
      return fail(fmt::format("{} is owned by uid {}, which has no account on this system; "
                              "give it to the account the service should run as (chown)",
                              executable, account->uid));
    }
    if (auto r = replaceableBy(executable, account->uid); !r) {
      return fail("the service would run " + executable + ", but another account can change it: " + r.error().text);
    }
    // CAP_LEASE alone: a lease on the ERP's files (another account's) proves
    // that no writer holds one open when the agent takes it.
    return fmt::format("User={}\nGroup={}\nAmbientCapabilities=CAP_LEASE\nCapabilityBoundingSet=CAP_LEASE\n",
                       account->name, groupName(account->gid));
  }
  const std::string dir = dirName(executable);
  const std::string config = joinPath(dir, "config.ini");
  for (const std::string& path : {executable, dir, config}) {
    if (path == config && !pathExists(config)) continue;
    if (auto r = checkPrivate(path); !r) {
      return fail("the service would run as root, but another account can change what it runs: " + r.error().text);
    }
  }
  // Nor may anyone but root replace it through a folder above it.
  if (auto r = replaceableBy(executable, 0); !r) {
    return fail("the service would run as root, but another account can change what it runs: " + r.error().text);
  }
  return std::string();
}

// Runs systemctl with the given arguments; the output (standard output and
// error) goes to *output when given; the error carries it.
VoidResult systemctl(const std::vector<std::string>& args, std::string* captured = nullptr) {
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
  if (captured) *captured = output;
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

std::string ServiceManager::unitName() const { return lowerName(config_.Name) + ".service"; }

std::string ServiceManager::unitFilePath() const { return joinPath(unitDir(), unitName()); }

Result<std::string> ServiceManager::unitFileText() const {
  if (auto r = representable(executable_); !r) return fail(r.error());
  auto account = serviceAccount(executable_);
  if (!account) return fail(account.error());
  // Hardening that leaves the agent's own folders writable wherever they are;
  // a private /tmp only when nothing of the agent lives there.
  bool privateTmp = !underTmp(executable_);
  for (const auto& folder : config_.Folders) privateTmp = privateTmp && !underTmp(folder);
  return fmt::format(
      "# {}\n"
      "[Unit]\n"
      "Description={}\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "NotifyAccess=main\n"
      "{}"
      "ExecStart={}\n"
      "WorkingDirectory={}\n"
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "RestartPreventExitStatus={}\n"
      "WatchdogSec=30\n"
      "LimitCORE=0\n"
      "KillMode=mixed\n"
      "TimeoutStopSec=40\n"
      "NoNewPrivileges=yes\n"
      "{}"
      "ProtectKernelTunables=yes\n"
      "ProtectControlGroups=yes\n"
      "RestrictSUIDSGID=yes\n"
      "LockPersonality=yes\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      config_.Description, config_.DisplayName, *account, unitQuote(executable_), unitPath(dirName(executable_)),
      kExitNotConfigured, privateTmp ? "PrivateTmp=yes\n" : "");
}

Result<ServiceManager::MainProcess> ServiceManager::mainProcess() const {
  std::string out;
  if (auto r = systemctl({"show", "-p", "ActiveState", "-p", "MainPID", unitName()}, &out); !r) return fail(r.error());
  MainProcess p;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    if (line == "ActiveState=active") p.active = true;
    if (line.starts_with("MainPID=")) p.pid = std::strtol(line.c_str() + 8, nullptr, 10);
    start = end + 1;
  }
  return p;
}

VoidResult ServiceManager::controlUnchecked(const std::string& word) {
  static const char* words[] = {"start", "stop", "restart", "install", "uninstall"};
  bool known = false;
  for (const char* w : words) known = known || word == w;
  if (!known) return fail("Unknown action " + word);
  if (!systemdPresent()) return fail("No service system detected");
  const std::string unit = unitName();
  struct stat st{};
  const bool unitPresent = ::lstat(unitFilePath().c_str(), &st) == 0;
  if (word == "install") {
    // The package's unit would be shadowed by one written here.
    if (const char* dir = std::getenv("TESMORA_UNIT_DIR"); !(dir && *dir)) {
      if (const std::string packaged = packagedUnitPath(); !packaged.empty()) {
        return fail("the package tesmora installed the service already (" + packaged +
                    "); configure /etc/tesmora/config.ini and use systemctl start " + unit);
      }
    }
    auto text = unitFileText();
    if (!text) return fail(text.error());
    // The same unit already in place (an earlier install, or one whose
    // systemctl step failed) is installed again; anything else there — a
    // different unit, a link — is not replaced.
    if (unitPresent && !(S_ISREG(st.st_mode) && readFile(unitFilePath()) == *text)) {
      return fail("Init already exists: " + unitFilePath());
    }
    if (!unitPresent) {
      if (auto r = writeFileAtomic(unitFilePath(), *text, 0644); !r) return r;
    }
    auto loaded = systemctl({"daemon-reload"});
    if (loaded) loaded = systemctl({"enable", unit});
    // Packaging writes the unit into its own folder with no systemd running:
    // the unit is the result, enabling is the package's later step.
    if (!loaded && !systemdRunning()) {
      std::fprintf(stderr, "Unit written to %s; systemd is not running here, so it is not enabled yet (%s)\n",
                   unitFilePath().c_str(), loaded.error().text.c_str());
      return {};
    }
    return loaded;
  }
  if (word == "uninstall") {
    if (!unitPresent) return fail("Service is not installed: " + unitFilePath());
    // Stopped first, or the agent would go on fiscalising after "uninstall".
    // A refused stop matters only while the service still runs (a unit left
    // by a failed install is not loaded and cannot be stopped).
    if (auto stopped = systemctl({"stop", unit}); !stopped && systemctl({"is-active", "--quiet", unit})) {
      return stopped;
    }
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

VoidResult ServiceManager::runForeground(const std::function<void()>& start, const std::function<void()>& stop,
                                         const std::function<void()>& reload) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // A daemon's SIGHUP means "read your configuration again", not "end".
  sigaddset(&set, SIGHUP);
  // Block before any thread starts so every thread inherits the mask and the
  // signal is taken here by sigwait.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  start();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig != SIGHUP) break;
    if (reload) reload();
  }
  stop();
  return {};
}

namespace {
constexpr const char* kPackageUnitDirs[] = {"/usr/lib/systemd/system", "/lib/systemd/system"};
}  // namespace

std::string packagedUnitPath() {
  const std::string unit = ServiceManager::create(tesmoraService(), "")->unitName();
  for (const char* dir : kPackageUnitDirs) {
    const std::string path = joinPath(dir, unit);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return path;
  }
  return {};
}

std::optional<InstalledUnit> installedUnitRunning(const std::string& executable) {
  constexpr size_t kMaxUnitBytes = 64 * 1024;
  const std::string unit = ServiceManager::create(tesmoraService(), executable)->unitName();
  for (const std::string& dir : {unitDir(), std::string(kPackageUnitDirs[0]), std::string(kPackageUnitDirs[1])}) {
    const std::string path = joinPath(dir, unit);
    auto text = readRegularFile(path, kMaxUnitBytes);
    if (!text) continue;
    const std::vector<std::string> words = unitExecWords(*text);
    if (words.empty() || words.front() != executable) continue;
    InstalledUnit found;
    found.path = path;
    found.user = unitSetting(*text, "User");
    found.group = unitSetting(*text, "Group");
    for (size_t i = 1; i < words.size(); ++i) {
      const std::string_view word = words[i];
      if (word == kConfigOption && i + 1 < words.size()) found.configPath = cleanPath(words[i + 1]);
      if (word.starts_with(std::string(kConfigOption) + "=")) found.configPath = cleanPath(word.substr(std::string_view(kConfigOption).size() + 1));
    }
    // The first of StateDirectory='s names, below /var/lib for a system unit.
    const std::string state = unitSetting(*text, "StateDirectory");
    if (const std::string first = state.substr(0, state.find_first_of(" \t")); !first.empty()) {
      found.stateFolder = joinPath("/var/lib", first);
    }
    return found;
  }
  return std::nullopt;
}

Result<ServiceAccount> serviceAccountRunning(const std::string& executable) {
  const std::optional<InstalledUnit> unit = installedUnitRunning(executable);
  if (!unit || unit->user.empty()) return serviceAccountOf(executable);
  const passwd* pw = ::getpwnam(unit->user.c_str());
  if (!pw) return fail(fmt::format("{} runs the service as {}, which has no account on this system", unit->path, unit->user));
  ServiceAccount account{pw->pw_uid, pw->pw_gid, unit->user};
  if (!unit->group.empty()) {
    if (const struct group* gr = ::getgrnam(unit->group.c_str())) account.gid = gr->gr_gid;
  }
  return account;
}

}  // namespace tesmora
