// File intake: the ways an INP file gets from the inbox into a pipeline run —
// the inbox notifier, the start-up scan, the periodic backup scan, and the scan
// after lost notifier events or a re-created inbox. None of them decides alone
// that a file is processed once: the pipeline's in-flight set and its move
// into the processing folder do, so a file may be handed over more than once.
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
#include "agent/pipeline.h"
#include "agent/readiness_watch.h"
#include "agent/run_set.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/stop_sleep.h"
#include "common/name_pattern.h"

namespace tesmora {

namespace {

// How long the intake helper waits before it tries again to start a run
// whose thread could not be started.
constexpr std::chrono::seconds kThreadRetryDelay{1};

}  // namespace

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
  startTask([this](std::stop_token stop) { periodicScan(stop); });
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

// One long-lived task for the intake's occasional work: inbox scans on request
// (one at a time, however many requests come in) and runs whose thread could
// not be started, tried again after a pause.
void Agent::intakeHelper(std::stop_token stop) {
  for (;;) {
    bool scan = false;
    std::vector<std::pair<std::string, std::function<void()>>> retries;
    {
      std::unique_lock lock(intakeMutex_);
      if (!intakeWake_.wait(lock, stop, [&] { return scanRequested_ || !retryJobs_.empty(); })) return;
      scan = std::exchange(scanRequested_, false);
      retries.swap(retryJobs_);
    }
    if (scan) processExistingFiles(stop);
    if (retries.empty()) continue;
    if (!sleepUntil(stop, std::chrono::steady_clock::now() + kThreadRetryDelay)) return;
    for (auto& [path, job] : retries) startThread(path, std::move(job));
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
    startRun(path);
    if (!sleepUntil(stop, std::chrono::steady_clock::now() + std::chrono::milliseconds(100))) return;
  }
}

void Agent::periodicScan(std::stop_token stop) {
  const int64_t interval = config()->PollInterval;
  if (interval <= 0) {
    logger().log("Periodic backup scan disabled (PollInterval <= 0)");
    return;
  }
  const auto period = std::chrono::seconds(interval);
  auto next = std::chrono::steady_clock::now() + period;
  while (sleepUntil(stop, next)) {
    next += period;
    if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now() + period;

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
}

void Agent::startRun(const std::string& path, bool recovered) {
  // A stopping agent leaves the file where it lies for the next start.
  if (stopToken().stop_requested()) return;
  startThread(path, [this, path, recovered] { runFile(path, recovered); });
}

void Agent::runFile(const std::string& path, bool recovered) {
  if (runHandler_) {
    runHandler_(path);
    return;
  }
  // One run per inbox name. A recovered file claims the inbox name too, so a
  // new file under it waits for this run; it goes on even when the claim is
  // taken (it lies in the processing folder, where no other run looks).
  const std::string inboxPath = recovered ? joinPath(config()->WatchDir, baseName(path)) : path;
  const bool claimed = inFlight_.claim(inboxPath);
  if (!claimed && !recovered) return;
  // The run's claim and its place in the processing count, held until its
  // last step has ended, whichever thread that is on.
  struct Ticket {
    Agent& agent;
    std::string path;
    bool claimed;
    Ticket(Agent& a, std::string p, bool c) : agent(a), path(std::move(p)), claimed(c) {
      agent.currentlyProcessing_.fetch_add(1);
    }
    ~Ticket() {
      agent.currentlyProcessing_.fetch_sub(1);
      if (claimed) agent.releaseClaim(path);
    }
  };
  auto ticket = std::make_shared<Ticket>(*this, inboxPath, claimed);

  auto processingPath = recovered ? pipeline_->admitRecovered(path) : pipeline_->admit(path);
  if (!processingPath) return;
  // The wait until the file is complete holds no thread: the readiness watch
  // looks at it, and the rest of the road starts in a thread when it ends.
  const bool watched = readiness_->add(*processingPath, [this, ticket, hold = runs_->hold(), file = *processingPath,
                                                         recovered](bool ready) {
    if (!ready) {
      // A stop or the time limit: a log line or a move to the error folder.
      pipeline_->finish(file, recovered, false, stopToken());
      return;
    }
    startThread(file, [this, ticket, file, recovered] { pipeline_->finish(file, recovered, true, stopToken()); });
  });
  if (!watched) {
    // The watch has no thread (a task limit bit): this run waits in its own.
    pipeline_->finish(*processingPath, recovered, waitForFileReady(*processingPath, stopToken()), stopToken());
  }
}

void Agent::releaseClaim(const std::string& path) {
  // A new file came under this name while the run had it: offer it now
  // rather than leave it to a scan (or, without scans, to a restart).
  if (inFlight_.release(path) && pathExists(path)) startRun(path);
}

void Agent::startThread(const std::string& path, std::function<void()> job) {
  const int err = runs_->start(job);
  if (err == 0) return;
  // The file stays where it is; the intake helper starts it again shortly.
  logger().logf("Failed to start processing of {}: {} (trying again in {})", baseName(path), std::strerror(err),
                formatDuration(kThreadRetryDelay));
  ensureIntakeHelper();
  {
    std::lock_guard lock(intakeMutex_);
    retryJobs_.emplace_back(path, std::move(job));
  }
  intakeWake_.notify_all();
}

}  // namespace tesmora
