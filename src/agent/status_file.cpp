#include "agent/status_file.h"

#include <unistd.h>

#include "common/files.h"
#include "common/text_bounds.h"

namespace tesmora {

namespace {
constexpr auto kStatusMinGap = std::chrono::seconds(1);
constexpr auto kStatusRefresh = std::chrono::seconds(10);
}  // namespace

StatusFile::StatusFile(std::string path, Status initial, Clock clock)
    : path_(std::move(path)), clock_(std::move(clock)), status_(std::move(initial)) {
  status_.Pid = ::getpid();
}

void StatusFile::dayFolders(std::string archiveDir, std::string errorDir) {
  std::unique_lock lock(statusMutex_);
  archiveDir_ = std::move(archiveDir);
  errorDir_ = std::move(errorDir);
  countLocked(clock_());
}

void StatusFile::countLocked(TimePoint now) {
  const std::string day = dayFolderName(now);
  if (!archiveDir_.empty() || !errorDir_.empty()) {
    status_.Today = countDay(archiveDir_, errorDir_, day);
  } else if (status_.Today.date != day) {
    status_.Today = DayCounts{day, 0, 0};
  }
}

StatusFile::~StatusFile() { stop(); }

void StatusFile::startRefresh() {
  std::lock_guard lock(threadMutex_);
  if (stopped_ || refresh_.joinable()) return;
  refresh_ = std::jthread([this](std::stop_token stop) { refresh(stop); });
}

void StatusFile::stop() {
  std::jthread thread;
  {
    std::lock_guard lock(threadMutex_);
    stopped_ = true;
    thread.swap(refresh_);
  }
  // The local thread's destructor requests the stop and joins, the lock let go.
}

void StatusFile::disown() {
  std::unique_lock lock(statusMutex_);
  owned_ = false;
}

Status StatusFile::snapshot() {
  std::shared_lock lock(statusMutex_);
  Status s = status_;
  s.FilesProcessed = filesProcessed_.load();
  s.FilesError = filesError_.load();
  return s;
}

void StatusFile::setState(const std::string& word, const std::string& fileName) {
  std::unique_lock lock(statusMutex_);
  status_.StatusWord = word;
  if (!fileName.empty()) {
    status_.LastProcessed = fileName;
    status_.LastProcessedTime = clock_();
  }
  (void)writeLocked();  // a failed write is tried again by the next one
}

void StatusFile::configLoadedNow() {
  std::unique_lock lock(statusMutex_);
  status_.ConfigLoaded = clock_();
}

void StatusFile::fileProcessed(const std::string& name) {
  filesProcessed_.fetch_add(1);
  std::unique_lock lock(statusMutex_);
  status_.LastProcessed = name;
  status_.LastProcessedTime = clock_();
  changedLocked();
}

void StatusFile::fileFailed(const std::string& reason) {
  filesError_.fetch_add(1);
  std::string bounded = boundText(reason);
  std::unique_lock lock(statusMutex_);
  status_.LastError = std::move(bounded);
  changedLocked();
}

void StatusFile::lastError(const std::string& error) {
  std::string bounded = boundText(error);
  std::unique_lock lock(statusMutex_);
  if (status_.LastError == bounded) return;
  status_.LastError = std::move(bounded);
  (void)writeLocked();
}

void StatusFile::deviceWarnings(std::vector<std::string> codes) {
  std::unique_lock lock(statusMutex_);
  if (status_.DeviceWarnings == codes) return;
  status_.DeviceWarnings = std::move(codes);
  changedLocked();
}

void StatusFile::schedulerState(const SchedulerState& s) {
  std::unique_lock lock(statusMutex_);
  const bool stateChanged = status_.Device != deviceStateWord(s.device) || status_.DeviceLastError != s.deviceError;
  status_.Device = deviceStateWord(s.device);
  status_.DeviceSince = s.deviceSince;
  status_.DeviceLastError = s.deviceError;
  status_.FilesWaiting = s.waiting;
  status_.CurrentlyProcessing = static_cast<int32_t>(s.running);
  // A change of the device's state is written at once; counts at most once a second.
  if (stateChanged) {
    (void)writeLocked();
  } else {
    changedLocked();
  }
}

void StatusFile::fileNotifications(const std::string& unavailableReason) {
  std::string word = fileNotificationsWord(boundText(unavailableReason));
  std::unique_lock lock(statusMutex_);
  if (status_.FileNotifications == word) return;
  status_.FileNotifications = std::move(word);
  (void)writeLocked();
}

VoidResult StatusFile::writeLocked() {
  // Counted as a write even when disowned: the refresh thread would
  // otherwise find a write due at once, again and again, holding the lock.
  written_ = std::chrono::steady_clock::now();
  pending_ = false;
  // A second agent on the same folders never writes the first one's file.
  if (!owned_) return {};
  const TimePoint now = clock_();
  countLocked(now);
  status_.UpdatedAt = now;
  Status s = status_;
  s.FilesProcessed = filesProcessed_.load();
  s.FilesError = filesError_.load();
  if (onWritten_) onWritten_(s);
  auto text = statusToJson(s);
  if (!text) return fail(text.error());
  // Replaced in one step, so a monitoring script never reads half a file.
  return writeFileReplace(path_, *text, 0644);
}

void StatusFile::changedLocked() {
  if (std::chrono::steady_clock::now() - written_ >= kStatusMinGap) {
    (void)writeLocked();
  } else if (!pending_) {
    pending_ = true;
    changed_.notify_all();
  }
}

void StatusFile::refresh(std::stop_token stop) {
  // Rewritten every 10 s (a monitor sees the agent alive), and a second after
  // the last write when files were done since.
  std::unique_lock lock(statusMutex_);
  while (!stop.stop_requested()) {
    const auto due = written_ + (pending_ ? kStatusMinGap : kStatusRefresh);
    if (std::chrono::steady_clock::now() >= due) {
      (void)writeLocked();
      continue;
    }
    const bool pending = pending_;
    changed_.wait_until(lock, stop, due, [&] { return pending_ != pending; });
  }
}

}  // namespace tesmora
