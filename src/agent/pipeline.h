// The road of one input file, from the inbox to the archive or the error folder.
//
//   inbox/N ──move (never over a file of that name)──▶ processing/N
//     ready?      two equal sizes 500 ms apart, no writer holding it open (30 s)
//     device      GET status (PIN unlock when the device asks); the terminal id
//     read        the INP file → invoice request (refund lookups as needed)
//     key         the idempotency key (name + content, name, or RequestID)
//     lookup      fiscalised already? → archive the stored answer, send nothing
//     send        POST; a PIN request unlocks and sends again; a retryable
//                 failure (HTTP 5xx, refused) looks up once and waits
//                 RetryDelay × attempt before the next try; a failure that
//                 leaves the outcome unknown (time-out, lost answer) looks up
//                 once and is never sent again
//     end         archive (result lines, answer, receipt files) or error folder
//
// A stop is never a reason to give a file up: a run stopped before its answer
// leaves the file in the processing folder, and the next start recovers it
// there. A recovered file (it may have been sent) is sent again only after a
// lookup that answered.
//
// Claiming a name (so one name is one run at a time) and the threads belong to
// the owner (Agent, see docs/design.md); the Pipeline only walks the road. It
// holds no state of its own besides the Disposition: any number of runs walk
// it at once. It talks to the world through the collaborators it is given and
// reports through a PipelineObserver.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/disposition.h"
#include "agent/outcomes.h"
#include "common/logger.h"
#include "common/result.h"
#include "common/timefmt.h"
#include "config/config.h"
#include "device/http_client.h"
#include "device/records.h"

namespace tesmora {

class POSClient;
class TerminalState;

// First 32 hex digits of SHA-256 over the name, a NUL byte and the content;
// over the name alone when mode is exactly "filename".
std::string computeRequestID(const std::string& name, std::string_view content, const std::string& mode);

// "HTTP 4", "timeout", "deadline exceeded" → false; then "HTTP 5",
// "connection refused", "network unreachable" → true; else false.
bool isRetryableError(const std::string& text);

// A send failure after which the device may have fiscalised the invoice (not
// a client error of the device): a time-out, a connection closed or reset
// without a whole answer ("EOF"), an answer too large to read, a stop that
// cancelled the send, a 2xx answer that does not read. Looked up once, never
// sent again.
bool isOutcomeUnknown(const std::string& text);

// The readiness rule: the size is the same at two looks 500 ms apart (and not
// zero), the file opens for writing, and no other process holds it open for
// writing (a read lease; where leases are not permitted, this part is left
// out). False after 30 s, or at once when stop is requested.
bool waitForFileReady(const std::string& path, std::stop_token stop);

constexpr std::chrono::milliseconds kReadyLookInterval{500};
constexpr std::chrono::seconds kReadyLimit{30};

// One look of the readiness rule at a file; a run looks every
// kReadyLookInterval until it is ready or kReadyLimit has passed.
class ReadyLook {
 public:
  // True when the file is ready (the size equals the one of the last look).
  bool look(const std::string& path);
  // Some look found the file with content.
  bool sawContent() const { return sawContent_; }

 private:
  std::optional<long long> previous_;
  bool sawContent_ = false;
};

// Everything the road needs from the world. The pointers must outlive the
// Pipeline; device may be null (no idempotency lookups then).
struct PipelineParts {
  // The configuration snapshot in force; asked again at each attempt, so a
  // reload reaches a file between its attempts.
  std::function<ConfigPtr()> config;
  HttpClient* http = nullptr;  // status, PIN, submissions, refund lookups
  const POSClient* device = nullptr;  // idempotency lookups
  TerminalState* terminal = nullptr;
  Logger* log = nullptr;
  Clock clock = systemNow;  // day folders, refund dates
  // Waits d (a retry pause); false when the stop came first.
  std::function<bool(std::chrono::nanoseconds d, std::stop_token stop)> sleep;
  // waitForFileReady unless replaced.
  std::function<bool(const std::string& path, std::stop_token stop)> ready = waitForFileReady;
  // Before a file moves into dir: creates it when missing and takes its lock.
  std::function<VoidResult(const std::string& dir)> prepareFolder;
  PipelineObserver* observer = nullptr;
};

class Pipeline {
 public:
  explicit Pipeline(PipelineParts parts);
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // The whole road of a file of the inbox (whose name the caller claimed).
  // A file gone from the inbox (another run has it) ends the run in silence.
  void processFile(const std::string& inboxPath, std::stop_token stop);
  // A file found in the processing folder at start: it may have been sent, so
  // with idempotency on it is sent again only after a lookup that answered.
  void processRecoveredFile(const std::string& processingPath, std::stop_token stop);

  // The same road in two halves, for an owner that waits for readiness
  // without holding a thread (see ReadinessWatch): admit moves the file into
  // the processing folder (recovered: it lies there) and returns its path
  // there, or nullopt when the run ends already; finish walks the rest once
  // the readiness wait has ended (ready false: time-out, or stop).
  std::optional<std::string> admit(const std::string& inboxPath);
  std::optional<std::string> admitRecovered(const std::string& processingPath);
  void finish(const std::string& processingPath, bool recovered, bool ready, std::stop_token stop);

  // The device's stored answer for key; nullopt when not found, when
  // idempotency is off, in a dry run or without a device client. A failed
  // lookup is an error (and logged: the caller decides whether to go on).
  Result<std::optional<InvoiceResponse>> lookupFiscalized(const Config& cfg, const std::string& key);

 private:
  // Cuts off the result lines of an interrupted archive move; false ends the
  // run (the file went to the error folder).
  bool restore(const std::string& processingPath);
  Result<InvoiceRequest> parseInvoice(const Config& cfg, const std::string& bytes);

  PipelineParts parts_;
  Logger& log_;
  Disposition disposition_;
};

}  // namespace tesmora
