#include "agent/scheduler.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <utility>

namespace tesmora {

const char* deviceStateWord(DeviceState s) {
  switch (s) {
    case DeviceState::Unknown:
      return "unknown";
    case DeviceState::Ready:
      return "ready";
    case DeviceState::Unreachable:
      return "unreachable";
    case DeviceState::NotReady:
      return "not_ready";
  }
  return "unknown";
}

namespace {

// The most files a loop pass moves into the processing folder before it looks
// at its timers again: a burst of 30,000 names must not hold up the looks and
// the probes of the files before it.
constexpr size_t kAdmitBatch = 64;
// A stop names this many files it leaves in the processing folder, then counts
// the rest in one line.
constexpr int kLeaveLinesAtStop = 20;
// The pool never grows beyond this, whatever the setting says.
constexpr int kMostWorkers = 64;

}  // namespace

Scheduler::Scheduler(FileWork& work, Logger& log, std::function<SchedulerSettings()> settings, Clock wall,
                     Options options)
    : work_(work),
      log_(log),
      settings_(std::move(settings)),
      wall_(std::move(wall)),
      options_(options),
      gate_(DeviceGate::Options{options.firstProbe, options.lastProbe, options.soonestProbe}) {
  cur_ = settings_();
  deviceSince_ = wall_();
}

Scheduler::~Scheduler() { stop(); }

Scheduler::Steady::time_point Scheduler::now() const {
  return options_.manualClock ? manualNow_ : Steady::now();
}

bool Scheduler::start() {
  try {
    loop_ = std::jthread([this, token = stopSource_.get_token()] { loop(token); });
  } catch (const std::system_error& e) {
    log_.errorf("Failed to start the file scheduler: {}", e.what());
    return false;
  }
  return true;
}

void Scheduler::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ && !loop_.joinable() && workers_.empty()) return;
    stopping_ = true;
  }
  stopSource_.request_stop();
  if (loop_.joinable()) loop_.join();
  else leaveAll();  // never started: nothing was admitted, but say so the same way
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  workers.clear();  // joins: each ends its step by the stop token
  idleCv_.notify_all();
}

void Scheduler::offer(const std::string& inboxPath, uint32_t hints) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;  // a stopping agent leaves it in the inbox
    if (auto it = byName_.find(inboxPath); it != byName_.end()) {
      Entry& e = entries_.at(it->second);
      // Queued or still looked at: the same file again, with what the
      // notifier says now. Taken: a new file under a name in use is offered
      // again when that run ends.
      if (e.phase == Phase::Queued || e.phase == Phase::Looking) {
        const bool news = (hints & ~e.hints) != 0;
        e.hints |= hints;
        // Closed or moved in: looked at now, not at the next look's time.
        if (news && e.phase == Phase::Looking) {
          setTimer(e, now());
          kicked_ = true;
          wake_.notify_all();
        }
        return;
      }
      e.offeredAgain = true;
      // A later event of a file the run has moved already names no file; one
      // that stands in the inbox is a new file waiting for the name (counted
      // as waiting in status.json). Asked only for a name a run has taken.
      struct stat st {};
      if (!e.countedAgain && ::lstat(inboxPath.c_str(), &st) == 0) {
        e.countedAgain = true;
        ++offeredAgain_;
        changedFlag_ = true;
      }
      return;
    }
    entries_.at(queueEntry(inboxPath, {})).hints = hints;
  }
  wake_.notify_all();
}

void Scheduler::offerRecovered(const std::string& processingPath, const std::string& inboxPath) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    queueEntry(inboxPath, processingPath);
  }
  wake_.notify_all();
}

SchedulerState Scheduler::state() const {
  std::lock_guard lock(mu_);
  SchedulerState s;
  s.device = device_;
  s.deviceSince = deviceSince_;
  s.deviceError = device_ == DeviceState::Ready ? std::string() : deviceError_;
  s.running = filesRunning_;
  s.waiting = static_cast<int64_t>(entries_.size()) - filesRunning_ + offeredAgain_;
  return s;
}

Scheduler::Steady::time_point Scheduler::lastHeartbeat() const {
  return Steady::time_point(Steady::duration(heartbeat_.load(std::memory_order_relaxed)));
}

bool Scheduler::idle() const {
  std::lock_guard lock(mu_);
  return entries_.empty() && running_ == 0;
}

bool Scheduler::waitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return idleCv_.wait_for(lock, limit, [&] { return entries_.empty() && running_ == 0; });
}

void Scheduler::TEST_advance(std::chrono::milliseconds d, bool settle) {
  std::unique_lock lock(mu_);
  auto quiet = [&] { return (loopWaiting_ && !kicked_ && jobs_.empty() && (!settle || running_ == 0)) || stopping_; };
  idleCv_.wait(lock, quiet);  // names offered before are taken in at the old time
  manualNow_ += d;
  kicked_ = true;
  wake_.notify_all();
  idleCv_.wait(lock, quiet);
}

int Scheduler::TEST_workers() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(workers_.size());
}

// ------------------------------------------------------------------ loop

void Scheduler::flush(std::unique_lock<std::mutex>& lock) {
  if (pendingLog_.empty() && !changedFlag_) return;
  std::vector<std::pair<Priority, std::string>> lines;
  lines.swap(pendingLog_);
  const bool changed = std::exchange(changedFlag_, false);
  lock.unlock();
  for (const auto& [priority, line] : lines) log_.log(priority, line);
  if (changed && changed_) changed_();
  lock.lock();
}

void Scheduler::loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    heartbeat_.store(Steady::now().time_since_epoch().count(), std::memory_order_relaxed);
    kicked_ = false;
    lock.unlock();
    SchedulerSettings s = settings_();
    lock.lock();
    cur_ = s;
    admitQueued(lock, stop);
    fireTimers(lock, stop);
    if (!gate_.isOpen()) expireHeld(now());
    dispatch();
    flush(lock);
    if (stop.stop_requested()) break;
    if (!queued_.empty() || kicked_) continue;

    // Sleep until the next timer, a new name, a result or the stop.
    std::optional<Steady::time_point> next;
    auto earliest = [&](Steady::time_point t) { next = next ? std::min(*next, t) : t; };
    if (!timers_.empty()) earliest(timers_.begin()->first);
    if (auto probe = gate_.nextProbe()) earliest(*probe);
    if (!gate_.isOpen() && !held_.empty() && cur_.deviceWaitMinutes > 0) {
      earliest(held_.front().first + std::chrono::minutes(cur_.deviceWaitMinutes));
    }
    // Jobs no worker could be started for: try again shortly.
    if (!jobs_.empty() && workers_.empty()) earliest(now() + std::chrono::seconds(1));
    // The heartbeat goes on while idle (real clock only: a test's manual
    // clock never moves by itself).
    if (options_.heartbeat.count() > 0 && !options_.manualClock) earliest(now() + options_.heartbeat);
    loopWaiting_ = true;
    idleCv_.notify_all();
    if (options_.manualClock || !next) {
      wake_.wait(lock, stop, [&] { return kicked_; });
    } else {
      wake_.wait_until(lock, stop, *next, [&] { return kicked_; });
    }
    loopWaiting_ = false;
  }
  lock.unlock();
  leaveAll();
}

void Scheduler::admitQueued(std::unique_lock<std::mutex>& lock, std::stop_token stop) {
  for (size_t n = 0; n < kAdmitBatch && !queued_.empty() && !stop.stop_requested(); ++n) {
    const uint64_t seq = queued_.front();
    queued_.pop_front();
    Entry& e = entries_.at(seq);
    const std::string inbox = e.inboxPath;
    const std::string recovered = e.recoveredPath;
    const uint32_t hints = e.hints;
    lock.unlock();
    std::unique_ptr<FileRun> run = recovered.empty() ? work_.admit(inbox) : work_.admitRecovered(recovered);
    // The first look of the readiness rule (a file renamed in that nobody
    // holds open is ready at it).
    FileWork::Look look = FileWork::Look::Gone;
    if (run) {
      run->hints = hints;
      look = work_.lookReady(*run);
    }
    lock.lock();
    if (!run || look == FileWork::Look::Gone) {
      finishEntry(seq);
      continue;
    }
    e.run = std::move(run);
    e.phase = Phase::Looking;
    e.waitingFor = "waiting until the file is complete";
    e.admittedAt = now();
    e.readyDeadline = e.admittedAt + options_.readyLimit;
    if (look == FileWork::Look::Ready) {
      toReady(e);
    } else {
      setTimer(e, nextLook(e, look));
    }
    changedFlag_ = true;
  }
}

void Scheduler::fireTimers(std::unique_lock<std::mutex>& lock, std::stop_token stop) {
  const Steady::time_point at = now();
  while (!timers_.empty() && timers_.begin()->first <= at && !stop.stop_requested()) {
    const uint64_t seq = timers_.begin()->second;
    timers_.erase(timers_.begin());
    Entry& e = entries_.at(seq);
    e.timerAt.reset();
    if (e.phase == Phase::Timer) {  // a retry pause ended
      if (e.giveUp) {
        // A file given up whose move failed: filed again, past the gate
        // (moving it needs no device).
        toFailing(e, e.giveUpReason);
      } else {
        toReady(e);
      }
      continue;
    }
    if (e.phase != Phase::Looking) continue;
    FileRun* run = e.run.get();
    run->hints = e.hints;
    lock.unlock();
    const FileWork::Look look = work_.lookReady(*run);
    lock.lock();
    if (look == FileWork::Look::Gone) {
      finishEntry(seq);
    } else if (look == FileWork::Look::Ready) {
      toReady(e);
    } else if (now() >= e.readyDeadline) {
      toFailing(e, run->notReady.empty() ? "File not ready after timeout"
                                         : "File not ready after timeout - " + run->notReady);
    } else {
      setTimer(e, nextLook(e, look));
    }
  }
  if (gate_.takeProbe(at)) {
    jobs_.push_back(Job{0});
    ensureWorkers(std::max(1, cur_.maxConcurrent));
    jobReady_.notify_one();
  }
}

void Scheduler::expireHeld(Steady::time_point at) {
  if (cur_.deviceWaitMinutes <= 0) return;
  const auto wait = std::chrono::minutes(cur_.deviceWaitMinutes);
  while (!held_.empty() && held_.front().first + wait <= at) {
    const auto [since, seq] = held_.front();
    held_.pop_front();
    auto it = entries_.find(seq);
    if (it == entries_.end()) continue;
    Entry& e = it->second;
    if (e.phase != Phase::Ready || e.awaySince != since || e.giveUp) continue;
    ready_.erase(seq);
    const bool own = !e.awayReason.empty() && e.awayReasonAt >= gate_.reasonAt();
    toFailing(e, own ? e.awayReason : gate_.reason());
  }
}

void Scheduler::dispatch() {
  const int most = std::clamp(cur_.maxConcurrent, 1, kMostWorkers);
  int handed = 0;
  auto take = [&](uint64_t seq) {
    Entry& e = entries_.at(seq);
    e.phase = Phase::Running;
    ++filesRunning_;
    jobs_.push_back(Job{seq});
    ++handed;
    changedFlag_ = true;
  };
  // Files to file as failed go first, gate or not: they do not talk to the device.
  while (!failing_.empty() && filesRunning_ < most) {
    const uint64_t seq = failing_.front();
    failing_.pop_front();
    take(seq);
  }
  while (gate_.isOpen() && !ready_.empty() && filesRunning_ < most) {
    const uint64_t seq = *ready_.begin();
    ready_.erase(ready_.begin());
    take(seq);
  }
  if (handed == 0) return;
  ensureWorkers(most);
  // One wake-up a job: waking every worker for one job costs each of them a
  // trip through the lock for nothing.
  for (int i = 0; i < handed; ++i) jobReady_.notify_one();
}

void Scheduler::ensureWorkers(int wanted) {
  while (static_cast<int>(workers_.size()) < std::min(wanted, kMostWorkers)) {
    try {
      workers_.emplace_back([this, token = stopSource_.get_token()] { worker(token); });
    } catch (const std::system_error& e) {
      // A task limit: the workers there are go on; with none, the loop tries
      // again in a second.
      pendingLog_.emplace_back(Priority::Error, std::string("Failed to start a worker: ") + e.what());
      return;
    }
  }
}

void Scheduler::setTimer(Entry& e, Steady::time_point at) {
  if (e.timerAt) timers_.erase({*e.timerAt, e.seq});
  e.timerAt = at;
  timers_.insert({at, e.seq});
}

Scheduler::Steady::time_point Scheduler::nextLook(const Entry& e, FileWork::Look look) const {
  const Steady::time_point at = now();
  if (e.run && e.run->lookAgainIn) return at + std::max(*e.run->lookAgainIn, std::chrono::milliseconds(1));
  if (look == FileWork::Look::Empty && at < e.admittedAt + options_.lookInterval) {
    return at + options_.emptyLookInterval;
  }
  return at + options_.lookInterval;
}

void Scheduler::toFailing(Entry& e, const std::string& reason) {
  e.giveUp = true;
  e.giveUpReason = reason;
  e.phase = Phase::Ready;
  failing_.push_back(e.seq);
}

void Scheduler::toReady(Entry& e) {
  e.phase = Phase::Ready;
  ready_.insert(e.seq);
  if (gate_.isOpen()) {
    e.waitingFor = "waiting for its turn";
    return;
  }
  e.waitingFor = "waiting for the device";
  if (e.awaySince) return;
  holdAway(e);
  gate_.fileArrived(now());  // a device that is back is noticed soon
}

void Scheduler::holdAway(Entry& e) {
  if (e.awaySince) return;
  e.awaySince = now();
  held_.emplace_back(*e.awaySince, e.seq);
}

void Scheduler::finishEntry(uint64_t seq) {
  auto it = entries_.find(seq);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  if (e.timerAt) timers_.erase({*e.timerAt, seq});
  ready_.erase(seq);
  const std::string inbox = e.inboxPath;
  const bool again = e.offeredAgain;
  if (e.countedAgain) --offeredAgain_;
  if (auto n = byName_.find(inbox); n != byName_.end() && n->second == seq) byName_.erase(n);
  entries_.erase(it);
  changedFlag_ = true;
  if (again && !stopping_) {
    // A new file came under this name while the run had it: offered now
    // rather than left to a scan. Gone meanwhile: its admission ends quietly.
    queueEntry(inbox, {});
  }
}

uint64_t Scheduler::queueEntry(const std::string& inboxPath, const std::string& recoveredPath) {
  const uint64_t seq = nextSeq_++;
  Entry& e = entries_[seq];
  e.seq = seq;
  e.inboxPath = inboxPath;
  e.recoveredPath = recoveredPath;
  // A recovered file claims the inbox name too (a new file under it waits
  // for this run), unless a run has it already.
  if (!byName_.contains(inboxPath)) byName_[inboxPath] = seq;
  queued_.push_back(seq);
  kicked_ = true;
  return seq;
}

// ------------------------------------------------------------- the gate

void Scheduler::noteDevice(DeviceState s, const std::string& error) {
  if (s != device_) {
    device_ = s;
    deviceSince_ = wall_();
    changedFlag_ = true;
  }
  if (s != DeviceState::Ready && error != deviceError_) {
    deviceError_ = error;
    changedFlag_ = true;
  }
}

void Scheduler::closeGate(const std::string& why, const std::string& reason, const std::string& lookupKey) {
  if (!gate_.close(now(), reason, lookupKey)) return;
  for (uint64_t seq : ready_) {
    Entry& e = entries_.at(seq);
    holdAway(e);
    e.waitingFor = "waiting for the device";
  }
  pendingLog_.emplace_back(Priority::Warning, "Device unreachable: " + why + " - " + std::to_string(entries_.size()) +
                        " file(s) waiting");
  changedFlag_ = true;
}

void Scheduler::openGate() {
  if (gate_.isOpen()) {
    gate_.open(now());  // a probe that raced a file's good step
    return;
  }
  // The files' device waits go on: one that finds the device away again
  // keeps the time it first did.
  const auto away = std::chrono::duration_cast<std::chrono::seconds>(gate_.open(now()));
  pendingLog_.emplace_back(Priority::Info, "Device ready again after " + formatDuration(away) + " - sending " +
                        std::to_string(ready_.size()) + " waiting file(s)");
  for (uint64_t seq : ready_) entries_.at(seq).waitingFor = "waiting for its turn";
  noteDevice(DeviceState::Ready, "");
  changedFlag_ = true;
  kicked_ = true;
}

// ------------------------------------------------------------ workers

void Scheduler::worker(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!jobReady_.wait(lock, stop, [&] { return !jobs_.empty(); })) return;
    const Job job = jobs_.front();
    jobs_.pop_front();
    ++running_;
    idleCv_.notify_all();  // a test waiting for every job to be taken
    if (job.seq == 0) {
      const std::string lookupKey = gate_.lookupKey();
      lock.unlock();
      FileWork::Probe p = work_.probe(stop, lookupKey);
      lock.lock();
      if (p.state == DeviceState::Ready) {
        openGate();
      } else {
        if (!gate_.isOpen()) noteDevice(p.state, p.error);
        gate_.probeFailed(now(), p.reason);
      }
    } else {
      Entry& e = entries_.at(job.seq);
      FileRun* run = e.run.get();
      const bool giveUp = e.giveUp;
      const std::string reason = e.giveUpReason;
      lock.unlock();
      Step step;
      if (giveUp) {
        step = work_.giveUp(*run, reason);
      } else {
        step = work_.work(*run, stop);
      }
      lock.lock();
      --filesRunning_;
      if (step.device) noteDevice(*step.device, step.deviceError);
      if (step.kind != Step::Kind::DeviceAway) e.awaySince.reset();
      if (step.device == DeviceState::Ready && step.kind != Step::Kind::DeviceAway) gate_.fileGotThrough();
      // A file that was already on its way when the gate closed found the
      // device ready: no need to wait for the next probe.
      if (step.device == DeviceState::Ready && step.kind == Step::Kind::Done && !gate_.isOpen()) openGate();
      if (step.kind != Step::Kind::Done && stopping_) {
        const std::string waitingFor =
            step.kind == Step::Kind::Retry ? "waiting to retry" : "waiting for the device";
        lock.unlock();
        work_.leave(*run, waitingFor);
        lock.lock();
        finishEntry(job.seq);
      } else if (step.kind == Step::Kind::Retry) {
        e.phase = Phase::Timer;
        e.waitingFor = "waiting to retry";
        setTimer(e, now() + step.delay);
      } else if (step.kind == Step::Kind::DeviceAway) {
        e.awayReason = step.reason;
        e.awayReasonAt = now();
        holdAway(e);
        closeGate(step.deviceError.empty() ? step.reason : step.deviceError, step.reason, step.lookupKey);
        e.waitingFor = "waiting for the device";
        const auto wait = std::chrono::minutes(cur_.deviceWaitMinutes);
        if (cur_.deviceWaitMinutes > 0 && now() >= *e.awaySince + wait) {
          toFailing(e, e.awayReason);  // it kept failing for a device reason
        } else {
          toReady(e);
        }
      } else {
        finishEntry(job.seq);
      }
    }
    --running_;
    kicked_ = true;
    flush(lock);
    wake_.notify_all();
    idleCv_.notify_all();
  }
}

// --------------------------------------------------------------- stop

void Scheduler::leaveAll() {
  std::vector<std::pair<FileRun*, std::string>> left;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& [seq, e] : entries_) {
      if (e.phase == Phase::Running || e.phase == Phase::Queued || !e.run) continue;
      left.emplace_back(e.run.get(), e.waitingFor);
    }
  }
  // Entries other than running ones are not touched by anyone now: the loop
  // has ended, and workers only finish their own.
  int named = 0;
  for (auto& [run, waitingFor] : left) {
    if (named++ < kLeaveLinesAtStop) work_.leave(*run, waitingFor);
  }
  if (named > kLeaveLinesAtStop) {
    log_.logf("Stopping: {} more files stay in the processing folder for the next start",
              named - kLeaveLinesAtStop);
  }
}

}  // namespace tesmora
