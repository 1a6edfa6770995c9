#include "device/terminal.h"

#include <algorithm>
#include <charconv>
#include <unordered_set>
#include <string_view>

#include <fmt/format.h>

#include "common/digest.h"
#include "common/json.h"
#include "common/text_bounds.h"
#include "device/address.h"
#include "device/device_request.h"
#include "device/records.h"

namespace tesmora {

namespace {

constexpr int64_t kPINRequiredCode = 1500;

// A firmware that lists thousands of codes must not flood the log and
// status.json: the first 32 distinct warning codes are kept.
constexpr std::size_t kMaxWarningCodes = 32;
// A code is four digits; a longer text is cut.
constexpr std::size_t kMaxCodeText = 64;

// Codes below 1000 ("0100" all OK, "0210" PIN OK, internet available, ...)
// are information, not warnings.
bool isInformation(std::string_view code) {
  int value = -1;
  const char* end = code.data() + code.size();
  auto [stop, ec] = std::from_chars(code.data(), end, value);
  return ec == std::errc() && stop == end && value >= 0 && value < 1000;
}

// The warning codes of the device's gsc list as text, in its order, each
// once; anything but a list gives none.
std::vector<std::string> warningCodes(std::string_view body) {
  std::vector<std::string> codes;
  auto doc = parseJson(body);
  if (!doc || !doc->is_object()) return codes;
  auto gsc = doc->find("gsc");
  if (gsc == doc->end() || !gsc->is_array()) return codes;
  std::unordered_set<std::string> seen;
  for (const auto& code : *gsc) {
    std::string text;
    if (code.is_string()) {
      text = boundText(code.get<std::string>(), kMaxCodeText);
    } else if (code.is_number_integer()) {
      text = std::to_string(code.get<int64_t>());
    } else if (code.is_number_unsigned()) {
      text = std::to_string(code.get<uint64_t>());
    } else if (code.is_number_float()) {
      if (!appendJsonNumber(text, code.get<double>())) continue;
    } else {
      continue;
    }
    if (isInformation(text) || !seen.insert(text).second) continue;
    codes.push_back(std::move(text));
    if (codes.size() == kMaxWarningCodes) break;
  }
  return codes;
}

HttpRequest statusRequest(const Config& config) {
  HttpRequest request;
  request.method = "GET";
  request.url = apiPrefix(config.Endpoint) + "/api/status";
  request.headers = {{"Authorization", bearer(config.BearerToken)}};
  return request;
}

// A 200 answer that reads as a status record: the terminal identifier.
std::optional<std::string> readyTerminal(const HttpResponse& answer, std::string* name) {
  if (answer.status != 200) return std::nullopt;
  auto status = parsePOSStatusResponse(answer.body);
  if (!status) return std::nullopt;
  if (name) *name = status->Name;
  return status->BusinessUnitCode.empty() ? status->POSSerialNumber : status->BusinessUnitCode;
}

// What the device answered a refused PIN with, for the guard to repeat: its
// message and code, else the status and the body (cut short: the guard's
// text goes to status.json and the reason files).
constexpr std::size_t kMaxRefusalText = 256;

std::string refusalText(const HttpResponse& answer, const Result<ErrorResponse>& error) {
  if (error && (!error->Message.empty() || error->StatusCode != 0)) {
    const std::string message = boundText(error->Message, kMaxRefusalText);
    if (error->StatusCode == 0) return message;
    if (message.empty()) return fmt::format("code {}", error->StatusCode);
    return fmt::format("{} ({})", message, error->StatusCode);
  }
  if (answer.body.empty()) return fmt::format("HTTP {}", answer.status);
  return fmt::format("HTTP {}: {}", answer.status, boundText(answer.body, kMaxRefusalText));
}

bool wantsPIN(std::string_view body) {
  auto error = parseErrorResponse(body);
  return error && (error->StatusCode == kPINRequiredCode ||
                   error->Message.find("PIN code is required") != std::string::npos);
}

}  // namespace

TerminalState::TerminalState(Clock clock) : clock_(std::move(clock)) {}

std::string TerminalState::posTerminalID() const {
  std::lock_guard lock(stateMutex_);
  return posTerminalID_;
}

std::vector<std::string> TerminalState::deviceWarnings() const {
  std::lock_guard lock(stateMutex_);
  return warnings_;
}

std::vector<std::string> TerminalState::recordStatus(std::string terminalID,
                                                     std::vector<std::string> warnings) {
  // Both lists hold at most kMaxWarningCodes distinct codes.
  std::vector<std::string> fresh;
  std::lock_guard lock(stateMutex_);
  for (const std::string& code : warnings) {
    if (std::find(warnings_.begin(), warnings_.end(), code) == warnings_.end()) fresh.push_back(code);
  }
  posTerminalID_ = std::move(terminalID);
  warnings_ = std::move(warnings);
  return fresh;
}

Result<TerminalReading> readTerminalStatus(const Config& config, const HttpClient& http, std::stop_token stop) {
  const HttpRequest request = statusRequest(config);
  if (auto ok = checkRequest(request); !ok) {
    return wrap("failed to create status request: ", ok.error());
  }
  auto answer = http.send(request, stop);
  if (!answer) return wrap("status request failed: ", answer.error());
  TerminalReading reading;
  reading.HttpStatus = answer->status;
  if (auto id = readyTerminal(*answer, &reading.Name)) {
    reading.Ready = true;
    reading.TerminalID = std::move(*id);
    reading.Warnings = warningCodes(answer->body);
  } else {
    reading.WantsPIN = wantsPIN(answer->body);
    auto redirect = redirectText(*answer);
    reading.Body = redirect ? std::move(*redirect) : std::move(answer->body);
  }
  return reading;
}

Result<std::string> checkPOSStatus(const Config& config, const HttpClient& http, Logger& log,
                                   TerminalState& state, std::stop_token stop) {
  if (config.DryRun) return std::string("DRYRUN");

  // Stores a good answer and reports warning codes new since the last one.
  auto remember = [&](const std::string& id, std::vector<std::string> warnings) {
    for (const std::string& code : state.recordStatus(id, std::move(warnings))) {
      log.warningf("POS terminal warning: {}", code);
    }
  };

  auto reading = readTerminalStatus(config, http, stop);
  if (!reading) return fail(reading.error());
  if (reading->Ready) {
    remember(reading->TerminalID, std::move(reading->Warnings));
    log.logf("POS terminal ready: {} ({})", reading->TerminalID, reading->Name);
    return reading->TerminalID;
  }

  if (!reading->WantsPIN) {
    return fail(fmt::format("POS terminal not ready (HTTP {}): {}", reading->HttpStatus, reading->Body),
                ErrorKind::NotReady);
  }

  log.warning("POS terminal requires PIN unlock");
  if (auto unlocked = unlockPIN(config, http, log, state, stop); !unlocked) {
    // A refused PIN is the device's answer: not ready. A PIN request that
    // failed on the way keeps its kind, like the status request's own.
    Error e{"PIN unlock failed: " + unlocked.error().text, unlocked.error().kind};
    if (e.kind == ErrorKind::Rejected || e.kind == ErrorKind::ServerError) e.kind = ErrorKind::NotReady;
    return fail(std::move(e));
  }
  auto retry = http.send(statusRequest(config), stop);
  if (!retry) return wrap("status retry failed: ", retry.error());
  if (auto id = readyTerminal(*retry, nullptr)) {
    remember(*id, warningCodes(retry->body));
    log.logf("POS terminal ready after PIN unlock: {}", *id);
    return *id;
  }
  return fail(fmt::format("status check failed after PIN unlock (HTTP {})", retry->status), ErrorKind::NotReady);
}

VoidResult unlockPIN(const Config& config, const HttpClient& http, Logger& log,
                     TerminalState& state, std::stop_token stop) {
  if (config.PINCode.empty()) return {};

  std::lock_guard lock(state.pinMutex_);
  const TimePoint now = state.clock_();

  // The guard follows the calendar day, so it reads the wall clock: a
  // refusal of an earlier day no longer counts.
  const TimePoint failedAt = state.lastPINFailure_.load();
  if (isZeroTime(failedAt) || localDayNumber(failedAt) != localDayNumber(now)) state.refusals_.clear();
  // Compared by digest: the PIN read from config.ini at each unlock may have
  // been corrected since the refusal.
  const std::string digest = sha256Hex(config.PINCode);
  const auto refused = std::find_if(state.refusals_.begin(), state.refusals_.end(),
                                    [&](const TerminalState::Refusal& r) { return r.pinDigest == digest; });
  if (refused != state.refusals_.end()) {
    log.warningf("PIN unlock failed earlier today at {} - not retrying until tomorrow to avoid lockout",
                 formatLocal(refused->at, "%H:%M:%S"));
    return fail("PIN unlock failed earlier today, retry tomorrow (the device answered: " + refused->answer + ")",
                ErrorKind::Rejected);
  }
  if (!state.refusals_.empty()) {
    log.log("The PIN differs from the one refused earlier today - trying it once");
  }

  log.log("Unlocking security element with PIN...");
  HttpRequest request;
  request.method = "POST";
  request.url = apiPrefix(config.Endpoint) + "/api/pin";
  request.headers = {{"Authorization", bearer(config.BearerToken)}, {"Content-Type", "text/plain"}};
  request.body = config.PINCode;
  if (auto ok = checkRequest(request); !ok) return wrap("failed to create PIN request: ", ok.error());

  // A transport failure is not a refusal: the guard stays open.
  auto answer = http.send(request, stop);
  if (!answer) return wrap("PIN request failed: ", answer.error());

  if (answer->status != 200) {
    auto error = parseErrorResponse(answer->body);
    state.refusals_.push_back({digest, refusalText(*answer, error), now});
    state.lastPINFailure_.store(now);
    if (!error || error->Message.empty()) {
      log.errorf("PIN ERROR (HTTP {}): {} - Will not retry until tomorrow", answer->status, answer->body);
      return fail(fmt::format("PIN unlock failed (HTTP {}): {}", answer->status, answer->body),
                  answerKind(answer->status));
    }
    log.errorf("PIN ERROR (HTTP {}, Code {}): {} - Will not retry until tomorrow", answer->status,
             error->StatusCode, error->Message);
    return fail(fmt::format("PIN unlock failed (HTTP {}): {}", answer->status, error->Message),
                answerKind(answer->status));
  }

  log.log("Security element unlocked successfully");
  state.lastPINUnlock_.store(now);
  state.lastPINFailure_.store(TimePoint{});
  state.refusals_.clear();
  return {};
}

}  // namespace tesmora
