// Installation folder and in-place update: a newer copy of the program,
// started with "update", stops the installed service, puts itself in place of
// the installed executable, rewrites the helper files and starts the service.
#include "ops/update.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <thread>

#include <fmt/format.h>

#include "common/files.h"
#include "common/logger.h"
#include "common/paths.h"
#include "common/version.h"
#include "config/default_config.h"
#include "ops/account.h"
#include "ops/commands.h"
#include "ops/prompt.h"
#include "ops/service.h"
#include "ops/texts.h"

extern char** environ;

namespace tesmora {

namespace {

constexpr const char* kInstalledName = "tesmora.exe";
// The names a program in the installation folder may have, in the order the
// update looks for them.
constexpr const char* kProgramNames[] = {"tesmora.exe", "tesmora"};
constexpr size_t kMaxUnitBytes = 64 * 1024;

// Lines joined with CR LF, the last one ended too.
std::string crlfText(std::initializer_list<std::string_view> lines) {
  std::string text;
  for (auto line : lines) {
    text += line;
    text += "\r\n";
  }
  return text;
}

std::string commandFile(std::string_view command, bool pause) {
  const std::string cd = "cd /d \"%~dp0\"";
  if (pause) return crlfText({"@echo off", cd, command, "pause"});
  return crlfText({"@echo off", cd, command});
}

// What a failed step printed, after its exit status.
std::string failureText(const ProgramRun& run) {
  const std::string printed = trimSpace(run.output);
  return printed.empty() ? run.error : run.error + ": " + printed;
}

// Why the service steps cannot act, or "" when they can. The installed
// copy's control words need its config.ini (an older copy writes a default
// file in place of acting), and there is a service only when its unit is.
std::string serviceCannotAct(const std::string& dir, const ServiceManager& service, bool needsConfig) {
  if (needsConfig && !pathExists(joinPath(dir, "config.ini"))) {
    return fmt::format("nema config.ini u {}, servisom se ne može upravljati", dir);
  }
  struct stat st{};
  if (::lstat(service.unitFilePath().c_str(), &st) != 0) {
    return fmt::format("servis nije instaliran ({})", service.unitFilePath());
  }
  return {};
}

// The executable a process runs, as the kernel names it ("… (deleted)" once
// the file was replaced).
std::string processExecutable(long pid) {
  return readLink("/proc/" + std::to_string(pid) + "/exe").value_or(std::string());
}

// Waits (up to 15 s: a restart may still be starting) until the service is
// active and its main process runs the installed file itself.
VoidResult runsNewVersion(const ServiceManager& service, const std::string& installed) {
  std::string seen;
  for (int i = 0; i < 75; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto p = service.mainProcess();
    if (!p) {
      seen = p.error().text;
      continue;
    }
    if (!p->active || p->pid <= 0) {
      seen = "the service is not active";
      continue;
    }
    const std::string exe = processExecutable(p->pid);
    if (exe == installed) return {};
    seen = fmt::format("its main process {} runs {}", p->pid, exe.empty() ? "an unknown program" : exe);
  }
  return fail(seen);
}

Result<std::string> selfPath() { return readLink("/proc/self/exe"); }

// What to run instead, said at the end of a refusal: this program's update
// under sudo (the usual way), or the given command.
std::string sudoUpdate() {
  auto self = selfPath();
  return fmt::format("sudo {} update", self ? *self : std::string("tesmora"));
}

// Whom the update acts for: the installation's owner when root runs it on
// another account's folder; nobody (this process as it is) otherwise.
Result<std::optional<Account>> updateOwner(const std::string& program) {
  if (::geteuid() != 0) return std::optional<Account>();
  return folderOwner(dirName(program));
}

// The first program name the folder holds, or "".
std::string programIn(const std::string& dir) {
  for (const char* name : kProgramNames) {
    const std::string candidate = joinPath(dir, name);
    struct stat st{};
    if (::lstat(candidate.c_str(), &st) == 0) return candidate;
  }
  return {};
}

}  // namespace

ProgramRun runProgram(const std::string& program, const std::string& arg, bool captureOutput, bool withErrors) {
  ProgramRun run;
  int pipeFds[2] = {-1, -1};
  if (captureOutput && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
    run.error = osError("pipe", program, errno).text;
    return run;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (captureOutput) {
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (captureOutput && withErrors) {
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }

  std::string argv0 = program;
  std::string argv1 = arg;
  char* argv[] = {argv0.data(), argv1.data(), nullptr};
  pid_t pid = -1;
  std::fflush(nullptr);
  int err = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (captureOutput) ::close(pipeFds[1]);
  if (err != 0) {
    if (captureOutput) ::close(pipeFds[0]);
    run.error = osError("start", program, err).text;
    return run;
  }

  if (captureOutput) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      run.output.append(buf, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      run.error = osError("wait", program, errno).text;
      return run;
    }
  }
  if (WIFEXITED(status)) {
    run.ok = WEXITSTATUS(status) == 0;
    if (!run.ok) run.error = fmt::format("exit status {}", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    run.error = fmt::format("signal: {}", ::strsignal(WTERMSIG(status)));
  } else {
    run.error = "ended abnormally";
  }
  return run;
}

InstallationSearch findInstallation() {
  if (::geteuid() == 0) {
    auto service = ServiceManager::create(tesmoraService(), "");
    // The unit is root's own file in root's folder.
    if (service) {
      if (auto unit = readRegularFile(service->unitFilePath(), kMaxUnitBytes)) {
        const std::string program = unitExecStart(*unit);
        if (!program.empty()) {
          struct stat st{};
          return {::lstat(program.c_str(), &st) == 0 ? program : std::string(), dirName(program)};
        }
      }
    }
  }
  const std::string dir = defaultDataDir();
  return {programIn(dir), dir};
}

VoidResult checkInstallation(const std::string& program) {
  const std::string dir = dirName(program);
  for (const std::string& path : {dir, program}) {
    if (auto r = checkPrivate(path); !r) {
      return fail(fmt::format("refusing the installation in {}: {} (the folder and {} must belong to the shop's "
                              "account or root, writable by nobody else: chmod go-w, chown)",
                              dir, r.error().text, baseName(program)));
    }
  }
  return {};
}

std::string installedVersion(const std::string& dir) { return programVersion(joinPath(dir, kInstalledName)); }

std::string programVersion(const std::string& program) {
  struct stat st{};
  if (::stat(program.c_str(), &st) != 0) return {};
  ProgramRun run = runProgram(program, "version", true);
  if (!run.ok) return {};
  return trimSpace(run.output);
}

Result<std::string> selfBytesFor(const std::string& dest) {
  auto self = selfPath();
  if (!self) return wrap("locate self: ", self.error());

  // Reading and writing one file would destroy it (an update started from
  // the installed copy itself).
  struct stat from{};
  struct stat to{};
  if (::stat(self->c_str(), &from) == 0 && ::stat(dest.c_str(), &to) == 0 && from.st_dev == to.st_dev &&
      from.st_ino == to.st_ino) {
    return fail("source and destination are the same file: " + dest);
  }
  return readFile(*self);
}

std::string previousProgramPath(const std::string& program) { return program + ".previous"; }

VoidResult replaceProgram(const std::string& dest, std::string_view program) {
  // Beside the old file, flushed, then renamed over it: a copy that fails
  // part-way leaves the installed program as it was.
  auto temp = writeTempFile(dirName(dest), program, 0755);
  if (!temp) return fail(temp.error());
  struct stat st{};
  if (::lstat(dest.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // The old program keeps its bytes under a second name, taken by a link
    // (never a copy through whatever dest might be) then renamed into place.
    auto kept = writeTempFile(dirName(dest), "", 0600);
    VoidResult r = kept ? VoidResult() : VoidResult(fail(kept.error()));
    if (kept && (::unlink(kept->c_str()) != 0 || ::link(dest.c_str(), kept->c_str()) != 0)) {
      r = fail(osError("link", dest, errno));
    }
    if (r) r = renamePath(*kept, previousProgramPath(dest));
    if (!r) {
      if (kept) ::unlink(kept->c_str());
      ::unlink(temp->c_str());
      return fail("keep the old program: " + r.error().text);
    }
  }
  if (auto r = renamePath(*temp, dest); !r) {
    ::unlink(temp->c_str());
    return r;
  }
  return syncFolder(dirName(dest));
}

VoidResult copySelfTo(const std::string& dest) {
  auto bytes = selfBytesFor(dest);
  if (!bytes) return fail(bytes.error());
  return replaceProgram(dest, *bytes);
}

std::vector<HelperFile> helperFiles() {
  const std::string download = fmt::format("  Preuzmite novu verziju sa {} i dvoklik", kDownloadURL);
  const std::string docs = fmt::format("  {}", kDocumentationURL);
  const std::string mail = fmt::format("  {}", kSupportEmail);
  return {
      {"start.bat", commandFile("tesmora.exe start", true)},
      {"stop.bat", commandFile("tesmora.exe stop", true)},
      {"status.bat", commandFile("tesmora.exe status", true)},
      {"setup.bat", commandFile("tesmora.exe setup", false)},
      {"README.txt", crlfText({"Tesmora Agent",
                               "=============",
                               "",
                               "Fajlovi:",
                               "  tesmora.exe   Glavni program (Windows servis)",
                               "  config.ini    Konfiguracija (uredite po potrebi)",
                               "  agent.log     Log fajl",
                               "  status.json   Trenutno stanje",
                               "  Inbox/        ERP ovdje upisuje .INP fajlove",
                               "  Archive/      Uspješno fiskalizovani računi (sa odgovorom Kelto-a)",
                               "  Error/        Fajlovi koji nisu mogli da se fiskalizuju",
                               "  Processing/   Privremeno, dok se obrađuju",
                               "",
                               "Brze radnje (dvoklik):",
                               "  start.bat     Pokreni servis",
                               "  stop.bat      Zaustavi servis",
                               "  status.bat    Prikaži trenutni status",
                               "  setup.bat     Ponovo pokreni setup wizard",
                               "",
                               "Ažuriranje:",
                               download,
                               "  na nju iz Downloads foldera — automatski će prepoznati ovu",
                               "  instalaciju i ažurirati servis.",
                               "",
                               "Pomoć:",
                               docs,
                               mail})},
  };
}

void generateHelperScripts(const std::string& dir) {
  for (const auto& file : helperFiles()) {
    if (auto r = writeFileReplace(joinPath(dir, file.name), file.text, 0644); !r) {
      startupLogger().warningf("  Warning: could not write {}: {}", file.name, r.error().text);
    }
  }
}

VoidResult updateInPlace(const std::string& installed) {
  const std::string dir = dirName(installed);
  auto owner = updateOwner(installed);
  if (!owner) return fail(owner.error());
  // Root acting for the owner controls the service itself; otherwise the
  // installed copy's control words do it (they need its config.ini).
  const bool forOwner = owner->has_value();
  auto service = ServiceManager::create(tesmoraService(), installed);
  if (!service) return fail(service.error());
  const std::string cannotAct = serviceCannotAct(dir, *service, !forOwner);

  say("  Zaustavljam Tesmora servis... ");
  if (!cannotAct.empty()) {
    sayf("preskočeno: {}\n", cannotAct);
  } else if (forOwner) {
    if (auto stop = service->control("stop"); !stop) {
      say("✗\n");
      return fail(fmt::format("service stop failed: {} (ništa nije zamijenjeno; provjerite: systemctl status {})",
                              stop.error().text, service->unitName()));
    }
    say("OK\n");
  } else if (ProgramRun stop = runProgram(installed, "stop", true, true); !stop.ok) {
    // The old program keeps running: replacing its file now would leave it
    // running under a deleted name while the update reports success.
    say("✗\n");
    return fail(fmt::format("service stop failed: {} (ništa nije zamijenjeno; pokrenite: {})", failureText(stop),
                            ::geteuid() == 0 ? "systemctl status " + service->unitName() : sudoUpdate()));
  } else {
    say("OK\n");
  }

  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  sayf("  Kopiram novu verziju u {}... ", installed);
  // Read here (the new copy may lie where only this account reads), written
  // by the owner.
  auto bytes = selfBytesFor(installed);
  auto replaced = !bytes ? Result<std::string>(fail(bytes.error()))
                         : runAsAccount(*owner, [&]() -> Result<std::string> {
                             if (auto r = replaceProgram(installed, *bytes); !r) return fail(r.error());
                             generateHelperScripts(dir);
                             return std::string();
                           });
  if (!replaced) {
    say("✗\n");
    return fail(fmt::format(
        "could not copy new binary (servis još radi ili nemate Administrator privilegije?): {} (pokrenite: {})",
        replaced.error().text, sudoUpdate()));
  }
  say("OK\n");

  say("  Pokrećem servis... ");
  if (!cannotAct.empty()) {
    sayf("preskočeno: {}\n", cannotAct);
    return {};
  }
  // A restart, not a start: start does nothing to a service that still runs.
  if (forOwner) {
    if (auto restart = service->control("restart"); !restart) {
      say("✗\n");
      return fail(fmt::format("service start failed: {} (možete ručno: sudo systemctl restart {})",
                              restart.error().text, service->unitName()));
    }
  } else if (ProgramRun restart = runProgram(installed, "restart", true, true); !restart.ok) {
    say("✗\n");
    return fail(fmt::format("service start failed: {} (možete ručno: tesmora.exe start)", failureText(restart)));
  }
  if (auto running = runsNewVersion(*service, installed); !running) {
    say("✗\n");
    return fail(fmt::format("the service does not run the new version: {} (možete ručno: sudo systemctl restart {})",
                            running.error().text, service->unitName()));
  }
  say("OK\n");
  return {};
}

VoidResult runUpdateFlow(const std::string& installed) {
  const std::string installDir = dirName(installed);
  auto owner = updateOwner(installed);
  if (!owner) return fail(owner.error());
  // Before the installed program is run to learn its version: checked, and
  // run, by the installation's owner when root acts for one, so root never
  // runs a file the owner could have changed.
  auto current = runAsAccount(*owner, [&]() -> Result<std::string> {
    if (auto r = checkInstallation(installed); !r) return fail(r.error());
    return programVersion(installed);
  });
  if (!current) return fail(current.error());
  if (current->empty()) *current = "(nepoznata, starija verzija)";

  say("\n" + bannerRule() + "          Tesmora Agent — Ažuriranje\n" + bannerRule() + "\n");
  sayf("Pronađena instalacija u: {}\n", installDir);
  sayf("Trenutna verzija:        {}\n", *current);
  sayf("Nova verzija:            {}\n\n", kVersion);

  if (*current == kVersion) {
    say("Već koristite najnoviju verziju. Ažuriranje nije potrebno.\n");
    return {};
  }

  const std::string answer = ask("Pokrenuti ažuriranje? (d/n) [d]: ").text;
  if (!answer.empty() && !isYes(answer)) {
    say("Otkazano.\n");
    return {};
  }

  say("\n");
  if (auto r = updateInPlace(installed); !r) return r;

  say("\n" + bannerRule() + "Ažuriranje završeno!\n" + bannerRule());
  sayf("\nTesmora je sada na verziji {} u {}.\n", kVersion, installDir);
  const std::string previous = previousProgramPath(installed);
  if (pathExists(previous)) {
    sayf("Prethodna verzija je sačuvana kao {}.\n", previous);
    sayf("Za povratak na nju: sudo systemctl stop tesmora.service; mv -f {} {}; sudo systemctl start "
         "tesmora.service\n",
         previous, installed);
  }
  return {};
}

}  // namespace tesmora
