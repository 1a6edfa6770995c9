#include "ops/entry.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "agent/agent.h"
#include "common/files.h"
#include "common/json.h"
#include "common/paths.h"
#include "common/version.h"
#include "config/config.h"
#include "config/default_config.h"
#include "ops/account.h"
#include "ops/commands.h"
#include "ops/check.h"
#include "ops/console.h"
#include "ops/failures.h"
#include "ops/installation.h"
#include "ops/summary.h"
#include "ops/service.h"
#include "ops/update.h"

namespace tesmora {

namespace {

// The default file is written: the program is not configured yet, which ends
// it with EX_CONFIG.
[[noreturn]] void writeDefaultConfigAndReport(const std::string& configPath) {
  if (auto r = createDefaultConfig(configPath); !r) {
    fatalLine(nullptr, "Failed to create default config: " + r.error().text, kExitNotConfigured);
  }
  fatalLine(nullptr, "Created default config.ini - please configure and restart", kExitNotConfigured);
}

// A control failure: in the agent's log when there is one, and always on the
// console (with Console=no the log alone would leave the operator blind).
[[noreturn]] void controlFailure(Logger* log, bool logOnConsole, const std::string& text) {
  if (log && logOnConsole) agentFatalf(log, "{}", text);
  if (log) log->error(text);
  fatalf("{}", text);
}

// The folders the service writes, as the unit's hardening needs them.
std::vector<std::string> serviceFolders(const Config& c) {
  std::vector<std::string> folders = {c.WatchDir, c.ArchiveDir, c.ErrorDir, c.ProcessingDir, dirName(c.LogFilePath)};
  if (!c.ReceiptImageDir.empty()) folders.push_back(c.ReceiptImageDir);
  return folders;
}

// Root on another account's installation: config.ini is read by a child that
// became the owner and hands back only the folders, one after another, each
// ended by a NUL. An installation whose owner has no account is not read.
std::vector<std::string> foldersReadByOwner(const std::string& configPath, const Account& owner) {
  auto listed = runAsAccount(owner, [&]() -> Result<std::string> {
    auto loaded = loadConfig(configPath);
    if (!loaded) return fail(loaded.error());
    std::string out;
    for (const std::string& f : serviceFolders(*loaded)) out += f + '\0';
    return out;
  });
  std::vector<std::string> folders;
  if (!listed) return folders;
  for (size_t start = 0, end; (end = listed->find('\0', start)) != std::string::npos; start = end + 1) {
    folders.push_back(listed->substr(start, end - start));
  }
  return folders;
}

// The control words work without a readable config.ini: a broken file must
// not keep an operator from stopping the service. When the file loads, its
// folders shape the unit and a failure also goes to the agent's log file
// (only a log file that exists: a root-run word must not create a root-owned
// log the service account then cannot write). The failure is always shown on
// the console.
// An Agent only for its log, when the log file exists (a word run as root
// must not create a root-owned log the service account then cannot write);
// null otherwise.
std::unique_ptr<Agent> agentForLog(const std::string& configPath, Config config) {
  if (!pathExists(config.LogFilePath)) return nullptr;
  auto agent = std::make_unique<Agent>(configPath, Status{});
  agent->setConfig(std::make_shared<const Config>(std::move(config)));
  agent->setupLogging();
  return agent;
}

// Root on another account's installation does the service work itself but
// opens none of the owner's files: the owner reads config.ini, and every
// message goes to the console only. The unit install writes runs the
// config.ini beside the executable: with another config.ini given, install
// refuses rather than register a service that would read a file the operator
// did not mean (the package's program on its own file is refused by the
// service manager: the package installed the unit).
int runControlWord(const Installation& installation, const std::string& word) {
  const std::string& configPath = installation.configPath;
  ServiceConfig service = tesmoraService();
  std::unique_ptr<Agent> agent;  // only for its log
  Logger* log = nullptr;
  bool logOnConsole = false;
  std::optional<Account> owner;
  bool ownerUnknown = false;
  if (::geteuid() == 0) {
    auto found = installationOwner(dirName(configPath));
    ownerUnknown = !found;
    if (found) owner = std::move(*found);
  }
  if (owner) {
    service.Folders = foldersReadByOwner(configPath, *owner);
  } else if (ownerUnknown) {
    // Nothing there is opened by root.
  } else if (auto loaded = loadConfig(configPath)) {
    const Config& c = *loaded;
    service.Folders = serviceFolders(c);
    logOnConsole = c.LogToConsole;
    agent = agentForLog(configPath, std::move(*loaded));
    if (agent) log = &agent->logger();
  }
  if (word == "install" && installation.configGiven && !installation.packaged) {
    controlFailure(log, logOnConsole,
                   fmt::format("Failed to install {}: the unit it writes reads the config.ini beside the executable, "
                               "not {}; run the service with {} from a unit of your own (see tesmora(8))",
                               service.DisplayName, configPath, kConfigOption));
  }
  auto manager = ServiceManager::create(service, installation.executable);
  VoidResult r = manager ? manager->control(word) : VoidResult(std::unexpected(manager.error()));
  if (!r) controlFailure(log, logOnConsole, r.error().text);
  return 0;
}

// What a command's function gets: the word as given, the installation (where
// config.ini is, the executable), and the Agent (only for Phase::AfterLoad,
// null before).
struct Invocation {
  const std::string& word;
  const Installation& installation;
  Agent* agent = nullptr;
  std::vector<std::string> args = {};  // the arguments after the word (read by the words on the error folder)
};

// When a command runs, which decides what it may rely on.
enum class Phase {
  BeforeConfig,  // runs before config.ini is loaded: works when it is missing or broken
  Control,       // reads config.ini itself and works without it (runControlWord)
  AfterLoad,     // config.ini loaded (written first when missing) and the Agent set up
  Service,       // no word: the agent itself, run by runMain after the load
};

// One row per command, in the order the usage text lists them. A row names
// up to three words (aliases); the usage line shows them joined by ", ".
struct Command {
  std::array<std::string_view, 3> words;
  std::string_view description;
  Phase phase;
  int (*run)(const Invocation&);  // the exit status; none for Phase::Service
  // Run as root, it acts for the owner of the installation it finds itself
  // (update); every other word but the control words becomes the owner first.
  bool findsItsOwner = false;
};

int printVersion(const Invocation&) {
  std::printf("%s\n", kVersion);
  return 0;
}

int printUsage(const Invocation& in);

// Status 0 only when config.ini was written: a script that runs setup must
// not take a cancelled or unanswered wizard for a configured agent.
int runWizard(const Invocation& in) {
  auto r = runSetupWizard(in.installation.configPath);
  if (!r) startupLogger().errorf("Setup error: {}", r.error().text);
  pauseForExit();
  return r && *r ? 0 : 1;
}

// Every refusal and failure ends with status 1 and says what to run instead.
int runUpdate(const Invocation&) {
  const InstallationSearch found = findInstallation();
  int status = 0;
  if (const std::string packaged = packagedUnitPath(); found.program.empty() && !packaged.empty()) {
    // dpkg owns that program: replacing it here would be undone or refused by the next package.
    std::printf("Tesmora je instalirana paketom (%s).\n", packaged.c_str());
    std::printf("Nadogradite je paketom:  sudo apt install ./tesmora_<verzija>_<arhitektura>.deb\n");
    status = 1;
  } else if (found.program.empty()) {
    std::printf("Nije pronađena instalacija u %s.\n", found.folder.c_str());
    std::printf("Pokrenite setup za prvu instalaciju:  tesmora.exe setup\n");
    status = 1;
  } else if (auto r = runUpdateFlow(found.program); !r) {
    startupLogger().errorf("Update error: {}", r.error().text);
    status = 1;
  }
  pauseForExit();
  return status;
}

int runControl(const Invocation& in) { return runControlWord(in.installation, in.word); }

// The technician's words read config.ini themselves: a missing file is not
// written (nothing to read then), and a broken one is a state that cannot be
// read (summary: status 3).
int runSummary(const Invocation& in) {
  bool json = false;
  for (const std::string& arg : in.args) {
    if (arg != "--json") {
      std::fprintf(stderr, "Usage: tesmora summary [--json]\n");
      return 3;
    }
    json = true;
  }
  const TimePoint now = systemNow();
  Summary s;
  if (auto loaded = loadConfig(in.installation.configPath)) {
    s = readSummary(*loaded, joinPath(in.installation.stateFolder, "status.json"), now);
  } else {
    s.unreadable = "config.ini: " + loaded.error().text;
    s.today.date = dayFolderName(now);
  }
  if (json) {
    auto text = writeJson(summaryToJson(s), JsonLayout::Indented);
    std::printf("%s\n", text ? text->c_str() : "{}");
    if (s.unreadable) std::fprintf(stderr, "State cannot be read: %s\n", s.unreadable->c_str());
  } else {
    std::fputs(summaryText(s).c_str(), stdout);
  }
  return s.exitStatus();
}

int runFailed(const Invocation& in) {
  auto loaded = loadConfig(in.installation.configPath);
  if (!loaded) fatalf("Failed to load configuration: {}", loaded.error().text);
  return listFailedWord(*loaded, in.args, systemNow());
}

int runRetry(const Invocation& in) {
  auto loaded = loadConfig(in.installation.configPath);
  if (!loaded) fatalf("Failed to load configuration: {}", loaded.error().text);
  const Config cfg = *loaded;
  // What was re-queued goes to the agent's log; the console gets it from the word itself.
  loaded->LogToConsole = false;
  std::unique_ptr<Agent> agent = agentForLog(in.installation.configPath, std::move(*loaded));
  return retryWord(cfg, in.args, systemNow(), agent ? &agent->logger() : nullptr);
}

// The diagnostics end with status 1 when the check failed, so monitoring
// scripts can use them.
constexpr Command kCommands[] = {
    {{}, "run the agent in the foreground; Ctrl-C or SIGTERM stops it", Phase::Service, nullptr},
    {{"setup", "wizard"}, "interactive setup: token, device address, PIN; writes config.ini", Phase::BeforeConfig,
     runWizard},
    {{"test"}, "submit a test invoice to the device: it issues a real fiscal receipt; saves test_response.json",
     Phase::AfterLoad,
     [](const Invocation& in) { return runTest(*in.agent) ? 0 : 1; }},
    {{"check"}, "check config.ini, the folders and the device (one GET) without any fiscal effect; status 1 on an error",
     Phase::BeforeConfig, [](const Invocation& in) { return runCheck(in.installation); }},
    {{"status"}, "show the device's status, save pos_status.json", Phase::AfterLoad,
     [](const Invocation& in) { return getStatus(*in.agent) ? 0 : 1; }},
    {{"settings"}, "show the device's settings, save pos_settings.json", Phase::AfterLoad,
     [](const Invocation& in) { return getSettings(*in.agent) ? 0 : 1; }},
    {{"attention"}, "check that the device's API answers", Phase::AfterLoad,
     [](const Invocation& in) { return checkAttention(*in.agent) ? 0 : 1; }},
    {{"summary"}, "the agent's state: running, device, today's counts, waiting and failed files (--json)",
     Phase::BeforeConfig, runSummary},
    {{"failed"}, "list the failed files of a day (YYYY-MM-DD, default today) and whether they were sent",
     Phase::BeforeConfig, runFailed},
    {{"retry"}, "move failed files back to the inbox: NAME... | --all [YYYY-MM-DD] [--outcome-checked]",
     Phase::BeforeConfig, runRetry},
    {{"install"}, "register the systemd service (it runs as the executable's owner)", Phase::Control, runControl},
    {{"uninstall"}, "stop and remove the systemd service", Phase::Control, runControl},
    {{"start", "stop", "restart"}, "control the systemd service", Phase::Control, runControl},
    {{"update"}, "put this copy in place of the installed one (the unit's; else ~/.tesmora), restart it",
     Phase::BeforeConfig, runUpdate, true},
    {{"version", "-v", "--version"}, "print the version", Phase::BeforeConfig, printVersion},
    {{"help", "-h", "--help"}, "print this text", Phase::BeforeConfig, printUsage},
};

// The row for the first argument: the Service row when there is none, no row
// for a word no row names (the service manager then refuses it).
const Command* findCommand(bool hasWord, const std::string& word) {
  for (const Command& c : kCommands) {
    if (!hasWord) {
      if (c.phase == Phase::Service) return &c;
      continue;
    }
    for (std::string_view w : c.words) {
      if (!w.empty() && w == word) return &c;
    }
  }
  return nullptr;
}

// "a, b" for a row's words; "(no word)" for the Service row.
std::string wordsOf(const Command& c) {
  std::string out;
  for (std::string_view w : c.words) {
    if (w.empty()) continue;
    if (!out.empty()) out += ", ";
    out += w;
  }
  return out.empty() ? "(no word)" : out;
}

int printUsage(const Invocation& in) {
  std::string text = fmt::format(
      "Tesmora {} - automatic fiscal invoice processing\n"
      "\n"
      "Usage: tesmora [--config PATH] [word]   (only summary, failed and retry read arguments after the word)\n"
      "\n",
      kVersion);
  std::vector<std::string> diagnostics;
  for (const Command& c : kCommands) {
    text += fmt::format("  {:<26}{}\n", wordsOf(c), c.description);
    if (c.phase == Phase::AfterLoad) diagnostics.push_back(wordsOf(c));
  }
  // "a, b, c and d end with status 1 ...": every diagnostic exits 1 on a failed check.
  std::string listed;
  for (size_t i = 0; i < diagnostics.size(); ++i) {
    if (i > 0) listed += i + 1 == diagnostics.size() ? " and " : ", ";
    listed += diagnostics[i];
  }
  text += fmt::format(
      "\n"
      "{} end with status 1 when their check fails.\n"
      "\n"
      "summary ends with 0 when all is well, 1 when something needs attention (a failure today, a file\n"
      "waiting over 5 min, the device not ready), 2 when the agent is not running, 3 when the state\n"
      "cannot be read.\n"
      "\n",
      listed);
  if (in.installation.packaged) {
    text += fmt::format("config.ini is the package's, as no {} PATH or {} names one:\n  {}\n", kConfigOption,
                        kConfigVariable, in.installation.configPath);
  } else if (in.installation.configGiven) {
    text += fmt::format(
        "config.ini is the one {} PATH or {} names:\n"
        "  {}\n"
        "Relative folders in it start from its folder.\n",
        kConfigOption, kConfigVariable, in.installation.configPath);
  } else {
    text += fmt::format("config.ini is read from the folder that holds this executable:\n  {}\n",
                        in.installation.configPath);
  }
  std::fputs(text.c_str(), stdout);
  return 0;
}

}  // namespace

int runMain(int argc, char** argv) {
  // A console that went away (tesmora | head -1) must not end the agent: the
  // write fails, the line is dropped there, the log file still gets it.
  ::signal(SIGPIPE, SIG_IGN);
  // A writer that opens an inbox file while the agent holds its lease (for
  // the moment of the claim) makes the kernel signal the agent: SIGIO, whose
  // default ends the process. The agent lets the lease go by itself.
  ::signal(SIGIO, SIG_IGN);

  auto line = readCommandLine(argc, argv);
  if (!line) fatalf("{}", line.error().text);
  // The config.ini an installed unit runs the service with (the package's):
  // a command run by hand on it keeps its files in the service's state folder
  // and, run as root, acts as the service's account.
  std::optional<InstalledUnit> serviceUnit;
  if (line->installation.configGiven) {
    serviceUnit = installedUnitRunning(line->installation.executable);
    if (serviceUnit && serviceUnit->configPath != line->installation.configPath) serviceUnit.reset();
  }
  if (const char* state = std::getenv("STATE_DIRECTORY"); serviceUnit && !serviceUnit->stateFolder.empty() && !(state && *state)) {
    line->installation.stateFolder = serviceUnit->stateFolder;
  }
  const Installation& installation = line->installation;
  const bool hasWord = !line->words.empty();
  const std::string word = hasWord ? line->words.front() : "";
  const std::string& configPath = installation.configPath;
  const std::string& exe = installation.executable;

  Status status;
  status.StartTime = systemNow();

  const Command* command = findCommand(hasWord, word);
  Invocation invocation{word, installation};
  for (size_t i = 1; i < line->words.size(); ++i) invocation.args.push_back(line->words[i]);
  // Root on a shop's installation becomes its owner for good before anything
  // there is read or written; the control words do their service work as
  // root (runControlWord), the update finds its installation elsewhere and
  // acts for that one's owner (runUpdateFlow).
  const bool ownAccount = command && (command->phase == Phase::Control || command->findsItsOwner);
  if (!ownAccount) {
    const VoidResult acted = serviceUnit && !serviceUnit->user.empty()
                                 ? actAsServiceAccount(serviceUnit->user, serviceUnit->path)
                                 : actAsInstallationOwner(dirName(configPath));
    if (!acted) fatalf("{}", acted.error().text);
  }
  // Relative folders in a given config.ini start from its folder, for the
  // technician's words too; help, version and the wizard work without it.
  const VoidResult entered = enterInstallation(installation);
  if (command && command->phase == Phase::BeforeConfig) return command->run(invocation);
  if (!entered) fatalf("Failed to enter the configuration folder: {}", entered.error().text);
  if (command && command->phase == Phase::Control) return command->run(invocation);

  auto loaded = loadConfig(configPath);
  if (!loaded) {
    // The package's file is the package's to lay down (apt install --reinstall).
    if (loaded.error().kind == ErrorKind::NotFound && !installation.packaged) {
      if (!hasWord && isInteractive()) return runWizard(invocation);
      writeDefaultConfigAndReport(configPath);
    }
    fatalLine(nullptr, "Failed to load configuration: " + loaded.error().text, kExitNotConfigured);
  }

  const std::unique_ptr<Agent> made =
      Agent::create(configPath, status, std::make_shared<const Config>(std::move(*loaded)), installation.stateFolder);
  Agent& agent = *made;
  invocation.agent = &agent;

  if (command && command->phase == Phase::AfterLoad) return command->run(invocation);
  // Left: no word (the Service row), or a word no row names, which the
  // service manager refuses with its own text.

  if (!hasWord) {
    if (auto warning = configPermissionWarning(configPath)) agent.logger().warning(*warning);
    // The status page shows what `summary --json` prints, read afresh for each request.
    agent.setStatusPageDocument([&agent] {
      const Summary s = readSummary(*agent.config(), agent.statusPath(), systemNow());
      return writeJson(summaryToJson(s), JsonLayout::Indented).value_or("{}");
    });
  }

  agent.setConfigLoadedNow();
  auto manager = ServiceManager::create(tesmoraService(), exe);
  if (!manager) controlFailure(&agent.logger(), agent.config()->LogToConsole, manager.error().text);

  if (!hasWord) {
    auto r = manager->runForeground([&] { agent.Start(); }, [&] { agent.Stop(); }, [&] { agent.Reload(); });
    if (!r) agentFatalf(&agent.logger(), "{}", r.error().text);
    // The agent ended on its own (a second agent on the same folders, the
    // scheduler cannot start): said in the log already.
    return agent.failed() ? 1 : 0;
  }
  if (auto r = manager->control(word); !r) {
    controlFailure(&agent.logger(), agent.config()->LogToConsole, r.error().text);
  }
  return 0;
}

}  // namespace tesmora
