// The pipeline's reading of send failures (which ones are retried, which ones
// leave the device's outcome unknown), and its decisions between attempts,
// walked in-process against the fake device with a fake sleep: no real second
// is spent in a retry pause. The end-to-end tests prove the real program on
// the common roads; these are the turns they do not reach.
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/pipeline.h"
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

TEST(SendFailures, RetryableAndOutcomeUnknownAreToldApart) {
  struct Case {
    const char* text;
    bool retryable;
    bool unknown;
  };
  const Case cases[] = {
      {"API error (HTTP 503): busy", true, false},
      {"request failed: Post \"http://127.0.0.1:1/api/invoices\": connect: connection refused", true, false},
      {"API error (HTTP 400): Invalid", false, false},
      {"request failed: Post \"http://x/api/invoices\": timeout after 5s", false, true},
      {"request failed: Post \"http://x/api/invoices\": EOF: the connection closed without an answer", false, true},
      {"request failed: Post \"http://x/api/invoices\": connection reset by peer", false, true},
      {"request failed: Post \"http://x/api/invoices\": transfer closed with 10 bytes remaining to read", false, true},
      {"request failed: Post \"http://x/api/invoices\": answer too large (more than 16 MiB)", false, true},
      {"request failed: Post \"http://x/api/invoices\": cancelled", false, true},
      {"failed to parse response: invalid JSON at byte 1", false, true},
      {"API error (HTTP 408): timeout", false, false},  // the device refused it
      {"failed to marshal invoice: NaN", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isRetryableError(c.text), c.retryable) << c.text;
    EXPECT_EQ(isOutcomeUnknown(c.text), c.unknown) << c.text;
  }
}

class Recorder : public PipelineObserver {
 public:
  void fileProcessed(const std::string& name) override { add("processed " + name); }
  void fileFailed(const std::string& name, const std::string& reason) override {
    add("failed " + name + ": " + reason);
  }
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

// One pipeline over a temp folder and the fake device. The sleep records the
// pauses asked for and runs `betweenAttempts` in place of waiting: whatever
// happens during a retry pause (a reload, a device that locks, a stop).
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
    parts.sleep = [this](std::chrono::nanoseconds d, std::stop_token) {
      pauses.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
      if (betweenAttempts) betweenAttempts();
      return !stop.stop_requested();
    };
    parts.ready = [](const std::string&, std::stop_token) { return true; };
    parts.prepareFolder = [](const std::string& folder) { return makeDirs(folder, 0755); };
    parts.observer = &outcomes;
    pipeline = std::make_unique<Pipeline>(std::move(parts));
  }

  // Changes the running configuration as a reload would.
  void reload(const std::function<void(Config&)>& change) {
    std::lock_guard lock(mu);
    Config next = *cfg;
    change(next);
    cfg = std::make_shared<const Config>(std::move(next));
  }

  // Drops a sale into the inbox and walks its road; the folder N ended in.
  std::string run(const std::string& name = "A.inp") {
    static const std::string sale = readFile(TESMORA_SOURCE_DIR "/examples/retail-sale.inp").value_or("");
    const std::string path = dir.writeFile("inbox/" + name, sale);
    pipeline->processFile(path, stop.get_token());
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
  std::stop_source stop;
  std::vector<std::chrono::seconds> pauses;
  std::function<void()> betweenAttempts;
  std::unique_ptr<Pipeline> pipeline;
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
       [](Road& r) { r.dev.failNext(Route::Submit, 503, "busy", 3); }, "error", 3, 4, {1s, 2s},
       "API error: API error (HTTP 503)"},
      {"a PIN refused mid-retry ends the file without another send",
       [](Road& r) {
         r.dev.failNext(Route::Submit, 503, "busy");
         r.reload([](Config& c) { c.PINCode = "9999"; });
         r.betweenAttempts = [&r] { r.dev.setPinLocked(true); };
       },
       "error", 2, 2, {1s}, "PIN unlock failed: PIN unlock failed (HTTP 400)"},
      {"a PIN asked for mid-retry is unlocked and the file sent once more",
       [](Road& r) {
         r.dev.failNext(Route::Submit, 503, "busy");
         r.betweenAttempts = [&r] { r.dev.setPinLocked(true); };
       },
       "archive", 3, 2, {1s}, ""},
      {"a reload between attempts lowering RetryAttempts ends the retries",
       [](Road& r) {
         r.dev.failNext(Route::Submit, 503, "busy", 3);
         r.betweenAttempts = [&r] { r.reload([](Config& c) { c.RetryAttempts = 1; }); };
       },
       "error", 1, 2, {1s}, "API error: API error (HTTP 503)"},
      {"a reload between attempts changing RetryDelay sets the next pause",
       [](Road& r) {
         r.dev.failNext(Route::Submit, 503, "busy", 2);
         r.betweenAttempts = [&r] { r.reload([](Config& c) { c.RetryDelay = 5; }); };
       },
       "archive", 3, 3, {1s, 10s}, ""},
      {"a lookup that fails, then finds the invoice after a lost answer: archived, sent once",
       [](Road& r) {
         r.dev.failNext(Route::Lookup, 500, "down");
         r.dev.acceptThenFail(503);
       },
       "archive", 1, 2, {}, ""},
      {"a lookup that fails after an unknown outcome: error folder, never sent again",
       [](Road& r) {
         r.dev.acceptThenDrop();
         r.dev.failNext(Route::Lookup, 500, "down", 2);
       },
       "error", 1, 2, {}, "API error: request failed"},
      {"a stop during the retry pause leaves the file in processing",
       [](Road& r) {
         r.dev.failNext(Route::Submit, 503, "busy", 3);
         r.betweenAttempts = [&r] { r.stop.request_stop(); };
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
    EXPECT_EQ(road.pauses, c.pauses);
    EXPECT_LE(road.dev.invoiceCount(), 1);
    if (std::string(c.endsIn) == "error") {
      EXPECT_NE(road.errorText().find(c.reasonHas), std::string::npos) << road.errorText();
    }
    if (std::string(c.endsIn) == "archive") {
      EXPECT_EQ(road.outcomes.events(), std::vector<std::string>{"processed A.inp"});
    }
  }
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

  road.pipeline->processRecoveredFile(path, road.stop.get_token());
  EXPECT_EQ(road.dir.readFile("archive/" + day + "/A.inp"), archived);
  EXPECT_FALSE(pathExists(path));
  EXPECT_EQ(road.dev.countOf("POST", "/api/invoices"), 1u);
  EXPECT_EQ(road.dev.invoiceCount(), 1);
}

}  // namespace
}  // namespace tesmora
