#include "agent/agent.h"

#include <sys/stat.h>

#include <condition_variable>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include <signal.h>
#include <unistd.h>

#include "agent/config_watcher.h"
#include "agent/intake.h"
#include "agent/pipeline.h"
#include "agent/processing_folders.h"
#include "agent/scheduler.h"
#include "agent/telemetry_events.h"
#include "common/files.h"
#include "common/log_file.h"
#include "common/paths.h"
#include "common/text_bounds.h"
#include "device/pos_client.h"
#include "device/terminal.h"

namespace tesmora {

namespace {
constexpr auto kStatusMinGap = std::chrono::seconds(1);
constexpr auto kStatusRefresh = std::chrono::seconds(10);
}  // namespace

// -------------------------------------------------------------------- Agent

Agent::Agent(std::string configPath, Status status)
    : configPath_(std::move(configPath)),
      status_(std::move(status)),
      terminal_(std::make_unique<TerminalState>([this] { return now(); })) {}

Agent::~Agent() {
  stop_.request_stop();
  if (scheduler_) scheduler_->stop();
  if (runThread_.joinable()) runThread_.join();
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lock(tasksMutex_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
  if (intake_) intake_->stop();
  if (configWatcher_) configWatcher_->stop();
  if (telemetry_) telemetry_->stop();
}

void Agent::setConfig(ConfigPtr config) {
  std::unique_lock lock(configMutex_);
  config_ = std::move(config);
}

ConfigPtr Agent::config() const {
  std::shared_lock lock(configMutex_);
  return config_;
}

Logger& Agent::logger() {
  if (!logger_) logger_ = std::make_unique<Logger>(Logger::kAgentPrefix, true, false, nullptr);
  return *logger_;
}

void Agent::setupLogging() {
  ConfigPtr cfg = config();
  const std::string path = cfg->LogFilePath;
  // MaxSize counts MB of 1,048,576 bytes; a size too large to count is no limit.
  constexpr int64_t kMB = int64_t{1} << 20;
  const int64_t maxBytes = cfg->MaxLogSize > INT64_MAX / kMB ? 0 : cfg->MaxLogSize * kMB;
  auto file = LogFile::open(path, {maxBytes, cfg->MaxBackups});
  if (!file) {
    startupLogger().logf("Failed to open log file {}: {}", path, file.error().text);
    logger_ = std::make_unique<Logger>(Logger::kAgentPrefix, true, false, nullptr);
    return;
  }
  logger_ = std::make_unique<Logger>(Logger::kAgentPrefix, cfg->LogToConsole, false, std::move(*file));
}

// Connections the agent keeps open to the fiscal device at once, per client:
// the scheduler's pool (up to 64 workers) must not open 64 connections to one
// small device and time out on its queue.
constexpr int kDeviceConnections = 8;

void Agent::setupClients() {
  ConfigPtr cfg = config();
  client_.setTimeout(cfg->Timeout);
  client_.setMaxConcurrent(kDeviceConnections);
  posClient_ = std::make_unique<POSClient>(cfg->Endpoint, cfg->BearerToken, cfg->PINCode);
  posClient_->setMaxConcurrent(kDeviceConnections);

  folders_ = std::make_unique<ProcessingFolders>(joinPath(dirName(configPath_), "processing-folders.txt"),
                                                 [this] { return config(); }, logger());
  PipelineParts parts;
  parts.config = [this] { return config(); };
  parts.http = &client_;
  parts.device = posClient_.get();
  parts.terminal = terminal_.get();
  parts.log = &logger();
  parts.clock = [this] { return now(); };
  parts.prepareFolder = [this](const std::string& dir) { return folders_->prepare(dir); };
  parts.observer = this;
  pipeline_ = std::make_unique<Pipeline>(std::move(parts));
  scheduler_ = std::make_unique<Scheduler>(
      *pipeline_, logger(),
      [this] {
        ConfigPtr c = config();
        return SchedulerSettings{static_cast<int>(std::clamp<int64_t>(c->MaxConcurrent, 1, 64)),
                                 c->DeviceWaitMinutes};
      },
      [this] { return now(); }, Scheduler::Options{});
  scheduler_->onChange([this] { schedulerChanged(); });
  intake_ = std::make_unique<Intake>([this] { return config(); }, logger(), clock_,
                                     [this](const std::string& path) { scheduler_->offer(path); });
  telemetry_ = std::make_unique<TelemetryEvents>([this] { return config(); }, logger(), clock_);
  configWatcher_ = std::make_unique<ConfigWatcher>(configPath_, logger(),
                                                   [this](ConfigPtr cfg) { installReloaded(std::move(cfg)); });
}

void Agent::schedulerChanged() {
  const SchedulerState s = scheduler_->state();
  std::unique_lock lock(statusMutex_);
  const bool stateChanged = status_.Device != deviceStateWord(s.device) || status_.DeviceLastError != s.deviceError;
  status_.Device = deviceStateWord(s.device);
  status_.DeviceSince = s.deviceSince;
  status_.DeviceLastError = s.deviceError;
  status_.FilesWaiting = s.waiting;
  status_.CurrentlyProcessing = static_cast<int32_t>(s.running);
  // A change of the device's state is written at once; counts at most once a second.
  if (stateChanged) {
    (void)writeStatusFileLocked();
  } else {
    statusChangedLocked();
  }
}

// ------------------------------------------------------- what runs report


void Agent::fileProcessed(const std::string& name) {
  filesProcessed_.fetch_add(1);
  noteProcessed(name);
}

void Agent::fileFailed(const std::string&, const std::string& reason) {
  filesError_.fetch_add(1);
  setLastError(reason);
}

void Agent::deviceWarnings(std::vector<std::string> codes) { setDeviceWarnings(std::move(codes)); }

void Agent::fiscalized(const std::string& terminalID) { telemetry_->heartbeat(terminalID); }

void Agent::sendFailed(const std::string& terminalID, const std::string& reason) {
  telemetry_->error(terminalID, reason);
}

void Agent::setConfigLoadedNow() {
  std::unique_lock lock(statusMutex_);
  status_.ConfigLoaded = now();
}

std::string Agent::statusPath() const { return joinPath(dirName(configPath_), "status.json"); }

Status Agent::statusSnapshot() {
  std::shared_lock lock(statusMutex_);
  Status s = status_;
  s.FilesProcessed = filesProcessed_.load();
  s.FilesError = filesError_.load();
  return s;
}

void Agent::setLastError(const std::string& reason) {
  std::string bounded = boundText(reason);
  std::unique_lock lock(statusMutex_);
  status_.LastError = std::move(bounded);
  statusChangedLocked();
}

void Agent::setDeviceWarnings(std::vector<std::string> codes) {
  std::unique_lock lock(statusMutex_);
  if (status_.DeviceWarnings == codes) return;
  status_.DeviceWarnings = std::move(codes);
  statusChangedLocked();
}

VoidResult Agent::writeStatusFileLocked() {
  // A second agent on the same folders never writes the first one's file.
  if (!statusOwned_) return {};
  statusWritten_ = std::chrono::steady_clock::now();
  statusPending_ = false;
  Status s = status_;
  s.FilesProcessed = filesProcessed_.load();
  s.FilesError = filesError_.load();
  auto text = statusToJson(s);
  if (!text) return fail(text.error());
  // Replaced in one step, so a monitoring script never reads half a file.
  return writeFileReplace(statusPath(), *text, 0644);
}

void Agent::installReloaded(ConfigPtr cfg) {
  setConfig(cfg);
  setConfigLoadedNow();
  logger().log("Configuration reloaded successfully");
  for (const std::string& line : cfg->Warnings) logger().log(line);
  client().setTimeout(cfg->Timeout);
  updateStatus("running", "");
}

void Agent::updateStatus(const std::string& word, const std::string& fileName) {
  std::unique_lock lock(statusMutex_);
  status_.StatusWord = word;
  if (!fileName.empty()) {
    status_.LastProcessed = fileName;
    status_.LastProcessedTime = now();
  }
  (void)writeStatusFileLocked();  // a failed write is tried again by the next one
}

void Agent::failStart(std::string why) {
  {
    std::lock_guard lock(failMutex_);
    if (!failure_) failure_ = std::move(why);
  }
  // The service manager waits for a signal: this one ends its wait, and the
  // entry point then ends the process with a failure.
  ::kill(::getpid(), SIGTERM);
}

std::optional<std::string> Agent::failed() {
  std::lock_guard lock(failMutex_);
  return failure_;
}

void Agent::noteProcessed(const std::string& fileName) {
  std::unique_lock lock(statusMutex_);
  status_.LastProcessed = fileName;
  status_.LastProcessedTime = now();
  statusChangedLocked();
}

void Agent::statusChangedLocked() {
  if (std::chrono::steady_clock::now() - statusWritten_ >= kStatusMinGap) {
    (void)writeStatusFileLocked();
  } else if (!statusPending_) {
    statusPending_ = true;
    statusChanged_.notify_all();
  }
}

void Agent::startTask(std::function<void(std::stop_token)> fn) {
  std::lock_guard lock(tasksMutex_);
  tasks_.emplace_back([fn = std::move(fn), token = stop_.get_token()] { fn(token); });
}

void Agent::Start() {
  stop_ = std::stop_source();
  runThread_ = std::jthread([this] { run(stop_.get_token()); });
}

void Agent::run(std::stop_token stop) {
  logger().logf("Tesmora v{} starting...", kVersion);
  for (const std::string& line : config()->Warnings) logger().log(line);
  // Before anything is written: a second agent on the same folders ends here.
  if (!folders_->lock()) {
    {
      std::unique_lock lock(statusMutex_);
      statusOwned_ = false;  // the other agent's file
    }
    failStart("the processing folder is locked");
    return;
  }
  updateStatus("starting", "");

  ConfigPtr cfg = config();
  for (const std::string& dir :
       {cfg->WatchDir, cfg->ArchiveDir, cfg->ErrorDir, cfg->ProcessingDir, dirName(cfg->LogFilePath)}) {
    if (auto r = makeDirs(dir, 0755); !r) {
      logger().logf("Warning: Failed to create directory {}: {}", dir, r.error().text);
    }
  }

  if (!scheduler_->start()) {
    failStart("the scheduler cannot start");
    return;
  }
  schedulerChanged();
  configWatcher_->start();
  folders_->removeStaleTempFiles();
  // A stopping agent leaves the file where it lies for the next start; the
  // scheduler ignores names offered once it stops.
  folders_->recover([this](const std::string& path) {
    scheduler_->offerRecovered(path, joinPath(config()->WatchDir, baseName(path)));
  });
  // The start-up scan runs on the intake's scan thread.
  intake_->start(cfg->ProcessOnStartup);
  if (auto r = intake_->startMonitoring(); !r) {
    logger().logf("Failed to start file monitoring: {}", r.error().text);
    failStart("file monitoring cannot start");
    return;
  }
  startTask([this](std::stop_token st) { updateStatusPeriodically(st); });
  updateStatus("running", "");
  logger().log("Agent is running");

  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, stop, [] { return false; });
}

void Agent::updateStatusPeriodically(std::stop_token stop) {
  // Rewritten every 10 s (a monitor sees the agent alive), and a second after
  // the last write when files were done since.
  std::unique_lock lock(statusMutex_);
  while (!stop.stop_requested()) {
    const auto due = statusWritten_ + (statusPending_ ? kStatusMinGap : kStatusRefresh);
    if (std::chrono::steady_clock::now() >= due) {
      (void)writeStatusFileLocked();
      continue;
    }
    const bool pending = statusPending_;
    statusChanged_.wait_until(lock, stop, due, [&] { return statusPending_ != pending; });
  }
}

void Agent::Stop() {
  logger().log("Service stopping...");
  updateStatus("stopping", "");
  stop_.request_stop();
  // Every wait ends at once and every request in flight is cut short; files
  // not filed stay in the processing folder for the next start.
  if (scheduler_) scheduler_->stop();
  logger().log("All processing completed");
  if (runThread_.joinable()) runThread_.join();
  {
    std::vector<std::jthread> tasks;
    {
      std::lock_guard lock(tasksMutex_);
      tasks.swap(tasks_);
    }
    tasks.clear();
  }
  if (intake_) intake_->stop();
  if (configWatcher_) configWatcher_->stop();
  if (telemetry_) telemetry_->stop();
  updateStatus("stopped", "");
}

}  // namespace tesmora
