// The one owner of file runs. Intake hands it names; it decides what runs
// when, on a fixed pool of workers. No thread is created per file: waiting for
// a file to be complete, retry pauses and device probes are timers of its one
// loop thread.
//
//   offer(inbox/N) ─▶ queued (one entry per inbox name, arrival order)
//     admit       moved into the processing folder (by the loop)
//     readiness   a look every 500 ms until the file is complete (30 s at most)
//     ready queue in arrival order; a worker takes the first one while fewer
//                 than MaxConcurrent files are in the send-and-file stage and
//                 the device gate is open
//     work        FileWork::work: device check, read, key, lookup, send,
//                 archive or error; it ends the file, asks for a retry pause
//                 (a timer, then back into the ready queue in its place), or
//                 says the device is away
//   device gate   closed by a step that says the device is away: that file
//                 goes back into the ready queue in its place, nothing else is
//                 sent, and the device's status is probed after 1 s, 2 s, 4 s
//                 ... 60 s (device_gate.h). A good probe opens the gate. A
//                 file's device wait counts from the first time it found the
//                 device away, and goes on when the gate opens and closes
//                 again without the file getting through: past
//                 DeviceWaitMinutes it goes to the error folder with its
//                 reason.
//   give up       a file not complete in time or held too long goes to the
//                 error folder (FileWork::giveUp) past the gate; when the move
//                 fails, giveUp asks for a pause and the file is given up
//                 again after it, past the gate again.
//
// A stop ends every wait at once: queued names stay in the inbox, admitted
// files stay in the processing folder (FileWork::leave says so in the log), and
// the steps in flight end by their stop token. stop() returns once the loop and
// every worker have ended.
//
// Lock rule: mu_ guards every field below it; FileWork is never called with mu_
// held.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "agent/device_gate.h"
#include "common/logger.h"
#include "common/timefmt.h"

namespace tesmora {

// What the device was seen to be by the last step that talked to it; Unknown
// until a step or a probe has talked to it.
enum class DeviceState { Unknown, Ready, Unreachable, NotReady };
const char* deviceStateWord(DeviceState s);  // "unknown", "ready", "unreachable", "not_ready"

// The state carried by a file between its steps (the FileWork decides what it
// holds; the scheduler only stores it).
struct FileRun {
  virtual ~FileRun() = default;
  // What kept the last look from finding the file ready beyond its size
  // ("another program holds it open for writing"); added to the reason when
  // the file is not ready in time.
  std::string notReady;
  // What the notifier said of the file so far (moved in, closed by its
  // writer: offer's hints), set by the scheduler before each look.
  uint32_t hints = 0;
  // Set by a look that knows when the next one is worth making (the file
  // changed 200 ms ago: in 300 ms); else the next look is lookInterval away.
  std::optional<std::chrono::milliseconds> lookAgainIn;
};

// The outcome of one work step.
struct Step {
  enum class Kind {
    Done,        // the file is filed (archive or error folder) or left for the next start
    Retry,       // wait delay, then work again
    DeviceAway,  // not the file's fault: hold it at the gate
  };
  Kind kind = Kind::Done;
  std::chrono::milliseconds delay{0};  // Retry
  // DeviceAway: the reason the file gets in the error folder when its wait
  // runs out ("POS terminal not ready: ...").
  std::string reason;
  // What the step saw of the device, when it talked to it.
  std::optional<DeviceState> device;
  std::string deviceError;  // the device's failure, while not ready
  // DeviceAway after a lookup that failed: the probes ask this key of the
  // device too, and the gate opens only when that lookup answers.
  std::string lookupKey;
};

// What the scheduler does with a file. The Pipeline in the agent; a fake in
// tests. Called from the loop (admit, lookReady, leave) and from workers (work,
// giveUp, probe), never with the scheduler's lock held; any number of files at
// once.
class FileWork {
 public:
  virtual ~FileWork() = default;
  // Moves an inbox file into the processing folder; its run state, or null when
  // the run ends here (gone, failed move: logged).
  virtual std::unique_ptr<FileRun> admit(const std::string& inboxPath) = 0;
  // A file an earlier run left in the processing folder.
  virtual std::unique_ptr<FileRun> admitRecovered(const std::string& processingPath) = 0;
  // One look of the readiness rule. Empty: the file has no content yet (its
  // writer has only created it); the scheduler looks again soon then, so a
  // file written just after its creation is not held a second look longer.
  // Gone: the file is no longer there (taken by another run, removed): the
  // run ends without a word.
  enum class Look { Ready, NotYet, Empty, Gone };
  virtual Look lookReady(FileRun& run) = 0;
  // The next step of the file's road.
  virtual Step work(FileRun& run, std::stop_token stop) = 0;
  // The file goes to the error folder with reason (not complete in time, or
  // held at the gate too long). A Retry step when it could not be moved: the
  // file is given up again after the pause.
  virtual Step giveUp(FileRun& run, const std::string& reason) = 0;
  // A stop: the file stays where it lies; step says what it was waiting for.
  virtual void leave(FileRun& run, const std::string& step) = 0;
  // Asks the device whether it is ready (and, when lookupKey is not empty,
  // whether its lookup of that key answers); the failure's text when not.
  struct Probe {
    DeviceState state = DeviceState::Ready;
    std::string error;   // the device's failure
    std::string reason;  // what a held file's reason would be now
  };
  virtual Probe probe(std::stop_token stop, const std::string& lookupKey) = 0;
};

struct SchedulerSettings {
  int maxConcurrent = 1;           // files in the send-and-file stage at once
  int64_t deviceWaitMinutes = 60;  // 0: DeviceAway never holds (the step files it itself)
};

// A snapshot for status.json.
struct SchedulerState {
  DeviceState device = DeviceState::Unknown;
  TimePoint deviceSince{};
  std::string deviceError;  // only while not ready
  int64_t waiting = 0;      // queued, waiting for the writer, the device or a retry; a
                            // new file under a name that runs counts too
  int64_t running = 0;      // in the send-and-file stage
};

class Scheduler {
 public:
  using Steady = std::chrono::steady_clock;

  struct Options {
    std::chrono::milliseconds lookInterval{500};
    // The pause before the next look while a new file is still empty (within
    // its first lookInterval).
    std::chrono::milliseconds emptyLookInterval{50};
    std::chrono::milliseconds readyLimit{30000};
    std::chrono::milliseconds firstProbe{1000};
    std::chrono::milliseconds lastProbe{60000};
    // A file that starts waiting at the closed gate brings the next probe
    // forward, to at most one probe this often.
    std::chrono::milliseconds soonestProbe{5000};
    // A manual clock for tests: timers fire only when advance() moves it.
    bool manualClock = false;
    // The loop passes at least this often, idle or not, and each pass moves
    // the heartbeat on (0: it sleeps until there is work). The service
    // manager's watchdog is fed from the heartbeat: a loop stuck in a step
    // stops it.
    std::chrono::milliseconds heartbeat{0};
  };

  // settings is asked again at each decision (a reload reaches the next
  // decision); wall gives the times of the device state; changed is called
  // (without the lock) when the device state or the counts change.
  Scheduler(FileWork& work, Logger& log, std::function<SchedulerSettings()> settings, Clock wall,
            Options options);
  ~Scheduler();  // stop()
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts the loop thread; false (with errno's text logged) when it cannot.
  bool start();
  // Ends every wait, leaves every file where it lies, joins every thread.
  void stop();

  // An inbox file. A name already queued or running collapses into its entry
  // (a new file under a running name is offered again when that run ends).
  // hints (the notifier's kinds: moved in, closed) add to what the file's
  // looks know; a file closed or moved in while it is looked at is looked at
  // again at once.
  void offer(const std::string& inboxPath, uint32_t hints = 0);
  // A file found in the processing folder at start; inboxPath is the name it
  // claims.
  void offerRecovered(const std::string& processingPath, const std::string& inboxPath);

  void onChange(std::function<void()> changed) { changed_ = std::move(changed); }
  SchedulerState state() const;
  // When the loop last began a pass (steady clock); the epoch before start().
  Steady::time_point lastHeartbeat() const;
  // True when no file is queued, waiting or running.
  bool idle() const;
  // Waits until idle (or limit passes); true when idle.
  bool waitIdle(std::chrono::milliseconds limit);

  // Tests with a manual clock: moves it and waits until the loop has acted on
  // it (and, with settle, until every worker is done).
  void TEST_advance(std::chrono::milliseconds d, bool settle = true);
  // The number of worker threads started so far.
  int TEST_workers() const;

 private:
  enum class Phase { Queued, Looking, Ready, Timer, Running };
  struct Entry {
    uint64_t seq = 0;
    std::string inboxPath;
    std::string recoveredPath;  // set for a recovered file
    Phase phase = Phase::Queued;
    std::unique_ptr<FileRun> run;
    Steady::time_point readyDeadline{};
    Steady::time_point admittedAt{};
    std::optional<Steady::time_point> timerAt;
    // Since the file first found the device away (held at the closed gate,
    // or its own step said so); cleared once a step of it gets through.
    std::optional<Steady::time_point> awaySince;
    // Its own step's reason, when it had one, and when: a probe's later
    // reason is the one it gets when its wait runs out.
    std::string awayReason;
    Steady::time_point awayReasonAt{};
    std::string waitingFor;  // for the stop's log line
    uint32_t hints = 0;  // offer's, for the looks
    bool offeredAgain = false;
    bool countedAgain = false;  // a new file stood under the name: counted in offeredAgain_
    bool giveUp = false;  // the next worker files it as failed
    std::string giveUpReason;
  };
  struct Job {
    uint64_t seq = 0;  // 0: a probe
  };

  Steady::time_point now() const;
  void loop(std::stop_token stop);
  void worker(std::stop_token stop);
  // With mu_ held: the work the loop does now, or how long until there is some.
  // The loop's steps, each with mu_ held (admitQueued and fireTimers let it go
  // while they call the FileWork).
  void admitQueued(std::unique_lock<std::mutex>& lock, std::stop_token stop);
  void fireTimers(std::unique_lock<std::mutex>& lock, std::stop_token stop);
  void expireHeld(Steady::time_point at);
  void dispatch();
  // A new entry at the end of the queue (recoveredPath empty: an inbox file).
  uint64_t queueEntry(const std::string& inboxPath, const std::string& recoveredPath);
  void setTimer(Entry& e, Steady::time_point at);
  // The time of the next readiness look after one that found the file not ready.
  Steady::time_point nextLook(const Entry& e, FileWork::Look look) const;
  void toReady(Entry& e);
  // The file waits for the device from now, unless it did already.
  void holdAway(Entry& e);
  // Queued to be filed as failed with reason, gate or not (no device needed).
  void toFailing(Entry& e, const std::string& reason);
  void finishEntry(uint64_t seq);
  void closeGate(const std::string& why, const std::string& reason, const std::string& lookupKey);
  void openGate();
  void noteDevice(DeviceState s, const std::string& error);
  void ensureWorkers(int wanted);
  // Writes the log lines gathered under mu_ and reports a change, with mu_ let go.
  void flush(std::unique_lock<std::mutex>& lock);
  // At the stop: every admitted file that is not running is left where it lies.
  void leaveAll();

  FileWork& work_;
  Logger& log_;
  std::function<SchedulerSettings()> settings_;
  Clock wall_;
  const Options options_;
  std::function<void()> changed_;

  mutable std::mutex mu_;  // every field below
  std::condition_variable_any wake_;      // the loop: new names, results, timers, stop
  std::condition_variable_any jobReady_;  // the workers
  std::condition_variable_any idleCv_;    // waitIdle
  SchedulerSettings cur_;  // read at the top of each loop pass
  Steady::time_point manualNow_{};
  bool kicked_ = false;       // something for the loop to look at
  bool loopWaiting_ = false;  // the loop sleeps (tests wait for it)
  bool changedFlag_ = false;  // state or counts changed since the last report
  std::vector<std::pair<Priority, std::string>> pendingLog_;  // log lines, written with mu_ let go
  uint64_t nextSeq_ = 1;
  std::map<uint64_t, Entry> entries_;
  std::map<std::string, uint64_t> byName_;  // inbox path → entry
  std::deque<uint64_t> queued_;             // not yet admitted, arrival order
  std::set<uint64_t> ready_;                // complete, waiting for a worker: arrival order
  std::deque<uint64_t> failing_;            // to be filed as failed by the next worker
  std::set<std::pair<Steady::time_point, uint64_t>> timers_;
  std::deque<Job> jobs_;  // handed to workers, not yet taken
  int running_ = 0;       // jobs taken by workers (files and probes)
  int filesRunning_ = 0;
  int64_t offeredAgain_ = 0;  // entries with countedAgain set
  bool stopping_ = false;
  DeviceGate gate_;
  std::deque<std::pair<Steady::time_point, uint64_t>> held_;  // by awaySince
  DeviceState device_ = DeviceState::Unknown;
  TimePoint deviceSince_{};
  std::string deviceError_;

  std::vector<std::jthread> workers_;  // started up to maxConcurrent, joined by stop()
  std::jthread loop_;
  std::stop_source stopSource_;
  // The loop's last pass, in steady-clock ticks: read without mu_ (the loop
  // may be stuck holding it).
  std::atomic<Steady::rep> heartbeat_{0};
};

}  // namespace tesmora
