// Where the program finds config.ini and keeps the files that go beside it
// (status.json, the diagnostics' answers, processing-folders.txt): the
// installation folder.
//
// By default that is the folder that holds the running executable, and
// relative paths in config.ini are relative to the working directory. A
// config.ini named by `--config PATH` before the command word (or by the
// environment variable TESMORA_CONFIG; the option wins) makes its own folder
// the installation folder; the process then works in that folder, so relative
// folder names in that file resolve against it.
//
// The program the package installs, /usr/bin/tesmora, reads the package's
// /etc/tesmora/config.ini when none is named, as if it were named: nothing is
// ever written beside /usr/bin, and a missing file is not replaced by a
// default one there either.
//
// A config.ini under /etc is not the service's to write: a service manager
// that gives the service a state folder (STATE_DIRECTORY, systemd's
// StateDirectory=) has the files of the agent's own written there instead.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace tesmora {

inline constexpr const char* kConfigOption = "--config";
inline constexpr const char* kConfigVariable = "TESMORA_CONFIG";

struct Installation {
  std::string executable;  // the running program's own path
  std::string configPath;  // config.ini, absolute
  bool configGiven = false;  // named by --config or TESMORA_CONFIG, or the package's
  bool packaged = false;     // the package's program on the package's config.ini, not named
  // Where status.json and the other files of the agent's own go: folder(),
  // or the service manager's state folder when config.ini was given.
  std::string stateFolder;

  // The folder that holds config.ini.
  std::string folder() const;
};

// The installation and the arguments after it (the command word first).
struct CommandLine {
  Installation installation;
  std::vector<std::string> words;
};

inline constexpr const char* kPackagedExecutable = "/usr/bin/tesmora";
inline constexpr const char* kPackagedConfig = "/etc/tesmora/config.ini";

// The package's config.ini for the package's executable (its resolved path),
// nothing for any other (a folder installation keeps config.ini beside it).
std::optional<std::string> packagedConfigPath(const std::string& executablePath);

// Reads "--config PATH" or "--config=PATH" when it comes first, else
// TESMORA_CONFIG when set and not empty. A relative path is taken from the
// working directory. Fails when --config has no path.
Result<CommandLine> readCommandLine(int argc, char** argv);

// With a config.ini given: makes its folder the working directory. Nothing
// otherwise.
VoidResult enterInstallation(const Installation& installation);

}  // namespace tesmora
