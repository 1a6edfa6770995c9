// The scheduler's decisions, with a manual clock and a scripted FileWork: one
// entry per name, arrival order, the pool bound, the device gate with its
// probes and its time limit, the readiness limit, and a stop with work in
// every state. The Pipeline's own turns are in agent_pipeline_test.cpp; the
// real program in tests/e2e/scheduler_test.cpp.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/scheduler.h"
#include "support/agent_process.h"
#include "support/temp_dir.h"

namespace tesmora {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::TempDir;

struct FakeRun : FileRun {
  std::string name;
  int looks = 0;
};

// Scripted work: each name's steps in order (Done once they run out), looks
// needed until ready, and work that can be held until released or stopped.
class Script : public FileWork {
 public:
  std::unique_ptr<FileRun> admit(const std::string& inboxPath) override { return make(inboxPath); }
  std::unique_ptr<FileRun> admitRecovered(const std::string& path) override { return make(path); }
  Look lookReady(FileRun& base) override {
    auto& run = static_cast<FakeRun&>(base);
    std::lock_guard lock(mu);
    const int needed = looksNeeded.contains(run.name) ? looksNeeded[run.name] : 2;
    const int empty = emptyLooks.contains(run.name) ? emptyLooks[run.name] : 0;
    ++run.looks;
    ++looks[run.name];
    if (empty < 0 || run.looks <= empty) return Look::Empty;
    return needed >= 0 && run.looks >= needed ? Look::Ready : Look::NotYet;
  }
  Step work(FileRun& base, std::stop_token stop) override {
    auto& run = static_cast<FakeRun&>(base);
    std::unique_lock lock(mu);
    worked.push_back(run.name);
    ++inFlight;
    mostInFlight = std::max(mostInFlight, inFlight);
    changed.notify_all();
    changed.wait(lock, stop, [&] { return !held.contains(run.name); });
    --inFlight;
    if (stop.stop_requested()) {
      events.push_back("stopped in flight " + run.name);
      return Step{};
    }
    Step step;
    if (auto& steps = script[run.name]; !steps.empty()) {
      step = steps.front();
      steps.pop_front();
    }
    return step;
  }
  Step giveUp(FileRun& base, const std::string& reason) override {
    std::lock_guard lock(mu);
    events.push_back("failed " + static_cast<FakeRun&>(base).name + ": " + reason);
    Step step;
    if (auto& steps = giveUpScript[static_cast<FakeRun&>(base).name]; !steps.empty()) {
      step = steps.front();
      steps.pop_front();
    }
    return step;
  }
  void leave(FileRun& base, const std::string& step) override {
    std::lock_guard lock(mu);
    events.push_back("left " + static_cast<FakeRun&>(base).name + " (" + step + ")");
  }
  Probe probe(std::stop_token, const std::string& lookupKey) override {
    std::lock_guard lock(mu);
    probeKeys.push_back(lookupKey);
    ++probes;
    if (probesReady || (probesUntilReady > 0 && --probesUntilReady == 0)) return Probe{};
    return Probe{DeviceState::Unreachable, "connect: connection refused", "POS terminal not ready: refused"};
  }

  // Waits (real time) until name is in flight.
  bool waitInFlight(const std::string& name) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 5s, [&] { return std::count(worked.begin(), worked.end(), name) > 0 && inFlight > 0; });
  }
  // Waits (real time) until n files are in flight at once.
  bool waitInFlightCount(int n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 5s, [&] { return inFlight >= n; });
  }
  void release(const std::string& name) {
    std::lock_guard lock(mu);
    held.erase(name);
    changed.notify_all();
  }
  std::vector<std::string> snapshot(const std::vector<std::string>& v) {
    std::lock_guard lock(mu);
    return v;
  }

  std::mutex mu;
  std::condition_variable_any changed;
  std::vector<std::string> probeKeys;  // the lookup key each probe was given
  std::map<std::string, std::deque<Step>> script;
  std::map<std::string, std::deque<Step>> giveUpScript;  // what giveUp answers (Done once they run out)
  std::map<std::string, int> looksNeeded;  // -1: never ready
  std::map<std::string, int> emptyLooks;   // the first looks that find it empty; -1: always
  std::map<std::string, int> looks;
  std::set<std::string> held;
  std::vector<std::string> worked;
  std::vector<std::string> events;
  int inFlight = 0;
  int mostInFlight = 0;
  int probes = 0;
  int probesUntilReady = 0;  // the probe that answers ready (0: never)
  bool probesReady = false;  // every probe answers ready

 private:
  std::unique_ptr<FileRun> make(const std::string& path) {
    auto run = std::make_unique<FakeRun>();
    run->name = path.substr(path.rfind('/') + 1);
    return run;
  }
};

Step away() {
  Step s;
  s.kind = Step::Kind::DeviceAway;
  s.reason = "POS terminal not ready: status request failed: refused";
  s.device = DeviceState::Unreachable;
  s.deviceError = "status request failed: refused";
  return s;
}

Step retryAfter(std::chrono::milliseconds d) {
  Step s;
  s.kind = Step::Kind::Retry;
  s.delay = d;
  return s;
}

struct Harness {
  explicit Harness(SchedulerSettings s = {}, bool start = true)
      : settings(s), log("", false, false, std::fopen(dir.file("log").c_str(), "a")) {
    Scheduler::Options o;
    o.manualClock = true;
    scheduler = std::make_unique<Scheduler>(work, log, [this] { return settings; }, systemNow, o);
    if (start) {
      EXPECT_TRUE(scheduler->start());
    }
  }
  void offer(std::initializer_list<const char*> names) {
    for (const char* n : names) scheduler->offer(std::string("/inbox/") + n);
  }
  // Moves the clock in steps of `step` until idle or `limit` has passed.
  void runFor(std::chrono::milliseconds limit, std::chrono::milliseconds step = 500ms) {
    for (auto t = 0ms; t < limit && !scheduler->idle(); t += step) scheduler->TEST_advance(step);
  }
  std::string logText() { return dir.readFile("log"); }

  SchedulerSettings settings;
  TempDir dir;
  Logger log;
  Script work;
  std::unique_ptr<Scheduler> scheduler;
};

TEST(Scheduler, OneEntryPerNameInArrivalOrderAndANewFileUnderARunningNameRunsAfterIt) {
  Harness h({}, false);
  // Offered again while still queued (here: before the loop takes any in).
  h.offer({"b.inp", "a.inp", "b.inp", "c.inp", "a.inp"});
  ASSERT_TRUE(h.scheduler->start());
  h.runFor(10s);
  EXPECT_EQ(h.work.worked, (std::vector<std::string>{"b.inp", "a.inp", "c.inp"}));

  // A new file under a name whose run is going: offered again once it ends.
  h.work.held.insert("d.inp");
  h.offer({"d.inp"});
  h.scheduler->TEST_advance(500ms, false);
  ASSERT_TRUE(h.work.waitInFlight("d.inp"));
  h.offer({"d.inp", "d.inp"});
  h.work.release("d.inp");
  h.runFor(10s);
  EXPECT_EQ(std::count(h.work.worked.begin(), h.work.worked.end(), "d.inp"), 2);
  EXPECT_TRUE(h.scheduler->idle());
}

TEST(Scheduler, NeverMoreFilesInFlightThanMaxConcurrentNorMoreWorkers) {
  for (int most : {1, 3}) {
    SCOPED_TRACE(most);
    Harness h({most, 60});
    for (int i = 0; i < 12; ++i) {
      const std::string n = "f" + std::to_string(i) + ".inp";
      h.work.held.insert(n);
      h.scheduler->offer("/inbox/" + n);
    }
    h.scheduler->TEST_advance(500ms, false);
    // The pool fills up first (a release before then would let fewer than
    // `most` be in flight at once), then they go one at a time, in arrival
    // order, as each is taken.
    ASSERT_TRUE(h.work.waitInFlightCount(most));
    for (int i = 0; i < 12; ++i) {
      const std::string n = "f" + std::to_string(i) + ".inp";
      ASSERT_TRUE(h.work.waitInFlight(n)) << n;
      h.work.release(n);
    }
    ASSERT_TRUE(h.scheduler->waitIdle(5s));
    EXPECT_EQ(h.work.worked.size(), 12u);
    EXPECT_EQ(h.work.mostInFlight, most);
    EXPECT_LE(h.scheduler->TEST_workers(), most);
  }
}

TEST(Scheduler, TheDeviceIsUnknownUntilAStepHasTalkedToIt) {
  Harness h;
  EXPECT_EQ(h.scheduler->state().device, DeviceState::Unknown);
  h.work.script["quiet.inp"] = {Step{}};  // filed without a word with the device
  h.offer({"quiet.inp"});
  h.runFor(5s);
  EXPECT_EQ(h.scheduler->state().device, DeviceState::Unknown);
  Step answered;
  answered.device = DeviceState::Ready;
  h.work.script["sent.inp"] = {answered};
  h.offer({"sent.inp"});
  h.runFor(5s);
  EXPECT_EQ(h.scheduler->state().device, DeviceState::Ready);
  EXPECT_NE(h.scheduler->state().deviceSince, TimePoint{});
}

TEST(Scheduler, ADeviceAwayHoldsEveryFileProbesWithGrowingPausesAndSendsInArrivalOrderWhenBack) {
  Harness h({1, 60});
  h.work.script["a.inp"] = {away()};
  h.work.probesUntilReady = 4;  // refused at 1 s, 2 s, 4 s; ready at the 8 s pause
  h.offer({"a.inp"});
  h.scheduler->TEST_advance(500ms);
  ASSERT_EQ(h.work.snapshot(h.work.worked), std::vector<std::string>{"a.inp"});
  h.offer({"b.inp", "c.inp"});

  auto state = h.scheduler->state();
  EXPECT_EQ(state.device, DeviceState::Unreachable);
  EXPECT_EQ(state.deviceError, "status request failed: refused");

  // Nothing else goes to the device while the gate is closed; only probes.
  std::vector<int> probedAt;  // in whole seconds after the gate closed
  for (int ms = 500; ms <= 16000; ms += 500) {
    const int before = h.work.probes;
    h.scheduler->TEST_advance(500ms);
    if (h.work.probes != before) probedAt.push_back(ms / 1000);
    if (h.work.worked.size() > 1) break;
  }
  EXPECT_EQ(probedAt, (std::vector<int>{1, 3, 7, 15}));  // pauses 1, 2, 4, 8 s
  h.runFor(5s);
  EXPECT_EQ(h.work.worked, (std::vector<std::string>{"a.inp", "a.inp", "b.inp", "c.inp"}));
  EXPECT_EQ(h.scheduler->state().device, DeviceState::Ready);
  const std::string log = h.logText();
  EXPECT_NE(log.find("Device unreachable: status request failed: refused - 1 file(s) waiting"), std::string::npos) << log;
  EXPECT_NE(log.find("Device ready again after 15s - sending 3 waiting file(s)"), std::string::npos) << log;
}

TEST(Scheduler, FilesHeldLongerThanDeviceWaitMinutesGoToTheErrorFolderWithTheirReason) {
  Harness h({1, 1});
  h.work.script["a.inp"] = {away()};
  h.offer({"a.inp", "b.inp"});
  h.scheduler->TEST_advance(500ms);
  h.scheduler->TEST_advance(30s);
  h.offer({"c.inp"});  // held from the moment it is complete: 30.5 s later
  h.scheduler->TEST_advance(500ms);
  h.scheduler->TEST_advance(30s);
  std::vector<std::string> failed = h.work.snapshot(h.work.events);
  std::sort(failed.begin(), failed.end());
  EXPECT_EQ(failed, (std::vector<std::string>{"failed a.inp: POS terminal not ready: refused",
                                              "failed b.inp: POS terminal not ready: refused"}));
  h.scheduler->TEST_advance(31s);
  EXPECT_EQ(h.work.snapshot(h.work.events).size(), 3u);
  EXPECT_EQ(h.work.worked, std::vector<std::string>{"a.inp"});  // nothing else went to the device
  EXPECT_TRUE(h.scheduler->idle());
}

// A device that answers its status and then fails every file (a refused
// PIN, a connection refused after a good status): each probe opens the gate,
// the file fails again. Its wait is not reset by the gate opening, and its
// sends come ever further apart.
TEST(Scheduler, AFileThatKeepsFindingTheDeviceAwayEndsAfterDeviceWaitMinutesWithFewSends) {
  Harness h({1, 1});
  Step refused = away();
  refused.reason = "PIN unlock failed: PIN unlock failed (HTTP 400): Invalid PIN code";
  refused.device = DeviceState::NotReady;
  h.work.script["a.inp"] = std::deque<Step>(500, refused);
  h.work.probesReady = true;
  h.offer({"a.inp"});
  std::vector<int> sentAt;  // in whole seconds
  for (int ms = 500; ms <= 90000 && !h.scheduler->idle(); ms += 500) {
    const size_t before = h.work.worked.size();
    h.scheduler->TEST_advance(500ms);
    if (h.work.snapshot(h.work.worked).size() != before) sentAt.push_back(ms / 1000);
  }
  EXPECT_EQ(h.work.snapshot(h.work.events),
            std::vector<std::string>{"failed a.inp: " + refused.reason});
  // Pauses of 1, 2, 4, 8, 16, 32 s between the sends; the file ends at 60 s.
  EXPECT_EQ(sentAt, (std::vector<int>{0, 1, 3, 7, 15, 31}));
  EXPECT_TRUE(h.scheduler->idle());
}

TEST(Scheduler, ProbesAskTheFailedLookupAndANewFileBringsTheNextProbeForward) {
  Harness h({1, 60});
  Step lookup = away();
  lookup.reason = "Not sent: the idempotency lookup failed: lookup returned status 504";
  lookup.lookupKey = "K1";
  Step through;  // archived: the device answered as it should
  through.device = DeviceState::Ready;
  h.work.script["a.inp"] = {lookup, through};
  h.offer({"a.inp"});
  h.runFor(40s);  // probes at 1, 3, 7, 15, 31 s: the pause is 32 s now
  ASSERT_EQ(h.work.probes, 5);
  EXPECT_EQ(h.work.snapshot(h.work.probeKeys), std::vector<std::string>(5, "K1"));

  // A file dropped while the gate is closed: probed within 5 s of the last
  // probe, not after the 32 s pause.
  h.scheduler->TEST_advance(2s);
  h.offer({"b.inp"});
  int waited = 0;
  while (h.work.probes == 5 && waited < 40000) {
    h.scheduler->TEST_advance(500ms);
    waited += 500;
  }
  EXPECT_LE(waited, 5000);

  // Open again, and a file got through: the next closing probes after 1 s
  // again, and asks no lookup but its own.
  h.work.probesReady = true;
  h.runFor(70s);
  EXPECT_EQ(std::count(h.work.worked.begin(), h.work.worked.end(), "a.inp"), 2);
  h.work.script["c.inp"] = {away()};
  h.work.probesReady = false;
  h.work.probesUntilReady = 1;
  const int probesBefore = h.work.probes;
  h.offer({"c.inp"});
  h.scheduler->TEST_advance(500ms);
  h.scheduler->TEST_advance(1s);
  EXPECT_EQ(h.work.probes, probesBefore + 1);
  EXPECT_EQ(h.work.snapshot(h.work.probeKeys).back(), "");
}

TEST(Scheduler, AFileDroppedAgainUnderARunningNameCountsAsWaiting) {
  Harness h({1, 60});
  h.work.held.insert("a.inp");
  const std::string a = h.dir.file("a.inp");
  h.scheduler->offer(a);
  h.offer({"b.inp"});
  h.scheduler->TEST_advance(500ms, false);
  ASSERT_TRUE(h.work.waitInFlight("a.inp"));
  h.scheduler->offer(a);  // an event of the file the run has: no file stands there
  EXPECT_EQ(h.scheduler->state().waiting, 1);
  h.dir.writeFile("a.inp", "the ERP's next file");
  h.scheduler->offer(a);
  h.scheduler->offer(a);
  const SchedulerState s = h.scheduler->state();
  EXPECT_EQ(s.running, 1);
  EXPECT_EQ(s.waiting, 2);  // b.inp, and the new a.inp
  h.work.release("a.inp");
  h.runFor(10s);
  EXPECT_EQ(h.scheduler->state().waiting, 0);
}

TEST(Scheduler, AFileNeverCompleteGoesToTheErrorFolderAfterThirtySeconds) {
  Harness h;
  h.work.looksNeeded["slow.inp"] = -1;
  h.offer({"slow.inp"});
  h.runFor(29s);
  EXPECT_TRUE(h.work.events.empty());
  h.runFor(2s);
  EXPECT_EQ(h.work.events, std::vector<std::string>{"failed slow.inp: File not ready after timeout"});
  EXPECT_TRUE(h.work.worked.empty());
}

// A file whose move to the error folder failed (a full disk) is given up
// again after the pause, also while the device is away: moving needs no device.
TEST(Scheduler, AGiveUpThatCouldNotMoveTheFileIsTriedAgainAfterItsPause) {
  Harness h({1, 60});
  h.work.looksNeeded["slow.inp"] = -1;
  h.work.giveUpScript["slow.inp"] = {retryAfter(60s)};
  h.work.script["away.inp"] = {away()};
  h.offer({"away.inp", "slow.inp"});
  h.runFor(31s);
  const std::vector<std::string> once = {"failed slow.inp: File not ready after timeout"};
  EXPECT_EQ(h.work.snapshot(h.work.events), once);
  for (auto t = 0s; t < 55s; ++t) h.scheduler->TEST_advance(1s);
  EXPECT_EQ(h.work.snapshot(h.work.events), once);
  for (auto t = 0s; t < 10s; ++t) h.scheduler->TEST_advance(1s);
  EXPECT_EQ(h.work.snapshot(h.work.events),
            (std::vector<std::string>{once[0], "failed slow.inp: File not ready after timeout"}));
}

// A writer that creates the file and writes it a moment later: the file is not
// held a whole look longer for the empty first look; a file that stays empty
// falls back to the ordinary pace.
TEST(Scheduler, AFileEmptyAtItsFirstLookIsLookedAtAgainSoon) {
  Harness h;
  h.work.emptyLooks["late.inp"] = 1;
  h.work.looksNeeded["late.inp"] = 3;  // empty, content, the same content
  h.work.emptyLooks["never.inp"] = -1;
  h.offer({"late.inp", "never.inp"});
  h.scheduler->TEST_advance(0ms);
  h.scheduler->TEST_advance(50ms);
  h.scheduler->TEST_advance(450ms);
  EXPECT_TRUE(h.work.snapshot(h.work.worked).empty());
  h.scheduler->TEST_advance(50ms);
  EXPECT_EQ(h.work.snapshot(h.work.worked), std::vector<std::string>{"late.inp"});
  h.runFor(10s, 50ms);
  EXPECT_LE(h.work.looks["never.inp"], 1 + 10 + 19);  // 50 ms apart for its first 500 ms only
  EXPECT_GE(h.work.looks["never.inp"], 1 + 9);
}

TEST(Scheduler, RetryPausesAreTimersThatHoldNoWorker) {
  Harness h({1, 60});
  h.work.script["a.inp"] = {retryAfter(10s)};
  h.offer({"a.inp", "b.inp"});
  h.runFor(2s);
  // b went on during a's pause; a comes back when the pause has passed.
  EXPECT_EQ(h.work.worked, (std::vector<std::string>{"a.inp", "b.inp"}));
  h.runFor(20s);
  EXPECT_EQ(h.work.worked, (std::vector<std::string>{"a.inp", "b.inp", "a.inp"}));
}

TEST(Scheduler, AStopEndsEveryWaitAtOnceAndLeavesEveryFileWhereItLies) {
  Harness h({1, 60});
  h.work.looksNeeded["writer.inp"] = -1;  // its writer never finishes
  h.work.script["retry.inp"] = {retryAfter(60s)};
  h.work.held.insert("flight.inp");
  h.offer({"writer.inp", "retry.inp", "flight.inp"});
  h.scheduler->TEST_advance(500ms, false);
  ASSERT_TRUE(h.work.waitInFlight("flight.inp"));
  h.offer({"queued.inp"});  // taken in, behind a worker that is busy
  h.scheduler->TEST_advance(0ms, false);

  h.scheduler->stop();

  std::vector<std::string> events = h.work.events;
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"left queued.inp (waiting until the file is complete)",
                                              "left retry.inp (waiting to retry)",
                                              "left writer.inp (waiting until the file is complete)",
                                              "stopped in flight flight.inp"}));
  EXPECT_EQ(h.work.worked, (std::vector<std::string>{"retry.inp", "flight.inp"}));
}

// The service manager's watchdog is fed from the heartbeat: the loop beats
// while idle (real clock), and stops beating while it is stuck in a step.
TEST(Scheduler, TheHeartbeatGoesOnWhileIdleAndStopsWhileTheLoopIsStuck) {
  struct StuckAdmit : Script {
    std::unique_ptr<FileRun> admit(const std::string& path) override {
      {
        std::unique_lock lock(mu);
        stuck = true;
        changed.notify_all();
        changed.wait(lock, [&] { return freed; });
      }
      return Script::admit(path);
    }
    bool stuck = false;
    bool freed = false;
  } work;
  Logger log("", false, false, nullptr);
  Scheduler::Options o;
  o.heartbeat = 10ms;
  Scheduler scheduler(work, log, [] { return SchedulerSettings{}; }, systemNow, o);
  EXPECT_EQ(scheduler.lastHeartbeat(), Scheduler::Steady::time_point{});
  ASSERT_TRUE(scheduler.start());
  ASSERT_TRUE(eventually([&] { return scheduler.lastHeartbeat() != Scheduler::Steady::time_point{}; }));
  const auto idle = scheduler.lastHeartbeat();
  EXPECT_TRUE(eventually([&] { return scheduler.lastHeartbeat() > idle; })) << "no beat while idle";

  scheduler.offer("/inbox/a.inp");
  {
    std::unique_lock lock(work.mu);
    ASSERT_TRUE(work.changed.wait_for(lock, 5s, [&] { return work.stuck; }));
  }
  const auto stuck = scheduler.lastHeartbeat();
  std::this_thread::sleep_for(100ms);  // ten beats' time
  EXPECT_EQ(scheduler.lastHeartbeat(), stuck);

  {
    std::lock_guard lock(work.mu);
    work.freed = true;
    work.changed.notify_all();
  }
  EXPECT_TRUE(eventually([&] { return scheduler.lastHeartbeat() > stuck; }));
  scheduler.stop();
}

}  // namespace
}  // namespace tesmora

namespace tesmora {
namespace {

// The gate's probe schedule alone, on a clock of the test's own.
TEST(DeviceGate, ProbesBackOffUntilAFileGetsThroughAndANewFileBringsOneForward) {
  using std::chrono::milliseconds;
  DeviceGate gate(DeviceGate::Options{1000ms, 60000ms, 5000ms});
  const DeviceGate::Steady::time_point t0{};
  auto at = [&](int ms) { return t0 + milliseconds(ms); };
  // Probe at the given time; the time of the next one after it failed.
  auto probeFails = [&](int ms) {
    EXPECT_TRUE(gate.takeProbe(at(ms)));
    EXPECT_FALSE(gate.takeProbe(at(ms)));  // one at a time
    gate.probeFailed(at(ms), "");
    return static_cast<int>((*gate.nextProbe() - t0) / milliseconds(1));
  };

  EXPECT_TRUE(gate.close(at(0), "away", ""));
  EXPECT_FALSE(gate.close(at(10), "again", "K"));  // closed already: the reason stays, the key is taken
  EXPECT_EQ(gate.reason(), "away");
  EXPECT_EQ(gate.lookupKey(), "K");
  EXPECT_FALSE(gate.takeProbe(at(999)));
  EXPECT_EQ(probeFails(1000), 3000);
  EXPECT_EQ(probeFails(3000), 7000);
  gate.fileArrived(at(4000));  // at most one probe every 5 s: 8 s, not 4 s
  EXPECT_EQ(*gate.nextProbe(), at(7000));
  EXPECT_EQ(probeFails(7000), 15000);
  gate.fileArrived(at(9000));
  EXPECT_EQ(*gate.nextProbe(), at(12000));
  EXPECT_EQ(gate.open(at(12500)), milliseconds(12500));
  EXPECT_EQ(gate.lookupKey(), "");

  // Closed again with no file through meanwhile: the pause goes on growing.
  gate.close(at(13000), "away", "");
  EXPECT_EQ(*gate.nextProbe(), at(13000 + 16000));
  gate.open(at(29000));
  gate.fileGotThrough();
  gate.close(at(30000), "away", "");
  EXPECT_EQ(*gate.nextProbe(), at(31000));
}

}  // namespace
}  // namespace tesmora
