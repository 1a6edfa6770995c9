// Telemetry events asked for by the road of a file: the heartbeat, sent once
// per local calendar day (a day whose send failed is tried again by the next
// fiscalised file), and an error event for every send that failed for good.
//
// The events run one after another on one queue thread of their own (a
// SerialQueue, started with the first event), so they never delay a file or
// the stop: stop() cuts a request in flight short and drops what waits. A
// full queue, or a thread that cannot be started, costs the event and a log
// line ("Failed to send heartbeat: too many events waiting"), never a file.
// Nothing is sent, queued or logged while TelemetryEnabled is off.
//
// Lock rule: heartbeatMutex_ guards lastHeartbeat_ alone; no other unit is
// called while it is held.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "common/logger.h"
#include "common/timefmt.h"
#include "config/config.h"
#include "telemetry/telemetry.h"

namespace tesmora {

class SerialQueue;

class TelemetryEvents {
 public:
  // config is asked at each event (a reload reaches the next one); clock
  // tells the local day of a heartbeat; sources name the machine.
  TelemetryEvents(std::function<ConfigPtr()> config, Logger& log, Clock clock, FingerprintSources sources = {});
  ~TelemetryEvents();  // stop()
  TelemetryEvents(const TelemetryEvents&) = delete;
  TelemetryEvents& operator=(const TelemetryEvents&) = delete;

  // Queue the heartbeat (sent when none went out today) or an error event
  // with reason (cut to the portal's length).
  void heartbeat(const std::string& terminalID);
  void error(const std::string& terminalID, const std::string& reason);
  // Cuts the event in flight short, drops the waiting ones, joins the thread;
  // later events are dropped.
  void stop();

  // The events themselves, on the caller's thread (the queue runs them so).
  void sendHeartbeatIfNeeded(const std::string& terminalID, std::stop_token stop = {});
  void sendError(const std::string& terminalID, const std::string& message, std::stop_token stop = {});

 private:
  void push(std::function<void(std::stop_token)> job, const char* what);

  const std::function<ConfigPtr()> config_;
  Logger& log_;
  const Clock clock_;
  const FingerprintSources sources_;

  std::mutex heartbeatMutex_;  // lastHeartbeat_
  TimePoint lastHeartbeat_{};  // the last heartbeat the portal took

  std::unique_ptr<SerialQueue> queue_;
};

}  // namespace tesmora
