#include "telemetry/telemetry.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/version.h"
#include "common/digest.h"
#include "common/files.h"
#include "common/json.h"
#include "device/http_client.h"

namespace tesmora {

namespace {
std::string trimSpace(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}
}  // namespace

Result<std::string> getMachineFingerprint(const FingerprintSources& sources) {
  auto text = readFile(sources.machineIdPath);
  if (!text) text = readFile(sources.productUuidPath);
  if (!text) return fail("no machine identifier could be read: " + text.error().text);
  std::string id = trimSpace(*text);
  if (id.empty()) return fail("no machine identifier could be read: the identifier file is empty");
  return id;
}

std::string hashToken(const std::string& token) { return sha256Hex(token); }

Result<std::string> telemetryToJson(const TelemetryRequest& r) {
  nlohmann::ordered_json doc;
  doc["machineFingerprint"] = r.MachineFingerprint;
  doc["bearerTokenHash"] = r.BearerTokenHash;
  doc["agentVersion"] = r.AgentVersion;
  if (!r.POSTerminalID.empty()) doc["posTerminalID"] = r.POSTerminalID;
  doc["eventType"] = r.EventType;
  if (!r.Message.empty()) doc["message"] = r.Message;
  return writeJson(doc, JsonLayout::Compact);
}

VoidResult sendTelemetry(const std::string& portalURL, const std::string& bearerToken, const std::string& eventType,
                         const std::string& terminalID, const std::string& message,
                         const FingerprintSources& sources) {
  auto fingerprint = getMachineFingerprint(sources);
  if (!fingerprint) return fail("failed to get machine fingerprint: " + fingerprint.error().text);
  TelemetryRequest req{*fingerprint, hashToken(bearerToken), kVersion, terminalID, eventType, message};
  auto body = telemetryToJson(req);
  if (!body) return fail("failed to marshal telemetry: " + body.error().text);

  HttpRequest http;
  http.method = "POST";
  http.url = portalURL + "/api/agent/telemetry";
  http.headers = {{"Content-Type", "application/json"}};
  http.body = *body;
  if (http.url.rfind("http://", 0) != 0 && http.url.rfind("https://", 0) != 0) {
    return fail("failed to create telemetry request: unsupported address " + http.url);
  }
  HttpClient client(std::chrono::seconds(10));
  auto resp = client.send(http);
  if (!resp) return fail("telemetry request failed: " + resp.error().text);
  if (resp->status != 200) return fail(fmt::format("telemetry failed (HTTP {}): {}", resp->status, resp->body));
  return {};
}

}  // namespace tesmora
