// The road of one input file, from the inbox to the archive or the error folder.
//
//   inbox/N ──move (never over a file of that name)──▶ processing/N
//     ready?      two equal sizes 500 ms apart, no writer holding it open (30 s)
//     device      GET status (PIN unlock when the device asks); the terminal id
//     read        the INP file → invoice request (refund lookups as needed)
//     key         the idempotency key (name + content, name, or RequestID)
//     lookup      fiscalised already? → archive the stored answer, send nothing;
//                 a lookup that fails is not "not found": the file waits at
//                 the device gate until a lookup answers
//     send        POST; a PIN request unlocks and sends again; the device's
//                 own refusal with a 5xx looks up once and asks for a pause of
//                 RetryDelay × attempt before the next try; any other answer
//                 or failure that leaves the outcome unknown (time-out, lost
//                 answer, a proxy's 502/504) is looked up on a growing
//                 schedule and never sent again; nothing sent (refused) is
//                 the device being away, not the file's fault
//     end         archive (result lines, answer, receipt files) or error folder;
//                 a filing that fails (a full disk, a folder that refuses the
//                 move) leaves the file where it lies and is tried again every
//                 PollInterval
//
// A stop is never a reason to give a file up: a run stopped before its answer
// leaves the file in the processing folder, and the next start recovers it
// there. A recovered file with the note of a submission may have been sent:
// its outcome is unknown from the moment it is taken up, and it is only
// looked up, never sent again by itself.
//
// Claiming a name (so one name is one run at a time), the waits and the
// threads belong to the Scheduler (see docs/design.md); the Pipeline only
// walks the road. It
// holds no state of its own besides the Disposition: any number of runs walk
// it at once. It talks to the world through the collaborators it is given and
// reports through a PipelineObserver.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/disposition.h"
#include "agent/outcomes.h"
#include "agent/scheduler.h"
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

// One look of the readiness rule at a file: the size is the same as at the
// last look (and not zero), the file opens for writing, and no other process
// holds it open for writing (a read lease; where leases are not permitted,
// this part is left out). The scheduler makes the looks and decides how long
// it waits (Scheduler::Options).
class ReadyLook {
 public:
  // True when the file is ready (the size equals the one of the last look).
  // inInbox: the file's access is asked rather than the file opened for
  // writing, so that the look reads as no writer's close.
  bool look(const std::string& path, bool inInbox = false);
  // The last look found the file empty (or gone).
  bool empty() const { return !previous_ || *previous_ == 0; }
  // Why the last look whose size held still found it not ready ("" otherwise).
  const std::string& blocked() const { return blocked_; }

 private:
  std::optional<long long> previous_;
  std::string blocked_;
};

// Why a write lease on the ERP's files in folder cannot be had (the readiness
// rule then falls back to the size rule), or nullopt: the account has no
// CAP_LEASE (it may lease only files it owns), or the folder's file system
// has no leases.
std::optional<std::string> leasesRefusedIn(const std::string& folder);

// Everything the road needs from the world. The pointers must outlive the
// Pipeline; device may be null (no idempotency lookups then).
struct PipelineParts {
  // The configuration snapshot in force; asked again at each step, so a
  // reload reaches a file between its attempts.
  std::function<ConfigPtr()> config;
  HttpClient* http = nullptr;  // status, PIN, submissions, refund lookups
  const POSClient* device = nullptr;  // idempotency lookups
  TerminalState* terminal = nullptr;
  Logger* log = nullptr;
  Clock clock = systemNow;  // day folders, refund dates, the times written
  // Every wait (the outcome wait above all) runs on this clock: a step of
  // the wall clock changes none.
  std::function<std::chrono::steady_clock::time_point()> steady = [] { return std::chrono::steady_clock::now(); };
  // Before a file moves into dir: creates it when missing and takes its lock.
  std::function<VoidResult(const std::string& dir)> prepareFolder;
  PipelineObserver* observer = nullptr;
};

// The road of one file in steps, for the Scheduler (scheduler.h), which owns
// the waits between them: the readiness looks, the retry pauses, the device
// gate. work() walks from the device check to the archive or the error folder
// and stops early only to ask for a retry pause (a server error) or to say the
// device is away (its status request fails, it answers not ready, the PIN
// unlock fails, or a submission's connection is refused before anything was
// sent). With DeviceWaitMinutes 0 a device that is away files the file as
// failed at once instead.
class Pipeline : public FileWork {
 public:
  explicit Pipeline(PipelineParts parts);
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  std::unique_ptr<FileRun> admit(const std::string& inboxPath) override;
  std::unique_ptr<FileRun> admitRecovered(const std::string& processingPath) override;
  Look lookReady(FileRun& run) override;
  Step work(FileRun& run, std::stop_token stop) override;
  Step giveUp(FileRun& run, const std::string& reason) override;
  void leave(FileRun& run, const std::string& step) override;
  Probe probe(std::stop_token stop, const std::string& lookupKey) override;

  // The device's stored answer for key; nullopt when not found, when
  // idempotency is off, in a dry run or without a device client. A failed
  // lookup is an error (and logged): never taken as "not found". endpoint is
  // the submission address whose device is asked (empty: the one in cfg).
  Result<std::optional<InvoiceResponse>> lookupFiscalized(const Config& cfg, const std::string& key,
                                                          std::stop_token stop = {},
                                                          const std::string& endpoint = {});

 private:
  struct Run;
  // Cuts off the result lines of an interrupted archive move; false ends the
  // run (the file went to the error folder).
  bool restore(const std::string& processingPath);
  Result<InvoiceRequest> parseInvoice(const Config& cfg, const std::string& name, const std::string& bytes,
                                      std::stop_token stop);
  // The steps of work(): the checks and the lookup before the first send, and
  // the sends. nullopt from prepare: go on to send.
  std::optional<Step> prepare(Run& run, std::stop_token stop);
  Step send(Run& run, std::stop_token stop);
  // A lookup before a send did not answer: nothing is sent. The file waits
  // at the device gate, whose probes ask the same lookup; without a device
  // wait it goes to the error folder.
  Step lookupFailed(Run& run, const Config& cfg, const Error& error);
  // A submission whose outcome is unknown: one lookup; archived when found,
  // else a pause before the next (2, 5, 10, 30, 60 s, then every minute) until
  // OutcomeWaitMinutes after the submission, then the error folder.
  Step awaitOutcome(Run& run, std::stop_token stop);
  // The end of the road: archived, or in the error folder. Where the move or
  // a write it needs fails (a full disk, say), the file stays where it lies
  // and the same filing is tried again every PollInterval (a Retry step);
  // filed: the step given.
  Step fileArchive(Run& run, const InvoiceResponse& answer);
  Step fileError(Run& run, const std::string& reason, SentState sent, Step filed);
  Step fileLater(Step filed);
  // An inbox file's look: a write lease proves no other process holds it
  // open; a file renamed in is whole then, one written in place once nothing
  // changed for 500 ms. Where leases are refused, the size rule (ReadyLook).
  // A file found whole is claimed.
  Look lookInInbox(Run& run);
  // Nothing changed since 500 ms (else lookAgainIn is set).
  bool settled(Run& run, const struct stat& st);
  // Moves the whole file into the processing folder (copies it across file
  // systems); Ready once it is there, NotYet when the move failed (it stays
  // in the inbox), Gone when it was taken or removed meanwhile. renamed is
  // called once the rename was tried (the lease is let go there).
  Look claim(Run& run, bool leased, const std::function<void()>& renamed);

  PipelineParts parts_;
  Logger& log_;
  Disposition disposition_;
};

}  // namespace tesmora
