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
// A config.ini under /etc is not the service's to write: a service manager
// that gives the service a state folder (STATE_DIRECTORY, systemd's
// StateDirectory=) has the files of the agent's own written there instead.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace tesmora {

inline constexpr const char* kConfigOption = "--config";
inline constexpr const char* kConfigVariable = "TESMORA_CONFIG";

struct Installation {
  std::string executable;  // the running program's own path
  std::string configPath;  // config.ini, absolute
  bool configGiven = false;  // named by --config or TESMORA_CONFIG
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

// Reads "--config PATH" or "--config=PATH" when it comes first, else
// TESMORA_CONFIG when set and not empty. A relative path is taken from the
// working directory. Fails when --config has no path.
Result<CommandLine> readCommandLine(int argc, char** argv);

// With a config.ini given: makes its folder the working directory. Nothing
// otherwise.
VoidResult enterInstallation(const Installation& installation);

}  // namespace tesmora
