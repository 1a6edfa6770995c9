// File intake: see intake.h.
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

#include "agent/intake.h"
#include "agent/notifier.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/name_pattern.h"

namespace tesmora {

// Full paths in the one spelling the scheduler knows them by.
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

// A file changed within this long is left to the notifier by the periodic scan.
constexpr std::chrono::seconds kSettledAge{2};

TimePoint modificationTime(const struct stat& st) {
  return TimePoint{std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                   std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
}

}  // namespace

bool isCandidateName(const std::string& name, const std::vector<std::string>& ignore) {
  return hasInpSuffix(name) && upperText(name) != U"FDIS.INP" && !matchesAnyPattern(ignore, name);
}

// ----------------------------------------------------------------- Intake

Intake::Intake(std::function<ConfigPtr()> config, Logger& log, Clock clock, Sink offer)
    : config_(std::move(config)), log_(log), clock_(std::move(clock)), offer_(std::move(offer)) {}

Intake::~Intake() { stop(); }

void Intake::stop() {
  std::jthread scan;
  std::jthread watch;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    scan.swap(scanThread_);
    watch.swap(watchThread_);
  }
  // The local threads' destructors request their stop and join, mu_ let go
  // (the scan thread takes it to wait).
}

bool Intake::isCandidate(const std::string& name) const { return isCandidateName(name, config_()->IgnoreFiles); }

void Intake::watchEvents(Notifier& notifier, std::stop_token stop) {
  while (auto items = notifier.next(stop)) {
    // Writing one file gives several events (created, written, closed): one
    // run per file of a batch, not a thread per event.
    std::set<std::string> offered;
    for (const NotifyItem& item : *items) {
      if (const auto* err = std::get_if<NotifyError>(&item)) {
        log_.errorf("Watcher error: {}", err->error.text);
        // Lost events may have been new files: look at the inbox now rather
        // than leaving them to the next periodic scan.
        if (err->overflow) requestScan();
        continue;
      }
      const auto& ev = std::get<NotifyEvent>(item);
      if (ev.has(kNotifyWatchLost)) {
        log_.warningf("Lost the watch on the inbox folder {} (removed or moved away); watching again as soon as it exists",
                      ev.path);
        continue;
      }
      if (ev.has(kNotifyWatchBack)) {
        log_.logf("Watching the inbox folder {} again", ev.path);
        requestScan();  // files written before the watch came back
        continue;
      }
      if (!ev.has(kNotifyCreate | kNotifyWrite)) continue;
      const std::string name = baseName(ev.path);
      if (!isCandidate(name) || !offered.insert(ev.path).second) continue;
      log_.logf("Detected new file: {}", name);
      offer_(ev.path);
    }
  }
}

VoidResult Intake::startMonitoring() {
  auto created = Notifier::create();
  if (!created) return fail(created.error());
  std::shared_ptr<Notifier> notifier = std::move(*created);
  // The inbox watch stays on the folder of the start; the scans follow reloads.
  const std::string dir = config_()->WatchDir;
  if (auto added = notifier->addFolder(dir); !added) return added;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return {};
    watchThread_ = std::jthread([this, notifier](std::stop_token stop) { watchEvents(*notifier, stop); });
  }
  log_.logf("Monitoring directory: {}", dir);
  return {};
}

void Intake::start(bool startupScan) {
  std::string failure;
  {
    std::lock_guard lock(mu_);
    if (startupScan) scanRequested_ = true;
    if (!stopped_ && !scanThread_.joinable()) {
      try {
        scanThread_ = std::jthread([this](std::stop_token stop) { scanLoop(stop); });
      } catch (const std::system_error& e) {
        failure = e.what();
      }
    }
  }
  wake_.notify_all();
  if (!failure.empty()) log_.errorf("Failed to start the intake helper: {}", failure);
}

void Intake::requestScan() { start(true); }

// One long-lived task for the intake's scans: the start-up scan, inbox scans
// on request (one at a time, however many requests come in) and the periodic
// backup scan every PollInterval seconds.
void Intake::scanLoop(std::stop_token stop) {
  const int64_t interval = config_()->PollInterval;
  if (interval <= 0) log_.warning("Periodic backup scan disabled (PollInterval <= 0)");
  const auto period = std::chrono::seconds(interval > 0 ? interval : 0);
  std::optional<std::chrono::steady_clock::time_point> nextTick;
  if (interval > 0) nextTick = std::chrono::steady_clock::now() + period;
  for (;;) {
    bool scan = false;
    {
      std::unique_lock lock(mu_);
      auto requested = [&] { return scanRequested_; };
      const bool woke = nextTick ? wake_.wait_until(lock, stop, *nextTick, requested)
                                 : wake_.wait(lock, stop, requested);
      if (stop.stop_requested()) return;
      scan = woke && std::exchange(scanRequested_, false);
    }
    if (scan) scanInbox(stop);
    if (nextTick && std::chrono::steady_clock::now() >= *nextTick) {
      nextTick = *nextTick + period;
      if (*nextTick < std::chrono::steady_clock::now()) nextTick = std::chrono::steady_clock::now() + period;
      periodicScan();
    }
  }
}

void Intake::scanInbox(std::stop_token stop) {
  const std::vector<std::string> files = listInpFiles(config_()->WatchDir);
  if (files.empty()) return;
  log_.logf("Found {} existing files to process", files.size());
  for (const std::string& path : files) {
    // A stopping agent leaves the rest in the inbox for the next start.
    if (stop.stop_requested()) return;
    if (!isCandidate(baseName(path))) continue;
    // No pause between names: the scheduler queues them, and a scan of
    // thirty thousand names must take seconds, not minutes.
    offer_(path);
  }
}

void Intake::periodicScan() {
  // No table of files seen: a file still in the inbox has not been taken by
  // a run (its hand-over failed, or its name was in flight), so it is handed
  // over again. A run that takes it moves it out of the inbox.
  for (const std::string& path : listInpFiles(config_()->WatchDir)) {
    const std::string name = baseName(path);
    struct stat st {};
    if (!isCandidate(name) || ::stat(path.c_str(), &st) != 0) continue;
    // Younger files are probably still being written, and the notifier has
    // them; a later scan hands them over if they are still here. File times
    // are wall-clock times, so this is the one comparison with the wall
    // clock here: a time more than 2 s ahead of it (a file written before
    // the clock was set back, or on a server whose clock runs ahead) tells
    // nothing of the file's age, and waiting for it to pass could take hours.
    // The readiness looks judge such a file, as any other.
    const auto age = clock_() - modificationTime(st);
    if (age > -kSettledAge && age < kSettledAge) continue;
    log_.logf("Periodic scan found file: {}", name);
    offer_(path);
  }
}

}  // namespace tesmora
