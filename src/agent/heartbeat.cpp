// Telemetry events started by the pipeline. They run in detached threads that
// own copies of what they need, so they never delay a file or the stop.
#include <system_error>
#include <thread>

#include "agent/agent.h"
#include "telemetry/telemetry.h"

namespace tesmora {

// A thread that cannot be started (a task limit) costs the event, never the
// file whose run asked for it.
void Agent::startHeartbeat(const std::string& terminalID) {
  if (!config()->TelemetryEnabled) return;
  try {
    std::thread([this, terminalID] { sendHeartbeatIfNeeded(terminalID); }).detach();
  } catch (const std::system_error& e) {
    logger().logf("Failed to send heartbeat: {}", e.what());
  }
}

void Agent::startErrorTelemetry(const std::string& terminalID, const std::string& message) {
  if (!config()->TelemetryEnabled) return;
  try {
    std::thread([this, terminalID, message] { sendErrorTelemetry(terminalID, message); }).detach();
  } catch (const std::system_error& e) {
    logger().logf("Failed to send error telemetry: {}", e.what());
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
