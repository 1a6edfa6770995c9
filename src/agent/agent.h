// The Agent: the one service object and the owner of everything the running
// service shares: the configuration snapshot, the status record, the loggers,
// the HTTP clients, the terminal state, the counters, and the threads. What a
// file goes through is not here: the Scheduler (scheduler.h) decides when each
// file runs, on a fixed pool of workers, and the Pipeline (pipeline.h) walks
// the road of a file with narrow collaborators the Agent wires in, reporting
// back through PipelineObserver. docs/design.md gives the thread model.
//
// Files of the Agent:
//   agent.cpp               lifecycle (Start/Stop/run), status file, logging, wiring
// Units of their own: Intake (intake.h), ProcessingFolders
// (processing_folders.h), ConfigWatcher (config_watcher.h), TelemetryEvents
// (telemetry_events.h).
// Lock rule: every shared field has one lock and no code holds two.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "agent/outcomes.h"
#include "agent/status.h"
#include "common/logger.h"
#include "common/timefmt.h"
#include "config/config.h"
#include "device/http_client.h"
#include "device/records.h"

namespace tesmora {

class POSClient;
class Pipeline;
class Scheduler;
class ConfigWatcher;
class Intake;
class ProcessingFolders;
class TelemetryEvents;
class TerminalState;

class Agent : private PipelineObserver {
 public:
  Agent(std::string configPath, Status status);
  // Stops, then waits for every thread the agent started (runs included):
  // nothing the agent started outlives it.
  ~Agent() override;
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // ---- set-up (entry point), in this order ----
  void setConfig(ConfigPtr config);
  // Opens the log file named by the configuration (append, rotated at
  // MaxSize MB) and builds the agent logger; falls back to standard output
  // when the file cannot be opened. Before setupClients: the pipeline keeps
  // the logger it finds there (rotation happens inside that logger).
  void setupLogging();
  // The agent HTTP client (time limit Timeout), the device client (30 s) and
  // the pipeline that uses them and the scheduler that runs it.
  void setupClients();
  void setConfigLoadedNow();

  // ---- what the console commands use ----
  ConfigPtr config() const;  // the current snapshot; keep it for the whole step
  Logger& logger();
  HttpClient& client() { return client_; }
  TerminalState& terminal() { return *terminal_; }
  const std::string& configPath() const { return configPath_; }
  std::string statusPath() const;
  Status statusSnapshot();

  // ---- lifecycle ----
  // Starts the service in a thread of its own: lock of the processing folder,
  // recovery, intake, config reload, status updates.
  void Start();
  // Requests the stop and joins every thread the agent started: every wait
  // ends at once and every request in flight is cut short, so this takes
  // well under two seconds. Files not filed stay in the processing folder.
  void Stop();
  // After Start: why the agent ended on its own (a second agent on the same
  // folders, the inbox cannot be watched), or nullopt while it runs. The
  // service manager waits for this besides the signals.
  std::optional<std::string> failed();
  void onFailure(std::function<void()> wake) { onFailure_ = std::move(wake); }
  // Sets the status word and writes status.json at once (a change of state).
  void updateStatus(const std::string& word, const std::string& fileName);
  // A record the ConfigWatcher loaded after a save of config.ini: installed,
  // the client's time limit set from it, its warnings logged after
  // "Configuration reloaded successfully", and status.json written ("running").
  void installReloaded(ConfigPtr cfg);

  // ---- test hooks: for tests only, never called by the program ----

 private:
  TimePoint now() const { return clock_(); }
  std::stop_token stopToken() const { return stop_.get_token(); }
  void setLastError(const std::string& reason);
  void setDeviceWarnings(std::vector<std::string> codes);

  // The scheduler's device state and counts, into the status record.
  void schedulerChanged();

  // PipelineObserver: counters, status.json, telemetry.
  void fileProcessed(const std::string& name) override;
  void fileFailed(const std::string& name, const std::string& reason) override;
  void deviceWarnings(std::vector<std::string> codes) override;
  void fiscalized(const std::string& terminalID) override;
  void sendFailed(const std::string& terminalID, const std::string& reason) override;

  // ---- lifecycle (agent.cpp) ----
  void run(std::stop_token stop);
  void updateStatusPeriodically(std::stop_token stop);
  void noteProcessed(const std::string& fileName);
  // Writes status.json now, or marks it for the status task when the last
  // write is less than a second old. statusMutex_ held.
  void statusChangedLocked();
  VoidResult writeStatusFileLocked();
  void startTask(std::function<void(std::stop_token)> fn);


  void failStart(std::string why);

  const std::string configPath_;

  mutable std::shared_mutex configMutex_;  // config_
  ConfigPtr config_;

  std::shared_mutex statusMutex_;  // status_, statusWritten_, statusPending_, statusOwned_
  Status status_;
  // Files done are written to status.json at most once a second (a burst
  // would otherwise replace the file once per input file); the status task
  // writes what is pending.
  std::chrono::steady_clock::time_point statusWritten_{};
  bool statusPending_ = false;
  bool statusOwned_ = true;  // false once another agent holds the processing folder: its status.json
  std::condition_variable_any statusChanged_;

  std::unique_ptr<Logger> logger_;
  HttpClient client_;
  std::unique_ptr<POSClient> posClient_;
  std::unique_ptr<TerminalState> terminal_;
  std::unique_ptr<Pipeline> pipeline_;
  // Owns every file run; built by setupClients, started by run, stopped by Stop.
  std::unique_ptr<Scheduler> scheduler_;

  std::atomic<int64_t> filesProcessed_{0};
  std::atomic<int64_t> filesError_{0};

  const Clock clock_ = systemNow;
  std::stop_source stop_;
  std::jthread runThread_;
  std::mutex tasksMutex_;  // tasks_
  std::vector<std::jthread> tasks_;
  // Telemetry events, one at a time on their own thread; built by
  // setupClients, stopped by Stop.
  std::unique_ptr<TelemetryEvents> telemetry_;
  // The notifier loop and the scans; built by setupClients, started by run,
  // stopped by Stop.
  std::unique_ptr<Intake> intake_;
  // Lock, record and recovery of the processing folders; built by setupClients.
  std::unique_ptr<ProcessingFolders> folders_;
  // The reload watch; built by setupClients, started by run, stopped by Stop.
  std::unique_ptr<ConfigWatcher> configWatcher_;

  std::mutex failMutex_;  // failure_
  std::optional<std::string> failure_;
  std::function<void()> onFailure_;
};

}  // namespace tesmora
