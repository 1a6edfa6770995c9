// Telemetry events asked for by the pipeline. They run one after another on
// the telemetry queue's one thread, which nobody waits for but the stop (it
// cuts a request short), so they never delay a file.
#include <cstring>

#include "agent/agent.h"
#include "common/serial_queue.h"
#include "telemetry/telemetry.h"

namespace tesmora {

// A full queue or a thread that cannot be started (a task limit) costs the
// event, never the file whose run asked for it.
void Agent::startTelemetry(std::function<void(std::stop_token)> job, const char* what) {
  if (!telemetry_->push(std::move(job))) logger().logf("Failed to send {}: too many events waiting", what);
}

void Agent::sendHeartbeatIfNeeded(const std::string& terminalID, std::stop_token stop) {
  ConfigPtr cfg = config();
  if (!cfg->TelemetryEnabled) return;
  const TimePoint when = now();
  {
    std::lock_guard lock(heartbeatMutex_);
    if (!isZeroTime(lastHeartbeat_) && localDayNumber(lastHeartbeat_) == localDayNumber(when)) return;
  }
  logger().log("Sending daily heartbeat to portal...");
  auto r = sendTelemetry(cfg->TelemetryPortalURL, cfg->BearerToken, "heartbeat", terminalID, "Daily heartbeat",
                         fingerprintSources_, stop);
  if (!r) {
    logger().logf("Failed to send heartbeat: {}", r.error().text);
    return;
  }
  std::lock_guard lock(heartbeatMutex_);
  lastHeartbeat_ = when;
}

void Agent::sendErrorTelemetry(const std::string& terminalID, const std::string& message, std::stop_token stop) {
  ConfigPtr cfg = config();
  if (!cfg->TelemetryEnabled) return;
  logger().log("Sending error telemetry to portal...");
  auto r = sendTelemetry(cfg->TelemetryPortalURL, cfg->BearerToken, "error", terminalID, portalMessage(message),
                         fingerprintSources_, stop);
  if (!r) logger().logf("Failed to send error telemetry: {}", r.error().text);
}

}  // namespace tesmora
