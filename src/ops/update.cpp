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
#include "ops/commands.h"
#include "ops/prompt.h"
#include "ops/service.h"
#include "ops/texts.h"

extern char** environ;

namespace tesmora {

namespace {

constexpr const char* kInstalledName = "tesmora.exe";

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
std::string serviceCannotAct(const std::string& dir, const ServiceManager& service) {
  if (!pathExists(joinPath(dir, "config.ini"))) {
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
  char buf[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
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

Result<std::string> selfPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return fail(osError("readlink", "/proc/self/exe", errno));
  return std::string(buf, static_cast<size_t>(n));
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

VoidResult checkInstallation(const std::string& dir) {
  for (const std::string& path : {dir, joinPath(dir, kInstalledName)}) {
    if (auto r = checkPrivate(path); !r) return fail("refusing the installation in " + dir + ": " + r.error().text);
  }
  return {};
}

std::string installedVersion(const std::string& dir) {
  const std::string candidate = joinPath(dir, kInstalledName);
  struct stat st{};
  if (::stat(candidate.c_str(), &st) != 0) return {};
  ProgramRun run = runProgram(candidate, "version", true);
  if (!run.ok) return {};
  return trimSpace(run.output);
}

VoidResult copySelfTo(const std::string& dest) {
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

  auto bytes = readFile(*self);
  if (!bytes) return fail(bytes.error());
  // Beside the old file, flushed, then renamed over it: a copy that fails
  // part-way leaves the installed program as it was.
  return writeFileAtomic(dest, *bytes, 0755);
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
      startupLogger().logf("  Warning: could not write {}: {}", file.name, r.error().text);
    }
  }
}

VoidResult updateInPlace(const std::string& dir) {
  const std::string installed = joinPath(dir, kInstalledName);
  auto service = ServiceManager::create(tesmoraService(), installed);
  if (!service) return fail(service.error());
  const std::string cannotAct = serviceCannotAct(dir, *service);

  say("  Zaustavljam Tesmora servis... ");
  if (!cannotAct.empty()) {
    sayf("preskočeno: {}\n", cannotAct);
  } else if (ProgramRun stop = runProgram(installed, "stop", true, true); !stop.ok) {
    // The old program keeps running: replacing its file now would leave it
    // running under a deleted name while the update reports success.
    say("✗\n");
    return fail(fmt::format("service stop failed: {} (ništa nije zamijenjeno)", failureText(stop)));
  } else {
    say("OK\n");
  }

  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  sayf("  Kopiram novu verziju u {}... ", installed);
  if (auto r = copySelfTo(installed); !r) {
    say("✗\n");
    return fail(fmt::format(
        "could not copy new binary (servis još radi ili nemate Administrator privilegije?): {}", r.error().text));
  }
  say("OK\n");
  generateHelperScripts(dir);

  say("  Pokrećem servis... ");
  if (!cannotAct.empty()) {
    sayf("preskočeno: {}\n", cannotAct);
    return {};
  }
  // A restart, not a start: start does nothing to a service that still runs.
  ProgramRun restart = runProgram(installed, "restart", true, true);
  if (!restart.ok) {
    say("✗\n");
    return fail(fmt::format("service start failed: {} (možete ručno: tesmora.exe start)", failureText(restart)));
  }
  if (auto running = runsNewVersion(*service, installed); !running) {
    say("✗\n");
    return fail(fmt::format("the service does not run the new version: {} (možete ručno: tesmora.exe restart)",
                            running.error().text));
  }
  say("OK\n");
  return {};
}

VoidResult runUpdateFlow(const std::string& installDir) {
  // Before the installed program is run to learn its version.
  if (auto r = checkInstallation(installDir); !r) return r;
  std::string current = installedVersion(installDir);
  if (current.empty()) current = "(nepoznata, starija verzija)";

  say("\n" + bannerRule() + "          Tesmora Agent — Ažuriranje\n" + bannerRule() + "\n");
  sayf("Pronađena instalacija u: {}\n", installDir);
  sayf("Trenutna verzija:        {}\n", current);
  sayf("Nova verzija:            {}\n\n", kVersion);

  if (current == kVersion) {
    say("Već koristite najnoviju verziju. Ažuriranje nije potrebno.\n");
    return {};
  }

  const std::string answer = ask("Pokrenuti ažuriranje? (d/n) [d]: ").text;
  if (!answer.empty() && !isYes(answer)) {
    say("Otkazano.\n");
    return {};
  }

  say("\n");
  if (auto r = updateInPlace(installDir); !r) return r;

  say("\n" + bannerRule() + "Ažuriranje završeno!\n" + bannerRule());
  sayf("\nTesmora je sada na verziji {} u {}.\n", kVersion, installDir);
  return {};
}

}  // namespace tesmora
