// The pipeline's decisions between attempts, walked in-process the way the
// program walks them (the Scheduler driving the Pipeline) against the fake
// device, with the scheduler's manual clock: no real second is spent in a
// retry pause. The end-to-end tests prove the real program on the common
// roads; these are the turns they do not reach.
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <atomic>
#include <functional>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/notifier.h"
#include "agent/pipeline.h"
#include "agent/scheduler.h"
#include "agent/submission_record.h"
#include "common/files.h"
#include "common/paths.h"
#include "config/config.h"
#include "device/pos_client.h"
#include "device/terminal.h"
#include "support/fake_device.h"
#include "support/temp_dir.h"

namespace tesmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeDevice;
using testing::Route;
using testing::TempDir;

// A 5xx that is the device's own error record: it did not issue the invoice.
constexpr const char* kBusy = R"({"message":"busy","statusCode":503})";

class Recorder : public PipelineObserver {
 public:
  void fileProcessed(const std::string& name) override { add("processed " + name); }
  void fileFailed(const std::string& name, const std::string& reason) override {
    add("failed " + name + ": " + reason);
  }
  void fileStuck(const std::string& name, const std::string& error) override { add("stuck " + name + ": " + error); }
  void deviceWarnings(std::vector<std::string>) override {}
  void fiscalized(const std::string&) override {}
  void sendFailed(const std::string&, const std::string& reason) override { add("send failed: " + reason); }

  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  void add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::mutex mu_;
  std::vector<std::string> events_;
};

// The Pipeline as the scheduler's work, recording the retry pauses it asks
// for and running `betweenAttempts` at each: whatever happens during a retry
// pause (a reload, a device that locks, a stop).
class Recording : public FileWork {
 public:
  explicit Recording(Pipeline& p) : p_(p) {}
  std::unique_ptr<FileRun> admit(const std::string& path) override { return p_.admit(path); }
  std::unique_ptr<FileRun> admitRecovered(const std::string& path) override { return p_.admitRecovered(path); }
  Look lookReady(FileRun& run) override { return p_.lookReady(run); }
  Step work(FileRun& run, std::stop_token stop) override {
    Step step = p_.work(run, stop);
    if (step.kind == Step::Kind::Retry) {
      pauses.push_back(std::chrono::duration_cast<std::chrono::seconds>(step.delay));
      if (betweenAttempts) betweenAttempts();
    }
    return step;
  }
  Step giveUp(FileRun& run, const std::string& reason) override { return p_.giveUp(run, reason); }
  void leave(FileRun& run, const std::string& step) override { p_.leave(run, step); }
  Probe probe(std::stop_token stop, const std::string& key) override { return p_.probe(stop, key); }

  std::vector<std::chrono::seconds> pauses;
  std::function<void()> betweenAttempts;

 private:
  Pipeline& p_;
};

// The road over a temp folder and the fake device.
class Road {
 public:
  Road() : log("", false, false, std::fopen(dir.file("agent.log").c_str(), "a")), device(dev.invoicesUrl(), "", "1234") {
    auto loaded = loadConfig(dir.writeFile(
        "config.ini", fmt::format("[Paths]\nWatchDir = {0}/inbox\nProcessingDir = {0}/processing\n"
                                  "ArchiveDir = {0}/archive\nErrorDir = {0}/error\n"
                                  "[API]\nEndpoint = {1}\nBearerToken = tok\nPINCode = 1234\nRetryAttempts = 3\n"
                                  "RetryDelay = 1\n[Logging]\nConsole = no\n",
                                  dir.path(), dev.invoicesUrl())));
    EXPECT_TRUE(loaded) << loaded.error().text;
    if (loaded) cfg = std::make_shared<const Config>(*loaded);
    http.setTimeout(5s);

    PipelineParts parts;
    parts.config = [this] {
      std::lock_guard lock(mu);
      return cfg;
    };
    parts.http = &http;
    parts.device = &device;
    parts.terminal = &terminal;
    parts.log = &log;
    // The wall clock moves with the scheduler's manual clock.
    parts.clock = [this] { return start + std::chrono::milliseconds(elapsedMs.load()); };
    parts.steady = [this] { return steadyStart + std::chrono::milliseconds(elapsedMs.load()); };
    parts.prepareFolder = [](const std::string& folder) { return makeDirs(folder, 0755); };
    parts.observer = &outcomes;
    pipeline = std::make_unique<Pipeline>(std::move(parts));
    work = std::make_unique<Recording>(*pipeline);
    Scheduler::Options options;
    options.manualClock = true;
    scheduler = std::make_unique<Scheduler>(
        *work, log,
        [this] {
          ConfigPtr c = parts_config();
          return SchedulerSettings{1, c->DeviceWaitMinutes};
        },
        systemNow, options);
    EXPECT_TRUE(scheduler->start());
  }
  ~Road() { scheduler->stop(); }

  ConfigPtr parts_config() {
    std::lock_guard lock(mu);
    return cfg;
  }

  // Changes the running configuration as a reload would.
  void reload(const std::function<void(Config&)>& change) {
    std::lock_guard lock(mu);
    Config next = *cfg;
    change(next);
    cfg = std::make_shared<const Config>(std::move(next));
  }

  // Lets the scheduler walk the file's road for at most `limit` of its clock
  // (or until a stop was asked for); the folder N ended in.
  std::string walk(const std::string& name, std::chrono::seconds limit = 120s) {
    for (auto t = 0ms; t < limit && !scheduler->idle(); t += 500ms) {
      elapsedMs += 500;
      scheduler->TEST_advance(500ms);
      if (stopWanted) {
        scheduler->stop();
        break;
      }
    }
    for (const char* where : {"archive", "error", "processing", "inbox"}) {
      if (where == std::string("archive") || where == std::string("error")) {
        for (const std::string& day : listFolder(dir.file(where))) {
          if (pathExists(joinPath(joinPath(dir.file(where), day), name))) return where;
        }
      } else if (pathExists(joinPath(dir.file(where), name))) {
        return where;
      }
    }
    return "gone";
  }
  // Drops a sale into the inbox and walks its road.
  std::string run(const std::string& name = "A.inp", std::chrono::seconds limit = 120s) {
    static const std::string sale = readFile(TESMORA_SOURCE_DIR "/examples/retail-sale.inp").value_or("");
    scheduler->offer(dir.writeFile("inbox/" + name, sale));
    return walk(name, limit);
  }
  std::string errorText(const std::string& name = "A.inp") {
    for (const std::string& day : listFolder(dir.file("error"))) {
      if (auto text = readFile(joinPath(joinPath(dir.file("error"), day), name + ".error.txt"))) return *text;
    }
    return {};
  }
  static std::vector<std::string> listFolder(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) names.push_back(e.path().filename());
    return names;
  }

  TempDir dir;
  FakeDevice dev;
  Logger log;
  HttpClient http;
  POSClient device;
  TerminalState terminal;
  Recorder outcomes;
  std::mutex mu;
  ConfigPtr cfg;
  std::atomic<bool> stopWanted = false;
  const TimePoint start = systemNow();
  const std::chrono::steady_clock::time_point steadyStart = std::chrono::steady_clock::now();
  std::atomic<int64_t> elapsedMs = 0;
  std::unique_ptr<Pipeline> pipeline;
  std::unique_ptr<Recording> work;
  std::unique_ptr<Scheduler> scheduler;
};

TEST(PipelineDecisions, BetweenAttempts) {
  struct Case {
    const char* what;
    std::function<void(Road&)> arrange;  // before the file; may set betweenAttempts
    const char* endsIn;
    int submissions;
    int lookups;
    std::vector<std::chrono::seconds> pauses;
    const char* reasonHas;  // in N.error.txt when it ends in the error folder
  };
  const Case cases[] = {
      {"pauses grow with the attempt; three refusals end in the error folder",
       [](Road& r) { r.dev.failNext(Route::Submit, 503, kBusy, 3); }, "error", 3, 4, {1s, 2s},
       "API error: API error (HTTP 503)"},
      {"a PIN refused mid-retry, without a device wait: the error folder, no other send",
       [](Road& r) {
         r.dev.failNext(Route::Submit, 503, kBusy);
         r.reload([](Config& c) {
           c.PINCode = "9999";
           c.DeviceWaitMinutes = 0;
         });
         r.work->betweenAttempts = [&r] { r.dev.setPinLocked(true); };
       },
       "error", 2, 2, {1s}, "PIN unlock failed: PIN unlock failed (HTTP 400)"},
      {"a PIN refused mid-retry, with a device wait: the file waits for the device, no other send",
       [](Road& r) {
         r.dev.failNext(Route::Submit, 503, kBusy);
         r.reload([](Config& c) { c.PINCode = "9999"; });
         r.work->betweenAttempts = [&r] { r.dev.setPinLocked(true); };
       },
       "processing", 2, 2, {1s}, ""},
      {"a PIN asked for mid-retry is unlocked and the file sent once more",
       [](Road& r) {
         r.dev.failNext(Route::Submit, 503, kBusy);
         r.work->betweenAttempts = [&r] { r.dev.setPinLocked(true); };
       },
       "archive", 3, 2, {1s}, ""},
      {"a reload between attempts lowering RetryAttempts ends the retries",
       [](Road& r) {
         r.dev.failNext(Route::Submit, 503, kBusy, 3);
         r.work->betweenAttempts = [&r] { r.reload([](Config& c) { c.RetryAttempts = 1; }); };
       },
       "error", 1, 2, {1s}, "API error: API error (HTTP 503)"},
      {"a reload between attempts changing RetryDelay sets the next pause",
       [](Road& r) {
         r.dev.failNext(Route::Submit, 503, kBusy, 2);
         r.work->betweenAttempts = [&r] { r.reload([](Config& c) { c.RetryDelay = 5; }); };
       },
       "archive", 3, 3, {1s, 10s}, ""},
      // A failed lookup is no "not found": nothing is sent until one answers
      // (the gate's probe asks it again, then the file's own look).
      {"a lookup that fails before the send holds the file; the device's 503 after it is looked up: sent once",
       [](Road& r) {
         r.dev.failNext(Route::Lookup, 500, "down");
         r.dev.acceptThenFail(503);
       },
       "archive", 1, 4, {}, ""},
      {"lookups that fail twice before the send: no send until one answers, then an unknown outcome found",
       [](Road& r) {
         r.dev.acceptThenDrop();
         r.dev.failNext(Route::Lookup, 504, "<html>Gateway Time-out</html>", 2);
       },
       "archive", 1, 5, {}, ""},
      {"a lookup that fails while the outcome is unknown is one more look, never a send",
       [](Road& r) {
         r.dev.dropNext(Route::Submit);
         r.work->betweenAttempts = [&r] {
           if (r.work->pauses.size() != 1) return;
           r.dev.failNext(Route::Lookup, 503, "");
           for (const auto& q : r.dev.requests()) {
             if (q.method == "POST") r.dev.preloadInvoice("LATE-2", "2026-12-15T10:00:00", {}, q.header("Requestid"));
           }
         };
       },
       "archive", 1, 4, {2s, 5s}, ""},
      {"a proxy's 504 (not the device's record) is looked up, never sent again",
       [](Road& r) {
         r.dev.failNext(Route::Submit, 504, "<html><body>504 Gateway Time-out</body></html>");
         r.work->betweenAttempts = [&r] {
           for (const auto& q : r.dev.requests()) {
             if (q.method == "POST") r.dev.preloadInvoice("LATE-3", "2026-12-15T10:00:00", {}, q.header("Requestid"));
           }
         };
       },
       "archive", 1, 3, {2s}, ""},
      {"a proxy's 502 whose outcome never shows: the error folder as outcome unknown, sent once",
       [](Road& r) {
         r.dev.failNext(Route::Submit, 502, "");
         r.reload([](Config& c) { c.OutcomeWaitMinutes = 1; });
       },
       "error", 1, 7, {2s, 5s, 10s, 30s, 13s}, "Outcome unknown: the device did not show request "},
      {"a device that stores the invoice late: looked up at growing pauses until it shows, sent once",
       [](Road& r) {
         r.dev.dropNext(Route::Submit);
         r.work->betweenAttempts = [&r] {
           if (r.work->pauses.size() != 3) return;  // shows after the third lookup
           for (const auto& q : r.dev.requests()) {
             if (q.method == "POST") r.dev.preloadInvoice("LATE-1", "2026-12-15T10:00:00", {}, q.header("Requestid"));
           }
         };
       },
       "archive", 1, 5, {2s, 5s, 10s}, ""},
      {"an outcome that never shows: looked up until OutcomeWaitMinutes, then the error folder, never sent again",
       [](Road& r) {
         r.dev.dropNext(Route::Submit);
         r.reload([](Config& c) { c.OutcomeWaitMinutes = 1; });
       },
       "error", 1, 7, {2s, 5s, 10s, 30s, 13s}, "Outcome unknown: the device did not show request "},
      {"a stop during the retry pause leaves the file in processing",
       [](Road& r) {
         r.dev.failNext(Route::Submit, 503, kBusy, 3);
         r.work->betweenAttempts = [&r] { r.stopWanted = true; };
       },
       "processing", 1, 2, {1s}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Road road;
    c.arrange(road);
    EXPECT_EQ(road.run(), c.endsIn);
    EXPECT_EQ(road.dev.countOf("POST", "/api/invoices"), static_cast<size_t>(c.submissions));
    EXPECT_EQ(road.dev.countOf("GET", "/api/invoices/request/"), static_cast<size_t>(c.lookups));
    EXPECT_EQ(road.work->pauses, c.pauses);
    EXPECT_LE(road.dev.invoiceCount(), 1);
    if (std::string(c.endsIn) == "error") {
      EXPECT_NE(road.errorText().find(c.reasonHas), std::string::npos) << road.errorText();
    }
    if (std::string(c.endsIn) == "archive") {
      EXPECT_EQ(road.outcomes.events(), std::vector<std::string>{"processed A.inp"});
    }
  }
}

// A reload that moves Endpoint while a file's outcome is unknown: it is
// looked up at the device it was sent to, not at the new address.
TEST(PipelineDecisions, AnUnknownOutcomeIsLookedUpWhereTheFileWasSent) {
  Road road;
  FakeDevice other;
  road.dev.dropNext(Route::Submit);
  road.work->betweenAttempts = [&] {
    if (road.work->pauses.size() != 1) return;
    road.reload([&](Config& c) { c.Endpoint = other.invoicesUrl(); });
    for (const auto& q : road.dev.requests()) {
      if (q.method == "POST") road.dev.preloadInvoice("LATE-9", "2026-12-15T10:00:00", {}, q.header("Requestid"));
    }
  };
  EXPECT_EQ(road.run(), "archive");
  EXPECT_EQ(road.dev.countOf("POST", "/api/invoices"), 1u);
  EXPECT_EQ(road.dev.countOf("GET", "/api/invoices/request/"), 3u);
  EXPECT_EQ(other.requests().size(), 0u);

  // A file sent after the reload is asked of the device it goes to.
  road.work->betweenAttempts = nullptr;
  EXPECT_EQ(road.run("B.inp"), "archive");
  EXPECT_EQ(other.countOf("GET", "/api/invoices/request/"), 1u);
  EXPECT_EQ(other.countOf("POST", "/api/invoices"), 1u);
  EXPECT_EQ(road.dev.countOf("GET", "/api/invoices/request/"), 3u);
}

// The looks in the inbox, in the order they happen: a file renamed in that
// nobody holds open is claimed at its first look; one just written in place
// waits until nothing changed for 500 ms; one its writer holds open is never
// claimed, whatever the notifier said.
TEST(PipelineLooks, AFileIsClaimedOnlyOnceItIsWhole) {
  Road road;
  const std::string sale = "K;______;3;0;x\nS;Hljeb__;1.20;2;kom;0;2;0;3871234000011\nT;0;2.40\n";
  ASSERT_TRUE(makeDirs(road.dir.file("outside"), 0755));
  ASSERT_TRUE(makeDirs(road.dir.file("inbox"), 0755));

  const std::string staged = road.dir.writeFile("outside/R.inp", sale);
  const std::string renamedIn = road.dir.file("inbox/R.inp");
  ASSERT_EQ(::rename(staged.c_str(), renamedIn.c_str()), 0);
  auto run = road.pipeline->admit(renamedIn);
  ASSERT_TRUE(run);
  EXPECT_TRUE(pathExists(renamedIn)) << "admitted, not claimed";
  run->hints = kNotifyMovedIn;
  EXPECT_EQ(road.pipeline->lookReady(*run), FileWork::Look::Ready);
  EXPECT_TRUE(pathExists(road.dir.file("processing/R.inp")));

  const std::string inPlace = road.dir.writeFile("inbox/P.inp", sale);
  auto written = road.pipeline->admit(inPlace);
  written->hints = kNotifyClosed;
  EXPECT_EQ(road.pipeline->lookReady(*written), FileWork::Look::NotYet);
  ASSERT_TRUE(written->lookAgainIn.has_value());
  EXPECT_LE(*written->lookAgainIn, 500ms);
  EXPECT_TRUE(pathExists(inPlace));

  const std::string held = road.dir.writeFile("inbox/H.inp", sale);
  const int writer = ::open(held.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  auto open = road.pipeline->admit(held);
  open->hints = kNotifyMovedIn | kNotifyClosed;
  EXPECT_EQ(road.pipeline->lookReady(*open), FileWork::Look::NotYet);
  EXPECT_EQ(open->notReady, "another program holds it open for writing");
  ::close(writer);
  EXPECT_EQ(road.pipeline->lookReady(*open), FileWork::Look::Ready);
  EXPECT_FALSE(pathExists(held));
}

// A crash in the middle of the archive move leaves the processing copy with
// (part of) its result lines. After the restart it must read as the ERP wrote
// it: the same key finds the receipt, nothing is sent again, and N holds the
// input and exactly one block of lines.
TEST(PipelineDecisions, AnArchiveMoveCutShortIsFinishedWithoutASecondSend) {
  Road road;
  ASSERT_EQ(road.run(), "archive");
  const std::string sale = readFile(TESMORA_SOURCE_DIR "/examples/retail-sale.inp").value_or("");
  const std::string day = Road::listFolder(road.dir.file("archive")).at(0);
  const std::string archived = road.dir.readFile("archive/" + day + "/A.inp");
  ASSERT_GT(archived.size(), sale.size());

  // The state of the crash: the archived file back in processing, its lines
  // cut in the middle, the input's length noted.
  ASSERT_EQ(::rename(road.dir.file("archive/" + day + "/A.inp").c_str(), road.dir.file("processing/A.inp").c_str()), 0);
  const std::string path = road.dir.file("processing/A.inp");
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(sale.size() + 40)), 0);
  const std::string note = std::to_string(sale.size());
  if (::setxattr(path.c_str(), "user.tesmora.input-size", note.data(), note.size(), 0) != 0) {
    GTEST_SKIP() << "no extended attributes in " << road.dir.path();
  }

  road.scheduler->offerRecovered(path, road.dir.file("inbox/A.inp"));
  road.walk("A.inp");
  EXPECT_EQ(road.dir.readFile("archive/" + day + "/A.inp"), archived);
  EXPECT_FALSE(pathExists(path));
  EXPECT_EQ(road.dev.countOf("POST", "/api/invoices"), 1u);
  EXPECT_EQ(road.dev.invoiceCount(), 1);
}

// A file found in the processing folder with the note of its submission was
// perhaps sent: it is only looked up, never sent again by itself — the device
// may store an invoice only when it answers.
TEST(PipelineDecisions, ARecoveredFileWithASubmissionNoteIsNeverSentAgain) {
  struct Case {
    bool deviceHasIt;
    const char* mode;  // IdempotencyMode; off: nothing can be looked up
  };
  for (const Case c : {Case{true, "filename+content"}, Case{false, "filename+content"}, Case{false, "off"}}) {
    SCOPED_TRACE(std::string(c.deviceHasIt ? "the device shows it, " : "the device never shows it, ") + c.mode);
    Road road;
    road.reload([&](Config& cfg) {
      cfg.OutcomeWaitMinutes = 1;
      cfg.IdempotencyMode = c.mode;
    });
    const std::string sale = readFile(TESMORA_SOURCE_DIR "/examples/retail-sale.inp").value_or("");
    const std::string path = road.dir.writeFile("processing/A.inp", sale);
    const std::string key = computeRequestID("A.inp", sale, "filename+content");
    ASSERT_TRUE(noteSubmission(path, SubmissionNote{key, road.start}));
    ASSERT_TRUE(readSubmissionNote(path).has_value());
    if (c.deviceHasIt) road.dev.preloadInvoice("EARLIER-1", "2026-12-15T10:00:00", {}, key);

    road.scheduler->offerRecovered(path, road.dir.file("inbox/A.inp"));
    EXPECT_EQ(road.walk("A.inp"), c.deviceHasIt ? "archive" : "error");
    EXPECT_EQ(road.dev.countOf("POST", "/api/invoices"), 0u);
    if (!c.deviceHasIt) {
      EXPECT_NE(road.errorText().find("Outcome unknown: "), std::string::npos) << road.errorText();
    }
    if (!c.deviceHasIt && std::string_view(c.mode) != "off") {
      EXPECT_NE(road.errorText().find("Outcome unknown: the device did not show request " + key + " within 1 min"),
                std::string::npos)
          << road.errorText();
      EXPECT_GE(road.dev.countOf("GET", "/api/invoices/request/"), 5u);
    }
  }
}

}  // namespace
}  // namespace tesmora

namespace tesmora {
namespace {

// The readiness rule's look says why a file whose size held is still not
// ready: the reason a file not ready in time goes to the error folder with.
TEST(ReadyLook, SaysWhyAFileWhoseSizeHeldIsNotReady) {
  struct LookCase {
    const char* what;
    bool heldOpenForWriting;
    bool notWritableByTheAgent;
    bool ready;
    const char* says;  // a part of blocked() ("" for none)
  };
  const LookCase cases[] = {
      {"complete and writable", false, false, true, ""},
      {"its writer still holds it open", true, false, false, "another program holds it open for writing"},
      {"the agent's account may not write it", false, true, false, "this account may not write it"},
  };
  for (const LookCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string path = dir.writeFile("a.inp", "K;1\nT;0\n");
    int writer = -1;
    if (c.heldOpenForWriting) writer = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    // Root may write any file: the look is made as nobody then, on a file
    // only its owner may write.
    const bool asNobody = c.notWritableByTheAgent && ::geteuid() == 0;
    if (c.notWritableByTheAgent) {
      ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    }
    if (asNobody) ::setfsuid(65534);
    ReadyLook look;
    EXPECT_FALSE(look.look(path));  // the first look only learns the size
    EXPECT_EQ(look.look(path), c.ready);
    if (asNobody) ::setfsuid(0);
    if (writer >= 0) ::close(writer);
    if (*c.says) {
      EXPECT_NE(look.blocked().find(c.says), std::string::npos) << look.blocked();
    } else {
      EXPECT_EQ(look.blocked(), "");
    }
  }
}

}  // namespace
}  // namespace tesmora
