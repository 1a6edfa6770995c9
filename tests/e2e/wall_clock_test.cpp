// The agent's waits under a wall clock set forward or back while it runs
// (libfaketime): they are measured on the steady clock, so a step neither
// ends one early nor draws one out. The waits shown: the readiness wait (a
// file its writer holds open is filed as not ready 30 s after it was taken
// in) and the outcome wait (a submission whose answer was lost is looked up
// for OutcomeWaitMinutes).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <iomanip>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/pipeline.h"
#include "common/files.h"
#include "e2e/agent_fixture.h"
#include "support/fake_wall_clock.h"

using namespace tesmora::testing;
namespace fs = std::filesystem;
using std::chrono::seconds;

namespace {

// The time stamp of the agent's log line that holds message, as seconds of
// the agent's wall clock; nullopt when there is no such line.
std::optional<std::time_t> stampOf(const std::string& output, const std::string& message) {
  const std::size_t at = output.find(message);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t lineStart = output.rfind('\n', at) + 1;  // npos + 1: the first line
  const std::size_t stamp = output.find("] ", lineStart);
  if (stamp == std::string::npos || stamp > at) return std::nullopt;
  std::tm tm{};
  std::istringstream in(output.substr(stamp + 2, 19));
  in >> std::get_time(&tm, "%Y/%m/%d %H:%M:%S");
  if (in.fail()) return std::nullopt;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// A file of the folder whose name ends with suffix, in any day folder (the
// agent names day folders by its own clock).
std::optional<std::string> findFile(const std::string& folder, const std::string& suffix) {
  for (const std::string& f : listFilesRecursive(folder)) {
    if (f.ends_with(suffix)) return folder + "/" + f;
  }
  return std::nullopt;
}

// One agent with a wall clock of its own, on its own folders and device,
// and the writer that holds held.inp open in its inbox.
struct SteppedAgent {
  explicit SteppedAgent(std::string step) : step(std::move(step)) {}
  ~SteppedAgent() {
    if (writer >= 0) ::close(writer);
    if (!agent || !agent->running()) return;
    const pid_t pid = agent->pid();
    agent->signal(SIGTERM);
    if (agent->wait() != 0) FakeWallClock::removeLeftovers(pid);
  }

  const std::string step;  // the offset the clock is set to while held.inp waits
  TempDir dir;
  FakeDevice device;
  FakeWallClock clock{dir.path()};
  std::unique_ptr<AgentProcess> agent;
  int writer = -1;
};

TEST(WallClockSteps, TheReadinessWaitNeitherEndsEarlyNorLastsLonger) {
  if (FakeWallClock::library().empty()) GTEST_SKIP() << FakeWallClock::kMissing;
  // Both steps at once, each on an agent of its own: the test takes one wait.
  std::vector<std::unique_ptr<SteppedAgent>> runs;
  for (const char* step : {"+2h", "-1h"}) runs.push_back(std::make_unique<SteppedAgent>(step));

  for (auto& r : runs) {
    r->dir.writeFile("config.ini", testConfig(r->dir.path(), r->device.invoicesUrl()));
    r->agent = std::make_unique<AgentProcess>(TESMORA_BIN, r->dir.path());
    r->agent->start({}, "/dev/null", r->clock.env());
  }
  for (auto& r : runs) {
    SCOPED_TRACE(r->step);
    ASSERT_TRUE(r->agent->waitForOutput("Agent is running")) << r->agent->output();
    // Written and held open, as by an ERP that has not finished it.
    r->writer = ::open(r->dir.file("Inbox/held.inp").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(r->writer, 0);
    ASSERT_EQ(::write(r->writer, kInvoice.data(), kInvoice.size()), static_cast<ssize_t>(kInvoice.size()));
  }
  for (auto& r : runs) {
    SCOPED_TRACE(r->step);
    ASSERT_TRUE(r->agent->waitForOutput("Detected new file: held.inp")) << r->agent->output();
    r->clock.step(r->step);
    // A file after the step, answered a second late: the readiness looks of
    // held.inp go on meanwhile (one every 500 ms), past a deadline the step
    // would have moved.
    r->device.delayNext(Route::Submit, std::chrono::milliseconds(1000));
    r->dir.writeFile("Inbox/after.inp", kInvoice);
  }
  for (auto& r : runs) {
    SCOPED_TRACE(r->step);
    ASSERT_TRUE(r->agent->waitForOutput("Successfully processed and archived: after.inp")) << r->agent->output();
    EXPECT_TRUE(fs::exists(r->dir.file("Inbox/held.inp")));  // not claimed while its writer holds it
    EXPECT_EQ(r->agent->countInOutput("Moved to error: held.inp"), 0) << "ended early";
    // The step reached the running agent: its log lines moved by the step.
    const std::string out = r->agent->output();
    const auto before = stampOf(out, "Detected new file: held.inp");
    const auto after = stampOf(out, "Successfully processed and archived: after.inp");
    ASSERT_TRUE(before && after) << out;
    const long moved = static_cast<long>(*after - *before);
    const long expected = r->step == "+2h" ? 2 * 3600 : -3600;
    EXPECT_GE(moved, expected - 60) << out;
    EXPECT_LE(moved, expected + 60) << out;
  }
  // 30 s after held.inp was taken in, whatever the wall clock did meanwhile
  // (an hour later for a wait on the wall clock set back).
  for (auto& r : runs) {
    SCOPED_TRACE(r->step);
    ASSERT_TRUE(r->agent->waitForOutput("Moved to error: held.inp - ", seconds(60))) << r->agent->output();
    const auto reason = findFile(r->dir.file("Error"), "/held.inp.error.txt");
    ASSERT_TRUE(reason) << r->agent->output();
    EXPECT_NE(tesmora::readFile(*reason).value_or("").find(
                  "File not ready after timeout - another program holds it open for writing"),
              std::string::npos);
  }
}

TEST(WallClockSteps, TheOutcomeWaitNeitherEndsEarlyNorLastsLonger) {
  if (FakeWallClock::library().empty()) GTEST_SKIP() << FakeWallClock::kMissing;
  std::vector<std::unique_ptr<SteppedAgent>> runs;
  for (const char* step : {"+2h", "-1h"}) runs.push_back(std::make_unique<SteppedAgent>(step));
  for (auto& r : runs) {
    r->dir.writeFile("config.ini", testConfig(r->dir.path(), r->device.invoicesUrl(), "OutcomeWaitMinutes=1\n"));
    r->agent = std::make_unique<AgentProcess>(TESMORA_BIN, r->dir.path());
    r->agent->start({}, "/dev/null", r->clock.env());
    // The answer is lost and nothing is stored: the outcome is unknown.
    r->device.dropNext(Route::Submit);
  }
  for (auto& r : runs) {
    SCOPED_TRACE(r->step);
    ASSERT_TRUE(r->agent->waitForOutput("Agent is running")) << r->agent->output();
    r->dir.writeFile("Inbox/A.inp", kInvoice);
  }
  for (auto& r : runs) {
    SCOPED_TRACE(r->step);
    ASSERT_TRUE(r->agent->waitForOutput("The outcome of RequestId ")) << r->agent->output();
    r->clock.step(r->step);
  }
  // Set forward: still looked up seconds later; the device shows it late and
  // it is archived, never sent again.
  SteppedAgent& forward = *runs[0];
  std::this_thread::sleep_for(seconds(8));
  EXPECT_EQ(forward.agent->countInOutput("Moved to error: A.inp"), 0) << "ended early" << forward.agent->output();
  const std::string key = tesmora::computeRequestID("A.inp", kInvoice, "filename+content");
  forward.device.preloadInvoice("LATE-1", "2026-12-15T10:00:00", nlohmann::json::object(), key);
  EXPECT_TRUE(forward.agent->waitForOutput("Successfully processed and archived: A.inp", seconds(30)))
      << forward.agent->output();
  EXPECT_EQ(forward.device.countOf("POST", "/api/invoices"), 1u);
  // Set back: given up a minute after the submission, not an hour.
  SteppedAgent& back = *runs[1];
  ASSERT_TRUE(back.agent->waitForOutput("Moved to error: A.inp - Outcome unknown: ", seconds(90)))
      << back.agent->output();
  EXPECT_EQ(back.device.countOf("POST", "/api/invoices"), 1u);
}

}  // namespace
