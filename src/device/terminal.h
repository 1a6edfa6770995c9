// Terminal status and PIN unlock.
//
// checkPOSStatus asks the device whether it is ready (GET <API prefix>/api/status)
// and returns the terminal identifier (businessUnitCode, else posSerialNumber;
// possibly empty). When the device says its security element is locked (code
// 1500 or "PIN code is required") it unlocks with the PIN and asks once more.
// In a dry run it returns "DRYRUN" and sends nothing. Errors:
//   "failed to create status request: …", "status request failed: …",
//   "PIN unlock failed: …", "status retry failed: …",
//   "status check failed after PIN unlock (HTTP <status>)",
//   "POS terminal not ready (HTTP <status>): <body>" (for a redirect with a
//     Location header: "redirected to <Location> (redirects are not followed)").
// Their kinds tell an unreachable device from one that answered: a request
// that failed on the way keeps the HTTP client's kind (NotSent,
// OutcomeUnknown, Cancelled; an unbuildable request is NotSent), and every
// answer that is not a ready status, a refused PIN included, is NotReady.
//
// unlockPIN posts the PIN as the whole body to <API prefix>/api/pin. With no
// PIN configured it succeeds at once. A refusal (any status but 200) blocks
// every further attempt with that PIN until the local calendar day changes,
// so that the security element is never locked out by repeated wrong PINs;
// another PIN (config.ini corrected while the agent runs) is tried once, and
// blocked in its turn when refused too. A success lifts every block; a
// transport failure blocks nothing. Errors, with their kinds:
//   "PIN unlock failed earlier today, retry tomorrow (the device answered:
//     <refusal>)" (Rejected: nothing is sent, the day's refusal of this PIN
//     stands). <refusal> is what the device answered that PIN with: its
//     message and code ("Invalid PIN code (2100)"), or "HTTP <status>: <body>"
//     when the answer was no error record,
//   "failed to create PIN request: …" (NotSent),
//   "PIN request failed: …" (the HTTP client's kind),
//   "PIN unlock failed (HTTP <status>): <message or body>" (ServerError for
//     5xx, else Rejected).
//
// Both take the settings from the one Config given and abort their requests
// when the stop token is triggered.
#pragma once

#include <atomic>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "common/logger.h"
#include "common/result.h"
#include "common/timefmt.h"
#include "config/config.h"
#include "device/http_client.h"

namespace tesmora {

// What the agent remembers about the terminal between calls. One per agent;
// safe to share between any number of workers. Nothing of it is saved: a
// restarted agent starts afresh (and may try the PIN again the same day).
class TerminalState {
 public:
  // clock gives "now" for the daily PIN guard and the stored times.
  explicit TerminalState(Clock clock = systemNow);

  TerminalState(const TerminalState&) = delete;
  TerminalState& operator=(const TerminalState&) = delete;

  // The identifier of the last good status answer; empty before the first.
  std::string posTerminalID() const;
  // The last successful unlock; the zero time when none.
  TimePoint lastPINUnlock() const { return lastPINUnlock_.load(); }
  // The last refused unlock; the zero time when none (cleared by a success,
  // and of no weight once its day is over).
  TimePoint lastPINFailure() const { return lastPINFailure_.load(); }
  // The device's warning codes (its gsc list, as text) from the last good
  // status answer, in the device's order: each code once, at most 32, and
  // none below 1000 ("0100", "0210", ... are information, not warnings).
  std::vector<std::string> deviceWarnings() const;

 private:
  friend Result<std::string> checkPOSStatus(const Config&, const HttpClient&, Logger&,
                                            TerminalState&, std::stop_token);
  friend VoidResult unlockPIN(const Config&, const HttpClient&, Logger&, TerminalState&,
                              std::stop_token);

  // Stores the identifier and warnings of a good status answer; returns the
  // warning codes that were not in the previous list.
  std::vector<std::string> recordStatus(std::string terminalID, std::vector<std::string> warnings);

  // A PIN the device refused, and what it answered.
  struct Refusal {
    std::string pinDigest;  // SHA-256 of the PIN: the PIN itself is kept only in the Config
    std::string answer;     // "Invalid PIN code (2100)"
    TimePoint at;
  };

  Clock clock_;
  // One unlock at a time: the daily guard, the request and the update of the
  // two times happen under it. Never held together with stateMutex_.
  std::mutex pinMutex_;  // the daily guard (refusals_) and the unlock request
  // The PINs refused on the local day of lastPINFailure_, each once: every one
  // of them stays blocked that day, so a PIN switched back and forth in
  // config.ini costs the security element no more than one refusal each.
  std::vector<Refusal> refusals_;
  // Written only under pinMutex_; atomic so readers never wait for an unlock.
  std::atomic<TimePoint> lastPINUnlock_{TimePoint{}};
  std::atomic<TimePoint> lastPINFailure_{TimePoint{}};

  mutable std::mutex stateMutex_;  // posTerminalID_, warnings_
  std::string posTerminalID_;
  std::vector<std::string> warnings_;
};

// What one status request tells, asked with GET alone (no PIN unlock, nothing
// remembered): the HTTP status, whether the terminal is ready (a 200 answer
// that reads as a status record) with its identifier, name and warning codes,
// and otherwise whether it wants the PIN, with the answer's body. Errors: the
// first two of checkPOSStatus's, with their kinds. A dry run is asked too.
struct TerminalReading {
  int HttpStatus = 0;
  bool Ready = false;
  std::string TerminalID;             // when ready (may be empty)
  std::string Name;                   // when ready
  std::vector<std::string> Warnings;  // when ready, as deviceWarnings() keeps them
  bool WantsPIN = false;              // when not ready
  std::string Body;                   // when not ready; for a redirect, redirectText's words
};
Result<TerminalReading> readTerminalStatus(const Config& config, const HttpClient& http, std::stop_token stop = {});

Result<std::string> checkPOSStatus(const Config& config, const HttpClient& http, Logger& log,
                                   TerminalState& state, std::stop_token stop = {});

VoidResult unlockPIN(const Config& config, const HttpClient& http, Logger& log,
                     TerminalState& state, std::stop_token stop = {});

}  // namespace tesmora
