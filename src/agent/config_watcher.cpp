// The reload watch on config.ini: see config_watcher.h for what counts as a
// finished save.
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "agent/config_watcher.h"
#include "agent/notifier.h"
#include "common/paths.h"
#include "common/stop_sleep.h"
#include "config/config.h"

namespace tesmora {

namespace {

using Steady = std::chrono::steady_clock;

constexpr std::chrono::seconds kSettleAfterWrite{2};
// Without file notifications: how often config.ini is looked at, and how
// often the notifier is tried again.
constexpr std::chrono::seconds kLookEvery{2};
constexpr std::chrono::minutes kRetryNotifications{1};

}  // namespace

// What a look at config.ini sees: every save changes one of these (a rename
// over it the inode, a write the size or the modification time).
struct ConfigWatcher::FileLook {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t modifiedNs = 0;
  bool operator==(const FileLook&) const = default;

  static FileLook of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
  }
};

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
  FileLook seen = FileLook::of(configPath_);  // the file as the running record was read
  std::string unavailable;  // why there are no notifications; empty while there are
  while (!stop.stop_requested()) {
    std::string why = followEvents(stop, !unavailable.empty());
    if (stop.stop_requested()) return;
    if (why != unavailable) {
      log_.warningf("Configuration file notifications unavailable ({}): looking at {} every {} s", why,
                    configPath_, kLookEvery.count());
      unavailable = why;
    }
    seen = lookUntil(stop, Steady::now() + kRetryNotifications, seen);
  }
}

std::string ConfigWatcher::followEvents(std::stop_token stop, bool wasUnavailable) {
  auto created = Notifier::create();
  if (!created) return created.error().text;
  std::unique_ptr<Notifier> notifier = std::move(*created);
  // The folder, not the file: it tells a file renamed over config.ini
  // (complete) from one created in its place (still being written), and it
  // follows the name across saves. A symbolic link is followed once, here.
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(configPath_, ec);
  const std::string watched = ec ? configPath_ : real.string();
  const std::string name = baseName(watched);
  if (auto added = notifier->addFolder(dirName(watched)); !added) return added.error().text;
  if (wasUnavailable) log_.logf("Configuration file notifications available again: watching {}", configPath_);

  std::string ended = "the inotify event stream ended";
  bool written = false;  // written since the last load, not yet closed
  std::optional<Steady::time_point> settled;
  while (auto items = notifier->next(stop, written ? settled : std::nullopt)) {
    // An empty list: the last write is 2 s old and the writer has not closed.
    bool reload = items->empty();
    for (const NotifyItem& item : *items) {
      bool finished = false;
      if (const auto* err = std::get_if<NotifyError>(&item)) {
        finished = err->overflow;  // lost events may have hidden a save
        ended = err->error.text;
      } else {
        const auto& ev = std::get<NotifyEvent>(item);
        if (baseName(ev.path) != name) continue;
        if (ev.has(kNotifyMovedIn) || (ev.has(kNotifyClosed) && written)) {
          finished = true;
        } else if (ev.has(kNotifyWrite) && !ev.has(kNotifyClosed)) {
          written = true;
          settled = Steady::now() + kSettleAfterWrite;
        }
      }
      if (finished) {
        reload = true;
        written = false;
      }
    }
    if (items->empty()) written = false;
    if (reload) load();
  }
  return ended;
}

ConfigWatcher::FileLook ConfigWatcher::lookUntil(std::stop_token stop, Steady::time_point until, FileLook seen) {
  // A change counts once two looks in a row see the same file: a writer that
  // takes several steps has then been still for 2 s, as with notifications.
  FileLook last = seen;
  while (Steady::now() < until && sleepUntil(stop, Steady::now() + kLookEvery)) {
    const FileLook now = FileLook::of(configPath_);
    const bool settled = now == last;
    last = now;
    if (now == seen || !now.exists || !settled) continue;
    seen = now;
    load();
  }
  return seen;
}

void ConfigWatcher::reloadNow(const std::string& why) {
  log_.logf("Received {}: reloading the configuration", why);
  install();
}

void ConfigWatcher::load() {
  log_.log("Configuration file changed, reloading...");
  install();
}

void ConfigWatcher::install() {
  auto loaded = loadConfig(configPath_);
  if (!loaded) {
    log_.errorf("Failed to reload configuration: {}", loaded.error().text);
    return;
  }
  loaded_(std::make_shared<const Config>(std::move(*loaded)));
}

}  // namespace tesmora
