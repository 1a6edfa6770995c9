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

Result<std::string> selfPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return fail(osError("readlink", "/proc/self/exe", errno));
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

ProgramRun runProgram(const std::string& program, const std::string& arg, bool captureOutput) {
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
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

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
    if (auto r = writeFile(joinPath(dir, file.name), file.text, 0644); !r) {
      startupLogger().logf("  Warning: could not write {}: {}", file.name, r.error().text);
    }
  }
}

VoidResult updateInPlace(const std::string& dir) {
  const std::string installed = joinPath(dir, kInstalledName);

  say("  Zaustavljam Tesmora servis... ");
  (void)runProgram(installed, "stop", false);  // not installed or not running: go on
  say("OK\n");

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
  ProgramRun start = runProgram(installed, "start", false);
  if (!start.ok) {
    say("✗\n");
    return fail(fmt::format("service start failed: {} (možete ručno: tesmora.exe start)", start.error));
  }
  say("OK\n");
  return {};
}

VoidResult runUpdateFlow(const std::string& installDir) {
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
