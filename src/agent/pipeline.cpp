// The road of one file (see pipeline.h for its steps).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "agent/pipeline.h"
#include "common/digest.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/stop_sleep.h"
#include "device/pos_client.h"
#include "device/records.h"
#include "device/submission.h"
#include "device/terminal.h"
#include "inp/inp_reader.h"
#include "inp/refund_lookup.h"
#include "inp/result_writeback.h"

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

namespace {

// True unless another process holds the file open for writing. A read lease is
// refused exactly then; where leases are not permitted (not the file's owner,
// no CAP_LEASE, a file system without them) this says nothing: true.
bool noWriterHoldsOpen(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return true;
  bool free = true;
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
  } else {
    free = errno != EAGAIN && errno != EBUSY;
  }
  ::close(fd);
  return free;
}

}  // namespace

bool ReadyLook::look(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  const bool same = previous_ && *previous_ == st.st_size && st.st_size > 0;
  previous_ = st.st_size;
  sawContent_ = sawContent_ || st.st_size > 0;
  if (!same) return false;
  // Opening for writing fails while another program holds the file
  // exclusively (e.g. a writer on a network share); a writer that only
  // pauses keeps it open and is told apart by the lease.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return noWriterHoldsOpen(path);
}

bool waitForFileReady(const std::string& path, std::stop_token stop) {
  using std::chrono::steady_clock;
  const auto deadline = steady_clock::now() + kReadyLimit;
  ReadyLook ready;
  while (steady_clock::now() < deadline) {
    if (ready.look(path)) return true;
    if (!sleepUntil(stop, steady_clock::now() + kReadyLookInterval)) return false;
  }
  return false;
}

// ---------------------------------------------------------------- Pipeline

Pipeline::Pipeline(PipelineParts parts)
    : parts_(std::move(parts)), log_(*parts_.log), disposition_(*parts_.log, parts_.clock, *parts_.observer) {}

Result<std::optional<InvoiceResponse>> Pipeline::lookupFiscalized(const Config& cfg, const std::string& key) {
  if (cfg.IdempotencyMode == "off") return std::nullopt;
  if (key.empty() || cfg.DryRun || parts_.device == nullptr) return std::nullopt;
  auto found = parts_.device->GetInvoiceByRequestID(key);
  if (!found) {
    log_.logf("WARNING: idempotency lookup for RequestId {} failed (continuing): {}", key, found.error().text);
    return fail(found.error());
  }
  if (!found->found) return std::nullopt;
  return found->response;
}

Result<InvoiceRequest> Pipeline::parseInvoice(const Config& cfg, const std::string& bytes) {
  INPReadContext ctx(
      cfg, log_,
      [this, &cfg](const std::string& number) {
        // Not tied to the stop: a stop waits for it like for other work in progress.
        return getInvoiceDetails(*parts_.http, cfg, log_, number);
      },
      parts_.clock);
  return parseINPBytes(bytes, ctx);
}

void Pipeline::processFile(const std::string& path, std::stop_token stop) {
  if (auto processingPath = admit(path)) finish(*processingPath, false, parts_.ready(*processingPath, stop), stop);
}

void Pipeline::processRecoveredFile(const std::string& path, std::stop_token stop) {
  if (auto processingPath = admitRecovered(path)) {
    finish(*processingPath, true, parts_.ready(*processingPath, stop), stop);
  }
}

std::optional<std::string> Pipeline::admit(const std::string& path) {
  const std::string name = baseName(path);
  const std::string processingDir = parts_.config()->ProcessingDir;
  const std::string processingPath = joinPath(processingDir, name);
  if (auto ready = parts_.prepareFolder(processingDir); !ready) {
    log_.logf("Processing file: {}", name);
    log_.logf("Failed to move file to processing: {}", ready.error().text);
    return std::nullopt;
  }
  // Never over a file of the same name left in processing: that one may be a
  // fiscalised invoice waiting for its archive move.
  if (auto r = renameNoReplace(path, processingPath); !r) {
    // Gone from the inbox: another run had it (a scan's list is older than
    // the notifier's runs), or it was removed; the run ends without a word.
    // Anything else leaves the file in the inbox, where the next scan offers
    // it again.
    if (r.error().kind != ErrorKind::NotFound || pathExists(path)) {
      log_.logf("Processing file: {}", name);
      log_.logf("Failed to move file to processing: {}", r.error().text);
    }
    return std::nullopt;
  }
  log_.logf("Processing file: {}", name);
  if (!restore(processingPath)) return std::nullopt;
  return processingPath;
}

std::optional<std::string> Pipeline::admitRecovered(const std::string& processingPath) {
  log_.logf("Processing recovered file: {}", baseName(processingPath));
  if (!restore(processingPath)) return std::nullopt;
  return processingPath;
}

bool Pipeline::restore(const std::string& processingPath) {
  const std::string name = baseName(processingPath);
  // A crash in the middle of an archive move may have left the result lines
  // on the file: cut off, it reads (and hashes) as the ERP wrote it.
  if (auto restored = restoreInput(processingPath); !restored) {
    log_.logf("Could not remove the result lines of an interrupted archive move from {}: {}", name,
              restored.error().text);
    disposition_.moveToError(*parts_.config(), processingPath,
                             "Outcome unknown: the result lines of an interrupted archive move could not be removed: " +
                                 restored.error().text);
    return false;
  } else if (*restored) {
    log_.logf("{} held the result lines of an interrupted archive move: removed, the file reads as the ERP wrote it",
              name);
  }
  return true;
}

void Pipeline::finish(const std::string& processingPath, bool recovered, bool ready, std::stop_token stop) {
  const std::string name = baseName(processingPath);
  // A stop is never a reason to give a file up: it stays in the processing
  // folder, and the next start asks the device before anything is sent again.
  auto leftForNextStart = [&](std::string_view step) {
    if (!stop.stop_requested()) return false;
    log_.logf("Stopping: {} stays in the processing folder for the next start ({})", name, step);
    return true;
  };
  auto moveToError = [&](const std::string& reason) {
    disposition_.moveToError(*parts_.config(), processingPath, reason);
  };

  if (!ready) {
    if (leftForNextStart("waiting until the file is complete")) return;
    moveToError("File not ready after timeout");
    return;
  }

  auto terminalID = checkPOSStatus(*parts_.config(), *parts_.http, log_, *parts_.terminal, stop);
  if (!terminalID) {
    if (leftForNextStart("device check")) return;
    std::string reason = "POS terminal not ready: " + terminalID.error().text;
    log_.log(reason);
    moveToError(reason);
    return;
  }
  const std::string T = *terminalID;
  parts_.observer->deviceWarnings(parts_.terminal->deviceWarnings());

  ConfigPtr cfg = parts_.config();
  auto bytes = readINPFile(processingPath);
  auto request = bytes ? parseInvoice(*cfg, *bytes) : Result<InvoiceRequest>(fail(bytes.error()));
  if (!request) {
    moveToError("Parse error: " + request.error().text);
    return;
  }

  std::string key;
  if (cfg->IdempotencyMode == "off") {
    key = cfg->RequestID;
  } else if (cfg->IdempotencyMode == "filename") {
    key = computeRequestID(name, {}, "filename");
  } else if (!bytes) {
    log_.logf("WARNING: could not read {} for idempotency key, falling back to config RequestID: {}", name,
              bytes.error().text);
    key = cfg->RequestID;
  } else {
    key = computeRequestID(name, *bytes, "filename+content");
  }

  auto archiveFound = [&](const InvoiceResponse& answer) {
    disposition_.archiveFile(*parts_.config(), processingPath, answer);
    parts_.observer->fiscalized(T);
  };

  // After a failed send whose outcome is not a plain refusal: did the device
  // fiscalise it anyway? Then archive its stored answer instead of resending.
  auto archivedDespiteError = [&] {
    auto known = lookupFiscalized(*parts_.config(), key).value_or(std::nullopt);
    if (!known) return false;
    log_.logf("RequestId {} was fiscalized despite send error ({}) - archiving, not retrying", key,
              known->InvoiceNumber);
    archiveFound(*known);
    return true;
  };

  auto known = lookupFiscalized(*cfg, key);
  if (known && *known) {
    log_.logf("RequestId {} already fiscalized as {} - archiving existing receipt, not resending", key,
              (*known)->InvoiceNumber);
    archiveFound(**known);
    return;
  }
  if (!known && recovered) {
    // Interrupted after its send, perhaps: sending without an answer from the
    // lookup could give a second receipt.
    moveToError("Outcome unknown: the file may have been sent before the restart, and the "
                "idempotency lookup failed: " + known.error().text);
    return;
  }

  // A RetryAttempts of 0 or less still sends once: the setting counts retries
  // off, not the send itself, and a file must not fail without being sent.
  std::string lastError;
  for (int64_t attempt = 1;; ++attempt) {
    cfg = parts_.config();
    const int64_t attempts = cfg->RetryAttempts < 1 ? 1 : cfg->RetryAttempts;
    if (attempt > attempts) break;

    auto answer = sendToAPI(*cfg, *parts_.http, log_, *request, key, stop);
    if (answer) {
      archiveFound(*answer);
      return;
    }
    lastError = answer.error().text;
    if (leftForNextStart("sending")) return;

    if (isPinRequired(lastError)) {
      log_.log("PIN required - attempting to unlock security element...");
      if (auto u = unlockPIN(*parts_.config(), *parts_.http, log_, *parts_.terminal, stop); !u) {
        if (leftForNextStart("PIN unlock")) return;
        log_.logf("Failed to unlock PIN: {}", u.error().text);
        moveToError("PIN unlock failed: " + u.error().text);
        return;
      }
      log_.log("PIN unlocked, retrying invoice...");
      continue;
    }

    if (isRetryableError(lastError)) {
      if (archivedDespiteError()) return;
      if (attempt < attempts) {
        auto delay = std::chrono::seconds(cfg->RetryDelay * attempt);
        log_.logf("Retry {}/{} after {}: {}", attempt, attempts, formatDuration(delay), lastError);
        if (!parts_.sleep(delay, stop) && leftForNextStart("waiting to retry")) return;
      }
      continue;
    }

    log_.logf("Non-retryable error: {}", lastError);
    // A time-out or a lost answer does not say the device refused the
    // invoice: it may have fiscalised it. Ask once, never send again.
    if (isOutcomeUnknown(lastError) && archivedDespiteError()) return;
    break;
  }

  const std::string reason = "API error: " + lastError;
  moveToError(reason);
  parts_.observer->sendFailed(T, reason);
}

}  // namespace tesmora
