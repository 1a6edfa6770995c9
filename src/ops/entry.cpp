#include "ops/entry.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/agent.h"
#include "common/files.h"
#include "common/paths.h"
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

}  // namespace

int runMain(int argc, char** argv) {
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

  if (word == "test") {
    runTest(agent);
    return 0;
  }
  if (word == "status") {
    getStatus(agent);
    return 0;
  }
  if (word == "settings") {
    getSettings(agent);
    return 0;
  }
  if (word == "attention") {
    checkAttention(agent);
    return 0;
  }

  agent.setConfigLoadedNow();
  auto manager = ServiceManager::create(tesmoraService(), *exe);
  if (!manager) agentFatalf(&agent.logger(), "{}", manager.error().text);

  if (!hasWord) {
    auto r = manager->runForeground([&] { agent.Start(); }, [&] { agent.Stop(); });
    if (!r) agentFatalf(&agent.logger(), "{}", r.error().text);
    // Runs that outlived the 30-second stop wait (and telemetry threads) would
    // keep the Agent's destructor waiting for their time limits; the stop has
    // been answered, so the process ends now. Their files stay in the
    // processing folder for the next start.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  if (auto r = manager->control(word); !r) agentFatalf(&agent.logger(), "{}", r.error().text);
  return 0;
}

}  // namespace tesmora
