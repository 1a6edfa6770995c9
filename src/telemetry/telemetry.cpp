#include "telemetry/telemetry.h"

#include <cctype>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/version.h"
#include "common/digest.h"
#include "common/files.h"
#include "common/json.h"
#include "common/mask.h"
#include "common/text_bounds.h"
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

namespace {

// Every "scheme://user:password@host" written as "scheme://host".
std::string withoutUserInfo(std::string_view text) {
  std::string out;
  size_t from = 0;
  for (size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", from)) {
    const size_t host = at + 3;
    size_t end = text.find_first_of("/?#\" \t\r\n", host);
    if (end == std::string_view::npos) end = text.size();
    const size_t atSign = text.substr(host, end - host).rfind('@');
    out.append(text.substr(from, host - from));
    from = atSign == std::string_view::npos ? host : host + atSign + 1;
  }
  out.append(text.substr(from));
  return out;
}

// The "message" member of a JSON object answer (exact name first, then
// without regard to case), if it is a text.
std::optional<std::string> messageMember(std::string_view answer) {
  auto doc = nlohmann::json::parse(answer, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto it = doc.find("message");
  if (it == doc.end()) {
    for (auto m = doc.begin(); m != doc.end(); ++m) {
      std::string lower = m.key();
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == "message") {
        it = m;
        break;
      }
    }
  }
  if (it == doc.end() || !it->is_string()) return std::string();
  return it->get<std::string>();
}

}  // namespace

std::string portalMessage(std::string_view failureText) {
  const std::string text = withoutUserInfo(failureText);
  // "... (HTTP 400): <the answer, or the message picked out of it>"
  size_t status = text.find("(HTTP ");
  size_t close = status == std::string::npos ? status : text.find(')', status);
  if (close == std::string::npos || text.compare(close + 1, 2, ": ") != 0) return boundText(text, kMaxPortalMessage);
  std::string message = text.substr(0, close + 1);
  const std::string_view answer = std::string_view(text).substr(close + 3);
  std::string kept;
  if (auto member = messageMember(answer)) {
    kept = *member;
  } else if (!answer.empty() && (answer.front() == '{' || answer.front() == '[')) {
    kept.clear();  // an answer that is JSON but not an object with a message
  } else {
    kept = std::string(answer.substr(0, answer.find(" - [")));
  }
  if (!kept.empty()) message += ": " + kept;
  return boundText(message, kMaxPortalMessage);
}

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
                         const FingerprintSources& sources, std::stop_token stop) {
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
    return fail("failed to create telemetry request: unsupported address " + maskUrlUserInfo(http.url));
  }
  HttpClient client(std::chrono::seconds(10));
  auto resp = client.send(http, stop);
  if (!resp) return fail("telemetry request failed: " + resp.error().text);
  if (resp->status != 200) return fail(fmt::format("telemetry failed (HTTP {}): {}", resp->status, resp->body));
  return {};
}

}  // namespace tesmora
