// File intake: the ways an INP file gets from the inbox into a pipeline run —
// the inbox notifier, the start-up scan, the periodic backup scan, and the scan
// after lost notifier events or a re-created inbox. They only hand names to
// the Scheduler; none of them decides alone that a file is processed once: the
// scheduler's one entry per name and the move into the processing folder do,
// so a file may be handed over more than once.
// None of them marks a file as done either: a file stays a candidate for as
// long as it lies in the inbox, so nothing there waits for a restart.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>

#include "agent/agent.h"
#include "agent/notifier.h"
#include "agent/scheduler.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/stop_sleep.h"
#include "common/name_pattern.h"

namespace tesmora {

// Full paths in the one spelling the in-flight set knows.
std::vector<std::string> listInpFiles(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return {};
  while (const dirent* e = ::readdir(d)) {
    if (hasInpSuffix(e->d_name)) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  std::vector<std::string> paths;
  for (const std::string& name : names) paths.push_back(joinPath(dir, name));
  return paths;
}

namespace {

TimePoint modificationTime(const struct stat& st) {
  return TimePoint{std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                   std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
}

}  // namespace

// ----------------------------------------------------------------- Agent

void Agent::watchEvents(Notifier& notifier, std::stop_token stop) {
  while (auto items = notifier.next(stop)) {
    // Writing one file gives several events (created, written, closed): one
    // run per file of a batch, not a thread per event.
    std::set<std::string> offered;
    for (const NotifyItem& item : *items) {
      if (const auto* err = std::get_if<NotifyError>(&item)) {
        logger().logf("Watcher error: {}", err->error.text);
        if (err->overflow) handleWatcherOverflow();
        continue;
      }
      const auto& ev = std::get<NotifyEvent>(item);
      if (ev.has(kNotifyWatchLost)) {
        logger().logf("Lost the watch on the inbox folder {} (removed or moved away); watching again as soon as it exists",
                      ev.path);
        continue;
      }
      if (ev.has(kNotifyWatchBack)) {
        logger().logf("Watching the inbox folder {} again", ev.path);
        requestInboxScan();  // files written before the watch came back
        continue;
      }
      if (!ev.has(kNotifyCreate | kNotifyWrite)) continue;
      const std::string name = baseName(ev.path);
      if (!isCandidateName(name) || !offered.insert(ev.path).second) continue;
      logger().logf("Detected new file: {}", name);
      startRun(ev.path);
    }
  }
}

VoidResult Agent::startFileMonitoring() {
  auto created = Notifier::create();
  if (!created) return fail(created.error());
  std::shared_ptr<Notifier> notifier = std::move(*created);
  // The inbox watch stays on the folder of the start; the scans follow reloads.
  const std::string dir = config()->WatchDir;
  if (auto added = notifier->addFolder(dir); !added) return added;
  startTask([this, notifier](std::stop_token stop) { watchEvents(*notifier, stop); });
  logger().logf("Monitoring directory: {}", dir);
  return {};
}

void Agent::handleWatcherOverflow() {
  // Lost events may have been new files: look at the inbox now rather than
  // leaving them to the next periodic scan.
  requestInboxScan();
}

void Agent::requestInboxScan() {
  ensureIntakeHelper();
  {
    std::lock_guard lock(intakeMutex_);
    scanRequested_ = true;
  }
  intakeWake_.notify_all();
}

void Agent::ensureIntakeHelper() {
  {
    std::lock_guard lock(intakeMutex_);
    if (intakeHelperStarted_) return;
    intakeHelperStarted_ = true;
  }
  try {
    startTask([this](std::stop_token stop) { intakeHelper(stop); });
  } catch (const std::system_error& e) {
    std::lock_guard lock(intakeMutex_);
    intakeHelperStarted_ = false;
    logger().logf("Failed to start the intake helper: {}", e.what());
  }
}

// One long-lived task for the intake's scans: the start-up scan, inbox scans
// on request (one at a time, however many requests come in) and the periodic
// backup scan every PollInterval seconds.
void Agent::intakeHelper(std::stop_token stop) {
  const int64_t interval = config()->PollInterval;
  if (interval <= 0) logger().log("Periodic backup scan disabled (PollInterval <= 0)");
  const auto period = std::chrono::seconds(interval > 0 ? interval : 0);
  std::optional<std::chrono::steady_clock::time_point> nextTick;
  if (interval > 0) nextTick = std::chrono::steady_clock::now() + period;
  for (;;) {
    bool scan = false;
    {
      std::unique_lock lock(intakeMutex_);
      auto requested = [&] { return scanRequested_; };
      const bool woke = nextTick ? intakeWake_.wait_until(lock, stop, *nextTick, requested)
                                 : intakeWake_.wait(lock, stop, requested);
      if (stop.stop_requested()) return;
      scan = woke && std::exchange(scanRequested_, false);
    }
    if (scan) processExistingFiles(stop);
    if (nextTick && std::chrono::steady_clock::now() >= *nextTick) {
      nextTick = *nextTick + period;
      if (*nextTick < std::chrono::steady_clock::now()) nextTick = std::chrono::steady_clock::now() + period;
      periodicScan();
    }
  }
}

bool Agent::shouldIgnoreFile(const std::string& name) {
  return matchesAnyPattern(config()->IgnoreFiles, name);
}

bool Agent::isCandidateName(const std::string& name) {
  return hasInpSuffix(name) && upperText(name) != U"FDIS.INP" && !shouldIgnoreFile(name);
}

void Agent::processExistingFiles(std::stop_token stop) {
  const std::vector<std::string> files = listInpFiles(config()->WatchDir);
  if (files.empty()) return;
  logger().logf("Found {} existing files to process", files.size());
  for (const std::string& path : files) {
    // A stopping agent leaves the rest in the inbox for the next start.
    if (stop.stop_requested()) return;
    if (!isCandidateName(baseName(path))) continue;
    // No pause between names: the scheduler queues them, and a scan of
    // thirty thousand names must take seconds, not minutes.
    startRun(path);
  }
}

void Agent::periodicScan() {
  // No table of files seen: a file still in the inbox has not been taken by
  // a run (its hand-over failed, or its name was in flight), so it is handed
  // over again. A run that takes it moves it out of the inbox.
  for (const std::string& path : listInpFiles(config()->WatchDir)) {
    const std::string name = baseName(path);
    struct stat st {};
    if (!isCandidateName(name) || ::stat(path.c_str(), &st) != 0) continue;
    // Younger files are probably still being written, and the notifier has
    // them; a later scan hands them over if they are still here.
    if (modificationTime(st) >= now() - std::chrono::seconds(2)) continue;
    logger().logf("Periodic scan found file: {}", name);
    startRun(path);
  }
}

void Agent::startRun(const std::string& path, bool recovered) {
  if (runHandler_) {
    runHandler_(path);
    return;
  }
  // A stopping agent leaves the file where it lies for the next start; the
  // scheduler ignores names offered once it stops.
  if (recovered) {
    scheduler_->offerRecovered(path, joinPath(config()->WatchDir, baseName(path)));
  } else {
    scheduler_->offer(path);
  }
}

}  // namespace tesmora
