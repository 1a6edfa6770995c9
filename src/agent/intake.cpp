// File intake: the ways an INP file gets from the inbox into a pipeline run —
// the inbox notifier, the start-up scan, the periodic backup scan, the scan
// after lost notifier events, and the recovery of files an earlier run left
// in the processing folder. None of them decides alone that a file is
// processed once: the pipeline's in-flight set and its move into the
// processing folder do, so a file may be handed over more than once.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>
#include <thread>

#include "agent/agent.h"
#include "agent/notifier.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/name_pattern.h"

namespace tesmora {

namespace {

// --------------------------------------------------------------- helpers

// WatchDir/*.inp then WatchDir/*.INP (exact case), each sorted by name, as
// full paths in the one spelling the in-flight set knows. A folder that
// cannot be read gives an empty list.
std::vector<std::string> listInpFiles(const std::string& dir) {
  std::vector<std::string> lower, upper;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return {};
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.ends_with(".inp")) lower.emplace_back(name);
    if (name.ends_with(".INP")) upper.emplace_back(name);
  }
  ::closedir(d);
  std::sort(lower.begin(), lower.end());
  std::sort(upper.begin(), upper.end());
  std::vector<std::string> paths;
  for (const auto* list : {&lower, &upper}) {
    for (const std::string& name : *list) paths.push_back(joinPath(dir, name));
  }
  return paths;
}

// Sleeps unless the stop comes first; false when stopped.
bool sleepUnlessStopped(std::stop_token stop, std::chrono::steady_clock::time_point until) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_until(lock, stop, until, [] { return false; });
  return !stop.stop_requested();
}

void watchEvents(Agent& agent, Notifier& notifier, std::stop_token stop) {
  while (auto items = notifier.next(stop)) {
    for (const NotifyItem& item : *items) {
      if (const auto* err = std::get_if<NotifyError>(&item)) {
        agent.logger().logf("Watcher error: {}", err->error.text);
        if (err->overflow) agent.handleWatcherOverflow();
        continue;
      }
      const auto& ev = std::get<NotifyEvent>(item);
      if (!ev.has(kNotifyCreate | kNotifyWrite) || !hasInpSuffix(ev.path)) continue;
      const std::string name = baseName(ev.path);
      if (agent.shouldIgnoreFile(name)) continue;
      agent.logger().logf("Detected new file: {}", name);
      agent.startRun(ev.path);
    }
  }
}

TimePoint modificationTime(const struct stat& st) {
  return TimePoint{std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                   std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
}

}  // namespace

// ----------------------------------------------------------------- Agent

VoidResult Agent::startFileMonitoring() {
  auto created = Notifier::create();
  if (!created) return fail(created.error());
  std::shared_ptr<Notifier> notifier = std::move(*created);
  // The inbox watch stays on the folder of the start; the scans follow reloads.
  const std::string dir = config()->WatchDir;
  if (auto added = notifier->addFolder(dir); !added) return added;
  startTask([this, notifier](std::stop_token stop) { watchEvents(*this, *notifier, stop); });
  logger().logf("Monitoring directory: {}", dir);
  startTask([this](std::stop_token stop) { periodicScan(stop); });
  return {};
}

void Agent::handleWatcherOverflow() {
  // Lost events may have been new files: look at the inbox now rather than
  // leaving them to the next periodic scan.
  startTask([this](std::stop_token stop) { processExistingFiles(stop); });
}

bool Agent::shouldIgnoreFile(const std::string& name) {
  return matchesAnyPattern(config()->IgnoreFiles, name);
}

bool Agent::waitForFileReady(const std::string& path) {
  using std::chrono::steady_clock;
  const auto deadline = steady_clock::now() + std::chrono::seconds(30);
  std::optional<off_t> previous;
  while (steady_clock::now() < deadline) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      if (previous && *previous == st.st_size && st.st_size > 0) {
        // Opening for writing fails while another program holds the file
        // exclusively (e.g. a writer on a network share).
        int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
          ::close(fd);
          return true;
        }
      }
      previous = st.st_size;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return false;
}

void Agent::processExistingFiles(std::stop_token stop) {
  const std::vector<std::string> files = listInpFiles(config()->WatchDir);
  if (files.empty()) return;
  logger().logf("Found {} existing files to process", files.size());
  for (const std::string& path : files) {
    // A stopping agent leaves the rest in the inbox for the next start.
    if (stop.stop_requested()) return;
    if (shouldIgnoreFile(baseName(path))) continue;
    startRun(path);
    if (!sleepUnlessStopped(stop, std::chrono::steady_clock::now() + std::chrono::milliseconds(100))) return;
  }
}

// A recovered file keeps its name: its idempotency key is derived from the
// name, and the key is what stops a file the device already accepted before
// the interruption from being sent twice. When the inbox already holds a file
// of that name, that file — never sent, since files are only sent from the
// processing folder — is set aside as "<stem>.renamed-<YYYYMMDD-HHMMSS>[-n]<ext>"
// (still ending in .inp/.INP, so the scans pick it up) and the recovered file
// then takes the name. Neither is replaced.
void Agent::recoverProcessingFiles() {
  ConfigPtr cfg = config();
  const std::vector<std::string> files = listInpFiles(cfg->ProcessingDir);
  if (files.empty()) return;
  logger().logf("Recovering {} files from processing directory", files.size());
  for (const std::string& from : files) {
    const std::string name = baseName(from);
    const std::string to = joinPath(cfg->WatchDir, name);
    auto moved = renameNoReplace(from, to);
    if (!moved && moved.error().kind == ErrorKind::Exists) {
      const std::string ext = extensionOf(name);
      const std::string stem = name.substr(0, name.size() - ext.size());
      const std::string stamp = formatLocal(now(), "%Y%m%d-%H%M%S");
      VoidResult aside = moved;
      for (int n = 1; !aside && aside.error().kind == ErrorKind::Exists && n < 1000; ++n) {
        std::string asideName = stem + ".renamed-" + stamp + (n > 1 ? "-" + std::to_string(n) : "") + ext;
        aside = renameNoReplace(to, joinPath(cfg->WatchDir, asideName));
        if (aside) logger().logf("Renamed {} to {}: a recovered file has the same name", name, asideName);
      }
      moved = aside ? renameNoReplace(from, to) : aside;
    }
    if (!moved) logger().logf("Failed to recover file {}: {}", name, moved.error().text);
  }
}

void Agent::periodicScan(std::stop_token stop) {
  const int64_t interval = config()->PollInterval;
  if (interval <= 0) {
    logger().log("Periodic backup scan disabled (PollInterval <= 0)");
    return;
  }
  const auto period = std::chrono::seconds(interval);
  // Last modification time seen per path. Entries of files that have left the
  // folder are dropped, so the table does not grow for the life of the service.
  std::map<std::string, TimePoint> seen;
  auto next = std::chrono::steady_clock::now() + period;
  while (sleepUnlessStopped(stop, next)) {
    next += period;
    if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now() + period;

    const std::string dir = config()->WatchDir;
    std::map<std::string, TimePoint> current;
    for (const std::string& path : listInpFiles(dir)) {
      const std::string name = baseName(path);
      struct stat st {};
      if (shouldIgnoreFile(name) || upperText(name) == U"FDIS.INP" || ::stat(path.c_str(), &st) != 0) continue;
      const TimePoint mtime = modificationTime(st);
      auto it = seen.find(path);
      if (it != seen.end() && mtime <= it->second) {
        current[path] = it->second;
        continue;
      }
      current[path] = mtime;
      // Younger files are probably still being written (and the notifier has
      // them); they are remembered and handed over only after a later change.
      if (mtime < now() - std::chrono::seconds(2)) {
        logger().logf("Periodic scan found file: {}", name);
        startRun(path);
      }
    }
    seen = std::move(current);
  }
}

void Agent::startRun(const std::string& path) {
  processing.add(1);
  auto* job = new std::function<void()>([this, path] {
    if (!runHandler_) {
      processFile(path);  // takes itself off the processing counter
      return;
    }
    struct Done {
      WaitGroup& wg;
      ~Done() { wg.done(); }
    } done{processing};
    runHandler_(path);
  });

  // Sanitizer test builds need bigger frames (redzones, shadow bookkeeping).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr size_t kRunStack = 4 * 1024 * 1024;
#else
  constexpr size_t kRunStack = 256 * 1024;
#endif
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setstacksize(&attr, kRunStack);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int err = ::pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(arg));
        (*run)();
        return nullptr;
      },
      job);
  ::pthread_attr_destroy(&attr);
  if (err != 0) {
    delete job;
    processing.done();
    // The file stays in the inbox; the periodic scan hands it over again.
    logger().logf("Failed to start processing of {}: {}", baseName(path), std::strerror(err));
  }
}

}  // namespace tesmora
