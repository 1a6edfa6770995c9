/*
 * Settles which config.ini a run uses, from the arguments, the environment and the executable's
 * own path, and then moves the process into that file's folder. readCommandLine makes the choice
 * and changes nothing in the process; enterInstallation acts on the result. A relative path is
 * resolved against the working directory while the arguments are read, so that has to happen
 * before enterInstallation changes it.
 */
#include "ops/installation.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "common/files.h"
#include "common/paths.h"

namespace tesmora {

namespace {

Result<std::string> absolutePath(const std::string& path) {
  if (path.starts_with('/')) return cleanPath(path);
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) return fail(osError("getcwd", ".", errno));
  return joinPath(buf, path);
}

}  // namespace

std::optional<std::string> packagedConfigPath(const std::string& executablePath) {
  if (cleanPath(executablePath) != kPackagedExecutable) return std::nullopt;
  return kPackagedConfig;
}

std::string Installation::folder() const { return dirName(configPath); }

Result<CommandLine> readCommandLine(int argc, char** argv) {
  CommandLine line;
  auto exe = readLink("/proc/self/exe");
  if (!exe) return fail("Failed to get executable path: " + exe.error().text);
  line.installation.executable = *exe;

  // Index of the first command word: 1 without the option, 2 after "--config=PATH", 3 after
  // "--config PATH". Only argv[1] is compared, so the option after a command word stays among the
  // words.
  int next = 1;
  std::string given;
  const std::string_view option = kConfigOption;
  const std::string noPath = std::string(option) + " needs the path of a config.ini";
  if (argc > 1 && argv[1] == option) {
    if (argc < 3 || !*argv[2]) return fail(noPath);
    given = argv[2];
    next = 3;
  } else if (argc > 1 && std::string_view(argv[1]).starts_with(std::string(option) + "=")) {
    // Skips the option and its '=': for "--config=a.ini" that is 8 + 1 characters, leaving
    // "a.ini".
    given = argv[1] + option.size() + 1;
    if (given.empty()) return fail(noPath);
    next = 2;
  } else if (const char* env = std::getenv(kConfigVariable); env && *env) {
    given = env;
  }

  if (auto packaged = packagedConfigPath(*exe); given.empty() && packaged) {
    line.installation.configPath = *packaged;
    line.installation.configGiven = true;
    line.installation.packaged = true;
  } else if (given.empty()) {
    // configGiven stays false here, so STATE_DIRECTORY is ignored and enterInstallation keeps the
    // working directory.
    line.installation.configPath = joinPath(dirName(*exe), "config.ini");
  } else {
    auto path = absolutePath(given);
    if (!path) return fail(path.error());
    line.installation.configPath = *path;
    line.installation.configGiven = true;
  }
  line.installation.stateFolder = line.installation.folder();
  if (const char* state = std::getenv("STATE_DIRECTORY"); line.installation.configGiven && state && *state) {
    // systemd lists one folder per StateDirectory= entry, separated by ':'.
    const std::string_view first = std::string_view(state).substr(0, std::string_view(state).find(':'));
    // "/var/lib/a:/var/lib/b" gives "/var/lib/a"; a first entry that is not absolute leaves the
    // state folder beside config.ini.
    if (first.starts_with('/')) line.installation.stateFolder = cleanPath(first);
  }
  for (int i = next; i < argc; ++i) line.words.emplace_back(argv[i]);
  return line;
}

VoidResult enterInstallation(const Installation& installation) {
  if (!installation.configGiven) return {};
  const std::string dir = installation.folder();
  if (::chdir(dir.c_str()) != 0) return fail(osError("chdir", dir, errno));
  return {};
}

}  // namespace tesmora
