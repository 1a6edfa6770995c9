// The Agent: the one service object. It owns the configuration snapshot, the
// status record, the loggers and HTTP clients, the processing counters and the
// locks; the operations of intake, pipeline, disposition, reload and telemetry
// are its member functions, each in a file of its own:
//   agent.cpp        lifecycle (Start/Stop/run), status file, logging
//   intake.cpp       notifier event loop, start-up/periodic scans, recovery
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
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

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

// Paths claimed by running pipeline runs.
class InFlightSet {
 public:
  bool claim(const std::string& path);  // false when already claimed
  void release(const std::string& path);

 private:
  std::mutex mu_;
  std::set<std::string> paths_;
};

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
  bool waitForFileReady(const std::string& path);
  // Stops starting runs once stop is requested (the rest stay in the inbox).
  void processExistingFiles(std::stop_token stop = {});
  // Called when the notifier lost events: scans the watch folder at once.
  void handleWatcherOverflow();
  void recoverProcessingFiles();
  void periodicScan(std::stop_token stop);
  // Starts one pipeline run for path in a thread of its own (counted first).
  void startRun(const std::string& path);

  // What a started run executes: processFile unless replaced (tests of the
  // intake observe the paths handed over).
  using RunHandler = std::function<void(const std::string& path)>;
  void setRunHandler(RunHandler handler) { runHandler_ = std::move(handler); }

  // ---- pipeline (pipeline.cpp) ----
  void processFile(const std::string& path);
  // The device's stored answer when the key was fiscalised already; nullopt
  // when not found, when idempotency is off, in a dry run, or when the lookup
  // fails (logged: a failed lookup never stops the file).
  std::optional<InvoiceResponse> findFiscalizedInvoice(const std::string& key);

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
  void sleepFor(std::chrono::nanoseconds d);
  void syncDeviceWarnings();
  Result<InvoiceRequest> parseWithRefundLookup(const std::string& path, const Result<std::string>& bytes);
  void startHeartbeat(const std::string& terminalID);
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
};

}  // namespace tesmora
