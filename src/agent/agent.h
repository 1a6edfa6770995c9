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
//   processing_folders.cpp  folder lock, folders in use, recovery, stale temps
// Units of their own: Intake (intake.h), ConfigWatcher (config_watcher.h),
// TelemetryEvents (telemetry_events.h).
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

#include "agent/folder_lock.h"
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
  // What the recovery hands names to instead of the scheduler (tests of the
  // recovery observe the paths handed over).
  using RunHandler = std::function<void(const std::string& path)>;
  void TEST_setRunHandler(RunHandler handler) { runHandler_ = std::move(handler); }
  void TEST_recoverProcessingFiles() { recoverProcessingFiles(); }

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

  // Hands a file of the processing folder to the scheduler; it takes none
  // once the agent is stopping.
  void startRecovered(const std::string& path);

  // ---- processing folders (processing_folders.cpp) ----
  // Takes the lock of the processing folder at start; false when another
  // agent holds it or it cannot be taken (logged).
  bool lockProcessingFolder();
  // Before a file moves into dir: creates it when missing, holds its lock and
  // records it as a processing folder in use.
  VoidResult prepareProcessingFolder(const std::string& dir);
  // processing-folders.txt beside config.ini: the processing folders in use by
  // the last run, one per line, so a start after a change of ProcessingDir
  // still recovers the files left in the old one.
  std::string processingFoldersPath() const;
  // Files an earlier run left in the processing folder (this one, and the ones
  // earlier runs used, see processingFoldersPath) are processed where they lie.
  void recoverProcessingFiles();
  // Removes the temporary files a crash in the middle of a write left in the
  // processing folder and the newest archive and error day folders.
  void removeStaleTempFiles();
  void recordProcessingFolders();
  void writeProcessingFoldersLocked();  // foldersMutex_ held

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
  RunHandler runHandler_;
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
  // The reload watch; built by setupClients, started by run, stopped by Stop.
  std::unique_ptr<ConfigWatcher> configWatcher_;

  std::mutex foldersMutex_;  // folderLocks_, leftoverFolders_
  std::map<std::string, FolderLock> folderLocks_;
  std::vector<std::string> leftoverFolders_;  // earlier folders still holding files

  std::mutex failMutex_;  // failure_
  std::optional<std::string> failure_;
  std::function<void()> onFailure_;
};

}  // namespace tesmora
