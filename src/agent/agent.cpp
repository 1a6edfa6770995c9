#include "agent/agent.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>

#include <signal.h>
#include <unistd.h>

#include "agent/config_watcher.h"
#include "agent/intake.h"
#include "agent/pipeline.h"
#include "agent/processing_folders.h"
#include "agent/scheduler.h"
#include "agent/service_notify.h"
#include "agent/status_file.h"
#include "agent/status_page.h"
#include "agent/telemetry_events.h"
#include "common/files.h"
#include "common/log_file.h"
#include "common/paths.h"
#include "device/pos_client.h"
#include "device/terminal.h"

namespace tesmora {

// -------------------------------------------------------------------- Agent

Agent::Agent(std::string configPath, Status status, std::string stateFolder)
    : configPath_(std::move(configPath)),
      stateFolder_(stateFolder.empty() ? dirName(configPath_) : std::move(stateFolder)),
      terminal_(std::make_unique<TerminalState>([this] { return now(); })),
      status_(std::make_unique<StatusFile>(stateFile("status.json"), std::move(status), clock_)),
      notify_(std::make_unique<ServiceNotify>()) {
  // The service manager's status line follows status.json, at its pace: a
  // burst of files sends a line a second, not one a file.
  status_->onWrite([this](const Status& s) {
    if (s.StatusWord == "running") notify_->status(statusLine(s));
  });
}

std::unique_ptr<Agent> Agent::create(std::string configPath, Status status, ConfigPtr config,
                                     std::string stateFolder) {
  auto agent = std::make_unique<Agent>(std::move(configPath), std::move(status), std::move(stateFolder));
  agent->setConfig(std::move(config));
  agent->setupLogging();
  agent->setupClients();
  return agent;
}

Agent::~Agent() {
  stop_.request_stop();
  if (scheduler_) scheduler_->stop();
  if (runThread_.joinable()) runThread_.join();
  notify_->stopWatchdog();
  stopUnits();
}

void Agent::stopUnits() {
  if (page_) page_->stop();
  if (intake_) intake_->stop();
  if (configWatcher_) configWatcher_->stop();
  status_->stop();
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
  // The first start makes the log's folder (Logs/) before the log is opened.
  if (auto made = makeDirs(dirName(path), 0755); !made) {
    startupLogger().errorf("Failed to create the log folder {}: {}", dirName(path), made.error().text);
  }
  auto file = LogFile::open(path, {maxBytes, cfg->MaxBackups});
  if (!file) {
    startupLogger().errorf("Failed to open log file {}: {}", path, file.error().text);
    logger_ = std::make_unique<Logger>(Logger::kAgentPrefix, true, false, nullptr);
    return;
  }
  logger_ = std::make_unique<Logger>(Logger::kAgentPrefix, cfg->LogToConsole, false, std::move(*file));
}

// Connections the agent keeps open to the fiscal device at once, per client:
// the scheduler's pool (up to 64 workers) must not open 64 connections to one
// small device and time out on its queue.
constexpr int kDeviceConnections = 8;

namespace {
// How the device's certificate is trusted, from [API] CAFile and PinnedPublicKey.
TlsTrust deviceTrust(const Config& c) { return TlsTrust{c.CAFile, c.PinnedPublicKey}; }
}  // namespace

void Agent::setupClients() {
  ConfigPtr cfg = config();
  client_.setTimeout(cfg->Timeout);
  client_.setTrust(deviceTrust(*cfg));
  client_.setMaxConcurrent(kDeviceConnections);
  posClient_ = std::make_unique<POSClient>(cfg->Endpoint, cfg->BearerToken, cfg->PINCode, deviceTrust(*cfg));
  posClient_->setMaxConcurrent(kDeviceConnections);

  auto snapshot = [this] { return config(); };
  folders_ = std::make_unique<ProcessingFolders>(stateFile("processing-folders.txt"), snapshot,
                                                 logger());
  PipelineParts parts;
  parts.config = snapshot;
  parts.http = &client_;
  parts.device = posClient_.get();
  parts.terminal = terminal_.get();
  parts.log = &logger();
  parts.clock = [this] { return now(); };
  parts.prepareFolder = [this](const std::string& dir) { return folders_->prepare(dir); };
  parts.observer = this;
  pipeline_ = std::make_unique<Pipeline>(std::move(parts));
  // Under a watchdog the scheduler's loop beats four times in each interval.
  Scheduler::Options options;
  options.heartbeat = std::chrono::duration_cast<std::chrono::milliseconds>(notify_->watchdogInterval() / 4);
  scheduler_ = std::make_unique<Scheduler>(
      *pipeline_, logger(),
      [this] {
        ConfigPtr c = config();
        return SchedulerSettings{static_cast<int>(std::clamp<int64_t>(c->MaxConcurrent, 1, 64)),
                                 c->DeviceWaitMinutes};
      },
      [this] { return now(); }, options);
  scheduler_->onChange([this] { schedulerChanged(); });
  intake_ = std::make_unique<Intake>(snapshot, logger(), clock_,
                                     [this](const std::string& path, uint32_t hints) { scheduler_->offer(path, hints); });
  intake_->onNotifications([this](const std::string& unavailable) { status_->fileNotifications(unavailable); });
  telemetry_ = std::make_unique<TelemetryEvents>(snapshot, logger(), clock_);
  configWatcher_ = std::make_unique<ConfigWatcher>(configPath_, logger(),
                                                   [this](ConfigPtr c) { installReloaded(std::move(c)); });
}

void Agent::countToday() {
  ConfigPtr cfg = config();
  status_->dayFolders(cfg->ArchiveDir, cfg->ErrorDir);
}

// The scheduler's lock is let go before the status record's is taken.
void Agent::schedulerChanged() { status_->schedulerState(scheduler_->state()); }

std::string Agent::statusLine(const Status& s) {
  return fmt::format("running: {} waiting, device {}", s.FilesWaiting + s.CurrentlyProcessing,
                     deviceStateText(s.Device));
}

// ------------------------------------------------------- what runs report

void Agent::fileProcessed(const std::string& name) { status_->fileProcessed(name); }

void Agent::fileFailed(const std::string&, const std::string& reason) { status_->fileFailed(reason); }

void Agent::fileStuck(const std::string&, const std::string& error) { status_->lastError(error); }

void Agent::deviceWarnings(std::vector<std::string> codes) { status_->deviceWarnings(std::move(codes)); }

void Agent::fiscalized(const std::string& terminalID) { telemetry_->heartbeat(terminalID); }

void Agent::sendFailed(const std::string& terminalID, const std::string& reason) {
  telemetry_->error(terminalID, reason);
}

void Agent::setConfigLoadedNow() { status_->configLoadedNow(); }

std::string Agent::statusPath() const { return status_->path(); }

std::string Agent::stateFile(std::string_view name) const { return joinPath(stateFolder_, name); }

Status Agent::statusSnapshot() { return status_->snapshot(); }

void Agent::updateStatus(const std::string& word, const std::string& fileName) { status_->setState(word, fileName); }

void Agent::installReloaded(ConfigPtr cfg) {
  setConfig(cfg);
  setConfigLoadedNow();
  logger().log("Configuration reloaded successfully");
  for (const std::string& line : cfg->Warnings) logger().warning(line);
  client().setTimeout(cfg->Timeout);
  // Both clients: a technician who trusts the device's certificate anew must
  // not need a restart for the lookups to reach it.
  client().setTrust(deviceTrust(*cfg));
  if (posClient_) posClient_->setTrust(deviceTrust(*cfg));
  countToday();
  updateStatus("running", "");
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

// ---------------------------------------------------------------- lifecycle

void Agent::Start() {
  stop_ = std::stop_source();
  runThread_ = std::jthread([this] { run(stop_.get_token()); });
}

void Agent::run(std::stop_token stop) {
  logger().logf("Tesmora v{} starting...", kVersion);
  for (const std::string& line : config()->Warnings) logger().warning(line);
  // Before anything is written: a second agent on the same folders ends here.
  if (!folders_->lock()) {
    status_->disown();  // the other agent's file
    failStart("the processing folder is locked");
    return;
  }
  countToday();
  updateStatus("starting", "");

  ConfigPtr cfg = config();
  for (const std::string& dir :
       {cfg->WatchDir, cfg->ArchiveDir, cfg->ErrorDir, cfg->ProcessingDir, dirName(cfg->LogFilePath)}) {
    if (auto r = makeDirs(dir, 0755); !r) {
      logger().warningf("Warning: Failed to create directory {}: {}", dir, r.error().text);
    }
  }

  if (auto refused = leasesRefusedIn(cfg->WatchDir)) {
    logger().warningf(
        "Write leases are not permitted here ({}): a file is taken once its size has held for 500 ms; a writer that "
        "pauses longer with the file open would be cut - give the service CAP_LEASE",
        *refused);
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
  // Without file notifications the inbox is scanned every 2 s instead.
  intake_->startMonitoring();
  status_->startRefresh();
  updateStatus("running", "");
  logger().log("Agent is running");
  // Ready: the folders are locked and made and the config is read. The
  // watchdog is fed while the scheduler's loop beats.
  // A stop during the start-up: nothing is announced or started any more.
  if (stop.stop_requested()) return;
  notify_->ready(statusLine(statusSnapshot()));
  const auto beatLimit = notify_->watchdogInterval() / 2;
  notify_->startWatchdog(
      [this, beatLimit] { return Scheduler::Steady::now() - scheduler_->lastHeartbeat() < beatLimit; });
  startStatusPage(*cfg);

  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, stop, [] { return false; });
}

void Agent::startStatusPage(const Config& cfg) {
  if (cfg.StatusListen.empty()) return;
  if (auto refusal = statusListenRefusal(cfg)) {
    logger().warningf("Status page not started: {}", *refusal);
    return;
  }
  auto address = parseListenAddress(cfg.StatusListen);
  if (!address) return;  // the loader's warning says so
  auto page = std::make_unique<StatusPage>(*address, cfg.StatusAllowRemote, [this] { return statusPageDocument(); });
  if (auto r = page->start(); !r) {
    logger().errorf("Status page not started: {}", r.error().text);
    return;
  }
  logger().logf("Status page: {}", page->url());
  page_ = std::move(page);
}

std::string Agent::statusPageDocument() {
  if (pageDocument_) return pageDocument_();
  return statusToJson(statusSnapshot()).value_or("{}");
}

void Agent::Reload() {
  if (configWatcher_) configWatcher_->reloadNow("SIGHUP");
}

void Agent::Stop() {
  notify_->stopping();
  logger().log("Service stopping...");
  updateStatus("stopping", "");
  stop_.request_stop();
  // Every wait ends at once and every request in flight is cut short; files
  // not filed stay in the processing folder for the next start.
  if (scheduler_) scheduler_->stop();
  logger().log("All processing completed");
  if (runThread_.joinable()) runThread_.join();
  notify_->stopWatchdog();  // started by the run thread: only once it has ended
  stopUnits();
  updateStatus("stopped", "");
}

}  // namespace tesmora
