// The road of one file: claim → processing folder → ready → device check →
// read → idempotency key → lookup → send with retries → archive or error.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/agent.h"
#include "agent/pipeline.h"
#include "common/digest.h"
#include "common/files.h"
#include "common/paths.h"
#include "device/pos_client.h"
#include "device/records.h"
#include "device/submission.h"
#include "device/terminal.h"
#include "inp/inp_reader.h"
#include "inp/refund_lookup.h"

namespace tesmora {

std::string computeRequestID(const std::string& name, std::string_view content, const std::string& mode) {
  std::string data = name;
  if (mode != "filename") {
    data.push_back('\0');
    data.append(content);
  }
  return sha256Hex(data).substr(0, 32);
}

bool isRetryableError(const std::string& text) {
  auto has = [&](const char* word) { return text.find(word) != std::string::npos; };
  if (has("HTTP 4") || has("timeout") || has("deadline exceeded")) return false;
  return has("HTTP 5") || has("connection refused") || has("network unreachable");
}

bool isOutcomeUnknown(const std::string& text) {
  auto has = [&](const char* word) { return text.find(word) != std::string::npos; };
  if (has("HTTP 4")) return false;
  // After the request may have reached the device: the time limit, a
  // connection closed or reset without (a whole) answer, an answer too large
  // to read, a stop, or a 2xx answer that does not read.
  for (const char* word : {"timeout", "deadline exceeded", "EOF", "connection reset", "transfer closed",
                           "Recv failure", "Send failure", "answer too large", "cancelled",
                           "failed to parse response"}) {
    if (has(word)) return true;
  }
  return false;
}

static bool isPinRequired(const std::string& text) {
  return text.find("[1500]") != std::string::npos || text.find("PIN code is required") != std::string::npos;
}

Result<std::optional<InvoiceResponse>> Agent::lookupFiscalized(const std::string& key) {
  ConfigPtr cfg = config();
  if (cfg->IdempotencyMode == "off") return std::nullopt;
  if (key.empty() || cfg->DryRun || !posClient_) return std::nullopt;
  auto found = posClient_->GetInvoiceByRequestID(key);
  if (!found) {
    logger().logf("WARNING: idempotency lookup for RequestId {} failed (continuing): {}", key, found.error().text);
    return fail(found.error());
  }
  if (!found->found) return std::nullopt;
  return found->response;
}

std::optional<InvoiceResponse> Agent::findFiscalizedInvoice(const std::string& key) {
  return lookupFiscalized(key).value_or(std::nullopt);
}

Result<InvoiceRequest> Agent::parseWithRefundLookup(const std::string& path, const Result<std::string>& bytes) {
  (void)path;
  if (!bytes) return fail(bytes.error());
  ConfigPtr cfg = config();
  INPReadContext ctx(
      *cfg, logger(),
      [this, cfg](const std::string& number) {
        // Not tied to the stop: a stop waits for it like for other work in progress.
        return getInvoiceDetails(client_, *cfg, logger(), number);
      },
      clock_);
  return parseINPBytes(*bytes, ctx);
}

void Agent::syncDeviceWarnings() { setDeviceWarnings(terminal_->deviceWarnings()); }

bool Agent::sleepUnlessStopping(std::chrono::nanoseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  std::stop_token stop = stopToken();
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

void Agent::releaseClaim(const std::string& path) {
  // A new file came under this name while the run had it: offer it now
  // rather than leave it to a scan (or, without scans, to a restart).
  if (inFlight.release(path) && pathExists(path)) startRun(path);
}

void Agent::processFile(const std::string& path) {
  struct Done {
    WaitGroup& wg;
    ~Done() { wg.done(); }
  } done{processing};

  if (!inFlight.claim(path)) return;
  struct Release {
    Agent& agent;
    const std::string& path;
    ~Release() { agent.releaseClaim(path); }
  } release{*this, path};

  currentlyProcessing.fetch_add(1);
  struct Count {
    std::atomic<int32_t>& n;
    ~Count() { n.fetch_sub(1); }
  } count{currentlyProcessing};

  const std::string name = baseName(path);
  logger().logf("Processing file: {}", name);

  const std::string processingDir = config()->ProcessingDir;
  const std::string processingPath = joinPath(processingDir, name);
  if (auto ready = prepareProcessingFolder(processingDir); !ready) {
    logger().logf("Failed to move file to processing: {}", ready.error().text);
    return;
  }
  // Never over a file of the same name left in processing: that one may be a
  // fiscalised invoice waiting for its archive move.
  if (auto r = renameNoReplace(path, processingPath); !r) {
    // Gone from the inbox: another run has it, or it was removed. Anything
    // else leaves the file in the inbox, where the next scan offers it again.
    if (r.error().kind != ErrorKind::NotFound || pathExists(path)) {
      logger().logf("Failed to move file to processing: {}", r.error().text);
    }
    return;
  }
  runFromProcessing(processingPath, false);
}

void Agent::processRecoveredFile(const std::string& processingPath) {
  struct Done {
    WaitGroup& wg;
    ~Done() { wg.done(); }
  } done{processing};

  // The inbox name is claimed too: a new file under it waits for this run.
  const std::string name = baseName(processingPath);
  const std::string inboxPath = joinPath(config()->WatchDir, name);
  const bool claimed = inFlight.claim(inboxPath);
  struct Release {
    Agent& agent;
    const std::string& path;
    bool claimed;
    ~Release() {
      if (claimed) agent.releaseClaim(path);
    }
  } release{*this, inboxPath, claimed};

  currentlyProcessing.fetch_add(1);
  struct Count {
    std::atomic<int32_t>& n;
    ~Count() { n.fetch_sub(1); }
  } count{currentlyProcessing};

  logger().logf("Processing recovered file: {}", name);
  runFromProcessing(processingPath, true);
}

void Agent::runFromProcessing(const std::string& processingPath, bool recovered) {
  const std::string name = baseName(processingPath);
  // A stop is never a reason to give a file up: it stays in the processing
  // folder, and the next start asks the device before anything is sent again.
  auto leftForNextStart = [&](std::string_view step) {
    if (!stopToken().stop_requested()) return false;
    logger().logf("Stopping: {} stays in the processing folder for the next start ({})", name, step);
    return true;
  };

  if (!waitForFileReady(processingPath)) {
    if (leftForNextStart("waiting until the file is complete")) return;
    moveToError(processingPath, "File not ready after timeout");
    return;
  }

  auto terminalID = checkPOSStatus(*config(), client_, logger(), *terminal_, stopToken());
  if (!terminalID) {
    if (leftForNextStart("device check")) return;
    std::string reason = "POS terminal not ready: " + terminalID.error().text;
    logger().log(reason);
    moveToError(processingPath, reason);
    return;
  }
  const std::string T = *terminalID;
  syncDeviceWarnings();

  auto bytes = readINPFile(processingPath);
  auto request = parseWithRefundLookup(processingPath, bytes);
  if (!request) {
    moveToError(processingPath, "Parse error: " + request.error().text);
    return;
  }

  ConfigPtr cfg = config();
  std::string key;
  if (cfg->IdempotencyMode == "off") {
    key = cfg->RequestID;
  } else if (cfg->IdempotencyMode == "filename") {
    key = computeRequestID(name, {}, "filename");
  } else if (!bytes) {
    logger().logf("WARNING: could not read {} for idempotency key, falling back to config RequestID: {}", name,
                  bytes.error().text);
    key = cfg->RequestID;
  } else {
    key = computeRequestID(name, *bytes, "filename+content");
  }

  auto archiveFound = [&](const InvoiceResponse& answer) {
    archiveFile(processingPath, answer);
    startHeartbeat(T);
  };

  // After a failed send whose outcome is not a plain refusal: did the device
  // fiscalise it anyway? Then archive its stored answer instead of resending.
  auto archivedDespiteError = [&] {
    auto known = findFiscalizedInvoice(key);
    if (!known) return false;
    logger().logf("RequestId {} was fiscalized despite send error ({}) - archiving, not retrying", key,
                  known->InvoiceNumber);
    archiveFound(*known);
    return true;
  };

  auto known = lookupFiscalized(key);
  if (known && *known) {
    logger().logf("RequestId {} already fiscalized as {} - archiving existing receipt, not resending", key,
                  (*known)->InvoiceNumber);
    archiveFound(**known);
    return;
  }
  if (!known && recovered) {
    // Interrupted after its send, perhaps: sending without an answer from the
    // lookup could give a second receipt.
    moveToError(processingPath, "Outcome unknown: the file may have been sent before the restart, and the "
                                "idempotency lookup failed: " + known.error().text);
    return;
  }

  // A RetryAttempts of 0 or less still sends once: the setting counts retries
  // off, not the send itself, and a file must not fail without being sent.
  std::string lastError;
  for (int64_t attempt = 1;; ++attempt) {
    cfg = config();
    const int64_t attempts = cfg->RetryAttempts < 1 ? 1 : cfg->RetryAttempts;
    if (attempt > attempts) break;

    auto answer = sendToAPI(*cfg, client_, logger(), *request, key, stopToken());
    if (answer) {
      archiveFound(*answer);
      return;
    }
    lastError = answer.error().text;
    if (leftForNextStart("sending")) return;

    if (isPinRequired(lastError)) {
      logger().log("PIN required - attempting to unlock security element...");
      if (auto u = unlockPIN(*config(), client_, logger(), *terminal_, stopToken()); !u) {
        if (leftForNextStart("PIN unlock")) return;
        logger().logf("Failed to unlock PIN: {}", u.error().text);
        moveToError(processingPath, "PIN unlock failed: " + u.error().text);
        return;
      }
      logger().log("PIN unlocked, retrying invoice...");
      continue;
    }

    if (isRetryableError(lastError)) {
      if (archivedDespiteError()) return;
      if (attempt < attempts) {
        auto delay = std::chrono::seconds(cfg->RetryDelay * attempt);
        logger().logf("Retry {}/{} after {}: {}", attempt, attempts, formatDuration(delay), lastError);
        if (!sleepUnlessStopping(delay) && leftForNextStart("waiting to retry")) return;
      }
      continue;
    }

    logger().logf("Non-retryable error: {}", lastError);
    // A time-out or a lost answer does not say the device refused the
    // invoice: it may have fiscalised it. Ask once, never send again.
    if (isOutcomeUnknown(lastError) && archivedDespiteError()) return;
    break;
  }

  const std::string reason = "API error: " + lastError;
  moveToError(processingPath, reason);
  startErrorTelemetry(T, reason);
}

}  // namespace tesmora
