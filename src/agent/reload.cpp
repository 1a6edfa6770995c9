// Configuration reload: config.ini is watched while the agent runs and every
// write installs a freshly loaded record. A file that does not load leaves the
// running record in force.
#include <memory>

#include "agent/agent.h"
#include "agent/notifier.h"

namespace tesmora {

void Agent::watchConfig(std::stop_token stop) {
  auto created = Notifier::create();
  if (!created) {
    logger().logf("Failed to create config watcher: {}", created.error().text);
    return;
  }
  std::unique_ptr<Notifier> notifier = std::move(*created);
  // The watch follows the path, so a save that renames a new file over the
  // old one keeps reloading on later saves too.
  if (auto added = notifier->addFile(configPath_); !added) {
    logger().logf("Failed to watch config file: {}", added.error().text);
    return;
  }

  while (auto items = notifier->next(stop)) {
    // Events that arrived together are read together; one load after them
    // sees what every one of them wrote. A lost-events overflow may have
    // hidden a write, so it reloads too. Attribute changes alone do not.
    bool written = false;
    for (const NotifyItem& item : *items) {
      if (const auto* ev = std::get_if<NotifyEvent>(&item)) written = written || ev->has(kNotifyWrite);
      if (const auto* err = std::get_if<NotifyError>(&item)) written = written || err->overflow;
    }
    if (!written) continue;

    logger().log("Configuration file changed, reloading...");
    auto loaded = loadConfig(configPath_);
    if (!loaded) {
      logger().logf("Failed to reload configuration: {}", loaded.error().text);
      continue;
    }
    auto cfg = std::make_shared<const Config>(std::move(*loaded));
    setConfig(cfg);
    setConfigLoadedNow();
    logger().log("Configuration reloaded successfully");
    client().setTimeout(cfg->Timeout);
    updateStatus("running", "");
  }
}

}  // namespace tesmora
