// Configuration reload: config.ini is watched while the agent runs and every
// finished save installs a freshly loaded record. A file that does not load
// leaves the running record in force.
//
// A save is finished when the writer closes the file, or when a complete file
// is renamed over it (as many editors save). An editor that writes in several
// steps must not make the agent load half a file (with defaults for the keys
// not yet written), so a write alone only starts a 2-second wait: a writer that
// keeps the file open still takes effect 2 s after its last write.
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "agent/agent.h"
#include "agent/notifier.h"
#include "common/paths.h"

namespace tesmora {

namespace {

constexpr std::chrono::seconds kSettleAfterWrite{2};

}  // namespace

void Agent::watchConfig(std::stop_token stop) {
  auto created = Notifier::create();
  if (!created) {
    logger().logf("Failed to create config watcher: {}", created.error().text);
    return;
  }
  std::unique_ptr<Notifier> notifier = std::move(*created);
  // The folder, not the file: it tells a file renamed over config.ini
  // (complete) from one created in its place (still being written), and it
  // follows the name across saves. A symbolic link is followed once, here.
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(configPath_, ec);
  const std::string watched = ec ? configPath_ : real.string();
  const std::string name = baseName(watched);
  if (auto added = notifier->addFolder(dirName(watched)); !added) {
    logger().logf("Failed to watch config file: {}", added.error().text);
    return;
  }

  bool written = false;  // written since the last load, not yet closed
  std::optional<std::chrono::steady_clock::time_point> settled;
  while (auto items = notifier->next(stop, written ? settled : std::nullopt)) {
    // An empty list: the last write is 2 s old and the writer has not closed.
    bool reload = items->empty();
    for (const NotifyItem& item : *items) {
      bool finished = false;
      if (const auto* err = std::get_if<NotifyError>(&item)) {
        finished = err->overflow;  // lost events may have hidden a save
      } else {
        const auto& ev = std::get<NotifyEvent>(item);
        if (baseName(ev.path) != name) continue;
        if (ev.has(kNotifyMovedIn) || (ev.has(kNotifyClosed) && written)) {
          finished = true;
        } else if (ev.has(kNotifyWrite) && !ev.has(kNotifyClosed)) {
          written = true;
          settled = std::chrono::steady_clock::now() + kSettleAfterWrite;
        }
      }
      if (finished) {
        reload = true;
        written = false;
      }
    }
    if (items->empty()) written = false;
    if (!reload) continue;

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
    for (const std::string& line : cfg->Warnings) logger().log(line);
    client().setTimeout(cfg->Timeout);
    updateStatus("running", "");
  }
}

}  // namespace tesmora
