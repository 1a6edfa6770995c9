// The watch on config.ini while the agent runs: every finished save is loaded
// and the new record handed to the owner (who installs it); a file that does
// not load leaves the running record in force ("Failed to reload
// configuration: <cause>" in the log).
//
// A save is finished when the writer closes the file, or when a complete file
// is renamed over it (as many editors save). An editor that writes in several
// steps must not make the agent load half a file (with defaults for the keys
// not yet written), so a write alone only starts a 2-second wait: a writer that
// keeps the file open still takes effect 2 s after its last write. Lost events
// (an overflow) count as a save.
//
// Without file notifications (the account's inotify instances are used up)
// the file is looked at every 2 s instead ("Configuration file notifications
// unavailable (<reason>): looking at <path> every 2 s"): a change of its
// inode, size or modification time counts once the next look sees the file
// unchanged. The notifier is tried again every minute ("Configuration file
// notifications available again: watching <path>").
//
// One thread of its own, from start() to stop(). The callback runs on it,
// with no lock of the watcher held.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "common/logger.h"
#include "config/config.h"

namespace tesmora {

class ConfigWatcher {
 public:
  using Loaded = std::function<void(ConfigPtr)>;

  ConfigWatcher(std::string configPath, Logger& log, Loaded loaded);
  ~ConfigWatcher();  // stop()
  ConfigWatcher(const ConfigWatcher&) = delete;
  ConfigWatcher& operator=(const ConfigWatcher&) = delete;

  // Starts the watch thread; nothing once stopped.
  void start();
  // Ends the watch and joins its thread.
  void stop();

  // The watch itself on the caller's thread, until stop is requested.
  void watch(std::stop_token stop);

  // Loads config.ini now, as a change of the file would (SIGHUP): "Received
  // <why>: reloading the configuration", then as load() below.
  void reloadNow(const std::string& why);

 private:
  struct FileLook;
  // Loads the record on every finished save seen through the notifier, until
  // the stop; the reason when the notifier cannot be set up or its stream
  // ends.
  std::string followEvents(std::stop_token stop, bool wasUnavailable);
  // Loads the record on every settled change seen by a look every 2 s, until
  // the time given; seen: the file as last loaded, and the answer.
  FileLook lookUntil(std::stop_token stop, std::chrono::steady_clock::time_point until, FileLook seen);
  // "Configuration file changed, reloading...", then the record to the owner
  // or "Failed to reload configuration: <cause>".
  void load();
  // Loads config.ini and hands the record to the owner, or logs "Failed to
  // reload configuration: <cause>".
  void install();

  const std::string configPath_;
  Logger& log_;
  const Loaded loaded_;

  std::mutex threadMutex_;  // thread_, stopped_
  std::jthread thread_;
  bool stopped_ = false;
};

}  // namespace tesmora
