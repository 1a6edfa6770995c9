// The Agent: the one service object and the owner of everything the running
// service shares: the configuration snapshot, the status record, the loggers,
// the HTTP clients, the terminal state, the counters, and the threads. What a
// file goes through is not here: the Pipeline (pipeline.h) walks the road of a
// file with narrow collaborators the Agent wires in, and reports back through
// PipelineObserver. docs/design.md gives the thread model.
//
// Files of the Agent:
//   agent.cpp               lifecycle (Start/Stop/run), status file, logging, wiring
//   intake.cpp              notifier event loop, start-up/periodic scans, run start
//   processing_folders.cpp  folder lock, folders in use, recovery, stale temps
//   reload.cpp              watchConfig
//   heartbeat.cpp           telemetry events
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
#include "telemetry/telemetry.h"

namespace tesmora {

class POSClient;
class Notifier;
class Pipeline;
class ReadinessWatch;
class RunSet;
class TerminalState;

// The INP files of a folder (suffix ".inp" in any case), sorted by name, as
// full paths; empty when the folder cannot be read.
std::vector<std::string> listInpFiles(const std::string& dir);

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
  // the pipeline that uses them.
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
  // Requests the stop and waits for the running files (at most 30 s); runs
  // still going then leave their files in the processing folder.
  void Stop();
  // Sets the status word and writes status.json at once (a change of state).
  void updateStatus(const std::string& word, const std::string& fileName);

  // ---- test hooks: for tests only, never called by the program ----
  // What a started run executes instead of the pipeline (tests of the intake
  // observe the paths handed over).
  using RunHandler = std::function<void(const std::string& path)>;
  void TEST_setRunHandler(RunHandler handler) { runHandler_ = std::move(handler); }
  bool TEST_waitForRuns(std::chrono::milliseconds limit);
  void TEST_setClock(Clock clock) { clock_ = std::move(clock); }
  void TEST_setFingerprintSources(FingerprintSources sources) { fingerprintSources_ = std::move(sources); }
  VoidResult TEST_startFileMonitoring() { return startFileMonitoring(); }
  void TEST_processExistingFiles(std::stop_token stop = {}) { processExistingFiles(stop); }
  void TEST_handleWatcherOverflow() { handleWatcherOverflow(); }
  void TEST_periodicScan(std::stop_token stop) { periodicScan(stop); }
  void TEST_recoverProcessingFiles() { recoverProcessingFiles(); }
  void TEST_watchConfig(std::stop_token stop) { watchConfig(stop); }
  void TEST_sendHeartbeatIfNeeded(const std::string& terminalID) { sendHeartbeatIfNeeded(terminalID); }
  void TEST_sendErrorTelemetry(const std::string& terminalID, const std::string& message) {
    sendErrorTelemetry(terminalID, message);
  }

 private:
  // Paths claimed by running pipeline runs. A path offered while it is claimed
  // (a new file under the name of one still being processed) is remembered,
  // and release reports it, so the file is offered again as soon as the run ends.
  class InFlightSet {
   public:
    bool claim(const std::string& path);  // false when already claimed (then remembered)
    // True when the path was offered again while it was claimed.
    bool release(const std::string& path);

   private:
    std::mutex mu_;
    std::set<std::string> paths_;
    std::set<std::string> wanted_;
  };

  TimePoint now() const { return clock_(); }
  std::stop_token stopToken() const { return stop_.get_token(); }
  void setLastError(const std::string& reason);
  void setDeviceWarnings(std::vector<std::string> codes);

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

  // ---- intake (intake.cpp) ----
  VoidResult startFileMonitoring();
  void watchEvents(Notifier& notifier, std::stop_token stop);
  bool shouldIgnoreFile(const std::string& baseName);
  // The one name rule of every way in: suffix ".inp" in any case, not FDIS.INP,
  // no IgnoreFiles pattern.
  bool isCandidateName(const std::string& baseName);
  // Stops starting runs once stop is requested (the rest stay in the inbox).
  void processExistingFiles(std::stop_token stop = {});
  // Called when the notifier lost events: scans the watch folder at once.
  void handleWatcherOverflow();
  // Asks the one intake helper task to scan the inbox (overflow, inbox watch
  // back); requests that come while a scan is pending make no second one.
  void requestInboxScan();
  void periodicScan(std::stop_token stop);
  // Starts one run for a file of the inbox (recovered: of the processing
  // folder) in a thread of the run set; none once the agent is stopping.
  void startRun(const std::string& path, bool recovered = false);
  // Starts job in a thread of the run set; a thread that cannot be started is
  // queued for the intake helper to try again.
  void startThread(const std::string& path, std::function<void()> job);
  void intakeHelper(std::stop_token stop);
  void ensureIntakeHelper();
  // What a run does: claims the inbox name, walks the pipeline, releases.
  void runFile(const std::string& path, bool recovered);
  // Ends a run's claim; offers the inbox path again when a new file came under it.
  void releaseClaim(const std::string& path);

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

  // ---- reload (reload.cpp) ----
  void watchConfig(std::stop_token stop);

  // ---- telemetry (heartbeat.cpp) ----
  void sendHeartbeatIfNeeded(const std::string& terminalID);
  void sendErrorTelemetry(const std::string& terminalID, const std::string& message);
  void startTelemetry(std::function<void()> job, const char* what);

  const std::string configPath_;

  mutable std::shared_mutex configMutex_;
  ConfigPtr config_;

  std::shared_mutex statusMutex_;
  Status status_;
  // Files done are written to status.json at most once a second (a burst
  // would otherwise replace the file once per input file); the status task
  // writes what is pending.
  std::chrono::steady_clock::time_point statusWritten_{};
  bool statusPending_ = false;
  std::condition_variable_any statusChanged_;

  std::unique_ptr<Logger> logger_;
  HttpClient client_;
  std::unique_ptr<POSClient> posClient_;
  std::unique_ptr<TerminalState> terminal_;
  std::unique_ptr<Pipeline> pipeline_;

  std::mutex heartbeatMutex_;
  TimePoint lastHeartbeat_{};
  FingerprintSources fingerprintSources_;

  std::atomic<int32_t> currentlyProcessing_{0};
  std::atomic<int64_t> filesProcessed_{0};
  std::atomic<int64_t> filesError_{0};
  InFlightSet inFlight_;

  Clock clock_ = systemNow;
  RunHandler runHandler_;
  std::stop_source stop_;
  std::jthread runThread_;
  std::mutex tasksMutex_;
  std::vector<std::jthread> tasks_;
  // The file runs (Stop waits for them) and the telemetry events (nobody
  // waits for them but the destructor).
  std::shared_ptr<RunSet> runs_;
  std::shared_ptr<RunSet> telemetryRuns_;

  std::mutex intakeMutex_;
  std::condition_variable_any intakeWake_;
  bool intakeHelperStarted_ = false;
  bool scanRequested_ = false;
  std::vector<std::pair<std::string, std::function<void()>>> retryJobs_;

  std::mutex foldersMutex_;
  std::map<std::string, FolderLock> folderLocks_;
  std::vector<std::string> leftoverFolders_;  // earlier folders still holding files

  // Last: gone first, while what its waiting runs use is still there.
  std::unique_ptr<ReadinessWatch> readiness_;
};

}  // namespace tesmora
