// The Agent: the one service object. It wires the units of the running
// service together and owns what they share: the configuration snapshot, the
// logger, the HTTP clients and the terminal state. Each unit owns the rest of
// its part, its threads included:
//   Scheduler (scheduler.h)               when each file runs, on a fixed pool of workers
//   Pipeline (pipeline.h)                 the road of one file; reports back through
//                                         PipelineObserver, which the Agent forwards
//   Intake (intake.h)                     the inbox notifier and the scans: names to the Scheduler
//   ProcessingFolders (processing_folders.h)  folder lock, folders in use, recovery, stale temps
//   StatusFile (status_file.h)            the status record and status.json
//   ConfigWatcher (config_watcher.h)      reloads of config.ini
//   TelemetryEvents (telemetry_events.h)  the heartbeat and error events
//   ServiceNotify (service_notify.h)      readiness, status line and watchdog for systemd
//   StatusPage (status_page.h)            the local read-only status page, when configured
// docs/design.md gives the road of a file and the thread model.
//
// Lock rule: every shared field has one lock and no code holds two; the Agent
// calls no unit with configMutex_ or failMutex_ held.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/outcomes.h"
#include "agent/status.h"
#include "common/logger.h"
#include "common/timefmt.h"
#include "config/config.h"
#include "device/http_client.h"

namespace tesmora {

class ConfigWatcher;
class Intake;
class Pipeline;
class POSClient;
class ProcessingFolders;
class Scheduler;
class ServiceNotify;
class StatusFile;
class StatusPage;
class TelemetryEvents;
class TerminalState;

class Agent : private PipelineObserver {
 public:
  // The agent set up for work: config installed, then setupLogging, then
  // setupClients. Nothing here fails: a log file that cannot be opened leaves
  // the log on the console (said on the start-up log).
  static std::unique_ptr<Agent> create(std::string configPath, Status status, ConfigPtr config,
                                       std::string stateFolder = "");

  // Only the configuration path and the status record so far; the console
  // words that need no more (the service control words) set up what they use.
  // stateFolder: where status.json, processing-folders.txt and the saved
  // device answers go; "" for the folder that holds config.ini.
  Agent(std::string configPath, Status status, std::string stateFolder = "");
  // Stops, then waits for every thread the agent started (runs included):
  // nothing the agent started outlives it.
  ~Agent() override;
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // ---- set-up (entry point), in this order ----
  void setConfig(ConfigPtr config);
  // Opens the log file named by the configuration (append, rotated at
  // MaxSize MB) and builds the agent logger; falls back to standard output
  // when the file cannot be opened. Before setupClients: the pipeline and the
  // units keep the logger they find there (rotation happens inside that logger).
  void setupLogging();
  // The agent HTTP client (time limit Timeout), the device client (30 s), both
  // trusting the device's certificate as [API] CAFile and PinnedPublicKey say,
  // the pipeline that uses them, the scheduler that runs it, and the units.
  void setupClients();
  void setConfigLoadedNow();

  // ---- what the console commands use ----
  ConfigPtr config() const;  // the current snapshot; keep it for the whole step
  Logger& logger();
  HttpClient& client() { return client_; }
  TerminalState& terminal() { return *terminal_; }
  const std::string& configPath() const { return configPath_; }
  // A file of the agent's own in the state folder (status.json, a saved answer).
  std::string stateFile(std::string_view name) const;
  std::string statusPath() const;
  Status statusSnapshot();

  // What the status page's /status.json shows, built for each request on a
  // page worker; set before Start. Without it /status.json is the status
  // record as status.json holds it.
  void setStatusPageDocument(std::function<std::string()> document) { pageDocument_ = std::move(document); }

  // ---- lifecycle ----
  // Starts the service in a thread of its own: lock of the processing folder,
  // recovery, intake, config reload, status updates.
  void Start();
  // Requests the stop and joins every thread the agent started: every wait
  // ends at once and every request in flight is cut short, so this takes
  // well under two seconds. Files not filed stay in the processing folder.
  void Stop();
  // config.ini read again now (SIGHUP), as a change of the file would; the
  // record in force stays when the file does not load.
  void Reload();
  // After Start: why the agent ended on its own (a second agent on the same
  // folders, the scheduler cannot start), or nullopt while it runs. The
  // service manager waits for this besides the signals.
  std::optional<std::string> failed();
  // Sets the status word and writes status.json at once (a change of state).
  void updateStatus(const std::string& word, const std::string& fileName);
  // A record the ConfigWatcher loaded after a save of config.ini: installed,
  // the client's time limit set from it, its warnings logged after
  // "Configuration reloaded successfully", and status.json written ("running").
  // The certificate trust of both clients follows too.
  void installReloaded(ConfigPtr cfg);

 private:
  TimePoint now() const { return clock_(); }
  // The scheduler's device state and counts, into the status record and the
  // service manager's status line.
  void schedulerChanged();
  // The service manager's status line of a record: "running: 3 waiting, device ready".
  static std::string statusLine(const Status& s);
  // status.json's "today" counted from the configured day folders.
  void countToday();

  // PipelineObserver: to the StatusFile and the TelemetryEvents.
  void fileProcessed(const std::string& name) override;
  void fileFailed(const std::string& name, const std::string& reason) override;
  void fileStuck(const std::string& name, const std::string& error) override;
  void deviceWarnings(std::vector<std::string> codes) override;
  void fiscalized(const std::string& terminalID) override;
  void sendFailed(const std::string& terminalID, const std::string& reason) override;

  void run(std::stop_token stop);
  // The local status page when [Status] Listen asks for one and may have it;
  // a refusal or a failed bind is logged and the agent runs on without it.
  void startStatusPage(const Config& cfg);
  // The body of the page's /status.json.
  std::string statusPageDocument();
  // Ends the units' threads (after the run thread: nothing starts them again).
  void stopUnits();
  void failStart(std::string why);

  const std::string configPath_;
  const std::string stateFolder_;
  const Clock clock_ = systemNow;

  mutable std::shared_mutex configMutex_;  // config_
  ConfigPtr config_;

  std::unique_ptr<Logger> logger_;
  HttpClient client_;
  std::unique_ptr<POSClient> posClient_;
  std::unique_ptr<TerminalState> terminal_;
  // Built by the constructor: status.json is written before setupClients too.
  std::unique_ptr<StatusFile> status_;
  std::unique_ptr<Pipeline> pipeline_;
  // Built by setupClients; those with threads are started by run and stopped by Stop.
  std::unique_ptr<Scheduler> scheduler_;  // every file run
  std::unique_ptr<ProcessingFolders> folders_;
  std::unique_ptr<Intake> intake_;
  std::unique_ptr<ConfigWatcher> configWatcher_;
  std::unique_ptr<TelemetryEvents> telemetry_;
  std::unique_ptr<ServiceNotify> notify_;  // built by the constructor
  std::unique_ptr<StatusPage> page_;  // started by run when configured
  std::function<std::string()> pageDocument_;

  std::stop_source stop_;
  std::jthread runThread_;  // start-up, then waits for the stop

  std::mutex failMutex_;  // failure_
  std::optional<std::string> failure_;
};

}  // namespace tesmora
