// File intake: ignore patterns, the ready wait, the scans, recovery and the
// inbox notifier. Runs are observed through the agent's run handler.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/pipeline.h"
#include "agent/readiness_watch.h"
#include "agent/run_set.h"
#include "common/files.h"
#include "common/paths.h"
#include "support/temp_dir.h"

namespace tesmora {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// An agent over a temp folder whose runs only record the paths handed over.
class Intake {
 public:
  explicit Intake(std::vector<std::string> ignore = {"FDIS.INP", "BRISA*.INP", "ZIZV.INP", "Z_KRAJ.INP"},
                  int64_t pollInterval = 3600)
      : agent(dir.file("config.ini"), Status{}) {
    auto cfg = std::make_shared<Config>();
    cfg->WatchDir = dir.path() + "//inbox/.";  // runs must get the cleaned spelling
    cfg->ProcessingDir = dir.file("processing");
    cfg->IgnoreFiles = std::move(ignore);
    cfg->PollInterval = pollInterval;
    cfg->LogFilePath = dir.file("agent.log");
    agent.setConfig(cfg);
    agent.setupLogging();
    agent.TEST_setRunHandler([this](const std::string& path) {
      std::lock_guard lock(mu);
      runs.push_back(path);
    });
    (void)makeDirs(inbox());
    (void)makeDirs(cfg->ProcessingDir);
  }
  ~Intake() { agent.TEST_waitForRuns(5s); }

  std::string inbox() const { return dir.file("inbox"); }
  std::string inboxFile(const std::string& name) const { return joinPath(inbox(), name); }

  std::vector<std::string> started() {
    std::lock_guard lock(mu);
    return runs;
  }
  // Waits until at least n runs were handed over (or 5 s pass).
  std::vector<std::string> awaitRuns(size_t n) {
    for (int i = 0; i < 100 && started().size() < n; ++i) std::this_thread::sleep_for(50ms);
    return started();
  }
  std::string log() { return readFile(dir.file("agent.log")).value_or(""); }

  TempDir dir;
  Agent agent;
  std::mutex mu;
  std::vector<std::string> runs;
};

void setAge(const std::string& path, std::chrono::seconds age) {
  auto t = std::chrono::system_clock::now() - age;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

TEST(WaitForFileReady, WaitsForContentThatStopsChanging) {
  Intake in;
  const std::string path = in.dir.writeFile("f.inp", "");

  // Empty first, filled later: ready only once filled.
  std::atomic<bool> filled = false;
  std::jthread filler([&] {
    std::this_thread::sleep_for(1200ms);
    std::ofstream(path) << "content";
    filled = true;
  });
  EXPECT_TRUE(waitForFileReady(path, {}));
  EXPECT_TRUE(filled);
  filler.join();

  // Growing every 200 ms: never the same size at two looks 500 ms apart.
  std::atomic<bool> grown = false;
  std::jthread grower([&] {
    for (int i = 0; i < 8; ++i) {
      std::ofstream(path, std::ios::app) << "more content\n";
      std::this_thread::sleep_for(200ms);
    }
    grown = true;
  });
  EXPECT_TRUE(waitForFileReady(path, {}));
  EXPECT_TRUE(grown);
}

// Many files wait in the one watch thread at once, each by its own rule.
TEST(ReadinessWatch, HandsEachFileOnWhenItsWaitEnds) {
  TempDir dir;
  std::stop_source stop;
  ReadinessWatch watch(stop.get_token(), 3s);
  std::mutex mu;
  std::map<std::string, std::pair<bool, std::chrono::steady_clock::time_point>> ended;
  auto add = [&](const std::string& name) {
    ASSERT_TRUE(watch.add(dir.file(name), [&, name](bool ready) {
      std::lock_guard lock(mu);
      ended[name] = {ready, std::chrono::steady_clock::now()};
    }));
  };
  const auto t0 = std::chrono::steady_clock::now();
  dir.writeFile("whole.inp", "content");
  dir.writeFile("empty.inp", "");
  dir.writeFile("growing.inp", "a");
  dir.writeFile("filled-late.inp", "");
  dir.writeFile("filled-soon.inp", "");
  for (const char* name : {"whole.inp", "empty.inp", "growing.inp", "filled-late.inp", "filled-soon.inp", "missing.inp"}) {
    add(name);
  }
  for (int i = 0; i < 8; ++i) {  // grows for 1.6 s
    std::ofstream(dir.file("growing.inp"), std::ios::app) << "more\n";
    if (i == 0) std::ofstream(dir.file("filled-soon.inp")) << "content";
    if (i == 3) std::ofstream(dir.file("filled-late.inp")) << "content";
    std::this_thread::sleep_for(200ms);
  }
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lock(mu);
      if (ended.size() == 6) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(ended.size(), 6u);
  auto at = [&](const char* name) { return ended[name].second - t0; };
  EXPECT_TRUE(ended["whole.inp"].first);
  EXPECT_GE(at("whole.inp"), 450ms);  // two looks, 500 ms apart
  EXPECT_LT(at("whole.inp"), 1500ms);
  // Empty at the first look, filled at once after it: the first look that saw
  // content starts the two looks, not the next half-second look.
  EXPECT_TRUE(ended["filled-soon.inp"].first);
  EXPECT_GE(at("filled-soon.inp"), 450ms);
  EXPECT_LT(at("filled-soon.inp"), 900ms);
  EXPECT_TRUE(ended["filled-late.inp"].first);
  EXPECT_GE(at("filled-late.inp"), 1200ms);
  EXPECT_TRUE(ended["growing.inp"].first);
  EXPECT_GE(at("growing.inp"), 1600ms);
  for (const char* name : {"empty.inp", "missing.inp"}) {
    EXPECT_FALSE(ended[name].first) << name;
    EXPECT_GE(at(name), 2900ms) << name;  // the time limit
  }
}

TEST(ReadinessWatch, AStopHandsOnEveryWaitingFileAtOnceAndEveryLaterOne) {
  TempDir dir;
  std::stop_source stop;
  ReadinessWatch watch(stop.get_token());
  std::atomic<int> notReady = 0;
  auto done = [&](bool ready) {
    if (!ready) ++notReady;
  };
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(watch.add(dir.writeFile("f" + std::to_string(i) + ".inp", ""), done));
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(notReady, 0);
  stop.request_stop();
  for (int i = 0; i < 40 && notReady < 20; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(notReady, 20);
  EXPECT_TRUE(watch.add(dir.writeFile("late.inp", "content"), done));
  EXPECT_EQ(notReady, 21);
}

TEST(RunSet, ReusesAThreadAndCountsHoldsAsRunning) {
  auto set = RunSet::create();
  std::mutex mu;
  std::vector<std::thread::id> ids;
  auto runOne = [&] {
    std::function<void()> job = [&] {
      std::lock_guard lock(mu);
      ids.push_back(std::this_thread::get_id());
    };
    ASSERT_EQ(set->start(job), 0);
    ASSERT_TRUE(set->waitFor(5s));
  };
  runOne();
  runOne();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], ids[1]);  // the second job ran on the thread the first left waiting

  // A hold keeps the set busy until it is gone, with no thread at all.
  auto hold = set->hold();
  EXPECT_EQ(set->running(), 1);
  EXPECT_FALSE(set->waitFor(100ms));
  hold.reset();
  EXPECT_TRUE(set->waitFor(0ms));

  // Many jobs at once: each runs once, on threads old and new.
  std::atomic<int> ran = 0;
  std::atomic<bool> go = false;
  for (int i = 0; i < 50; ++i) {
    std::function<void()> job = [&] {
      while (!go) std::this_thread::sleep_for(1ms);
      ++ran;
    };
    ASSERT_EQ(set->start(job), 0);
  }
  EXPECT_EQ(set->running(), 50);
  go = true;
  ASSERT_TRUE(set->waitFor(5s));
  EXPECT_EQ(ran, 50);
}

TEST(ProcessExistingFiles, StartsFilesOfAnySuffixCaseInOrderSkippingIgnoredOnes) {
  Intake in;
  for (const char* name : {"b.inp", "a.inp", "C.INP", "A.INP", "mixed.Inp", "notes.txt", "Z_KRAJ.INP", "fdis.inp"}) {
    in.dir.writeFile(std::string("inbox/") + name, "x");
  }
  in.agent.TEST_processExistingFiles();
  in.agent.TEST_waitForRuns(5s);
  EXPECT_EQ(in.started(), (std::vector<std::string>{in.inboxFile("A.INP"), in.inboxFile("C.INP"),
                                                     in.inboxFile("a.inp"), in.inboxFile("b.inp"),
                                                     in.inboxFile("mixed.Inp")}));
  // The count includes the ignored files.
  EXPECT_NE(in.log().find("Found 7 existing files to process"), std::string::npos) << in.log();
}

TEST(ProcessExistingFiles, StartsNothingOnceTheAgentIsStopping) {
  Intake in;
  in.dir.writeFile("inbox/a.inp", "x");
  std::stop_source stop;
  stop.request_stop();
  in.agent.TEST_processExistingFiles(stop.get_token());
  in.agent.TEST_waitForRuns(5s);
  EXPECT_TRUE(in.started().empty());
  EXPECT_TRUE(pathExists(in.inboxFile("a.inp")));
}

TEST(HandleWatcherOverflow, ScansTheInboxAtOnce) {
  Intake in;
  in.dir.writeFile("inbox/lost.inp", "x");
  in.dir.writeFile("inbox/ZIZV.INP", "x");
  in.agent.TEST_handleWatcherOverflow();
  EXPECT_EQ(in.awaitRuns(1), std::vector<std::string>{in.inboxFile("lost.inp")});
}

TEST(PeriodicScan, HandsOverEverySettledFileStillInTheInbox) {
  Intake in({"Z_KRAJ.INP"}, 1);
  in.dir.writeFile("inbox/fresh.inp", "x");
  for (const char* name : {"old.inp", "mixed.Inp", "Z_KRAJ.INP", "FDIS.INP"}) {
    setAge(in.dir.writeFile(std::string("inbox/") + name, "x"), 10s);
  }
  std::stop_source stop;
  std::jthread scan([&] { in.agent.TEST_periodicScan(stop.get_token()); });
  // First tick: the settled files; fresh.inp is younger than 2 s. (Each run
  // has a thread of its own, so they may report in either order.)
  auto first = in.awaitRuns(2);
  std::sort(first.begin(), first.end());
  ASSERT_EQ(first, (std::vector<std::string>{in.inboxFile("mixed.Inp"), in.inboxFile("old.inp")}));
  // The runs here leave the files where they are, as a failed hand-over
  // would: later ticks offer them again, and fresh.inp once it has settled.
  auto runs = in.awaitRuns(7);
  stop.request_stop();
  scan.join();
  EXPECT_GE(std::count(runs.begin(), runs.end(), in.inboxFile("old.inp")), 2);
  EXPECT_GE(std::count(runs.begin(), runs.end(), in.inboxFile("fresh.inp")), 1);
  EXPECT_EQ(std::count(runs.begin(), runs.end(), in.inboxFile("Z_KRAJ.INP")), 0);
  EXPECT_EQ(std::count(runs.begin(), runs.end(), in.inboxFile("FDIS.INP")), 0);
  EXPECT_NE(in.log().find("Periodic scan found file: old.inp"), std::string::npos);
}

TEST(PeriodicScan, DisabledByANonPositiveInterval) {
  Intake in({}, 0);
  setAge(in.dir.writeFile("inbox/a.inp", "x"), 10s);
  in.agent.TEST_periodicScan(std::stop_token{});  // returns at once instead of ticking
  EXPECT_TRUE(in.started().empty());
  EXPECT_NE(in.log().find("Periodic backup scan disabled (PollInterval <= 0)"), std::string::npos);
}

TEST(RecoverProcessingFiles, ProcessesFilesWhereTheyLieAndTakesInThoseOfAnEarlierFolder) {
  Intake in;
  in.dir.writeFile("processing/a.inp", "recovered");
  in.dir.writeFile("processing/B.Inp", "b");
  in.dir.writeFile("processing/note.txt", "stays");
  in.dir.writeFile("processing/Z_KRAJ.INP", "an ignored name");
  in.dir.writeFile("earlier/c.inp", "left in the folder of an earlier configuration");
  in.dir.writeFile("processing-folders.txt", in.dir.file("earlier") + "\n");

  in.agent.TEST_recoverProcessingFiles();

  // Recovered files keep their name (their idempotency key depends on it) and
  // are processed from the processing folder.
  auto runs = in.awaitRuns(3);
  std::sort(runs.begin(), runs.end());
  const std::string processing = in.dir.file("processing");
  EXPECT_EQ(runs, (std::vector<std::string>{processing + "/B.Inp", processing + "/a.inp", processing + "/c.inp"}));
  EXPECT_EQ(in.dir.readFile("processing/c.inp"), "left in the folder of an earlier configuration");
  EXPECT_EQ(in.dir.readFile("inbox/Z_KRAJ.INP"), "an ignored name");
  EXPECT_TRUE(pathExists(in.dir.file("processing/note.txt")));
  // Emptied, the earlier folder is no longer remembered.
  EXPECT_EQ(in.dir.readFile("processing-folders.txt").find("earlier"), std::string::npos);
  EXPECT_NE(in.log().find("Recovering 1 files from the earlier processing folder"), std::string::npos) << in.log();
  EXPECT_NE(in.log().find("Recovering 4 files from processing directory"), std::string::npos) << in.log();
}

TEST(StartFileMonitoring, HandsOverNewInpFilesThatAreNotIgnored) {
  Intake in;
  ASSERT_TRUE(in.agent.TEST_startFileMonitoring());
  TempDir elsewhere;
  in.dir.writeFile("inbox/notes.txt", "x");
  in.dir.writeFile("inbox/BRISA1.INP", "x");
  in.dir.writeFile("inbox/first.Inp", "x");
  ASSERT_EQ(::rename(elsewhere.writeFile("moved.inp", "x").c_str(), in.inboxFile("moved.inp").c_str()), 0);

  std::vector<std::string> runs;
  for (int i = 0; i < 100; ++i) {
    runs = in.started();
    if (std::count(runs.begin(), runs.end(), in.inboxFile("moved.inp")) > 0) break;
    std::this_thread::sleep_for(50ms);
  }
  std::sort(runs.begin(), runs.end());
  runs.erase(std::unique(runs.begin(), runs.end()), runs.end());
  EXPECT_EQ(runs, (std::vector<std::string>{in.inboxFile("first.Inp"), in.inboxFile("moved.inp")}));
  EXPECT_NE(in.log().find("Detected new file: first.Inp"), std::string::npos);
}

}  // namespace
}  // namespace tesmora
