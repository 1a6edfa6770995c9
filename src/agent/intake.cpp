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
#include <initializer_list>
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

Intake::Intake(std::function<ConfigPtr()> config, Logger& log, Clock clock, Sink offer, Options options)
    : config_(std::move(config)),
      log_(log),
      clock_(std::move(clock)),
      offer_(std::move(offer)),
      options_(std::move(options)) {}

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
  std::string ended = "the inotify event stream ended";
  while (auto items = notifier.next(stop)) {
    // Writing one file gives several events (created, written, closed): one
    // offer per file of a batch, with what the events said of it (moved in,
    // closed by its writer), not a thread per event.
    std::vector<std::pair<std::string, uint32_t>> offered;
    for (const NotifyItem& item : *items) {
      if (const auto* err = std::get_if<NotifyError>(&item)) {
        log_.errorf("Watcher error: {}", err->error.text);
        ended = err->error.text;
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
      if (!isCandidate(name)) continue;
      const uint32_t hints = ev.kinds & (kNotifyMovedIn | kNotifyClosed);
      auto seen = std::find_if(offered.begin(), offered.end(), [&](const auto& o) { return o.first == ev.path; });
      if (seen != offered.end()) {
        seen->second |= hints;
        continue;
      }
      log_.logf("Detected new file: {}", name);
      offered.emplace_back(ev.path, hints);
    }
    for (const auto& [path, hints] : offered) offer_(path, hints);
  }
  // A stream that ended by itself (a read failure) sees no file any more.
  if (!stop.stop_requested()) notificationsLost(ended);
}

VoidResult Intake::watchInbox(bool& wasDown) {
  auto created = options_.openNotifier ? options_.openNotifier() : Notifier::create();
  if (!created) return fail(created.error());
  std::shared_ptr<Notifier> notifier = std::move(*created);
  // The inbox watch stays on the folder it starts on; the scans follow reloads.
  const std::string dir = config_()->WatchDir;
  if (auto added = notifier->addFolder(dir); !added) return added;
  std::jthread ended;  // the loop of a stream that ended, joined with mu_ let go
  {
    std::lock_guard lock(mu_);
    if (stopped_) return {};
    ended.swap(watchThread_);
    try {
      watchThread_ = std::jthread([this, notifier](std::stop_token stop) { watchEvents(*notifier, stop); });
    } catch (const std::system_error& e) {
      return fail(std::string("cannot start the watch thread: ") + e.what());
    }
    wasDown = !unavailable_.empty();
    unavailable_.clear();
  }
  log_.logf("Monitoring directory: {}", dir);
  return {};
}

void Intake::startMonitoring() {
  bool wasDown = false;
  if (auto r = watchInbox(wasDown); !r) {
    notificationsLost(r.error().text);
  } else if (notificationsChanged_) {
    notificationsChanged_("");
  }
}

void Intake::notificationsLost(const std::string& reason) {
  {
    std::lock_guard lock(mu_);
    if (stopped_ || unavailable_ == reason) return;
    unavailable_ = reason;
  }
  log_.warningf("File notifications unavailable ({}): scanning the inbox every {} s", reason,
                kScanWithoutNotifications.count());
  if (notificationsChanged_) notificationsChanged_(reason);
  start(false);  // the scan thread scans and tries the notifier again
}

void Intake::retryNotifications() {
  bool wasDown = false;
  if (auto r = watchInbox(wasDown); !r) {
    notificationsLost(r.error().text);  // logged again only for another reason
    return;
  }
  if (!wasDown) return;
  log_.log("File notifications available again: watching the inbox");
  if (notificationsChanged_) notificationsChanged_("");
  // Files that came since the last 2-s scan (or were too young for it).
  requestScan();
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

namespace {

using Steady = std::chrono::steady_clock;

// The next time of a ticker after its tick: one period on, or one period from
// now when the scan took longer than the period.
Steady::time_point nextTickAfter(Steady::time_point tick, Steady::duration period) {
  const Steady::time_point next = tick + period;
  return next < Steady::now() ? Steady::now() + period : next;
}

std::optional<Steady::time_point> earliest(std::initializer_list<std::optional<Steady::time_point>> times) {
  std::optional<Steady::time_point> first;
  for (const auto& t : times) {
    if (t && (!first || *t < *first)) first = t;
  }
  return first;
}

}  // namespace

// One long-lived task for the intake's scans: the start-up scan, inbox scans
// on request (one at a time, however many requests come in), the periodic
// backup scan every PollInterval seconds and, while the inbox has no file
// notifications, the 2-s scans and the notifier's tries.
void Intake::scanLoop(std::stop_token stop) {
  const int64_t interval = config_()->PollInterval;
  if (interval <= 0) log_.warning("Periodic backup scan disabled (PollInterval <= 0)");
  const auto period = std::chrono::seconds(interval > 0 ? interval : 0);
  std::optional<Steady::time_point> nextTick;
  if (interval > 0) nextTick = Steady::now() + period;
  // Set while the inbox has no notifications.
  std::optional<Steady::time_point> nextScan, nextTry;
  std::set<std::string> announced;  // what the last 2-s scan handed over
  for (;;) {
    bool scan = false;
    {
      std::unique_lock lock(mu_);
      const bool down = !unavailable_.empty();
      if (down && !nextScan) {
        nextScan = Steady::now() + kScanWithoutNotifications;
        nextTry = Steady::now() + options_.retryNotifications;
      } else if (!down) {
        nextScan.reset();
        nextTry.reset();
        announced.clear();
      }
      auto woken = [&] { return scanRequested_ || unavailable_.empty() == down; };
      const auto due = earliest({nextTick, nextScan, nextTry});
      if (due) {
        wake_.wait_until(lock, stop, *due, woken);
      } else {
        wake_.wait(lock, stop, woken);
      }
      if (stop.stop_requested()) return;
      scan = std::exchange(scanRequested_, false);
    }
    if (scan) scanInbox(stop);
    if (nextScan && Steady::now() >= *nextScan) {
      nextScan = nextTickAfter(*nextScan, kScanWithoutNotifications);
      announced = offerSettled(&announced);
    }
    if (nextTry && Steady::now() >= *nextTry) {
      nextTry = nextTickAfter(*nextTry, options_.retryNotifications);
      retryNotifications();
    }
    if (nextTick && Steady::now() >= *nextTick) {
      nextTick = nextTickAfter(*nextTick, period);
      // Without notifications the 2-s scan has looked at the inbox just now.
      if (!nextScan) periodicScan();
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
    offer_(path, 0);
  }
}

void Intake::periodicScan() { offerSettled(nullptr); }

std::set<std::string> Intake::offerSettled(const std::set<std::string>* announced) {
  // No table of files seen: a file still in the inbox has not been taken by
  // a run (its hand-over failed, or its name was in flight), so it is handed
  // over again. A run that takes it moves it out of the inbox.
  std::set<std::string> offered;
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
    if (announced == nullptr) {
      log_.logf("Periodic scan found file: {}", name);
    } else if (!announced->contains(path)) {
      // Every 2 s: a file that waits in the inbox (its name in flight) is
      // named once, not at every scan.
      log_.logf("Scan found file: {}", name);
    }
    offer_(path, 0);
    offered.insert(path);
  }
  return offered;
}

}  // namespace tesmora
