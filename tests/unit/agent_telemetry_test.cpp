// Portal events: the machine identifier, the event record, and the heartbeat
// that goes out once per local calendar day, against a portal on 127.0.0.1.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <thread>

#include "agent/telemetry_events.h"
#include "common/log_file.h"
#include "common/logger.h"
#include "support/local_time.h"
#include "support/temp_dir.h"
#include "telemetry/telemetry.h"

using namespace tesmora;
using tesmora::testing::TempDir;
using tesmora::testing::localTime;

namespace {

// A portal that records the events it receives and answers with a set status.
class Portal {
 public:
  // The port is bound before the thread starts, so url() is already right when the constructor
  // returns. The wait for is_running() keeps a short test from calling stop() on a server that has
  // not begun to listen.
  Portal() {
    server_.Post("/api/agent/telemetry", [this](const httplib::Request& req, httplib::Response& res) {
      // Handlers run on the server's threads while the test reads and changes the same members,
      // hence the lock.
      std::lock_guard lock(mu_);
      // The body is kept whatever status is set, so bodies() counts attempts, refused ones
      // included.
      bodies_.push_back(req.body);
      res.status = status_;
      res.set_content(answer_, "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~Portal() {
    // stop() makes listen_after_bind() return, which lets join() finish; destroying a thread that
    // is still joinable would end the process.
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Holds for every later request until it is called again.
  void answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    answer_ = std::move(body);
  }
  // Returns a copy, so the caller can look through it without the lock.
  std::vector<std::string> bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  // Guards status_, answer_ and bodies_.
  std::mutex mu_;
  int status_ = 200;
  std::string answer_;
  std::vector<std::string> bodies_;
};

}  // namespace

TEST(Telemetry, MachineFingerprintSources) {
  TempDir dir;
  // The blanks and newlines around the values must not show up in the identifiers expected below.
  FingerprintSources both{dir.writeFile("machine-id", "  abc123\n"), dir.writeFile("uuid", "UUID-1\n")};
  EXPECT_EQ(getMachineFingerprint(both).value(), "abc123");
  FingerprintSources fallback{dir.file("missing"), both.productUuidPath};
  EXPECT_EQ(getMachineFingerprint(fallback).value(), "UUID-1");
  // An empty machine-id is not a reason to read the other file: it fails.
  FingerprintSources empty{dir.writeFile("empty", " \n"), both.productUuidPath};
  EXPECT_FALSE(getMachineFingerprint(empty).has_value());
  FingerprintSources none{dir.file("missing"), dir.file("missing2")};
  EXPECT_FALSE(getMachineFingerprint(none).has_value());
}

TEST(Telemetry, EventRecordAndFailures) {
  TempDir dir;
  Portal portal;
  FingerprintSources src{dir.writeFile("machine-id", "m-1\n"), dir.file("none")};
  ASSERT_TRUE(sendTelemetry(portal.url(), "", "heartbeat", "", "Daily heartbeat", src).has_value());
  ASSERT_TRUE(sendTelemetry(portal.url(), "tok", "error", "DRYRUN", "API error: x", src).has_value());
  auto bodies = portal.bodies();
  // Stops the test here if an event is missing, since the lines below index both entries.
  ASSERT_EQ(bodies.size(), 2u);
  // Compact, keys in order, the empty terminal left out, the token only as its hash.
  EXPECT_EQ(bodies[0],
            "{\"machineFingerprint\":\"m-1\",\"bearerTokenHash\":"
            "\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\",\"agentVersion\":\"1.0.18\","
            "\"eventType\":\"heartbeat\",\"message\":\"Daily heartbeat\"}");
  EXPECT_NE(bodies[1].find("\"posTerminalID\":\"DRYRUN\""), std::string::npos);
  // The closing quote is part of the search, so a raw token written as a JSON value would be
  // found.
  EXPECT_EQ(bodies[1].find("tok\""), std::string::npos);

  // Even a 201 counts as a failure, and the portal's answer ends up in the error text.
  portal.answer(201, "created?");
  auto r = sendTelemetry(portal.url(), "tok", "heartbeat", "", "Daily heartbeat", src);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "telemetry failed (HTTP 201): created?");

  // Neither identifier file exists, so the call fails over the fingerprint although the portal is
  // up.
  auto noId = sendTelemetry(portal.url(), "tok", "heartbeat", "", "", FingerprintSources{dir.file("a"), dir.file("b")});
  ASSERT_FALSE(noId.has_value());
  EXPECT_EQ(noId.error().text.rfind("failed to get machine fingerprint: ", 0), 0u);

  auto refused = sendTelemetry("http://127.0.0.1:1", "tok", "heartbeat", "", "", src);
  ASSERT_FALSE(refused.has_value());
  // rfind with position 0 matches only at the start; the rest of the text depends on the
  // connection error.
  EXPECT_EQ(refused.error().text.rfind("telemetry request failed: ", 0), 0u);
}

TEST(Telemetry, HeartbeatOncePerLocalDayAndRetriedAfterFailure) {
  TempDir dir;
  Portal portal;
  auto cfg = std::make_shared<Config>();
  cfg->TelemetryPortalURL = portal.url();
  cfg->BearerToken = "t";
  // The events object reads this variable through a lambda, so assigning to it later swaps the
  // configuration under a live object.
  ConfigPtr current = cfg;
  auto file = LogFile::open(dir.file("agent.log"), {});
  ASSERT_TRUE(file) << file.error().text;
  Logger logger(Logger::kAgentPrefix, false, false, std::move(*file));
  // Captured by reference as well: moving it moves the clock. From 23:50 to 00:05 is only fifteen
  // minutes, yet a new local day.
  TimePoint now = localTime(2026, 12, 31, 23, 50);
  TelemetryEvents events([&] { return current; }, logger, [&] { return now; },
                         {dir.writeFile("machine-id", "m\n"), dir.file("none")});

  events.sendHeartbeatIfNeeded("T1");
  events.sendHeartbeatIfNeeded("T1");  // same day: nothing
  EXPECT_EQ(portal.bodies().size(), 1u);

  now = localTime(2027, 1, 1, 0, 5);  // after midnight (and a new year)
  portal.answer(500, "down");
  events.sendHeartbeatIfNeeded("T1");  // fails: the day is not marked
  events.sendHeartbeatIfNeeded("T1");
  // One from the old day plus two refused attempts.
  EXPECT_EQ(portal.bodies().size(), 3u);
  portal.answer(200, "");
  events.sendHeartbeatIfNeeded("T1");
  events.sendHeartbeatIfNeeded("T1");
  // The first call succeeds and marks the day, so the second sends nothing: 3 + 1 = 4.
  EXPECT_EQ(portal.bodies().size(), 4u);
  std::string log = dir.readFile("agent.log");
  EXPECT_NE(log.find("Failed to send heartbeat: telemetry failed (HTTP 500): down"), std::string::npos) << log;

  // Switched off: nothing is sent and nothing is logged about it.
  auto off = std::make_shared<Config>(*cfg);
  off->TelemetryEnabled = false;
  current = off;
  // Another new day, so a heartbeat would be due if telemetry were still on.
  now = localTime(2027, 1, 2, 9, 0);
  events.sendHeartbeatIfNeeded("T1");
  events.sendError("T1", "API error: x");
  EXPECT_EQ(portal.bodies().size(), 4u);
}
