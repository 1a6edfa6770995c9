#include "agent/agent.h"

#include <sys/stat.h>

#include <condition_variable>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "agent/pipeline.h"
#include "agent/readiness_watch.h"
#include "agent/run_set.h"
#include "common/files.h"
#include "common/log_file.h"
#include "common/paths.h"
#include "common/stop_sleep.h"
#include "common/text_bounds.h"
#include "device/pos_client.h"
#include "device/terminal.h"

namespace tesmora {

// -------------------------------------------------------------- InFlightSet

bool Agent::InFlightSet::claim(const std::string& path) {
  std::lock_guard lock(mu_);
  if (paths_.insert(path).second) return true;
  wanted_.insert(path);
  return false;
}

bool Agent::InFlightSet::release(const std::string& path) {
  std::lock_guard lock(mu_);
  paths_.erase(path);
  return wanted_.erase(path) > 0;
}

// -------------------------------------------------------------------- Agent

Agent::Agent(std::string configPath, Status status)
    : configPath_(std::move(configPath)),
      status_(std::move(status)),
      terminal_(std::make_unique<TerminalState>([this] { return now(); })),
      runs_(RunSet::create()),
      telemetryRuns_(RunSet::create()),
      readiness_(std::make_unique<ReadinessWatch>(stop_.get_token())) {}

Agent::~Agent() {
  stop_.request_stop();
  if (runThread_.joinable()) runThread_.join();
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lock(tasksMutex_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
  // Every request a run makes ends by the stop or by its time limit, so this
  // wait ends; after it, no thread the agent started can touch it.
  runs_->join();
  telemetryRuns_->join();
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

// Connections the agent keeps open to the fiscal device at once, per client.
// Every file runs in its own thread; without a cap a burst of files would open
// hundreds of connections to one small device and time out on its queue.
constexpr int kDeviceConnections = 8;

void Agent::setupClients() {
  ConfigPtr cfg = config();
  client_.setTimeout(cfg->Timeout);
  client_.setMaxConcurrent(kDeviceConnections);
  posClient_ = std::make_unique<POSClient>(cfg->Endpoint, cfg->BearerToken, cfg->PINCode);
  posClient_->setMaxConcurrent(kDeviceConnections);

  PipelineParts parts;
  parts.config = [this] { return config(); };
  parts.http = &client_;
  parts.device = posClient_.get();
  parts.terminal = terminal_.get();
  parts.log = &logger();
  parts.clock = [this] { return now(); };
  parts.sleep = [](std::chrono::nanoseconds d, std::stop_token stop) {
    return sleepUntil(stop, std::chrono::steady_clock::now() + d);
  };
  parts.prepareFolder = [this](const std::string& dir) { return prepareProcessingFolder(dir); };
  parts.observer = this;
  pipeline_ = std::make_unique<Pipeline>(std::move(parts));
}

// ------------------------------------------------------- what runs report

namespace {
constexpr auto kStatusMinGap = std::chrono::seconds(1);
constexpr auto kStatusRefresh = std::chrono::seconds(10);
}  // namespace

void Agent::fileProcessed(const std::string& name) {
  filesProcessed_.fetch_add(1);
  noteProcessed(name);
}

void Agent::fileFailed(const std::string&, const std::string& reason) {
  filesError_.fetch_add(1);
  setLastError(reason);
}

void Agent::deviceWarnings(std::vector<std::string> codes) { setDeviceWarnings(std::move(codes)); }

void Agent::fiscalized(const std::string& terminalID) {
  if (!config()->TelemetryEnabled) return;
  startTelemetry([this, terminalID] { sendHeartbeatIfNeeded(terminalID); }, "heartbeat");
}

void Agent::sendFailed(const std::string& terminalID, const std::string& reason) {
  if (!config()->TelemetryEnabled) return;
  startTelemetry([this, terminalID, reason = boundText(reason)] { sendErrorTelemetry(terminalID, reason); },
                 "error telemetry");
}

bool Agent::TEST_waitForRuns(std::chrono::milliseconds limit) { return runs_->waitFor(limit); }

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
  status_.CurrentlyProcessing = currentlyProcessing_.load();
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

void Agent::updateStatus(const std::string& word, const std::string& fileName) {
  std::unique_lock lock(statusMutex_);
  status_.StatusWord = word;
  if (!fileName.empty()) {
    status_.LastProcessed = fileName;
    status_.LastProcessedTime = now();
  }
  (void)writeStatusFileLocked();  // a failed write is tried again by the next one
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
  // Before anything is written: a second agent on the same folders ends here.
  if (!lockProcessingFolder()) {
    std::fflush(nullptr);
    std::_Exit(1);
  }
  updateStatus("starting", "");

  ConfigPtr cfg = config();
  for (const std::string& dir :
       {cfg->WatchDir, cfg->ArchiveDir, cfg->ErrorDir, cfg->ProcessingDir, dirName(cfg->LogFilePath)}) {
    if (auto r = makeDirs(dir, 0755); !r) {
      logger().logf("Warning: Failed to create directory {}: {}", dir, r.error().text);
    }
  }

  ensureIntakeHelper();
  startTask([this](std::stop_token st) { watchConfig(st); });
  removeStaleTempFiles();
  recoverProcessingFiles();
  if (cfg->ProcessOnStartup) {
    startTask([this](std::stop_token st) { processExistingFiles(st); });
  }
  if (auto r = startFileMonitoring(); !r) {
    logger().logf("Failed to start file monitoring: {}", r.error().text);
    std::fflush(nullptr);
    std::_Exit(1);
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
  if (runs_->waitFor(std::chrono::seconds(30))) {
    logger().log("All processing completed");
  } else {
    logger().log("Timeout waiting for processing to complete");
  }
  if (runThread_.joinable()) runThread_.join();
  {
    std::vector<std::jthread> tasks;
    {
      std::lock_guard lock(tasksMutex_);
      tasks.swap(tasks_);
    }
    tasks.clear();
  }
  updateStatus("stopped", "");
}

}  // namespace tesmora
