// The technician's console words on the real program: summary (text and
// --json, its exit status for a running, a killed and an unreadable agent),
// failed, and retry (what it moves, what it refuses, and that a file whose
// outcome was unknown is looked up, not sent twice).
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/day_folders.h"
#include "agent/pipeline.h"
#include "agent/submission_record.h"
#include "e2e/agent_fixture.h"
#include "e2e/ops_process.h"

namespace fs = std::filesystem;
using namespace tesmora;
using namespace tesmora::testing;
using namespace std::chrono_literals;

namespace {

class Console : public AgentFixture {
 protected:
  // The program beside config.ini run with a console word, while the agent
  // (the same executable) may be running.
  ProcessResult word(std::vector<std::string> args) {
    if (!fs::exists(dir.file("tesmora"))) fs::copy_file(TESMORA_BIN, dir.file("tesmora"));
    args.insert(args.begin(), dir.file("tesmora"));
    return runProcess(args, {}, "", 30s);
  }
  nlohmann::json summaryJson(int expectStatus) {
    ProcessResult r = word({"summary", "--json"});
    EXPECT_EQ(r.exitCode, expectStatus) << r.out << r.err;
    return nlohmann::json::parse(r.out);
  }
  void failedFile(const std::string& day, const std::string& name, SentState sent, const std::string& reason) {
    dir.writeFile("Error/" + day + "/" + name, kInvoice);
    dir.writeFile("Error/" + day + "/" + name + ".error.txt", formatErrorFile(systemNow(), name, sent, reason));
  }
};

TEST_F(Console, SummaryFollowsTheAgentFromUnreadToRunningToKilled) {
  writeConfig();
  // Nothing to read yet: never status 0.
  ProcessResult none = word({"summary"});
  EXPECT_EQ(none.exitCode, 3) << none.out;
  EXPECT_NE(none.out.find("State: cannot be read ("), std::string::npos) << none.out;

  // Today's folders as an earlier run left them.
  for (const char* name : {"A1.inp", "A2.inp"}) {
    dir.writeFile("Archive/" + today() + "/" + name, kInvoice);
    dir.writeFile("Archive/" + today() + "/" + name + ".response.json", "{}");
  }
  failedFile(today(), "E.inp", SentState::No, "Parse error: no items found in invoice");
  startAgent();
  // status.json counts today from the folders at start, with the agent's pid.
  nlohmann::json st;
  ASSERT_TRUE(eventually([&] {
    st = nlohmann::json::parse(dir.readFile("status.json"));
    return st.contains("today");
  }));
  EXPECT_EQ(st["pid"], agent->pid());
  EXPECT_EQ(st["today"], (nlohmann::json{{"date", today()}, {"fiscalised", 2}, {"failed", 1}}));

  nlohmann::json s = summaryJson(1);  // a failure today
  EXPECT_EQ(s["agent"]["running"], true);
  EXPECT_EQ(s["agent"]["pid"], agent->pid());
  EXPECT_EQ(s["agent"]["since"], st["started_at"]);
  // No file since the start: the device has not been asked, and is not called ready.
  EXPECT_EQ(s["device"]["state"], "unknown");
  EXPECT_EQ(st["device"]["state"], "unknown");
  EXPECT_EQ(s["today"], (nlohmann::json{{"date", today()}, {"fiscalised", 2}, {"failed", 1}}));
  EXPECT_EQ(s["waiting"], 0);
  ASSERT_EQ(s["failures"].size(), 1u);
  EXPECT_EQ(s["failures"][0]["name"], "E.inp");
  EXPECT_EQ(s["failures"][0]["sent"], "no");
  EXPECT_EQ(s["failures"][0]["reason"], "Parse error: no items found in invoice");
  EXPECT_EQ(s["device_warnings"], nlohmann::json::array());
  ProcessResult text = word({"summary"});
  EXPECT_EQ(text.exitCode, 1);
  EXPECT_NE(text.out.find("Agent: running (pid " + std::to_string(agent->pid()) + ")"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Today (" + today() + "): 2 fiscalised, 1 failed"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Attention: 1 failed today"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Device: not contacted yet\n"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("Attention: device"), std::string::npos) << text.out;

  // Re-queued and fiscalised: all is well, in the summary and in status.json.
  ProcessResult retried = word({"retry", "E.inp"});
  EXPECT_EQ(retried.exitCode, 0) << retried.out << retried.err;
  ASSERT_TRUE(waitArchived("E.inp")) << agent->output();
  s = summaryJson(0);
  EXPECT_EQ(s["today"]["fiscalised"], 3);
  EXPECT_EQ(s["today"]["failed"], 0);
  EXPECT_EQ(s["device"]["state"], "ready");  // its first answer came with the file
  ASSERT_TRUE(eventually([&] {
    st = nlohmann::json::parse(dir.readFile("status.json"));
    return st["today"]["fiscalised"] == 3 && st["today"]["failed"] == 0;
  }, 15s)) << st.dump();
  EXPECT_EQ(st["device"]["state"], "ready");

  // Killed: the file still says "running", the pid says otherwise.
  const pid_t pid = agent->pid();
  agent->signal(SIGKILL);
  agent->wait();
  EXPECT_EQ(nlohmann::json::parse(dir.readFile("status.json"))["status"], "running");
  ProcessResult dead = word({"summary"});
  EXPECT_EQ(dead.exitCode, 2) << dead.out;
  EXPECT_NE(dead.out.find("Agent: not running (last seen "), std::string::npos) << dead.out;
  s = summaryJson(2);
  EXPECT_EQ(s["agent"]["running"], false);
  EXPECT_EQ(s["agent"]["pid"], pid);

  // A status file that does not read: 3, even with the JSON form.
  dir.writeFile("status.json", "{\"status\": ");
  summaryJson(3);
}

TEST_F(Console, FailedListsADayWithWhatTheDeviceMayHave) {
  writeConfig();
  failedFile("2025-03-07", "N.inp", SentState::No, "POS terminal not ready: paper out");
  failedFile("2025-03-07", "U.inp", SentState::OutcomeUnknown, "Outcome unknown: the device did not show request K");
  failedFile("2025-03-07", "R.inp", SentState::Rejected, "API error: API error (HTTP 400): Invalid");
  ProcessResult r = word({"failed", "2025-03-07"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  for (const char* line : {"  N.inp  sent: no  POS terminal not ready: paper out\n",
                           "  U.inp  sent: outcome unknown  Outcome unknown: the device did not show request K\n",
                           "  R.inp  sent: rejected by the device  API error: API error (HTTP 400): Invalid\n"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  }
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << r.out;
  ProcessResult todayList = word({"failed"});
  EXPECT_EQ(todayList.exitCode, 0);
  EXPECT_EQ(todayList.out, "No failed files on " + today() + "\n");
  EXPECT_EQ(word({"failed", "yesterday"}).exitCode, 1);
}

TEST_F(Console, AnOutcomeUnknownFileIsRetriedOnlyWhenCheckedAndIsLookedUpNotSentTwice) {
  // The answer is lost and the device shows the invoice only later, after
  // the file was given up.
  device.dropNext(Route::Submit);
  dir.writeFile("Logs/.keep", "");  // the log file opens from the first start on
  startAgent("OutcomeWaitMinutes=0\n");
  drop("U.inp");
  ASSERT_TRUE(waitFailed("U.inp")) << agent->output();
  for (const RecordedRequest& q : device.requests()) {
    if (q.method == "POST") device.preloadInvoice("LATE-1", "2026-12-15T10:00:00", {}, q.header("Requestid"));
  }
  EXPECT_NE(dir.readFile("Error/" + today() + "/U.inp.error.txt").find("\nSent: outcome unknown\nReason: Outcome unknown: "),
            std::string::npos);
  EXPECT_EQ(device.countOf("POST", "/api/invoices"), 1u);

  ProcessResult listed = word({"failed"});
  EXPECT_NE(listed.out.find("  U.inp  sent: outcome unknown  Outcome unknown: "), std::string::npos) << listed.out;

  ProcessResult refused = word({"retry", "U.inp"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("check the device's journal first"), std::string::npos) << refused.err;
  EXPECT_TRUE(fs::exists(failed("U.inp")));
  EXPECT_TRUE(fs::exists(failed("U.inp") + ".error.txt"));

  ProcessResult checked = word({"retry", "--outcome-checked", "U.inp"});
  EXPECT_EQ(checked.exitCode, 0) << checked.err;
  ASSERT_TRUE(waitArchived("U.inp")) << agent->output();
  EXPECT_EQ(device.countOf("POST", "/api/invoices"), 1u);
  EXPECT_EQ(device.invoiceCount(), 0);  // the one receipt is the late one
  EXPECT_EQ(agent->countInOutput("already fiscalized as LATE-1"), 1) << agent->output();
  // The reason stays, under a name that no longer counts as a failure.
  EXPECT_FALSE(fs::exists(failed("U.inp")));
  EXPECT_FALSE(fs::exists(failed("U.inp") + ".error.txt"));
  std::vector<std::string> left = filesIn("Error/" + today());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with("U.inp.error.txt.retried-")) << left[0];
  EXPECT_NE(dir.readFile("Logs/agent.log").find("Re-queued from the error folder: U.inp (sent: outcome unknown)"),
            std::string::npos);
}

// Found after a restart with the note of its submission while the device is
// away: whatever ends its wait, it is filed as one whose outcome is unknown,
// and retry asks for the journal check first.
TEST_F(Console, ARecoveredFileWithASubmissionNoteIsFiledOutcomeUnknownWhileTheDeviceIsAway) {
  const std::string path = dir.writeFile("Processing/R.inp", kInvoice);
  const std::string key = computeRequestID("R.inp", kInvoice, "filename+content");
  ASSERT_TRUE(noteSubmission(path, SubmissionNote{key, systemNow()}));
  device.stopListening();
  startAgent("OutcomeWaitMinutes=0\n", "", "PollInterval=60\nDeviceWaitMinutes=1\n");
  ASSERT_TRUE(waitFailed("R.inp")) << agent->output();
  EXPECT_NE(dir.readFile("Error/" + today() + "/R.inp.error.txt").find("\nSent: outcome unknown\n"), std::string::npos)
      << dir.readFile("Error/" + today() + "/R.inp.error.txt");
  ProcessResult refused = word({"retry", "R.inp"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("check the device's journal first"), std::string::npos) << refused.err;
  EXPECT_TRUE(fs::exists(failed("R.inp")));
  device.listenAgain();
  EXPECT_EQ(device.countOf("POST", "/api/invoices"), 0u);
}

TEST_F(Console, RetryMovesOnlyPlainFilesItNamesAndNeverOverAnother) {
  writeConfig();
  const std::string day = "2025-03-07";
  failedFile(day, "OK1.inp", SentState::No, "why");
  failedFile(day, "OK2.inp", SentState::Rejected, "why");
  failedFile(day, "UNK.inp", SentState::OutcomeUnknown, "why");
  failedFile(day, "TAKEN.inp", SentState::No, "why");
  dir.writeFile("Inbox/TAKEN.inp", "the ERP's new file");
  dir.writeFile("outside/secret.inp", "not the agent's");
  fs::create_symlink(dir.file("outside/secret.inp"), dir.file("Error/" + day + "/LINK.inp"));
  // A day folder that is a link to somewhere else is not followed.
  fs::create_symlink(dir.file("outside"), dir.file("Error/2025-03-08"));

  const struct {
    std::vector<std::string> args;
    int exitCode;
    const char* says;  // on standard error
  } refusals[] = {
      {{"retry", "../outside/secret.inp", day}, 1, "not a file name"},
      {{"retry", "..", day}, 1, "not a file name"},
      {{"retry", "NONE.inp", day}, 1, "not in the error folder"},
      {{"retry", "LINK.inp", day}, 1, "not a regular file"},
      {{"retry", "TAKEN.inp", day}, 1, "TAKEN.inp is in the inbox already; not moved"},
      {{"retry", "secret.inp", "2025-03-08"}, 1, "cannot be opened"},
      {{"retry"}, 1, "Usage: tesmora retry"},
  };
  for (const auto& c : refusals) {
    ProcessResult r = word(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.says;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  EXPECT_EQ(dir.readFile("Inbox/TAKEN.inp"), "the ERP's new file");
  EXPECT_EQ(dir.readFile("outside/secret.inp"), "not the agent's");
  EXPECT_TRUE(fs::is_symlink(dir.file("Error/" + day + "/LINK.inp")));

  // --all moves what it may and refuses the file whose outcome is unknown.
  ProcessResult all = word({"retry", "--all", day});
  EXPECT_EQ(all.exitCode, 1) << all.out << all.err;
  for (const char* name : {"OK1.inp", "OK2.inp"}) {
    EXPECT_EQ(dir.readFile(std::string("Inbox/") + name), kInvoice) << name;
    EXPECT_FALSE(fs::exists(dir.file("Error/" + day + "/" + name))) << name;
  }
  EXPECT_TRUE(fs::exists(dir.file("Error/" + day + "/UNK.inp")));
  EXPECT_TRUE(fs::exists(dir.file("Error/" + day + "/TAKEN.inp")));
  EXPECT_NE(all.err.find("UNK.inp: the outcome of its submission is unknown"), std::string::npos) << all.err;
}

}  // namespace
