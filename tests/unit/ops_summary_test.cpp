// The summary model: what it reads from status.json and the folders, and the
// exit status a monitoring script gets, over a table of prepared states.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/day_folders.h"
#include "common/paths.h"
#include "ops/summary.h"
#include "support/agent_process.h"
#include "support/temp_dir.h"

namespace tesmora {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Builds a status.json and the agent's folders in a temporary directory, has readSummary turn them
// into a Summary, and checks its exit status, attention lines, text and JSON. The time and the
// test for a living process are passed in, and file ages are set by hand, so a killed or silent
// agent needs no real one. The exit status is 0 when all is well, 1 when something needs
// attention, 2 when the agent is not running and 3 when its state cannot be read. The last test
// tries processAlive on real processes.
constexpr int64_t kLivePid = 4242;
constexpr int64_t kDeadPid = 4343;

// Call it after the file is written, since writing sets the modification time to the present
// again.
void setAge(const std::string& path, std::chrono::seconds age) {
  const auto at = std::chrono::system_clock::now() - age;
  // Whole seconds only: the dropped fraction makes a file look up to one second older than asked,
  // never younger.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch());
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(secs.count());
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Names the folders without creating them. Some tests write only status.json, so readSummary also
// has to cope with folders that do not exist.
Config folders(const TempDir& dir) {
  Config c;
  c.WatchDir = dir.file("Inbox");
  c.ProcessingDir = dir.file("Processing");
  c.ArchiveDir = dir.file("Archive");
  c.ErrorDir = dir.file("Error");
  // The table test puts this file into every inbox, where it must not be counted as waiting.
  c.IgnoreFiles = {"FDIS.INP"};
  return c;
}

struct Failed {
  const char* name;
  SentState sent;
};

struct Case {
  const char* what;
  const char* status;  // status.json's text; nullptr: no file
  // Applied to the file's modification time; the updated_at text inside the file is the same in
  // every case.
  std::chrono::seconds statusAge;
  int archived;                  // inputs in today's archive folder
  std::vector<Failed> failed;    // today's error folder
  std::vector<std::chrono::seconds> waiting;  // ages of inbox files
  int exitStatus;
  // Kept apart from exitStatus, because an agent that needs attention (1) is still running.
  bool running;
  std::vector<std::string> attention;  // each line, in order
};

// notifications: "file_notifications" (nullptr: left out).
std::string statusWith(const char* word, int64_t pid, const char* deviceState,
                       const char* notifications = "available") {
  // A device that is not ready also brings a warning and a last error, which the summary has to
  // pass on.
  const bool notReady = std::string(deviceState) == "not_ready";
  nlohmann::ordered_json doc;
  doc["version"] = "1.0";
  doc["status"] = word;
  doc["start_time"] = "2026-12-17T08:00:00+01:00";
  if (notReady) doc["device_warnings"] = {"W-PAPER"};
  doc["device"] = {{"state", deviceState}, {"since", "2026-12-17T08:00:00+01:00"}};
  if (notReady) doc["device"]["last_error"] = "paper out";
  // Stays 0 even in cases with files in the inbox, so the expected number can only come from
  // looking into the folder.
  doc["files_waiting"] = 0;
  doc["updated_at"] = "2026-12-17T09:00:00+01:00";
  // A pid of 0 leaves the key out, for the cases in which only the age of the file can tell
  // whether the agent runs.
  if (pid > 0) doc["pid"] = pid;
  doc["started_at"] = "2026-12-17T08:00:00+01:00";
  if (notifications) doc["file_notifications"] = notifications;
  return doc.dump(2);
}

TEST(Summary, ExitStatusAndWhatItSaysFollowTheStateFound) {
  // These strings need names because Case stores bare pointers into them; they have to live as
  // long as the table.
  const std::string running = statusWith("running", kLivePid, "ready");
  const std::string killed = statusWith("running", kDeadPid, "ready");
  const std::string stopped = statusWith("stopped", kLivePid, "ready");
  const std::string notReady = statusWith("running", kLivePid, "not_ready");
  const std::string noPid = statusWith("running", 0, "ready");
  // The word "stopped" wins over a living pid, and a dead pid wins over the word "running". With a
  // living pid, a file 5 minutes old is only a reason for attention (1); without a pid the same
  // age means the agent is not running (2).
  const Case cases[] = {
      {"all well", running.c_str(), 0s, 3, {}, {10s}, 0, true, {}},
      {"no status file", nullptr, 0s, 1, {}, {}, 3, false, {}},
      {"a status file that is not a record", "{\"status\": ", 0s, 0, {}, {}, 3, false, {}},
      {"a killed agent's file", killed.c_str(), 30min, 0, {}, {}, 2, false, {}},
      {"a stopped agent, its pid reused", stopped.c_str(), 0s, 0, {}, {}, 2, false, {}},
      {"a failure today", running.c_str(), 0s, 2,
       {{"A.inp", SentState::No}, {"B.inp", SentState::OutcomeUnknown}}, {}, 1, true, {"2 failed today"}},
      {"a file waiting too long", running.c_str(), 0s, 0, {}, {6min, 1min}, 1, true,
       {"1 file waiting longer than 5 min"}},
      {"the device not ready", notReady.c_str(), 0s, 0, {}, {}, 1, true, {"device not_ready: paper out"}},
      {"a live pid whose file is old", running.c_str(), 5min, 0, {}, {}, 1, true,
       {"status.json not updated since 2026-12-17T09:00:00+01:00"}},
      {"no pid, a fresh file", noPid.c_str(), 0s, 0, {}, {}, 0, true, {}},
      {"no pid, an old file", noPid.c_str(), 5min, 0, {}, {}, 2, false, {}},
  };
  const auto alive = [](int64_t pid) { return pid == kLivePid; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const Config cfg = folders(dir);
    // Taken once, so the folder names made here and the day readSummary works out come from the
    // same moment.
    const TimePoint now = systemNow();
    const std::string day = dayFolderName(now);
    if (c.status) {
      dir.writeFile("status.json", c.status);
      setAge(dir.file("status.json"), c.statusAge);
    }
    // Each input gets its saved answer beside it, and the pair must count once: 3 inputs make 6
    // files but 3 fiscalised.
    for (int i = 0; i < c.archived; ++i) {
      const std::string name = "Archive/" + day + "/" + std::to_string(i) + ".inp";
      dir.writeFile(name, "x");
      dir.writeFile(name + ".response.json", "{}");
    }
    for (const Failed& f : c.failed) {
      dir.writeFile("Error/" + day + "/" + f.name, "x");
      dir.writeFile("Error/" + day + "/" + f.name + ".error.txt",
                    formatErrorFile(now, f.name, f.sent, std::string("reason of ") + f.name));
    }
    // The limit is 5 minutes: with ages of 6 and 1 minute both files count as waiting, but only
    // one is named in the attention line.
    for (std::size_t i = 0; i < c.waiting.size(); ++i) {
      const std::string name = "Inbox/W" + std::to_string(i) + ".inp";
      dir.writeFile(name, "x");
      setAge(dir.file(name), c.waiting[i]);
    }
    // This file and the one below must change no count: one is on the ignore list, the other lies
    // in the processing folder and is no input.
    dir.writeFile("Inbox/FDIS.INP", "ignored");
    dir.writeFile("Processing/P.inp.submission", "not an input");

    const Summary s = readSummary(cfg, dir.file("status.json"), now, alive);
    EXPECT_EQ(s.exitStatus(), c.exitStatus);
    EXPECT_EQ(s.agent.running, c.running);
    EXPECT_EQ(s.attention, c.attention);
    EXPECT_EQ(s.today.date, day);
    EXPECT_EQ(s.today.fiscalised, c.archived);
    EXPECT_EQ(s.today.failed, static_cast<int64_t>(c.failed.size()));
    EXPECT_EQ(s.waiting, static_cast<int64_t>(c.waiting.size()));
    ASSERT_EQ(s.failures.size(), c.failed.size());

    const nlohmann::ordered_json doc = summaryToJson(s);
    std::vector<std::string> keys;
    // The JSON type keeps insertion order, so this fixes the order of the keys as well as their
    // names.
    for (const auto& [key, value] : doc.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"agent", "device", "today", "waiting", "failures", "device_warnings",
                                              "file_notifications"}));
    EXPECT_EQ(doc["agent"]["running"], c.running);
    EXPECT_EQ(doc["today"]["fiscalised"], c.archived);
    const std::string text = summaryText(s);
    if (c.exitStatus == 2) {
      EXPECT_NE(text.find("Agent: not running (last seen "), std::string::npos) << text;
    }
    if (c.exitStatus == 3) {
      EXPECT_NE(text.find("State: cannot be read ("), std::string::npos) << text;
    }
  }
}

// A device the agent has not needed yet is no reason by itself, but it is not
// called ready either; an inbox without file notifications is a reason (the
// agent works on, scanning it), shown only while the agent runs.
TEST(Summary, ADeviceNotContactedYetAndAnInboxWithoutNotifications) {
  // Hides the Case of the table test, which has other fields.
  struct Case {
    const char* what;
    std::string status;
    int exitStatus;
    std::vector<std::string> attention;
    const char* says;     // a line of the text
    const char* neverSays;
    // Expected as a JSON null when the agent's file lacks the key.
    nlohmann::ordered_json notifications;  // in the JSON
  };
  // Written to status.json as it stands; the attention line has to repeat it, reason included.
  const char* unavailable = "unavailable (inotify_init: too many open files)";
  const std::string attention =
      "file notifications unavailable (inotify_init: too many open files): the inbox is scanned every 2 s";
  // The state "unknown" must appear as "not contacted yet" and never by its own word. The stopped
  // agent still has its notification text in the JSON, but it gives no attention line.
  const Case cases[] = {
      {"not contacted yet", statusWith("running", kLivePid, "unknown"), 0, {}, "Device: not contacted yet\n",
       "unknown", "available"},
      {"without notifications", statusWith("running", kLivePid, "ready", unavailable), 1, {attention},
       "Device: ready since 2026-12-17T08:00:00+01:00\n", "Attention: device", unavailable},
      {"an agent without the key", statusWith("running", kLivePid, "ready", nullptr), 0, {},
       "Device: ready since", "notifications", nullptr},
      {"a stopped agent's file", statusWith("stopped", kLivePid, "ready", unavailable), 2, {}, "Agent: not running",
       "Attention", unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    dir.writeFile("status.json", c.status);
    const Summary s = readSummary(folders(dir), dir.file("status.json"), systemNow(), [](int64_t) { return true; });
    EXPECT_EQ(s.exitStatus(), c.exitStatus);
    EXPECT_EQ(s.attention, c.attention);
    const std::string text = summaryText(s);
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    EXPECT_EQ(text.find(c.neverSays), std::string::npos) << text;
    EXPECT_EQ(summaryToJson(s)["file_notifications"], c.notifications);
  }
}

TEST(Summary, TheLastFiveFailuresComeNewestFirstAcrossDaysWithWhatWasSent) {
  TempDir dir;
  const Config cfg = folders(dir);
  const TimePoint now = systemNow();
  dir.writeFile("status.json", statusWith("running", kLivePid, "not_ready"));
  // Three failures yesterday, three today; a kept earlier copy counts as its own.
  const TimePoint yesterday = now - 24h;
  const struct {
    TimePoint at;
    const char* name;
    SentState sent;
  } failures[] = {
      {yesterday - 3s, "Y1.inp", SentState::No},
      {yesterday - 2s, "Y2.inp", SentState::Rejected},
      {yesterday - 1s, "Y3.inp", SentState::OutcomeUnknown},
      {now - 3s, "T1.inp", SentState::No},
      {now - 2s, "T1.inp.20261217-090000.123", SentState::Rejected},
      {now - 1s, "T2.inp", SentState::OutcomeUnknown},
  };
  for (const auto& f : failures) {
    // The folder follows the time of the failure and not the time of the run, so yesterday's three
    // land in yesterday's folder.
    const std::string folder = "Error/" + dayFolderName(f.at) + "/";
    dir.writeFile(folder + f.name, "x");
    dir.writeFile(folder + f.name + ".error.txt", formatErrorFile(f.at, f.name, f.sent, "why"));
  }
  const Summary s = readSummary(cfg, dir.file("status.json"), now, [](int64_t) { return true; });
  std::vector<std::string> names;
  for (const FailureRecord& f : s.failures) names.push_back(f.name + " " + std::string(sentWord(f.sent)));
  // Six failures are prepared and five listed, so the oldest, Y1.inp, drops out. The earlier copy
  // of T1.inp is listed under its full name.
  EXPECT_EQ(names, (std::vector<std::string>{"T2.inp outcome unknown", "T1.inp.20261217-090000.123 rejected by the device",
                                             "T1.inp no", "Y3.inp outcome unknown", "Y2.inp rejected by the device"}));
  // Counts today's folder only, although the list above reaches back into yesterday.
  EXPECT_EQ(s.today.failed, 3);
  EXPECT_EQ(s.deviceWarnings, (std::vector<std::string>{"W-PAPER"}));
  const nlohmann::ordered_json doc = summaryToJson(s);
  EXPECT_EQ(doc["failures"][0]["sent"], "outcome unknown");
  EXPECT_EQ(doc["failures"][0]["reason"], "why");
  EXPECT_EQ(doc["device"]["state"], "not_ready");
  EXPECT_EQ(doc["agent"]["pid"], kLivePid);
}

TEST(Summary, AnAgentPidIsAliveOnlyWhileItRunsThisProgram) {
  // The test asks about itself first, as its own pid surely runs this program.
  EXPECT_TRUE(processAlive(::getpid()));
  // Another program under a pid (a pid taken over after a kill), then the pid gone.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // If the exec fails, _exit ends the child at once, without flushing buffers copied from the
  // parent or running the remaining tests a second time.
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Until the exec has happened the child still runs this very program and would rightly count as
  // alive, so the test waits for its exe link to change.
  ASSERT_TRUE(tesmora::testing::eventually([&] {
    char buf[256];
    ssize_t n = ::readlink(("/proc/" + std::to_string(child) + "/exe").c_str(), buf, sizeof buf);
    // readlink adds no closing zero, so the text has to be built from the returned length.
    return n > 0 && std::string(buf, static_cast<std::size_t>(n)).find("sleep") != std::string::npos;
  }));
  // The process exists, but a pid taken over by another program must not pass for the agent.
  EXPECT_FALSE(processAlive(child));
  ::kill(child, SIGKILL);
  int st = 0;
  ::waitpid(child, &st, 0);
  // waitpid has collected the child by now; before that, a killed process would still hold its
  // entry under this pid.
  EXPECT_FALSE(processAlive(child));
  // For kill, 0 and -1 address groups of processes and not a single one, so neither may count as
  // an agent's pid.
  EXPECT_FALSE(processAlive(0));
  EXPECT_FALSE(processAlive(-1));
}

}  // namespace
}  // namespace tesmora
