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
// One thread of its own, from start() to stop(). The callback runs on it,
// with no lock of the watcher held.
#pragma once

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

  // The watch itself on the caller's thread, until stop is requested or the
  // watch cannot be set up (logged: "Failed to create config watcher: ...",
  // "Failed to watch config file: ...").
  void watch(std::stop_token stop);

 private:
  const std::string configPath_;
  Logger& log_;
  const Loaded loaded_;

  std::mutex threadMutex_;  // thread_, stopped_
  std::jthread thread_;
  bool stopped_ = false;
};

}  // namespace tesmora
