// File intake: the ways an INP file gets from the inbox to the Scheduler —
// the inbox notifier, the start-up scan, scans on request (lost notifier
// events, the inbox watch back after the folder was re-created), the
// periodic backup scan every PollInterval seconds and, while the inbox has no
// file notifications (the account's inotify instances are used up, the folder
// cannot be watched), a scan every 2 s. They only hand names to
// the sink (the scheduler's offer); none of them decides alone that a file is
// processed once: the scheduler's one entry per name and the move into the
// processing folder do, so a file may be handed over more than once.
// None of them marks a file as done either: a file stays a candidate for as
// long as it lies in the inbox, so nothing there waits for a restart.
//
// Without file notifications the agent works on: the 2-s scan hands names
// over by the periodic scan's rule, and the notifier is tried again every
// minute; once it works the 2-s scans end.
//
// Threads: the notifier loop (startMonitoring) and the one scan thread (the
// start-up scan, scans on request one at a time however many requests come
// in, the periodic scan, the 2-s scans and the tries of the notifier). Both
// are the Intake's own and end with stop().
// Lock rule: mu_ guards the fields below it; the sink, the config provider
// and the logger are never called with mu_ held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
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

// While the inbox has no file notifications: how often it is scanned.
inline constexpr std::chrono::seconds kScanWithoutNotifications{2};

// The INP files of a folder (suffix ".inp" in any case), sorted by name, as
// full paths; empty when the folder cannot be read.
std::vector<std::string> listInpFiles(const std::string& dir);

// The one name rule of every way in (and of the recovery): suffix ".inp" in
// any case, not FDIS.INP, no pattern of ignore (IgnoreFiles) matches.
bool isCandidateName(const std::string& baseName, const std::vector<std::string>& ignore);

struct IntakeOptions {
  // How often the notifier is tried again while the inbox has none.
  std::chrono::milliseconds retryNotifications{std::chrono::minutes(1)};
  // Opens the notifier; null: Notifier::create. Tests give one that fails.
  std::function<Result<std::unique_ptr<Notifier>>()> openNotifier;
};

class Intake {
 public:
  using Options = IntakeOptions;

  // hints: what the notifier saw of the file (kNotifyMovedIn, kNotifyClosed
  // from notifier.h); 0 for a file found by a scan.
  using Sink = std::function<void(const std::string& inboxPath, uint32_t hints)>;
  // Told each change of the inbox's file notifications: "" once they work,
  // the reason while they do not. Called on either thread, no lock held.
  using NotificationsChanged = std::function<void(const std::string& unavailableReason)>;

  // config is asked at each scan (WatchDir, IgnoreFiles; PollInterval once,
  // when the scan thread starts); clock tells a file's age in the periodic
  // and 2-s scans; offer takes every name handed over, from either thread.
  Intake(std::function<ConfigPtr()> config, Logger& log, Clock clock, Sink offer, Options options = {});
  ~Intake();  // stop()
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  // Starts the scan thread ("Failed to start the intake helper: ..." when it
  // cannot be, and the next request tries again); with startupScan the inbox
  // is scanned on it at once.
  void start(bool startupScan);
  // Set before startMonitoring.
  void onNotifications(NotificationsChanged changed) { notificationsChanged_ = std::move(changed); }
  // Watches WatchDir (the folder of this moment: the scans follow reloads,
  // the watch does not) on the notifier loop thread ("Monitoring directory:
  // <dir>"). When the notifier cannot be created or the folder not watched,
  // or the notifier's stream ends later: "File notifications unavailable
  // (<reason>): scanning the inbox every 2 s", and the scan thread takes
  // over until a try of the notifier works ("File notifications available
  // again: watching the inbox").
  void startMonitoring();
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
  // Opens the notifier and starts the loop thread on it; the error when the
  // inbox cannot be watched. Clears unavailable_ once the loop runs; wasDown
  // tells whether it was set.
  VoidResult watchInbox(bool& wasDown);
  // The inbox has no notifications (any more, or for another reason).
  void notificationsLost(const std::string& reason);
  void retryNotifications();
  void watchEvents(Notifier& notifier, std::stop_token stop);
  void scanLoop(std::stop_token stop);
  void scanInbox(std::stop_token stop);
  void periodicScan();
  // The rule of the periodic and the 2-s scans: every settled candidate is
  // handed over. The 2-s scan (announced set) names in the log only the files
  // its last scan did not hand over; the names handed over are returned.
  std::set<std::string> offerSettled(const std::set<std::string>* announced);

  const std::function<ConfigPtr()> config_;
  Logger& log_;
  const Clock clock_;
  const Sink offer_;
  const Options options_;
  NotificationsChanged notificationsChanged_;  // set before startMonitoring

  std::mutex mu_;  // scanRequested_, stopped_, unavailable_, scanThread_, watchThread_
  std::condition_variable_any wake_;  // the scan thread: a request, notifications lost
  bool scanRequested_ = false;
  bool stopped_ = false;
  std::string unavailable_;  // why the inbox has no notifications; empty while it has
  std::jthread scanThread_;
  std::jthread watchThread_;
};

}  // namespace tesmora
