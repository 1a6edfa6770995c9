// Portal events: a daily heartbeat and submission errors. The installation is
// identified by the machine identifier and a SHA-256 hash of the bearer token;
// the token itself never leaves the machine.
#pragma once

#include <string>

#include "common/result.h"

namespace tesmora {

struct TelemetryRequest {
  std::string MachineFingerprint;
  std::string BearerTokenHash;
  std::string AgentVersion;
  std::string POSTerminalID;  // left out when empty
  std::string EventType;      // "heartbeat" or "error"
  std::string Message;        // left out when empty
};

// Where the machine identifier is read from (tests point these elsewhere).
struct FingerprintSources {
  std::string machineIdPath = "/etc/machine-id";
  std::string productUuidPath = "/sys/class/dmi/id/product_uuid";
};

Result<std::string> getMachineFingerprint(const FingerprintSources& sources = {});

std::string hashToken(const std::string& token);  // 64 lower-case hex digits

Result<std::string> telemetryToJson(const TelemetryRequest& request);  // compact

// POSTs one event to portalURL + "/api/agent/telemetry" with a 10-second limit.
VoidResult sendTelemetry(const std::string& portalURL, const std::string& bearerToken, const std::string& eventType,
                         const std::string& terminalID, const std::string& message,
                         const FingerprintSources& sources = {});

}  // namespace tesmora
