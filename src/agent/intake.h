// File intake: the ways an INP file gets from the inbox to the Scheduler —
// the inbox notifier, the start-up scan, scans on request (lost notifier
// events, the inbox watch back after the folder was re-created) and the
// periodic backup scan every PollInterval seconds. They only hand names to
// the sink (the scheduler's offer); none of them decides alone that a file is
// processed once: the scheduler's one entry per name and the move into the
// processing folder do, so a file may be handed over more than once.
// None of them marks a file as done either: a file stays a candidate for as
// long as it lies in the inbox, so nothing there waits for a restart.
//
// Threads: the notifier loop (startMonitoring) and the one scan thread (the
// start-up scan, scans on request one at a time however many requests come
// in, the periodic scan). Both are the Intake's own and end with stop().
// Lock rule: mu_ guards the fields below it; the sink, the config provider
// and the logger are never called with mu_ held.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "common/result.h"
#include "common/timefmt.h"
#include "config/config.h"

namespace tesmora {

class Notifier;

// The INP files of a folder (suffix ".inp" in any case), sorted by name, as
// full paths; empty when the folder cannot be read.
std::vector<std::string> listInpFiles(const std::string& dir);

// The one name rule of every way in (and of the recovery): suffix ".inp" in
// any case, not FDIS.INP, no pattern of ignore (IgnoreFiles) matches.
bool isCandidateName(const std::string& baseName, const std::vector<std::string>& ignore);

class Intake {
 public:
  using Sink = std::function<void(const std::string& inboxPath)>;

  // config is asked at each scan (WatchDir, IgnoreFiles; PollInterval once,
  // when the scan thread starts); clock tells a file's age in the periodic
  // scan; offer takes every name handed over, from either thread.
  Intake(std::function<ConfigPtr()> config, Logger& log, Clock clock, Sink offer);
  ~Intake();  // stop()
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  // Starts the scan thread ("Failed to start the intake helper: ..." when it
  // cannot be, and the next request tries again); with startupScan the inbox
  // is scanned on it at once.
  void start(bool startupScan);
  // Watches WatchDir (the folder of this moment: the scans follow reloads,
  // the watch does not) on the notifier loop thread; an error when the
  // notifier cannot be created or the folder not watched.
  VoidResult startMonitoring();
  // Asks the scan thread for a scan of the inbox (starting it when needed); a
  // request while one is pending makes no second scan.
  void requestScan();
  // Ends both threads and joins them; nothing starts afterwards.
  void stop();

  // ---- test hooks: for tests only, never called by the program ----
  // One scan of the inbox on the caller's thread (it stops handing names
  // over once stop is requested).
  void TEST_scanInbox(std::stop_token stop = {}) { scanInbox(stop); }
  // The scan thread's loop on the caller's thread.
  void TEST_scanLoop(std::stop_token stop) { scanLoop(stop); }

 private:
  bool isCandidate(const std::string& baseName) const;
  void watchEvents(Notifier& notifier, std::stop_token stop);
  void scanLoop(std::stop_token stop);
  void scanInbox(std::stop_token stop);
  void periodicScan();

  const std::function<ConfigPtr()> config_;
  Logger& log_;
  const Clock clock_;
  const Sink offer_;

  std::mutex mu_;  // scanRequested_, stopped_, scanThread_, watchThread_
  std::condition_variable_any wake_;  // the scan thread: a request
  bool scanRequested_ = false;
  bool stopped_ = false;
  std::jthread scanThread_;
  std::jthread watchThread_;
};

}  // namespace tesmora
