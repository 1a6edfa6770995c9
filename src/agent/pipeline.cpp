// The road of one file (see pipeline.h for its steps).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "agent/pipeline.h"
#include "agent/submission_record.h"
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
  blocked_.clear();
  if (!same) return false;
  // Opening for writing fails while another program holds the file
  // exclusively (e.g. a writer on a network share); a writer that only
  // pauses keeps it open and is told apart by the lease. The result lines
  // are appended to the file, so a file this account may not write is never
  // ready: the reason says so.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    blocked_ = err == EACCES || err == EPERM
                   ? "this account may not write it (" + std::string(std::strerror(err)) +
                         "); the result lines are appended to it, so its writer must leave it writable for the "
                         "agent's account or group"
                   : "cannot open it for writing: " + std::string(std::strerror(err));
    return false;
  }
  ::close(fd);
  if (!noWriterHoldsOpen(path)) {
    blocked_ = "another program holds it open for writing";
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- Pipeline

Pipeline::Pipeline(PipelineParts parts)
    : parts_(std::move(parts)), log_(*parts_.log), disposition_(*parts_.log, parts_.clock, *parts_.observer) {}

Result<std::optional<InvoiceResponse>> Pipeline::lookupFiscalized(const Config& cfg, const std::string& key,
                                                                  std::stop_token stop) {
  if (cfg.IdempotencyMode == "off") return std::nullopt;
  if (key.empty() || cfg.DryRun || parts_.device == nullptr) return std::nullopt;
  auto found = parts_.device->GetInvoiceByRequestID(key, stop);
  if (!found) {
    log_.warningf("WARNING: idempotency lookup for RequestId {} failed (continuing): {}", key, found.error().text);
    return fail(found.error());
  }
  if (!found->found) return std::nullopt;
  return found->response;
}

Result<InvoiceRequest> Pipeline::parseInvoice(const Config& cfg, const std::string& bytes, std::stop_token stop) {
  INPReadContext ctx(
      cfg, log_,
      [this, &cfg, stop](const std::string& number) {
        // A stop ends it at once; the file then stays for the next start.
        return getInvoiceDetails(*parts_.http, cfg, log_, number, stop);
      },
      parts_.clock);
  return parseINPBytes(bytes, ctx);
}

namespace {

// The device is away (not the file's fault) when a request to it never got
// an answer: unreachable; when it answered but is not ready, or its PIN
// unlock fails: not ready.
DeviceState awayState(const Error& e) {
  switch (e.kind) {
    case ErrorKind::NotSent:
    case ErrorKind::OutcomeUnknown:
    case ErrorKind::Cancelled:
      return DeviceState::Unreachable;
    default:
      return DeviceState::NotReady;
  }
}

Step done(std::optional<DeviceState> device = DeviceState::Ready) {
  Step s;
  s.device = device;
  return s;
}

}  // namespace

// The state of one file between its steps.
struct Pipeline::Run : FileRun {
  std::string path;  // in the processing folder
  bool recovered = false;
  ReadyLook look;
  bool prepared = false;  // checked, read, keyed and looked up: next is a send
  std::string terminalID;
  InvoiceRequest request;
  std::string key;
  int64_t sends = 0;  // submissions made (a PIN request counts)
  std::string lastError;
  // Set once a submission may have reached the device: the file is only
  // looked up from then on, until OutcomeWaitMinutes after this time.
  std::optional<TimePoint> sentAt;
  int outcomeLookups = 0;
  // A filing that failed, to be tried again. The answer is held only then:
  // a queued run stays small, and a burst queues tens of thousands.
  std::unique_ptr<InvoiceResponse> toArchive;
  std::optional<std::string> toError;
  // An inbox file on another file system, not copied yet; set when the copy
  // failed.
  std::string inboxPath;
  std::optional<std::string> copyError;
  // What the device may have of it, should the run end in the error folder:
  // the kind of the last failed submission, or OutcomeUnknown from a
  // submission (or a recovered file) whose lookup could not answer, until a
  // lookup answers.
  SentState sent = SentState::No;
};

namespace {

// The pauses between the lookups of a submission whose outcome is unknown:
// growing, then once a minute.
std::chrono::seconds outcomeLookupPause(int lookupsDone) {
  static constexpr int kPauses[] = {2, 5, 10, 30, 60};
  return std::chrono::seconds(lookupsDone < 5 ? kPauses[lookupsDone] : 60);
}

}  // namespace

namespace {

// What an entry is when it is not a regular file; nullopt for a regular file
// or one that is gone.
std::optional<std::string> notRegularKind(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
  if (S_ISLNK(st.st_mode)) return "symbolic link";
  if (S_ISDIR(st.st_mode)) return "folder";
  if (S_ISFIFO(st.st_mode)) return "FIFO";
  if (S_ISCHR(st.st_mode)) return "character device";
  if (S_ISBLK(st.st_mode)) return "block device";
  if (S_ISSOCK(st.st_mode)) return "socket";
  return "unknown kind";
}

}  // namespace

namespace {

// Cuts the result lines off a file of the processing folder, unless it has a
// second name (the ERP's own file is never written to).
void dropResultBlock(const std::string& path, std::size_t inputLength) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_nlink != 1) return;
  (void)::truncate(path.c_str(), static_cast<off_t>(inputLength));
}

}  // namespace

std::unique_ptr<FileRun> Pipeline::admit(const std::string& path) {
  const std::string name = baseName(path);
  // The ERP writes plain files. Anything else (a link above all: it may point
  // at a file the ERP could never read) is never opened: it goes to the error
  // folder as it is, the link itself and not what it points at.
  if (auto kind = notRegularKind(path)) {
    log_.logf("Processing file: {}", name);
    disposition_.moveToError(*parts_.config(), path, "Not a regular file: " + *kind, SentState::No);
    return nullptr;
  }
  const std::string processingDir = parts_.config()->ProcessingDir;
  const std::string processingPath = joinPath(processingDir, name);
  if (auto ready = parts_.prepareFolder(processingDir); !ready) {
    log_.logf("Processing file: {}", name);
    log_.errorf("Failed to move file to processing: {}", ready.error().text);
    parts_.observer->fileStuck(name, "Failed to move file to processing: " + ready.error().text);
    return nullptr;
  }
  // Never over a file of the same name left in processing: that one may be a
  // fiscalised invoice waiting for its archive move.
  if (auto r = renameNoReplace(path, processingPath); !r && r.error().kind == ErrorKind::CrossDevice) {
    // The inbox is on another file system (a share the ERP writes to): the
    // file is copied across once it is complete (the readiness looks).
    auto run = std::make_unique<Run>();
    run->inboxPath = path;
    run->path = path;
    return run;
  } else if (!r) {
    // Gone from the inbox: another run had it (a scan's list is older than
    // the notifier's runs), or it was removed; the run ends without a word.
    // Anything else leaves the file in the inbox, where the next scan offers
    // it again.
    if (r.error().kind != ErrorKind::NotFound || pathExists(path)) {
      log_.logf("Processing file: {}", name);
      log_.errorf("Failed to move file to processing: {}", r.error().text);
      parts_.observer->fileStuck(name, "Failed to move file to processing: " + r.error().text);
    }
    return nullptr;
  }
  log_.logf("Processing file: {}", name);
  if (!restore(processingPath)) return nullptr;
  auto run = std::make_unique<Run>();
  run->path = processingPath;
  return run;
}

std::unique_ptr<FileRun> Pipeline::admitRecovered(const std::string& processingPath) {
  log_.logf("Processing recovered file: {}", baseName(processingPath));
  if (auto kind = notRegularKind(processingPath)) {
    disposition_.moveToError(*parts_.config(), processingPath, "Not a regular file: " + *kind, SentState::No);
    return nullptr;
  }
  if (!restore(processingPath)) return nullptr;
  auto run = std::make_unique<Run>();
  run->path = processingPath;
  run->recovered = true;
  return run;
}

bool Pipeline::restore(const std::string& processingPath) {
  const std::string name = baseName(processingPath);
  // A crash in the middle of an archive move may have left the result lines
  // on the file: cut off, it reads (and hashes) as the ERP wrote it.
  if (auto restored = restoreInput(processingPath); !restored) {
    log_.warningf("Could not remove the result lines of an interrupted archive move from {}: {}", name,
              restored.error().text);
    disposition_.moveToError(*parts_.config(), processingPath,
                             "Outcome unknown: the result lines of an interrupted archive move could not be removed: " +
                                 restored.error().text,
                             SentState::OutcomeUnknown);
    return false;
  } else if (*restored) {
    log_.logf("{} held the result lines of an interrupted archive move: removed, the file reads as the ERP wrote it",
              name);
  }
  return true;
}

FileWork::Look Pipeline::lookReady(FileRun& base) {
  auto& run = static_cast<Run&>(base);
  const bool ready = run.look.look(run.path);
  run.notReady = run.look.blocked();
  if (!ready) return run.look.empty() ? Look::Empty : Look::NotYet;
  return run.inboxPath.empty() || takeAcross(run) ? Look::Ready : Look::NotYet;
}

bool Pipeline::takeAcross(Run& run) {
  const std::string name = baseName(run.inboxPath);
  const std::string processingPath = joinPath(parts_.config()->ProcessingDir, name);
  auto ready = parts_.prepareFolder(parts_.config()->ProcessingDir);
  auto moved = ready ? moveFile(run.inboxPath, processingPath) : VoidResult(fail(ready.error()));
  if (!moved) {
    // Stays in the inbox; looked at again, and offered again by the next scan.
    const std::string line = "Failed to move file to processing: " + moved.error().text;
    if (run.copyError != line) {
      log_.errorf("{} - {} stays in the inbox and is tried again", line, name);
      parts_.observer->fileStuck(name, line);
    }
    run.copyError = line;
    return false;
  }
  run.inboxPath.clear();
  run.path = processingPath;
  log_.logf("Processing file: {}", name);
  return restore(processingPath);
}

void Pipeline::leave(FileRun& base, const std::string& step) {
  auto& run = static_cast<Run&>(base);
  log_.logf("Stopping: {} stays in the {} for the next start ({})", baseName(run.path),
            run.inboxPath.empty() ? "processing folder" : "inbox", step);
}

Step Pipeline::giveUp(FileRun& base, const std::string& reason) {
  auto& run = static_cast<Run&>(base);
  // Complete, but the copy into the processing folder failed: the file stays
  // in the inbox, and the next scan offers it again.
  if (run.copyError) {
    log_.warningf("{} stays in the inbox: {}", baseName(run.inboxPath), *run.copyError);
    return done(std::nullopt);
  }
  return fileError(run, reason, run.sent, done(std::nullopt));
}

namespace {

// A file that is no longer where its run left it (removed by hand, taken by
// another run): nothing is left to file.
bool gone(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

Step Pipeline::fileLater(Step filed) {
  const int64_t poll = parts_.config()->PollInterval;
  filed.kind = Step::Kind::Retry;
  filed.delay = std::chrono::seconds(poll > 0 ? poll : 60);
  return filed;
}

Step Pipeline::fileArchive(Run& run, const InvoiceResponse& answer) {
  if (disposition_.archiveFile(*parts_.config(), run.path, answer) || gone(run.path)) {
    run.toArchive.reset();
    return done();
  }
  if (run.toArchive.get() != &answer) run.toArchive = std::make_unique<InvoiceResponse>(answer);
  return fileLater(done());
}

Step Pipeline::fileError(Run& run, const std::string& reason, SentState sent, Step filed) {
  run.sent = sent;  // and for a filing tried again
  if (disposition_.moveToError(*parts_.config(), run.path, reason, sent) || gone(run.path)) {
    run.toError.reset();
    return filed;
  }
  run.toError = reason;
  return fileLater(std::move(filed));
}

FileWork::Probe Pipeline::probe(std::stop_token stop) {
  Probe p;
  auto id = checkPOSStatus(*parts_.config(), *parts_.http, log_, *parts_.terminal, stop);
  if (id) {
    parts_.observer->deviceWarnings(parts_.terminal->deviceWarnings());
    return p;
  }
  p.state = awayState(id.error());
  p.error = id.error().text;
  p.reason = "POS terminal not ready: " + id.error().text;
  return p;
}

Step Pipeline::work(FileRun& base, std::stop_token stop) {
  auto& run = static_cast<Run&>(base);
  if (run.toArchive) return fileArchive(run, *run.toArchive);
  if (run.toError) return fileError(run, *run.toError, run.sent, done(std::nullopt));
  if (run.sentAt) return awaitOutcome(run, stop);
  if (!run.prepared) {
    if (auto ended = prepare(run, stop)) return *ended;
  }
  return send(run, stop);
}

std::optional<Step> Pipeline::prepare(Run& run, std::stop_token stop) {
  const std::string name = baseName(run.path);
  auto leftForNextStart = [&](std::string_view step) {
    if (!stop.stop_requested()) return false;
    log_.logf("Stopping: {} stays in the processing folder for the next start ({})", name, step);
    return true;
  };
  ConfigPtr cfg = parts_.config();

  auto terminalID = checkPOSStatus(*cfg, *parts_.http, log_, *parts_.terminal, stop);
  if (!terminalID) {
    if (leftForNextStart("device check")) return done(std::nullopt);
    std::string reason = "POS terminal not ready: " + terminalID.error().text;
    log_.log(reason);
    Step s;
    s.device = awayState(terminalID.error());
    s.deviceError = terminalID.error().text;
    if (cfg->DeviceWaitMinutes <= 0) return fileError(run, reason, SentState::No, s);
    s.kind = Step::Kind::DeviceAway;
    s.reason = std::move(reason);
    return s;
  }
  run.terminalID = *terminalID;
  parts_.observer->deviceWarnings(parts_.terminal->deviceWarnings());

  auto bytes = readINPFile(run.path);
  // A copy of an archived file dropped in again: it is read, and keyed, as
  // the ERP wrote it, without the result lines this program appended.
  const std::optional<ResultBlock> block = bytes ? findResultBlock(*bytes) : std::nullopt;
  if (block) bytes->resize(block->inputLength);
  auto request = bytes ? parseInvoice(*cfg, *bytes, stop) : Result<InvoiceRequest>(fail(bytes.error()));
  if (!request) {
    if (leftForNextStart("reading")) return done(std::nullopt);
    return fileError(run, "Parse error: " + request.error().text, SentState::No, done());
  }
  run.request = std::move(*request);

  if (cfg->IdempotencyMode == "off") {
    run.key = cfg->RequestID;
  } else if (cfg->IdempotencyMode == "filename") {
    run.key = computeRequestID(name, {}, "filename");
  } else {
    run.key = computeRequestID(name, *bytes, "filename+content");
  }

  // Recovered with the note of a submission: it may have reached the device
  // even when the device does not show it yet. Never sent again by itself —
  // without lookups (IdempotencyMode=off) it goes straight to the error folder.
  if (run.recovered && !cfg->DryRun) {
    if (auto note = readSubmissionNote(run.path)) {
      if (!note->key.empty()) run.key = note->key;
      run.sentAt = isZeroTime(note->at) ? parts_.clock() : note->at;
      run.lastError = "the agent was interrupted after the submission";
      log_.warningf("{} was interrupted after its submission at {} - looking up RequestId {}, not sending it again", name,
                rfc3339Local(*run.sentAt), run.key);
      return awaitOutcome(run, stop);
    }
  }

  auto known = lookupFiscalized(*cfg, run.key, stop);
  if (block && known && !*known && block->inputLengthIfAdded != block->inputLength &&
      cfg->IdempotencyMode == "filename+content") {
    // The archive move adds a line end to a last line without one: the input
    // may have been one line end shorter.
    const std::string shorter = computeRequestID(name, std::string_view(*bytes).substr(0, block->inputLengthIfAdded),
                                                 "filename+content");
    if (auto alt = lookupFiscalized(*cfg, shorter, stop); alt && *alt) known = alt;
  }
  if (block && !(known && *known)) {
    if (leftForNextStart("idempotency lookup")) return done(std::nullopt);
    return fileError(run, "Already fiscalised as " + block->invoiceNumber + " (result lines present); not sent again",
                     SentState::No, done());
  }
  if (known && *known) {
    log_.logf("RequestId {} already fiscalized as {} - archiving existing receipt, not resending", run.key,
              (*known)->InvoiceNumber);
    // Archived once more with one block of result lines, not two.
    if (block) dropResultBlock(run.path, block->inputLength);
    parts_.observer->fiscalized(run.terminalID);
    return fileArchive(run, **known);
  }
  if (!known && leftForNextStart("idempotency lookup")) return done(std::nullopt);
  if (!known && run.recovered) {
    // Interrupted after its send, perhaps: sending without an answer from the
    // lookup could give a second receipt.
    std::string reason =
        "Outcome unknown: the file may have been sent before the restart, and the idempotency lookup failed: " +
        known.error().text;
    run.sent = SentState::OutcomeUnknown;
    // A device that does not answer at all is away: the file waits for it.
    if (known.error().kind == ErrorKind::NotSent && cfg->DeviceWaitMinutes > 0) {
      Step s;
      s.kind = Step::Kind::DeviceAway;
      s.reason = std::move(reason);
      s.device = DeviceState::Unreachable;
      s.deviceError = known.error().text;
      return s;
    }
    return fileError(run, reason, run.sent, done());
  }
  // The device answered that it does not have it (or could not be asked,
  // for a file that was never sent).
  if (known) run.sent = SentState::No;
  run.prepared = true;
  return std::nullopt;
}

Step Pipeline::send(Run& run, std::stop_token stop) {
  const std::string name = baseName(run.path);
  auto leftForNextStart = [&](std::string_view step) {
    if (!stop.stop_requested()) return false;
    log_.logf("Stopping: {} stays in the processing folder for the next start ({})", name, step);
    return true;
  };
  auto archive = [&](const InvoiceResponse& answer) {
    parts_.observer->fiscalized(run.terminalID);
    return fileArchive(run, answer);
  };
  // After a failed send whose outcome is not a plain refusal: did the device
  // fiscalise it anyway? Then archive its stored answer instead of resending.
  // A lookup that did not answer leaves it open whether the device stored it.
  auto knownDespiteError = [&]() -> std::optional<InvoiceResponse> {
    auto answered = lookupFiscalized(*parts_.config(), run.key, stop);
    run.sent = answered ? SentState::Rejected : SentState::OutcomeUnknown;
    auto known = answered.value_or(std::nullopt);
    if (known) {
      log_.warningf("RequestId {} was fiscalized despite send error ({}) - archiving, not retrying", run.key,
                known->InvoiceNumber);
    }
    return known;
  };

  // A RetryAttempts of 0 or less still sends once: the setting counts retries
  // off, not the send itself, and a file must not fail without being sent.
  for (;;) {
    ConfigPtr cfg = parts_.config();
    const int64_t attempts = cfg->RetryAttempts < 1 ? 1 : cfg->RetryAttempts;
    if (run.sends >= attempts) break;
    ++run.sends;

    // Noted, and flushed, before anything leaves: a crash after this point
    // leaves a file the next start will not send again.
    const bool noted = !cfg->DryRun;
    const TimePoint sendTime = parts_.clock();
    if (noted) {
      if (auto n = noteSubmission(run.path, SubmissionNote{run.key, sendTime}); !n) {
        log_.warningf("Could not note the submission of {} before sending it: {}", name, n.error().text);
        return fileError(run, "Not sent: the submission could not be noted first: " + n.error().text, SentState::No,
                         done());
      }
    }

    auto answer = sendToAPI(*cfg, *parts_.http, log_, run.request, run.key, stop);
    // The note stays until the file is archived: a file that cannot be
    // archived yet (a full disk) is never sent again, at this start or the next.
    if (answer) return archive(*answer);
    run.lastError = answer.error().text;
    if (leftForNextStart("sending")) return done(std::nullopt);

    const bool hold = cfg->DeviceWaitMinutes > 0;
    SendFailure failure = classifySendFailure(answer.error());
    // An earlier submission that may have been stored stays so until a lookup answers.
    if (run.sent != SentState::OutcomeUnknown) run.sent = sentStateOf(failure);
    // An answer from the device, or nothing sent: it did not issue this one.
    if (failure != SendFailure::OutcomeUnknown && failure != SendFailure::Stopped) clearSubmissionNote(run.path);
    if (failure == SendFailure::NothingSent && !hold) failure = SendFailure::ServerError;  // retried as before
    switch (failure) {
      case SendFailure::PinRequired: {
        log_.warning("PIN required - attempting to unlock security element...");
        auto u = unlockPIN(*cfg, *parts_.http, log_, *parts_.terminal, stop);
        if (u) {
          log_.log("PIN unlocked, retrying invoice...");
          continue;
        }
        if (leftForNextStart("PIN unlock")) return done(std::nullopt);
        log_.errorf("Failed to unlock PIN: {}", u.error().text);
        std::string reason = "PIN unlock failed: " + u.error().text;
        Step s;
        s.device = DeviceState::NotReady;
        s.deviceError = reason;
        if (!hold) return fileError(run, reason, run.sent, s);
        --run.sends;  // the device refused it before issuing anything
        s.kind = Step::Kind::DeviceAway;
        s.reason = std::move(reason);
        return s;
      }
      case SendFailure::NothingSent: {
        // The device never saw it: the device is away, not the file at fault.
        --run.sends;
        Step s;
        s.kind = Step::Kind::DeviceAway;
        s.reason = "API error: " + run.lastError;
        s.device = DeviceState::Unreachable;
        s.deviceError = run.lastError;
        return s;
      }
      case SendFailure::ServerError: {
        if (auto known = knownDespiteError()) return archive(*known);
        if (run.sends < attempts) {
          const auto delay = std::chrono::seconds(cfg->RetryDelay * run.sends);
          log_.warningf("Retry {}/{} after {}: {}", run.sends, attempts, formatDuration(delay), run.lastError);
          Step s;
          s.kind = Step::Kind::Retry;
          s.delay = delay;
          return s;
        }
        continue;
      }
      case SendFailure::OutcomeUnknown:
      case SendFailure::Stopped:
        log_.errorf("Non-retryable error: {}", run.lastError);
        // A time-out or a lost answer does not say the device refused the
        // invoice: it may have fiscalised it, now or later. Looked up for a
        // while, never sent again.
        run.sentAt = sendTime;
        log_.warningf("The outcome of RequestId {} is unknown - looking it up for up to {} min, not sending it again",
                  run.key, cfg->OutcomeWaitMinutes);
        return awaitOutcome(run, stop);
      case SendFailure::Rejected:
        log_.errorf("Non-retryable error: {}", run.lastError);
        break;
    }
    break;
  }

  const std::string reason = "API error: " + run.lastError;
  parts_.observer->sendFailed(run.terminalID, reason);
  return fileError(run, reason, run.sent, done());
}

Step Pipeline::awaitOutcome(Run& run, std::stop_token stop) {
  ConfigPtr cfg = parts_.config();
  const std::string name = baseName(run.path);
  auto known = lookupFiscalized(*cfg, run.key, stop);
  if (stop.stop_requested()) {
    log_.logf("Stopping: {} stays in the processing folder for the next start (looking up its outcome)", name);
    return done(std::nullopt);
  }
  ++run.outcomeLookups;
  if (known && *known) {
    log_.warningf("RequestId {} was fiscalized despite send error ({}) - archiving, not retrying", run.key,
              (*known)->InvoiceNumber);
    parts_.observer->fiscalized(run.terminalID);
    return fileArchive(run, **known);
  }
  // Without lookups (idempotency off) nothing can be learnt by waiting.
  const bool canLookUp = cfg->IdempotencyMode != "off" && parts_.device != nullptr;
  const auto limit = std::chrono::minutes(cfg->OutcomeWaitMinutes);
  const auto waited = parts_.clock() - *run.sentAt;
  if (canLookUp && waited < limit) {
    Step s;
    s.kind = Step::Kind::Retry;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - waited);
    s.delay = std::min<std::chrono::milliseconds>(outcomeLookupPause(run.outcomeLookups - 1), left);
    return s;
  }
  log_.warningf("RequestId {} not found after its submission ({}) - giving it up unsent", run.key, run.lastError);
  const std::string reason = fmt::format(
      "Outcome unknown: the device did not show request {} within {} min of the submission at {}; check the "
      "device's journal before sending it again",
      run.key, cfg->OutcomeWaitMinutes, rfc3339Local(*run.sentAt));
  parts_.observer->sendFailed(run.terminalID, reason);
  return fileError(run, reason, SentState::OutcomeUnknown, done());
}

}  // namespace tesmora
