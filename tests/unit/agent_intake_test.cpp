// File intake: ignore patterns, the readiness rule, the scans, recovery and
// the inbox notifier. The names handed to the scheduler are observed through
// sinks of the Intake and of the ProcessingFolders.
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
#include "agent/intake.h"
#include "agent/notifier.h"
#include "agent/pipeline.h"
#include "agent/processing_folders.h"
#include "agent/submission_record.h"
#include "common/files.h"
#include "common/paths.h"
#include "support/agent_process.h"
#include "support/temp_dir.h"

namespace tesmora {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::TempDir;

// An intake and the processing folders over a temp folder whose runs only record the
// paths handed over.
class Inbox {
 public:
  explicit Inbox(std::vector<std::string> ignore = {"FDIS.INP", "BRISA*.INP", "ZIZV.INP", "Z_KRAJ.INP"},
                  int64_t pollInterval = 3600, Clock clock = systemNow)
      : agent(dir.file("config.ini"), Status{}) {
    auto cfg = std::make_shared<Config>();
    cfg->WatchDir = dir.path() + "//inbox/.";  // runs must get the cleaned spelling
    cfg->ProcessingDir = dir.file("processing");
    cfg->IgnoreFiles = std::move(ignore);
    cfg->PollInterval = pollInterval;
    cfg->LogFilePath = dir.file("agent.log");
    agent.setConfig(cfg);
    agent.setupLogging();
    intake = std::make_unique<Intake>([this] { return agent.config(); }, agent.logger(), std::move(clock),
                                      [this](const std::string& path, uint32_t) { record(path); });
    folders = std::make_unique<ProcessingFolders>(dir.file("processing-folders.txt"),
                                                  [this] { return agent.config(); }, agent.logger());
    (void)makeDirs(inbox());
    (void)makeDirs(cfg->ProcessingDir);
  }

  void record(const std::string& path) {
    std::lock_guard lock(mu);
    runs.push_back(path);
  }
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
  std::mutex mu;
  std::vector<std::string> runs;
  Agent agent;
  std::unique_ptr<ProcessingFolders> folders;
  std::unique_ptr<Intake> intake;  // last, so ended first: its threads record runs
};

int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

void setAge(const std::string& path, std::chrono::seconds age) {
  auto t = std::chrono::system_clock::now() - age;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

// The readiness rule, look by look (the scheduler makes a look every 500 ms):
// ready at the second look that finds the same size, not zero, and no writer
// holding the file open.
TEST(ReadyLook, ReadyOnlyWhenTheSameContentIsSeenTwiceAndNoWriterHoldsIt) {
  struct Case {
    const char* what;
    std::vector<std::string> contents;  // written before each look ("-": removed)
    std::vector<bool> ready;            // what each look says
    bool writerHolds = false;
  };
  const Case cases[] = {
      {"whole at once", {"content", "content"}, {false, true}},
      {"empty, then filled", {"", "", "content", "content"}, {false, false, false, true}},
      {"growing", {"a", "ab", "abc", "abc"}, {false, false, false, true}},
      {"never filled", {"", "", ""}, {false, false, false}},
      {"gone", {"content", "-"}, {false, false}},
      {"a writer keeps it open", {"content", "content", "content"}, {false, false, false}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.file("f.inp");
    std::ofstream writer;
    ReadyLook look;
    for (size_t i = 0; i < c.contents.size(); ++i) {
      if (c.contents[i] == "-") {
        ::unlink(path.c_str());
      } else if (i == 0 || c.contents[i] != c.contents[i - 1]) {
        if (writer.is_open()) writer.close();
        writer.open(path, std::ios::trunc);
        writer << c.contents[i];
        writer.flush();
        if (!c.writerHolds) writer.close();
      }
      EXPECT_EQ(look.look(path), c.ready[i]) << "look " << i;
    }
  }
}

TEST(ProcessExistingFiles, StartsFilesOfAnySuffixCaseInOrderSkippingIgnoredOnes) {
  Inbox in;
  for (const char* name : {"b.inp", "a.inp", "C.INP", "A.INP", "mixed.Inp", "notes.txt", "Z_KRAJ.INP", "fdis.inp"}) {
    in.dir.writeFile(std::string("inbox/") + name, "x");
  }
  in.intake->TEST_scanInbox();
  EXPECT_EQ(in.started(), (std::vector<std::string>{in.inboxFile("A.INP"), in.inboxFile("C.INP"),
                                                     in.inboxFile("a.inp"), in.inboxFile("b.inp"),
                                                     in.inboxFile("mixed.Inp")}));
  // The count includes the ignored files.
  EXPECT_NE(in.log().find("Found 7 existing files to process"), std::string::npos) << in.log();
}

TEST(ProcessExistingFiles, StartsNothingOnceTheAgentIsStopping) {
  Inbox in;
  in.dir.writeFile("inbox/a.inp", "x");
  std::stop_source stop;
  stop.request_stop();
  in.intake->TEST_scanInbox(stop.get_token());
  EXPECT_TRUE(in.started().empty());
  EXPECT_TRUE(pathExists(in.inboxFile("a.inp")));
}

TEST(HandleWatcherOverflow, ScansTheInboxAtOnce) {
  Inbox in;
  in.dir.writeFile("inbox/lost.inp", "x");
  in.dir.writeFile("inbox/ZIZV.INP", "x");
  in.intake->requestScan();
  EXPECT_EQ(in.awaitRuns(1), std::vector<std::string>{in.inboxFile("lost.inp")});
}

TEST(PeriodicScan, HandsOverEverySettledFileStillInTheInbox) {
  Inbox in({"Z_KRAJ.INP"}, 1);
  in.dir.writeFile("inbox/fresh.inp", "x");
  for (const char* name : {"old.inp", "mixed.Inp", "Z_KRAJ.INP", "FDIS.INP"}) {
    setAge(in.dir.writeFile(std::string("inbox/") + name, "x"), 10s);
  }
  std::stop_source stop;
  std::jthread scan([&] { in.intake->TEST_scanLoop(stop.get_token()); });
  // First tick: the settled files in name order; fresh.inp is younger than 2 s.
  auto first = in.awaitRuns(2);
  ASSERT_EQ(first, (std::vector<std::string>{in.inboxFile("mixed.Inp"), in.inboxFile("old.inp")}));
  // The handler here leaves the files where they are, as a failed hand-over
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

// After the wall clock was set back an hour, a file written before looks an
// hour ahead of the clock: its age is unknown, and the scan hands it over at
// once instead of waiting the hour out. A file written after the step is
// young as before.
TEST(PeriodicScan, AFileAheadOfAClockSetBackIsHandedOverAtOnce) {
  Inbox in({}, 1, [] { return systemNow() - 1h; });
  in.dir.writeFile("inbox/before-the-step.inp", "x");
  setAge(in.dir.writeFile("inbox/after-the-step.inp", "x"), 1h);
  std::stop_source stop;
  std::jthread scan([&] { in.intake->TEST_scanLoop(stop.get_token()); });
  auto first = in.awaitRuns(1);
  stop.request_stop();
  scan.join();
  EXPECT_EQ(first.at(0), in.inboxFile("before-the-step.inp"));
  EXPECT_EQ(std::count(first.begin(), first.end(), in.inboxFile("after-the-step.inp")), 0);
}

TEST(PeriodicScan, DisabledByANonPositiveIntervalWhileScansOnRequestGoOn) {
  Inbox in({}, 0);
  setAge(in.dir.writeFile("inbox/a.inp", "x"), 10s);
  in.intake->requestScan();  // starts the scan thread; a scan on request runs
  EXPECT_EQ(in.awaitRuns(1), std::vector<std::string>{in.inboxFile("a.inp")});
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(in.started().size(), 1u);  // no periodic scan offers it again
  EXPECT_NE(in.log().find("Periodic backup scan disabled (PollInterval <= 0)"), std::string::npos);
}

TEST(RecoverProcessingFiles, ProcessesFilesWhereTheyLieAndTakesInThoseOfAnEarlierFolder) {
  Inbox in;
  in.dir.writeFile("processing/a.inp", "recovered");
  in.dir.writeFile("processing/B.Inp", "b");
  in.dir.writeFile("processing/note.txt", "stays");
  in.dir.writeFile("processing/Z_KRAJ.INP", "an ignored name");
  in.dir.writeFile("earlier/c.inp", "left in the folder of an earlier configuration");
  in.dir.writeFile("processing-folders.txt", in.dir.file("earlier") + "\n");

  in.folders->recover([&](const std::string& path) { in.record(path); });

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

// A file of an earlier folder may have been sent: its submission note goes
// with it, whether it is an attribute on the file or a side file beside it.
TEST(RecoverProcessingFiles, CarriesTheSubmissionNoteOfAFileFromAnEarlierFolder) {
  Inbox in;
  in.dir.writeFile("earlier/attr.inp", "noted on the file");
  ASSERT_TRUE(noteSubmission(in.dir.file("earlier/attr.inp"), SubmissionNote{"key-attr", systemNow()}));
  in.dir.writeFile("earlier/side.inp", "noted beside the file");
  in.dir.writeFile("earlier/side.inp.submission", "key-side\n1700000000000000000");
  in.dir.writeFile("processing-folders.txt", in.dir.file("earlier") + "\n");

  in.folders->recover([&](const std::string& path) { in.record(path); });

  ASSERT_EQ(in.awaitRuns(2).size(), 2u);
  for (const char* name : {"attr", "side"}) {
    SCOPED_TRACE(name);
    auto note = readSubmissionNote(in.dir.file(std::string("processing/") + name + ".inp"));
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(note->key, std::string("key-") + name);
    EXPECT_FALSE(pathExists(in.dir.file(std::string("earlier/") + name + ".inp.submission")));
  }
}

TEST(StartFileMonitoring, HandsOverNewInpFilesThatAreNotIgnored) {
  Inbox in;
  in.intake->startMonitoring();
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

// Without file notifications (the account's inotify instances used up) the
// intake works on: a scan every 2 s hands over the settled files by the
// periodic scan's rule, and the notifier is tried again until it works; then
// new files come by notification and the 2-s scans end.
TEST(StartFileMonitoring, WithoutNotificationsScansEveryTwoSecondsUntilTheNotifierWorksAgain) {
  Inbox in({}, 0);  // no periodic scan: what is handed over, the 2-s scan found
  std::atomic<bool> refuse{true};
  std::atomic<int> tries{0};
  IntakeOptions options;
  options.retryNotifications = 300ms;
  options.openNotifier = [&]() -> Result<std::unique_ptr<Notifier>> {
    ++tries;
    if (refuse) return fail("inotify_init: too many open files");
    return Notifier::create();
  };
  in.intake = std::make_unique<Intake>([&in] { return in.agent.config(); }, in.agent.logger(), systemNow,
                                       [&in](const std::string& path, uint32_t) { in.record(path); }, options);
  std::mutex toldMu;
  std::vector<std::string> told;
  in.intake->onNotifications([&](const std::string& reason) {
    std::lock_guard lock(toldMu);
    told.push_back(reason);
  });
  auto toldSoFar = [&] {
    std::lock_guard lock(toldMu);
    return told;
  };
  auto offers = [&](const std::string& name) {
    const auto runs = in.started();
    return std::count(runs.begin(), runs.end(), in.inboxFile(name));
  };
  setAge(in.dir.writeFile("inbox/settled.inp", "x"), 10s);
  // Young until it is aged below, written again and again as by a writer
  // still at it: a file still being written is left alone.
  const std::string young = in.dir.writeFile("inbox/young.inp", "x");
  std::atomic<bool> writing{true};
  std::jthread writer([&] {
    while (writing) {
      setAge(young, 0s);
      std::this_thread::sleep_for(50ms);
    }
  });
  in.dir.writeFile("inbox/notes.txt", "x");

  in.intake->start(false);
  in.intake->startMonitoring();
  EXPECT_EQ(toldSoFar(), std::vector<std::string>{"inotify_init: too many open files"});
  // The sink leaves the file in the inbox, as a name in flight does: each scan
  // hands it over again, and the log names it once.
  ASSERT_TRUE(eventually([&] { return offers("settled.inp") >= 2 && tries >= 4; }, 15s)) << in.log();
  EXPECT_EQ(offers("young.inp"), 0);
  EXPECT_EQ(in.started().size(), static_cast<size_t>(offers("settled.inp")));
  writing = false;
  writer.join();
  setAge(in.inboxFile("young.inp"), 10s);
  ASSERT_TRUE(eventually([&] { return offers("young.inp") >= 1; }, 15s)) << in.log();
  std::string log = in.log();
  EXPECT_EQ(countOf(log, "File notifications unavailable (inotify_init: too many open files): scanning the inbox "
                         "every 2 s"),
            1)
      << log;
  EXPECT_EQ(countOf(log, "Scan found file: settled.inp"), 1) << log;
  EXPECT_EQ(countOf(log, "Scan found file: young.inp"), 1) << log;

  refuse = false;
  ASSERT_TRUE(eventually([&] { return toldSoFar().size() == 2; }, 15s)) << in.log();
  EXPECT_EQ(toldSoFar().back(), "");
  in.dir.writeFile("inbox/new.inp", "x");
  ASSERT_TRUE(eventually([&] { return offers("new.inp") >= 1; })) << in.log();
  log = in.log();
  EXPECT_NE(log.find("File notifications available again: watching the inbox"), std::string::npos) << log;
  EXPECT_NE(log.find("Detected new file: new.inp"), std::string::npos) << log;
  // The scan on the way back is the last: the file left in the inbox is
  // handed over no more.
  std::this_thread::sleep_for(1s);
  const auto before = offers("settled.inp");
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(offers("settled.inp"), before);
}

}  // namespace
}  // namespace tesmora
