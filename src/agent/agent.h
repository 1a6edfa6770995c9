// The Agent: the one service object. It owns the configuration snapshot, the
// status record, the loggers and HTTP clients, the processing counters and the
// locks; the operations of intake, pipeline, disposition, reload and telemetry
// are its member functions, each in a file of its own:
//   agent.cpp        lifecycle (Start/Stop/run), status file, logging
//   intake.cpp       notifier event loop, start-up/periodic scans, run threads
//   processing_folders.cpp  folder lock, folders in use, recovery, stale temps
//   pipeline.cpp     processFile and the idempotency key
//   disposition.cpp  archiveFile / moveToError
//   reload.cpp       watchConfig
//   heartbeat.cpp    telemetry events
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
#include "agent/status.h"
#include "common/logger.h"
#include "common/timefmt.h"
#include "config/config.h"
#include "device/http_client.h"
#include "device/records.h"
#include "telemetry/telemetry.h"

namespace tesmora {

class POSClient;
class TerminalState;

// Counter + condition variable: Stop waits until every started run has ended.
class WaitGroup {
 public:
  void add(int n = 1);
  void done();
  // True when the counter reached zero before the deadline.
  bool waitFor(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

// Paths claimed by running pipeline runs. A path offered while it is claimed
// (a new file under the name of one still being processed) is remembered, and
// release reports it, so the file is offered again as soon as the run ends.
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

// The INP files of a folder (suffix ".inp" in any case), sorted by name, as
// full paths; empty when the folder cannot be read.
std::vector<std::string> listInpFiles(const std::string& dir);

class Agent {
 public:
  Agent(std::string configPath, Status status);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // ---- set-up (entry point) ----
  void setConfig(ConfigPtr config);
  // Opens the log file named by the configuration (append) and builds the
  // agent logger; falls back to standard output when the file cannot be opened.
  void setupLogging();
  // The agent HTTP client (time limit Timeout) and the device client (30 s).
  void setupClients();
  void setConfigLoadedNow();

  // ---- accessors ----
  ConfigPtr config() const;  // the current snapshot; keep it for the whole step
  Logger& logger();
  HttpClient& client() { return client_; }
  POSClient* posClient() { return posClient_.get(); }
  TerminalState& terminal() { return *terminal_; }
  const std::string& configPath() const { return configPath_; }
  std::string statusPath() const;
  std::stop_token stopToken() const { return stop_.get_token(); }
  Status statusSnapshot();

  // ---- lifecycle ----
  void Start();
  void Stop();
  void updateStatus(const std::string& word, const std::string& fileName);

  // ---- intake (intake.cpp) ----
  VoidResult startFileMonitoring();
  bool shouldIgnoreFile(const std::string& baseName);
  // The one name rule of every way in: suffix ".inp" in any case, not FDIS.INP,
  // no IgnoreFiles pattern.
  bool isCandidateName(const std::string& baseName);
  // False after 30 s, or at once when the agent is stopping.
  bool waitForFileReady(const std::string& path);
  // Stops starting runs once stop is requested (the rest stay in the inbox).
  void processExistingFiles(std::stop_token stop = {});
  // Called when the notifier lost events: scans the watch folder at once.
  void handleWatcherOverflow();
  // Asks the one intake helper task to scan the inbox (overflow, inbox watch
  // back); requests that come while a scan is pending make no second one.
  void requestInboxScan();
  // Files an earlier run left in the processing folder (this one, and the ones
  // earlier runs used, see processingFoldersPath) are processed where they lie.
  void recoverProcessingFiles();
  // Removes the temporary files a crash in the middle of a write left in the
  // processing folder and the newest archive and error day folders.
  void removeStaleTempFiles();
  void periodicScan(std::stop_token stop);
  // Starts one pipeline run for path in a thread of its own (counted first).
  void startRun(const std::string& path);

  // What a started run executes: processFile (processRecoveredFile for a
  // recovered file) unless replaced (tests of the intake observe the paths
  // handed over).
  using RunHandler = std::function<void(const std::string& path)>;
  void setRunHandler(RunHandler handler) { runHandler_ = std::move(handler); }

  // ---- pipeline (pipeline.cpp) ----
  void processFile(const std::string& path);
  // A file found in the processing folder at start: it may have been sent, so
  // with idempotency on it is sent again only after a lookup that answered.
  void processRecoveredFile(const std::string& processingPath);
  // The device's stored answer when the key was fiscalised already; nullopt
  // when not found, when idempotency is off, in a dry run, or when the lookup
  // fails (logged: a failed lookup never stops the file).
  std::optional<InvoiceResponse> findFiscalizedInvoice(const std::string& key);
  // The same, with a failed lookup as an error (logged as above).
  Result<std::optional<InvoiceResponse>> lookupFiscalized(const std::string& key);

  // ---- processing folders (folder_lock.h) ----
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

  // ---- disposition (disposition.cpp) ----
  void archiveFile(const std::string& path, const InvoiceResponse& answer);
  void moveToError(const std::string& path, const std::string& reason);

  // ---- reload (reload.cpp) ----
  void watchConfig(std::stop_token stop);

  // ---- telemetry (heartbeat.cpp) ----
  void sendHeartbeatIfNeeded(const std::string& terminalID);
  void sendErrorTelemetry(const std::string& terminalID, const std::string& message);
  void setFingerprintSources(FingerprintSources sources) { fingerprintSources_ = std::move(sources); }

  // Injected clock (tests cross midnight); defaults to the system clock.
  void setClock(Clock clock) { clock_ = std::move(clock); }
  TimePoint now() const { return clock_(); }

  // Counters shared with the disposition code.
  std::atomic<int32_t> currentlyProcessing{0};
  std::atomic<int64_t> filesProcessed{0};
  std::atomic<int64_t> filesError{0};
  WaitGroup processing;
  InFlightSet inFlight;

  void setLastError(const std::string& reason);
  void setDeviceWarnings(std::vector<std::string> codes);

 private:
  void run(std::stop_token stop);
  void updateStatusPeriodically(std::stop_token stop);
  VoidResult writeStatusFileLocked();
  void startTask(std::function<void(std::stop_token)> fn);
  void syncDeviceWarnings();
  Result<InvoiceRequest> parseWithRefundLookup(const std::string& path, const Result<std::string>& bytes);
  void startHeartbeat(const std::string& terminalID);
  // Runs job in a detached thread of its own (counted first); a thread that
  // cannot be started is queued for the intake helper to try again.
  void startThread(const std::string& path, std::function<void()> job);
  // Starts step(path) in a thread of its own, or the run handler when one is set.
  void startJob(const std::string& path, void (Agent::*step)(const std::string&));
  void intakeHelper(std::stop_token stop);
  void ensureIntakeHelper();
  // The road of a file once it lies in the processing folder.
  void runFromProcessing(const std::string& processingPath, bool recovered);
  // Ends a run's claim; offers the inbox path again when a new file came under it.
  void releaseClaim(const std::string& path);
  bool sleepUnlessStopping(std::chrono::nanoseconds d);
  void recordProcessingFolders();
  void writeProcessingFoldersLocked();  // foldersMutex_ held
  void startErrorTelemetry(const std::string& terminalID, const std::string& message);

  const std::string configPath_;

  mutable std::shared_mutex configMutex_;
  ConfigPtr config_;

  std::shared_mutex statusMutex_;
  Status status_;

  std::unique_ptr<Logger> logger_;
  HttpClient client_;
  std::unique_ptr<POSClient> posClient_;
  std::unique_ptr<TerminalState> terminal_;

  std::mutex heartbeatMutex_;
  TimePoint lastHeartbeat_{};
  FingerprintSources fingerprintSources_;

  std::mutex dispositionMutex_;

  Clock clock_ = systemNow;
  RunHandler runHandler_;
  std::stop_source stop_;
  std::jthread runThread_;
  std::mutex tasksMutex_;
  std::vector<std::jthread> tasks_;

  std::mutex intakeMutex_;
  std::condition_variable_any intakeWake_;
  bool intakeHelperStarted_ = false;
  bool scanRequested_ = false;
  std::vector<std::pair<std::string, std::function<void()>>> retryJobs_;

  std::mutex foldersMutex_;
  std::map<std::string, FolderLock> folderLocks_;
  std::vector<std::string> leftoverFolders_;  // earlier folders still holding files
};

}  // namespace tesmora
