// Portal events: a daily heartbeat and submission errors. The installation is
// identified by the machine identifier and a SHA-256 hash of the bearer token;
// the token itself never leaves the machine.
#pragma once

#include <cstddef>
#include <string>
#include <stop_token>
#include <string_view>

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

// The message of an error event as it leaves the machine. The failure text
// holds the device's whole answer, which may echo the invoice (buyer, items,
// prices, cashier); the portal gets the failure's own words and its HTTP
// status, of the answer only its "message" field (a JSON answer: that member;
// a message already picked out: without the field-by-field list " - [...]"
// that follows it), no user:password@ of any URL, at most 500 bytes. The log
// and the reason file keep the full text.
std::string portalMessage(std::string_view failureText);
inline constexpr std::size_t kMaxPortalMessage = 500;

// POSTs one event to portalURL + "/api/agent/telemetry" with a 10-second limit;
// a stop ends it at once.
VoidResult sendTelemetry(const std::string& portalURL, const std::string& bearerToken, const std::string& eventType,
                         const std::string& terminalID, const std::string& message,
                         const FingerprintSources& sources = {}, std::stop_token stop = {});

}  // namespace tesmora
