// The road of one file (see pipeline.h for its steps).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "agent/pipeline.h"
#include "agent/notifier.h"
#include "agent/submission_record.h"
#include "common/digest.h"
#include "common/files.h"
#include "common/paths.h"
#include "device/address.h"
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

namespace {

// Why the file is not ready to be taken though its content held: "" when it
// is. The result lines are appended to the file, so a file this account may
// not write is never ready: the reason says so. In the processing folder the
// file is opened for writing, which also fails while another program holds it
// exclusively (a writer on a network share); in the inbox only the access is
// asked, so that no look of the agent's reads as a writer closing it.
std::string writeProblem(const std::string& path, bool byOpening) {
  int err = 0;
  if (byOpening) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) err = errno;
    if (fd >= 0) ::close(fd);
  } else if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
    err = errno;
  }
  if (err == 0) return {};
  return err == EACCES || err == EPERM
             ? "this account may not write it (" + std::string(std::strerror(err)) +
                   "); the result lines are appended to it, so its writer must leave it writable for the "
                   "agent's account or group"
             : "cannot open it for writing: " + std::string(std::strerror(err));
}

}  // namespace

bool ReadyLook::look(const std::string& path, bool inInbox) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  const bool same = previous_ && *previous_ == st.st_size && st.st_size > 0;
  previous_ = st.st_size;
  blocked_.clear();
  if (!same) return false;
  // A writer that only pauses keeps the file open and is told apart by the
  // lease.
  blocked_ = writeProblem(path, !inInbox);
  if (!blocked_.empty()) return false;
  if (!noWriterHoldsOpen(path)) {
    blocked_ = "another program holds it open for writing";
    return false;
  }
  return true;
}

std::optional<std::string> leasesRefusedIn(const std::string& folder) {
  // CAP_LEASE is capability 28: its bit in the effective set.
  constexpr int kCapLease = 28;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("CapEff:")) continue;
    const unsigned long long effective = std::strtoull(line.c_str() + 7, nullptr, 16);
    if ((effective & (1ULL << kCapLease)) == 0) {
      return std::string("this account has no CAP_LEASE: it may lease only the files it owns");
    }
  }
  // A file of the folder's own, with no name: no event for the inbox's watch.
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> refused;
  if (::fcntl(fd, F_SETLEASE, F_WRLCK) != 0 && errno != EAGAIN) {
    refused = "the inbox's file system has no leases: " + std::string(std::strerror(errno));
  } else {
    (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
  }
  ::close(fd);
  return refused;
}

// ---------------------------------------------------------------- Pipeline

namespace {

// The idempotency key of a file read as the ERP wrote it.
std::string requestKey(const Config& cfg, const std::string& name, std::string_view bytes) {
  if (cfg.IdempotencyMode == "off") return cfg.RequestID;
  if (cfg.IdempotencyMode == "filename") return computeRequestID(name, {}, "filename");
  return computeRequestID(name, bytes, "filename+content");
}

}  // namespace

Pipeline::Pipeline(PipelineParts parts)
    : parts_(std::move(parts)), log_(*parts_.log), disposition_(*parts_.log, parts_.clock, *parts_.observer) {}

Result<std::optional<InvoiceResponse>> Pipeline::lookupFiscalized(const Config& cfg, const std::string& key,
                                                                  std::stop_token stop, const std::string& endpoint) {
  if (cfg.IdempotencyMode == "off") return std::nullopt;
  if (key.empty() || cfg.DryRun || parts_.device == nullptr) return std::nullopt;
  // Asked of the device the file goes (or went) to: a reload that moves
  // Endpoint leaves the files sent to the earlier address asking there.
  const std::string& sentTo = endpoint.empty() ? cfg.Endpoint : endpoint;
  std::optional<POSClient> other;
  const POSClient* device = parts_.device;
  if (deviceRoot(sentTo) != device->baseURL()) {
    device = &other.emplace(sentTo, cfg.BearerToken, cfg.PINCode, TlsTrust{cfg.CAFile, cfg.PinnedPublicKey});
  }
  auto found = device->GetInvoiceByRequestID(key, stop);
  if (!found) {
    log_.warningf("WARNING: idempotency lookup for RequestId {} failed: {}", key, found.error().text);
    return fail(found.error());
  }
  if (!found->found) return std::nullopt;
  return found->response;
}

Result<InvoiceRequest> Pipeline::parseInvoice(const Config& cfg, const std::string& name, const std::string& bytes,
                                              std::stop_token stop) {
  INPReadContext ctx(
      cfg, log_,
      [this, &cfg, stop](const std::string& number) {
        // A stop ends it at once; the file then stays for the next start.
        return getInvoiceDetails(*parts_.http, cfg, log_, number, stop);
      },
      parts_.clock, name);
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
  // looked up from then on, until OutcomeWaitMinutes after outcomeSince (the
  // send, or the moment a recovered file with a note was taken up). sentAt is
  // written in the reason; the wait runs on the steady clock.
  std::optional<TimePoint> sentAt;
  std::chrono::steady_clock::time_point outcomeSince{};
  std::string sentTo;  // the Endpoint of that submission: its lookups go there
  int outcomeLookups = 0;
  // The device answered a send with its own 5xx and the lookup after it
  // failed: the next step looks up again before any other send.
  bool lookupFirst = false;
  // A filing that failed, to be tried again. The answer is held only then:
  // a queued run stays small, and a burst queues tens of thousands.
  std::unique_ptr<InvoiceResponse> toArchive;
  std::optional<std::string> toError;
  // Set while the file is in the inbox, not claimed yet; copyError when its
  // move into the processing folder failed.
  std::string inboxPath;
  std::optional<std::string> copyError;
  // The inbox looks: leases refused here (the size rule then), and the size
  // and time of the file when last seen to change.
  bool leaseRefused = false;
  off_t seenSize = -1;
  timespec seenMtime{};
  std::optional<std::chrono::steady_clock::time_point> seenSince;
  // Claimed under a write lease: no writer holds the inode, and the result
  // lines may be appended to it. Otherwise the archive is a new copy.
  bool leaseProven = false;
  // The input as prepare read it (the result lines follow it in the
  // archive): held only within one work() step, so that no queued or paused
  // run keeps a file's bytes.
  std::optional<std::string> input;
  // A note of its submission was a side file (the file system keeps no
  // attributes); an archive filing tried and failed: what the archive
  // step must look for (ArchiveHints).
  bool sideNote = false;
  bool filingFailed = false;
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
  // A file that keeps its lines is archived with two blocks: no loss.
  if (::truncate(path.c_str(), static_cast<off_t>(inputLength)) != 0) return;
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
  // Judged where the ERP put it: the file is claimed (moved into the
  // processing folder) only once it is whole, so that a writer still at it
  // keeps writing one file, not two.
  auto run = std::make_unique<Run>();
  run->inboxPath = path;
  run->path = path;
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
  // With the note of a submission it may have reached the device even when
  // the device does not show it yet: its outcome is unknown from now on, so
  // that every way it can end (a stop, a device that stays away, a give-up)
  // files it as such. Never sent again by itself; without lookups
  // (IdempotencyMode=off) it goes straight to the error folder.
  if (ConfigPtr cfg = parts_.config(); !cfg->DryRun) {
    if (auto note = readSubmissionNote(processingPath)) {
      const std::string name = baseName(processingPath);
      run->key = note->key;
      if (run->key.empty()) {
        auto bytes = readINPFile(processingPath);
        run->key = requestKey(*cfg, name, bytes ? *bytes : std::string());
      }
      run->sentAt = isZeroTime(note->at) ? parts_.clock() : note->at;
      run->outcomeSince = parts_.steady();
      run->sentTo = cfg->Endpoint;
      run->sent = SentState::OutcomeUnknown;
      run->lastError = "the agent was interrupted after the submission";
      log_.warningf("{} was interrupted after its submission at {} - looking up RequestId {}, not sending it again",
                    name, rfc3339Local(*run->sentAt), run->key);
    }
  }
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
  run.lookAgainIn.reset();
  if (run.inboxPath.empty()) {  // recovered: claimed before the restart
    const bool ready = run.look.look(run.path, false);
    run.notReady = run.look.blocked();
    if (!ready) return run.look.empty() ? Look::Empty : Look::NotYet;
    return Look::Ready;
  }
  return lookInInbox(run);
}

namespace {

constexpr std::chrono::milliseconds kSettle{500};

// A write lease on the file, taken on fd: granted only while no other
// process holds the file open (for reading or writing). Released when the
// object goes.
class WriteLease {
 public:
  enum class Kind { Granted, OpenForWriting, OpenForReading, NotPermitted };
  explicit WriteLease(int fd) : fd_(fd) {
    if (::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
      kind_ = Kind::Granted;
      return;
    }
    const int err = errno;
    if (err == EAGAIN || err == EBUSY) {
      // Open elsewhere: a read lease tells a writer from readers alone.
      kind_ = Kind::OpenForWriting;
      if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
        kind_ = Kind::OpenForReading;
      }
      return;
    }
    kind_ = Kind::NotPermitted;  // not the file's owner and no CAP_LEASE, or no leases here
  }
  ~WriteLease() { release(); }
  // Let go: the agent's own opens of the file would wait for it.
  void release() {
    if (kind_ == Kind::Granted && !released_) (void)::fcntl(fd_, F_SETLEASE, F_UNLCK);
    released_ = true;
  }
  WriteLease(const WriteLease&) = delete;
  WriteLease& operator=(const WriteLease&) = delete;
  Kind kind() const { return kind_; }

 private:
  int fd_;
  Kind kind_ = Kind::NotPermitted;
  bool released_ = false;
};

}  // namespace

bool Pipeline::settled(Run& run, const struct stat& st) {
  const auto now = parts_.steady();
  const bool same = run.seenSize == st.st_size && run.seenMtime.tv_sec == st.st_mtim.tv_sec &&
                    run.seenMtime.tv_nsec == st.st_mtim.tv_nsec;
  if (!same || !run.seenSince) {
    run.seenSize = st.st_size;
    run.seenMtime = st.st_mtim;
    run.seenSince = now;
  }
  // Since the last write: by the file's own time, or, should the wall clock
  // have been set back, since the agent saw it last change.
  const auto written = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  const auto byFile = std::chrono::duration_cast<std::chrono::milliseconds>(parts_.clock() - written);
  const auto bySight = std::chrono::duration_cast<std::chrono::milliseconds>(now - *run.seenSince);
  const auto quiet = std::max(byFile, bySight);
  if (quiet >= kSettle) return true;
  run.lookAgainIn = kSettle - quiet;
  return false;
}

FileWork::Look Pipeline::lookInInbox(Run& run) {
  const std::string& path = run.inboxPath;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Look::Gone : Look::NotYet;
  if (st.st_size == 0) {
    run.notReady.clear();
    run.seenSince.reset();
    return Look::Empty;
  }
  // The readiness rule without leases: the same size at two looks 500 ms
  // apart, no writer found by a read lease where one can be had.
  auto bySize = [&] {
    const bool ready = run.look.look(path, true);
    run.notReady = run.look.blocked();
    if (!ready) return run.look.empty() ? Look::Empty : Look::NotYet;
    return claim(run, false, [] {});
  };
  if (run.leaseRefused) return bySize();
  run.notReady = writeProblem(path, false);
  if (!run.notReady.empty()) return Look::NotYet;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? Look::Gone : Look::NotYet;
  Look look = Look::NotYet;
  bool refused = false;
  {
    WriteLease lease(fd);
    switch (lease.kind()) {
      case WriteLease::Kind::NotPermitted:
        refused = true;
        break;
      case WriteLease::Kind::OpenForWriting:
        run.notReady = "another program holds it open for writing";
        run.seenSince.reset();
        break;
      case WriteLease::Kind::OpenForReading:
        // Readers only: whole once nothing changed for a while, but nothing
        // proves no writer comes back to it: archived as a new copy.
        if (settled(run, st)) look = claim(run, false, [] {});
        break;
      case WriteLease::Kind::Granted:
        // Nobody else has it open. Renamed into the inbox: whole now (a
        // writer that renames a file in has written it). Written in place:
        // once nothing changed for 500 ms, so that a writer that reopens it
        // to append within that time still writes one file. The lease is
        // held over the claim: a writer that opens it meanwhile waits.
        if ((run.hints & kNotifyMovedIn) != 0 || settled(run, st)) {
          look = claim(run, true, [&] { lease.release(); });
        }
        break;
    }
  }
  ::close(fd);
  if (refused) {
    run.leaseRefused = true;
    return bySize();
  }
  return look;
}

FileWork::Look Pipeline::claim(Run& run, bool leased, const std::function<void()>& renamed) {
  const std::string name = baseName(run.inboxPath);
  const std::string processingPath = joinPath(parts_.config()->ProcessingDir, name);
  auto ready = parts_.prepareFolder(parts_.config()->ProcessingDir);
  // Never over a file of the same name left in processing: that one may be a
  // fiscalised invoice waiting for its archive move.
  VoidResult moved = ready ? renameNoReplace(run.inboxPath, processingPath) : VoidResult(fail(ready.error()));
  // The lease is let go before anything here opens the file (the copy, the
  // restore): with it held, those opens would wait for the agent itself.
  renamed();
  if (!moved && moved.error().kind == ErrorKind::CrossDevice) {
    // The inbox is on another file system (a share the ERP writes to): the
    // whole file is copied across.
    moved = moveFile(run.inboxPath, processingPath);
  }
  if (!moved) {
    // Gone from the inbox: another run had it (a scan's list is older than
    // the notifier's runs), or it was removed; the run ends without a word.
    if (moved.error().kind == ErrorKind::NotFound && !pathExists(run.inboxPath)) return Look::Gone;
    // Stays in the inbox; looked at again, and offered again by the next scan.
    const std::string line = "Failed to move file to processing: " + moved.error().text;
    if (run.copyError != line) {
      log_.errorf("{} - {} stays in the inbox and is tried again", line, name);
      parts_.observer->fileStuck(name, line);
    }
    run.copyError = line;
    return Look::NotYet;
  }
  run.copyError.reset();
  run.inboxPath.clear();
  run.path = processingPath;
  run.leaseProven = leased;
  log_.logf("Processing file: {}", name);
  return restore(processingPath) ? Look::Ready : Look::Gone;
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
  ArchiveHints hints;
  hints.input = std::exchange(run.input, std::nullopt);
  hints.noSideNote = !run.recovered && !run.sideNote;
  hints.firstFiling = !run.recovered && !run.filingFailed;
  if (disposition_.archiveFile(*parts_.config(), run.path, answer, run.leaseProven, std::move(hints)) ||
      gone(run.path)) {
    run.toArchive.reset();
    return done();
  }
  run.filingFailed = true;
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

FileWork::Probe Pipeline::probe(std::stop_token stop, const std::string& lookupKey) {
  Probe p;
  ConfigPtr cfg = parts_.config();
  auto id = checkPOSStatus(*cfg, *parts_.http, log_, *parts_.terminal, stop);
  if (!id) {
    p.state = awayState(id.error());
    p.error = id.error().text;
    p.reason = "POS terminal not ready: " + id.error().text;
    return p;
  }
  parts_.observer->deviceWarnings(parts_.terminal->deviceWarnings());
  // Closed by a lookup that failed: the status alone does not say lookups
  // answer again.
  if (auto looked = lookupKey.empty() ? Result<std::optional<InvoiceResponse>>(std::nullopt)
                                      : lookupFiscalized(*cfg, lookupKey, stop);
      !looked) {
    p.state = awayState(looked.error());
    p.error = "idempotency lookup failed: " + looked.error().text;
    p.reason = "Not sent: the idempotency lookup failed: " + looked.error().text;
  }
  return p;
}

Step Pipeline::lookupFailed(Run& run, const Config& cfg, const Error& error) {
  std::string reason = std::string(run.sends > 0 ? "Not sent again" : "Not sent") +
                       ": the idempotency lookup failed: " + error.text;
  log_.warningf("{} - {} waits for the device", reason, baseName(run.path));
  Step s;
  s.device = awayState(error);
  s.deviceError = "idempotency lookup failed: " + error.text;
  if (cfg.DeviceWaitMinutes <= 0) return fileError(run, reason, run.sent, s);
  s.kind = Step::Kind::DeviceAway;
  s.reason = std::move(reason);
  s.lookupKey = run.key;
  return s;
}

Step Pipeline::work(FileRun& base, std::stop_token stop) {
  auto& run = static_cast<Run&>(base);
  // A filing tried again says nothing about the device.
  if (run.toArchive) {
    Step s = fileArchive(run, *run.toArchive);
    s.device.reset();
    return s;
  }
  if (run.toError) return fileError(run, *run.toError, run.sent, done(std::nullopt));
  if (run.sentAt) return awaitOutcome(run, stop);
  struct DropInput {
    Run& run;
    ~DropInput() { run.input.reset(); }
  } dropInput{run};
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
  auto request = bytes ? parseInvoice(*cfg, name, *bytes, stop) : Result<InvoiceRequest>(fail(bytes.error()));
  if (!request) {
    if (leftForNextStart("reading")) return done(std::nullopt);
    return fileError(run, "Parse error: " + request.error().text, SentState::No, done());
  }
  run.request = std::move(*request);

  run.key = requestKey(*cfg, name, *bytes);
  run.input = std::move(*bytes);
  const std::string_view input = *run.input;

  auto known = lookupFiscalized(*cfg, run.key, stop);
  if (!known) {
    if (leftForNextStart("idempotency lookup")) return done(std::nullopt);
    return lookupFailed(run, *cfg, known.error());
  }
  if (block && !*known && block->inputLengthIfAdded != block->inputLength &&
      cfg->IdempotencyMode == "filename+content") {
    // The archive move adds a line end to a last line without one: the input
    // may have been one line end shorter.
    const std::string shorter = computeRequestID(name, input.substr(0, block->inputLengthIfAdded),
                                                 "filename+content");
    if (auto alt = lookupFiscalized(*cfg, shorter, stop); alt && *alt) known = alt;
  }
  if (block && !*known) {
    if (leftForNextStart("idempotency lookup")) return done(std::nullopt);
    return fileError(run, "Already fiscalised as " + block->invoiceNumber + " (result lines present); not sent again",
                     SentState::No, done());
  }
  if (*known) {
    log_.logf("RequestId {} already fiscalized as {} - archiving existing receipt, not resending", run.key,
              (*known)->InvoiceNumber);
    // Archived once more with one block of result lines, not two.
    if (block) dropResultBlock(run.path, block->inputLength);
    parts_.observer->fiscalized(run.terminalID);
    return fileArchive(run, **known);
  }
  // The device answered that it does not have it. A file without the note of
  // a submission was never sent: the note is flushed before anything leaves.
  run.sent = SentState::No;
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
  // The device refused a send with its own 5xx: did it fiscalise it anyway?
  // Then its stored answer is archived instead of sending again. A lookup
  // that does not answer leaves it open: nothing is sent until one does.
  auto knownDespiteError = [&]() -> Result<std::optional<InvoiceResponse>> {
    auto answered = lookupFiscalized(*parts_.config(), run.key, stop);
    if (answered && *answered) {
      log_.warningf("RequestId {} was fiscalized despite send error ({}) - archiving, not retrying", run.key,
                    (*answered)->InvoiceNumber);
    }
    return answered;
  };
  if (run.lookupFirst) {
    auto known = knownDespiteError();
    if (!known) {
      if (leftForNextStart("idempotency lookup")) return done(std::nullopt);
      return lookupFailed(run, *parts_.config(), known.error());
    }
    run.lookupFirst = false;
    if (*known) return archive(**known);
  }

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
    const auto sendSteady = parts_.steady();
    if (noted) {
      auto n = noteSubmission(run.path, SubmissionNote{run.key, sendTime});
      if (!n) {
        log_.warningf("Could not note the submission of {} before sending it: {}", name, n.error().text);
        return fileError(run, "Not sent: the submission could not be noted first: " + n.error().text, SentState::No,
                         done());
      }
      if (*n == NoteKept::SideFile) run.sideNote = true;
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
        auto known = knownDespiteError();
        if (!known) {
          if (leftForNextStart("idempotency lookup")) return done(std::nullopt);
          // The attempts left are made once a lookup answers.
          if (run.sends < attempts) run.lookupFirst = true;
          if (run.sends < attempts || cfg->DeviceWaitMinutes > 0) return lookupFailed(run, *cfg, known.error());
          break;
        }
        if (*known) return archive(**known);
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
        run.outcomeSince = sendSteady;
        run.sentTo = cfg->Endpoint;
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
  // A lookup that fails is one more look of the schedule.
  auto known = lookupFiscalized(*cfg, run.key, stop, run.sentTo);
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
  const auto waited = parts_.steady() - run.outcomeSince;
  if (canLookUp && waited < limit) {
    Step s;
    s.kind = Step::Kind::Retry;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - waited);
    s.delay = std::min<std::chrono::milliseconds>(outcomeLookupPause(run.outcomeLookups - 1), left);
    return s;
  }
  log_.warningf("RequestId {} not found after its submission ({}) - filed as outcome unknown, not sent again", run.key,
                run.lastError);
  const std::string reason = fmt::format(
      "Outcome unknown: the device did not show request {} within {} min of the submission at {}; check the "
      "device's journal before sending it again",
      run.key, cfg->OutcomeWaitMinutes, rfc3339Local(*run.sentAt));
  parts_.observer->sendFailed(run.terminalID, reason);
  return fileError(run, reason, SentState::OutcomeUnknown, done());
}

}  // namespace tesmora
