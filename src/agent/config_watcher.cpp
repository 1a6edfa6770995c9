// The reload watch on config.ini: see config_watcher.h for what counts as a
// finished save.
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "agent/config_watcher.h"
#include "agent/notifier.h"
#include "common/paths.h"
#include "config/config.h"

namespace tesmora {

namespace {

constexpr std::chrono::seconds kSettleAfterWrite{2};

}  // namespace

ConfigWatcher::ConfigWatcher(std::string configPath, Logger& log, Loaded loaded)
    : configPath_(std::move(configPath)), log_(log), loaded_(std::move(loaded)) {}

ConfigWatcher::~ConfigWatcher() { stop(); }

void ConfigWatcher::start() {
  std::lock_guard lock(threadMutex_);
  if (stopped_ || thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) { watch(stop); });
}

void ConfigWatcher::stop() {
  std::jthread thread;
  {
    std::lock_guard lock(threadMutex_);
    stopped_ = true;
    thread.swap(thread_);
  }
  // The local thread's destructor requests the stop and joins, the lock let go.
}

void ConfigWatcher::watch(std::stop_token stop) {
  auto created = Notifier::create();
  if (!created) {
    log_.errorf("Failed to create config watcher: {}", created.error().text);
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
    log_.errorf("Failed to watch config file: {}", added.error().text);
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

    log_.log("Configuration file changed, reloading...");
    auto loaded = loadConfig(configPath_);
    if (!loaded) {
      log_.errorf("Failed to reload configuration: {}", loaded.error().text);
      continue;
    }
    loaded_(std::make_shared<const Config>(std::move(*loaded)));
  }
}

}  // namespace tesmora
