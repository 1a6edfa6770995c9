// Telemetry events asked for by the pipeline. They run in threads of their
// own run set that nobody waits for but the Agent's destructor, so they never
// delay a file or the stop.
#include <cstring>

#include "agent/agent.h"
#include "agent/run_set.h"
#include "telemetry/telemetry.h"

namespace tesmora {

// A thread that cannot be started (a task limit) costs the event, never the
// file whose run asked for it.
void Agent::startTelemetry(std::function<void()> job, const char* what) {
  if (int err = telemetryRuns_->start(job); err != 0) {
    logger().logf("Failed to send {}: {}", what, std::strerror(err));
  }
}

void Agent::sendHeartbeatIfNeeded(const std::string& terminalID) {
  ConfigPtr cfg = config();
  if (!cfg->TelemetryEnabled) return;
  const TimePoint when = now();
  {
    std::lock_guard lock(heartbeatMutex_);
    if (!isZeroTime(lastHeartbeat_) && localDayNumber(lastHeartbeat_) == localDayNumber(when)) return;
  }
  logger().log("Sending daily heartbeat to portal...");
  auto r = sendTelemetry(cfg->TelemetryPortalURL, cfg->BearerToken, "heartbeat", terminalID, "Daily heartbeat",
                         fingerprintSources_);
  if (!r) {
    logger().logf("Failed to send heartbeat: {}", r.error().text);
    return;
  }
  std::lock_guard lock(heartbeatMutex_);
  lastHeartbeat_ = when;
}

void Agent::sendErrorTelemetry(const std::string& terminalID, const std::string& message) {
  ConfigPtr cfg = config();
  if (!cfg->TelemetryEnabled) return;
  logger().log("Sending error telemetry to portal...");
  auto r = sendTelemetry(cfg->TelemetryPortalURL, cfg->BearerToken, "error", terminalID, portalMessage(message),
                         fingerprintSources_);
  if (!r) logger().logf("Failed to send error telemetry: {}", r.error().text);
}

}  // namespace tesmora
