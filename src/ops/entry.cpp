#include "ops/entry.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/agent.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/version.h"
#include "config/config.h"
#include "config/default_config.h"
#include "ops/commands.h"
#include "ops/console.h"
#include "ops/service.h"

namespace tesmora {

namespace {

Result<std::string> executablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return fail(osError("readlink", "/proc/self/exe", errno));
  return std::string(buf, static_cast<size_t>(n));
}

void writeDefaultConfigAndReport(const std::string& configPath) {
  if (auto r = createDefaultConfig(configPath); !r) fatalf("Failed to create default config: {}", r.error().text);
  startupLogger().log("Created default config.ini - please configure and restart");
}

void printUsage(const std::string& configPath) {
  std::printf(
      "Tesmora %s - automatic fiscal invoice processing\n"
      "\n"
      "Usage: tesmora [word]   (only the first word is read)\n"
      "\n"
      "  (no word)                 run the agent in the foreground; Ctrl-C or SIGTERM stops it\n"
      "  setup, wizard             interactive setup: token, device address, PIN; writes config.ini\n"
      "  test                      send one test invoice to the device, save test_response.json\n"
      "  status                    show the device's status, save pos_status.json\n"
      "  settings                  show the device's settings, save pos_settings.json\n"
      "  attention                 check that the device's API answers\n"
      "  install                   register the systemd service (it runs as the executable's owner)\n"
      "  uninstall                 stop and remove the systemd service\n"
      "  start, stop, restart      control the systemd service\n"
      "  update                    put this copy in place of the one installed in ~/.tesmora, restart it\n"
      "  version, -v, --version    print the version\n"
      "  help, -h, --help          print this text\n"
      "\n"
      "test, status, settings and attention end with status 1 when their check fails.\n"
      "\n"
      "config.ini is read from the folder that holds this executable:\n"
      "  %s\n",
      kVersion, configPath.c_str());
}

// A control failure: in the agent's log when there is one, and always on the
// console (with Console=no the log alone would leave the operator blind).
[[noreturn]] void controlFailure(Logger* log, bool logOnConsole, const std::string& text) {
  if (log && logOnConsole) agentFatalf(log, "{}", text);
  if (log) log->log(text);
  fatalf("{}", text);
}

bool isControlWord(const std::string& word) {
  return word == "install" || word == "uninstall" || word == "start" || word == "stop" || word == "restart";
}

// The control words work without a readable config.ini: a broken file must
// not keep an operator from stopping the service. When the file loads, its
// folders shape the unit and a failure also goes to the agent's log file
// (only a log file that exists: a root-run word must not create a root-owned
// log the service account then cannot write). The failure is always shown on
// the console.
int runControlWord(Agent& agent, const std::string& configPath, const std::string& exe, const std::string& word) {
  ServiceConfig service = tesmoraService();
  Logger* log = nullptr;
  bool logOnConsole = false;
  if (auto loaded = loadConfig(configPath)) {
    const Config& c = *loaded;
    service.Folders = {c.WatchDir, c.ArchiveDir, c.ErrorDir, c.ProcessingDir, dirName(c.LogFilePath)};
    if (!c.ReceiptImageDir.empty()) service.Folders.push_back(c.ReceiptImageDir);
    if (pathExists(c.LogFilePath)) {
      logOnConsole = c.LogToConsole;
      agent.setConfig(std::make_shared<const Config>(std::move(*loaded)));
      agent.setupLogging();
      log = &agent.logger();
    }
  }
  auto manager = ServiceManager::create(service, exe);
  VoidResult r = manager ? manager->control(word) : VoidResult(std::unexpected(manager.error()));
  if (!r) controlFailure(log, logOnConsole, r.error().text);
  return 0;
}

}  // namespace

int runMain(int argc, char** argv) {
  // A console that went away (tesmora | head -1) must not end the agent: the
  // write fails, the line is dropped there, the log file still gets it.
  ::signal(SIGPIPE, SIG_IGN);

  const bool hasWord = argc > 1;
  const std::string word = hasWord ? argv[1] : "";

  auto exe = executablePath();
  if (!exe) fatalf("Failed to get executable path: {}", exe.error().text);
  const std::string configPath = joinPath(dirName(*exe), "config.ini");

  Status status;
  status.StartTime = systemNow();
  Agent agent(configPath, status);

  if (word == "-v" || word == "version" || word == "--version") {
    std::printf("%s\n", kVersion);
    return 0;
  }
  if (word == "help" || word == "-h" || word == "--help") {
    printUsage(configPath);
    return 0;
  }
  if (isControlWord(word)) return runControlWord(agent, configPath, *exe, word);
  if (word == "setup" || word == "wizard") {
    if (auto r = runSetupWizard(configPath); !r) startupLogger().logf("Setup error: {}", r.error().text);
    pauseForExit();
    return 0;
  }
  if (word == "update") {
    const std::string dir = defaultDataDir();
    if (!pathExists(joinPath(dir, "tesmora.exe"))) {
      std::printf("Nije pronađena instalacija u %s.\n", dir.c_str());
      std::printf("Pokrenite setup za prvu instalaciju:  tesmora.exe setup\n");
    } else if (auto r = runUpdateFlow(dir); !r) {
      startupLogger().logf("Update error: {}", r.error().text);
    }
    pauseForExit();
    return 0;
  }

  auto loaded = loadConfig(configPath);
  if (!loaded) {
    if (loaded.error().kind == ErrorKind::NotFound) {
      if (hasWord) {
        writeDefaultConfigAndReport(configPath);
        pauseForExit();
        return 0;
      }
      if (isInteractive()) {
        if (auto r = runSetupWizard(configPath); !r) startupLogger().logf("Setup error: {}", r.error().text);
        pauseForExit();
        return 0;
      }
      writeDefaultConfigAndReport(configPath);
      return 0;
    }
    fatalf("Failed to load configuration: {}", loaded.error().text);
  }

  // Agent set-up.
  agent.setConfig(std::make_shared<const Config>(std::move(*loaded)));
  agent.setupLogging();
  agent.setupClients();

  // Exit status 1 when the check failed, so monitoring scripts can use them.
  if (word == "test") return runTest(agent) ? 0 : 1;
  if (word == "status") return getStatus(agent) ? 0 : 1;
  if (word == "settings") return getSettings(agent) ? 0 : 1;
  if (word == "attention") return checkAttention(agent) ? 0 : 1;

  if (!hasWord) {
    if (auto warning = configPermissionWarning(configPath)) agent.logger().log(*warning);
  }

  agent.setConfigLoadedNow();
  auto manager = ServiceManager::create(tesmoraService(), *exe);
  if (!manager) controlFailure(&agent.logger(), agent.config()->LogToConsole, manager.error().text);

  if (!hasWord) {
    auto r = manager->runForeground([&] { agent.Start(); }, [&] { agent.Stop(); });
    if (!r) agentFatalf(&agent.logger(), "{}", r.error().text);
    // The agent ended on its own (a second agent on the same folders, the
    // inbox cannot be watched): said in the log already.
    return agent.failed() ? 1 : 0;
  }
  if (auto r = manager->control(word); !r) {
    controlFailure(&agent.logger(), agent.config()->LogToConsole, r.error().text);
  }
  return 0;
}

}  // namespace tesmora
