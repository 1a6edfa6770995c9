/*
 * Turns heartbeat and error requests into jobs for one bounded queue, which runs them away from
 * the caller. The public calls check TelemetryEnabled, copy their arguments into a closure and
 * push it. The send functions ask for the config again when the job runs and hand the stop token
 * on to sendTelemetry. The state the jobs change is lastHeartbeat_, read and written under
 * heartbeatMutex_.
 */
#include "agent/telemetry_events.h"

#include "common/serial_queue.h"
#include "common/text_bounds.h"

namespace tesmora {

namespace {
// Telemetry events waiting to be sent at most; a burst of failures beyond it
// costs events, never files.
constexpr std::size_t kTelemetryQueue = 64;
}  // namespace

TelemetryEvents::TelemetryEvents(std::function<ConfigPtr()> config, Logger& log, Clock clock,
                                 FingerprintSources sources)
    : config_(std::move(config)),
      log_(log),
      clock_(std::move(clock)),
      sources_(std::move(sources)),
      queue_(std::make_unique<SerialQueue>(kTelemetryQueue)) {}

// The queued jobs hold this, so the queue has to stop before the members they use are destroyed.
TelemetryEvents::~TelemetryEvents() { stop(); }

void TelemetryEvents::stop() { queue_->stop(); }

void TelemetryEvents::heartbeat(const std::string& terminalID) {
  if (!config_()->TelemetryEnabled) return;
  push([this, terminalID](std::stop_token stop) { sendHeartbeatIfNeeded(terminalID, stop); }, "heartbeat");
}

void TelemetryEvents::error(const std::string& terminalID, const std::string& reason) {
  if (!config_()->TelemetryEnabled) return;
  push([this, terminalID, reason = boundText(reason)](std::stop_token stop) { sendError(terminalID, reason, stop); },
       "error telemetry");
}

// A full queue or a thread that cannot be started (a task limit) costs the
// event, never the file whose run asked for it.
void TelemetryEvents::push(std::function<void(std::stop_token)> job, const char* what) {
  if (!queue_->push(std::move(job))) log_.warningf("Failed to send {}: too many events waiting", what);
}

void TelemetryEvents::sendHeartbeatIfNeeded(const std::string& terminalID, std::stop_token stop) {
  // One config is held for the whole event, so the switch, the URL and the token belong together
  // even when a reload happens during the send.
  ConfigPtr cfg = config_();
  if (!cfg->TelemetryEnabled) return;
  const TimePoint when = clock_();
  {
    std::lock_guard lock(heartbeatMutex_);
    // A zero time means no heartbeat has gone out since this object was made; the day is kept in
    // memory alone, so a restart sends one again.
    if (!isZeroTime(lastHeartbeat_) && localDayNumber(lastHeartbeat_) == localDayNumber(when)) return;
  }
  log_.log("Sending daily heartbeat to portal...");
  auto r = sendTelemetry(cfg->TelemetryPortalURL, cfg->BearerToken, "heartbeat", terminalID, "Daily heartbeat",
                         sources_, stop);
  if (!r) {
    log_.warningf("Failed to send heartbeat: {}", r.error().text);
    return;
  }
  std::lock_guard lock(heartbeatMutex_);
  // Set only after a successful send, and to the time taken before it: a send begun at 23:59 and
  // ended at 00:01 counts for the old day, and the new day still gets its own.
  lastHeartbeat_ = when;
}

void TelemetryEvents::sendError(const std::string& terminalID, const std::string& message, std::stop_token stop) {
  ConfigPtr cfg = config_();
  if (!cfg->TelemetryEnabled) return;
  log_.log("Sending error telemetry to portal...");
  auto r = sendTelemetry(cfg->TelemetryPortalURL, cfg->BearerToken, "error", terminalID, portalMessage(message),
                         sources_, stop);
  if (!r) log_.warningf("Failed to send error telemetry: {}", r.error().text);
}

}  // namespace tesmora
