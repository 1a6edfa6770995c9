// The promise at its edges — one input file gives at most one receipt and no
// input file is lost or left where nothing picks it up — tried on the real
// program against the fake device on 127.0.0.1: long names, files stranded in
// the inbox, folders removed under the agent, crashes and stops at every step.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/pipeline.h"
#include "common/paths.h"
#include "e2e/agent_fixture.h"
#include "support/own_account.h"

using namespace tesmora::testing;
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

class Promise : public AgentFixture {
 protected:
  // The value of one result line ("J,1,______,_,__;<key>;<value>") of a file.
  static std::string resultLine(const std::string& text, const std::string& key) {
    const std::string head = ";" + key + ";";
    size_t at = text.find(head);
    if (at == std::string::npos) return {};
    size_t from = at + head.size();
    return text.substr(from, text.find('\n', from) - from);
  }
  static int countOf(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  bool waitFinalWord(const std::string& name, int times = 1, milliseconds limit = seconds(15)) {
    return eventually([&] { return agent->countInOutput("archived: " + name + "\n") >= times; }, limit);
  }
};

}  // namespace

TEST_F(Promise, LongNamesKeepEveryArchivedFileAndItsAnswer) {
  startAgent();
  // 240 bytes: N.response.json still fits, the set-aside name does not.
  // 250 bytes: neither fits; nor would a temporary file named after N.
  const std::vector<std::string> names = {std::string(236, 'a') + ".inp", std::string(246, 'b') + ".INP"};
  for (int round = 1; round <= 2; ++round) {
    for (const std::string& name : names) drop(name, invoiceNumbered(round));
    for (const std::string& name : names) ASSERT_TRUE(waitFinalWord(name, round)) << agent->output();
  }
  EXPECT_EQ(device.invoiceCount(), 4);
  EXPECT_TRUE(leftInProcessing().empty());
  EXPECT_TRUE(filesIn("Error").empty());

  const std::string day = dir.file("Archive/" + today());
  std::set<std::string> numbersOnFiles;
  for (const std::string& name : names) {
    // N holds the newest input with its five result lines.
    const std::string text = dir.readFile("Archive/" + today() + "/" + name);
    EXPECT_EQ(text.rfind(invoiceNumbered(2), 0), 0u) << name;
    EXPECT_EQ(countOf(text, "J,1,______,_,__;"), 5) << name;
    const std::string number = resultLine(text, "InvoiceNumber");
    auto answer = nlohmann::json::parse(dir.readFile("Archive/" + today() + "/" +
                                                     tesmora::fitFileName(name, ".response.json")));
    EXPECT_EQ(answer["invoiceNumber"], number) << name;
    numbersOnFiles.insert(number);
    // The earlier file is kept beside it, with its own answer file.
    int kept = 0;
    for (const auto& entry : fs::directory_iterator(day)) {
      const std::string other = entry.path().filename();
      if (other == name || other.rfind(name.substr(0, 200), 0) != 0) continue;
      if (other.find(".response.json") != std::string::npos) {
        numbersOnFiles.insert(nlohmann::json::parse(dir.readFile("Archive/" + today() + "/" + other))["invoiceNumber"]);
      } else if (other.find(".receipt.txt") == std::string::npos) {
        ++kept;
        EXPECT_EQ(dir.readFile("Archive/" + today() + "/" + other).rfind(invoiceNumbered(1), 0), 0u) << other;
      }
    }
    EXPECT_EQ(kept, 1) << name;
  }
  // Each name: two inputs, two answers, two receipt texts.
  EXPECT_EQ(filesIn("Archive").size(), 12u) << ::testing::PrintToString(filesIn("Archive"));
  EXPECT_EQ(numbersOnFiles.size(), 4u);
  EXPECT_GE(agent->countInOutput("Name too long for "), 1);
}

TEST_F(Promise, ANewFileUnderANameStillInFlightIsProcessedWhenThatRunEnds) {
  device.delayNext(Route::Submit, milliseconds(4000));
  startAgent("Timeout=10\n", "", "PollInterval=1\n");
  drop("A.inp", invoiceNumbered(1));
  ASSERT_TRUE(eventually([&] { return device.countOf("POST", "/api/invoices") == 1; })) << agent->output();
  std::this_thread::sleep_for(milliseconds(1500));
  drop("A.inp", invoiceNumbered(2));
  ASSERT_TRUE(waitFinalWord("A.inp", 2, seconds(20))) << agent->output();
  EXPECT_EQ(device.invoiceCount(), 2);
  // Both kept: the newest under N, the earlier beside it.
  EXPECT_EQ(dir.readFile("Archive/" + today() + "/A.inp").rfind(invoiceNumbered(2), 0), 0u);
  int earlier = 0;
  for (const std::string& f : filesIn("Archive/" + today())) {
    if (f.starts_with("A.inp.2") && f.find(".response.json") == std::string::npos &&
        f.find(".receipt.txt") == std::string::npos) {
      ++earlier;
      EXPECT_EQ(dir.readFile("Archive/" + today() + "/" + f).rfind(invoiceNumbered(1), 0), 0u);
    }
  }
  EXPECT_EQ(earlier, 1) << ::testing::PrintToString(filesIn("Archive"));
  EXPECT_TRUE(fs::is_empty(dir.file("Inbox")));
}

// Runs the program as an unprivileged user under a small task limit (root is
// not held to it): the scheduler's fixed set of threads fits in it, so no
// file waits for a thread.
TEST_F(Promise, UnderASmallTaskLimitEveryFileIsArchivedOnce) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv") || !fs::exists("/usr/bin/prlimit") ||
      !fs::exists("/usr/sbin/useradd")) {
    GTEST_SKIP() << "needs root to switch to an unprivileged user, and setpriv, prlimit and useradd";
  }
  OwnAccount account("tsmtl");
  ASSERT_TRUE(account.made()) << "useradd could not make the test's account";
  writeConfig("", "", "PollInterval=0\n");
  for (const char* sub : {"Inbox", "Processing", "Archive", "Error", "Logs"}) fs::create_directories(dir.file(sub));
  agent = std::make_unique<AgentProcess>(TESMORA_BIN, dir.path());
  ASSERT_TRUE(account.giveAway(dir.path()));
  std::vector<std::string> launcher = {"/usr/bin/prlimit", "--nproc=14"};
  for (const std::string& part : account.launcher()) launcher.push_back(part);
  agent->start({}, "/dev/null", {}, launcher);
  ASSERT_TRUE(agent->waitForOutput("Agent is running")) << agent->output();
  const int n = 20;
  for (int i = 0; i < n; ++i) {
    // Given away before it is moved in: the agent may take it at once.
    const std::string name = "N" + std::to_string(i) + ".inp";
    ASSERT_TRUE(account.giveAway(dir.writeFile(name, invoiceNumbered(i))));
    fs::rename(dir.file(name), dir.file("Inbox/" + name));
  }
  ASSERT_TRUE(eventually([&] { return agent->countInOutput("Successfully processed and archived: ") == n; },
                         seconds(60)))
      << agent->output();
  EXPECT_EQ(agent->countInOutput("Failed to start"), 0) << agent->output();
  EXPECT_EQ(device.invoiceCount(), n);
  EXPECT_TRUE(fs::is_empty(dir.file("Inbox")));
  EXPECT_TRUE(leftInProcessing().empty());
  EXPECT_EQ(stopAgent(), 0);  // before its account goes
}

TEST_F(Promise, AMissingOrChangedProcessingFolderIsCreatedAndItsLeftoversRecovered) {
  startAgent("", "", "PollInterval=1\n");
  fs::remove_all(dir.file("Processing"));
  drop("P1.inp", invoiceNumbered(1));
  ASSERT_TRUE(waitArchived("P1.inp")) << agent->output();

  std::string text = testConfig(dir.path(), device.invoicesUrl(), "", "", "PollInterval=1\n");
  text.replace(text.find("/Processing\n"), 12, "/Processing2\n");
  dir.writeFile("config.ini", text);
  ASSERT_TRUE(agent->waitForOutput("Configuration reloaded successfully")) << agent->output();
  drop("P2.inp", invoiceNumbered(2));
  ASSERT_TRUE(waitArchived("P2.inp")) << agent->output();
  EXPECT_TRUE(fs::exists(dir.file("Processing2")));
  ASSERT_EQ(stopAgent(), 0);

  // A file left in the earlier folder is found after a restart on the new one.
  dir.writeFile("Processing/LEFT.inp", invoiceNumbered(3));
  startAgentAgain();
  ASSERT_TRUE(waitArchived("LEFT.inp")) << agent->output();
  EXPECT_EQ(device.invoiceCount(), 3);
  EXPECT_TRUE(leftInProcessing().empty());
}

TEST_F(Promise, EveryWayInTakesTheSuffixInAnyCase) {
  // Interrupted after its send: recovered at start, found on the device.
  const std::string key = tesmora::computeRequestID("Mixed.Inp", kInvoice, "filename+content");
  device.preloadInvoice("SIM-EARLIER-7", "2026-01-02T03:04:05+01:00", nlohmann::json::object(), key);
  dir.writeFile("Processing/Mixed.Inp", kInvoice);
  // Waiting before the start, which does not scan: only the periodic scan finds it.
  const std::string other = dir.writeFile("Inbox/other.iNp", invoiceNumbered(5));
  fs::last_write_time(other, fs::last_write_time(other) - seconds(10));
  startAgent("", "", "PollInterval=1\nProcessOnStartup=no\n");
  ASSERT_TRUE(waitArchived("Mixed.Inp")) << agent->output();
  ASSERT_TRUE(waitArchived("other.iNp")) << agent->output();
  EXPECT_TRUE(agent->waitForOutput("Periodic scan found file: other.iNp"));
  EXPECT_EQ(agent->countInOutput("archived: Mixed.Inp\n"), 1);
  EXPECT_EQ(agent->countInOutput("already fiscalized as SIM-EARLIER-7"), 1);
  EXPECT_EQ(device.invoiceCount(), 1);  // other.iNp alone was sent
}

// What a technician does when "the ERP did not get the answer": a copy of
// the archived file, result lines and all, dropped into the inbox again. It
// is keyed as the ERP wrote it, so the lookup finds the first receipt; under
// another name (a key the device does not know) it is not sent at all.
TEST_F(Promise, AnArchivedCopyDroppedAgainGivesNoSecondReceipt) {
  startAgent();
  const std::pair<std::string, std::string> files[] = {
      {"AGAIN1.inp", invoiceNumbered(1)},  // ends with a line end
      {"AGAIN2.inp", invoiceNumbered(2).substr(0, invoiceNumbered(2).size() - 1)},  // its last line without one
      {"AGAIN3.inp", "\xEF\xBB\xBF" + invoiceNumbered(3)},  // a byte order mark first
  };
  for (const auto& [name, content] : files) {
    SCOPED_TRACE(name);
    drop(name, content);
    ASSERT_TRUE(waitArchived(name)) << agent->output();
    const std::string first = dir.readFile("Archive/" + today() + "/" + name);
    const int sends = static_cast<int>(device.countOf("POST", "/api/invoices"));

    fs::copy_file(archived(name), dir.file("stage.tmp"));
    fs::rename(dir.file("stage.tmp"), dir.file("Inbox/" + name));
    ASSERT_TRUE(eventually([&] { return agent->countInOutput("archived: " + name + "\n") == 2; })) << agent->output();
    EXPECT_EQ(static_cast<int>(device.countOf("POST", "/api/invoices")), sends);
    EXPECT_EQ(dir.readFile("Archive/" + today() + "/" + name), first);  // one block of result lines, the same

    fs::copy_file(archived(name), dir.file("stage.tmp"));
    fs::rename(dir.file("stage.tmp"), dir.file("Inbox/RENAMED-" + name));
    ASSERT_TRUE(waitFailed("RENAMED-" + name)) << agent->output();
    EXPECT_NE(dir.readFile("Error/" + today() + "/RENAMED-" + name + ".error.txt")
                  .find("Reason: Already fiscalised as "),
              std::string::npos);
    EXPECT_EQ(static_cast<int>(device.countOf("POST", "/api/invoices")), sends);
  }
  EXPECT_EQ(device.invoiceCount(), 3);
}

TEST_F(Promise, LostAnswersAreLookedUpOnceAndNeverSentAgain) {
  startAgent();
  struct Case {
    const char* name;
    std::function<void()> fault;
  };
  const std::vector<Case> cases = {
      {"DROP.inp", [&] { device.acceptThenDrop(); }},
      {"GARBLED.inp",
       [&] { device.addFault(Route::Submit, Fault{Fault::Kind::AcceptThenFail, 200, "<html>proxy</html>", {}}); }},
  };
  int number = 0;
  for (const Case& c : cases) {
    const size_t postsBefore = device.countOf("POST", "/api/invoices");
    c.fault();
    const std::string content = invoiceNumbered(++number);
    drop(c.name, content);
    ASSERT_TRUE(waitArchived(c.name)) << c.name << agent->output();
    EXPECT_EQ(device.countOf("POST", "/api/invoices"), postsBefore + 1) << c.name;
    auto stored = device.responseForKey(tesmora::computeRequestID(c.name, content, "filename+content"));
    ASSERT_TRUE(stored.has_value()) << c.name;
    auto answer = nlohmann::json::parse(dir.readFile("Archive/" + today() + "/" + c.name + ".response.json"));
    EXPECT_EQ(answer["invoiceNumber"], (*stored)["invoiceNumber"]) << c.name;
  }
  EXPECT_EQ(device.invoiceCount(), static_cast<int>(cases.size()));
  EXPECT_EQ(agent->countInOutput("was fiscalized despite send error"), static_cast<int>(cases.size()));
}

TEST_F(Promise, AStopGivesNoFileUpAndTheNextStartSendsEachOnce) {
  device.delayNext(Route::Submit, milliseconds(1500), 50);
  startAgent("Timeout=10\n");
  const int n = 50;
  for (int i = 0; i < n; ++i) drop("Q" + std::to_string(i) + ".inp", invoiceNumbered(i));
  ASSERT_TRUE(eventually([&] { return fs::is_empty(dir.file("Inbox")) && device.countOf("POST", "/api/invoices") >= 1; }))
      << agent->output();
  ASSERT_EQ(stopAgent(), 0);
  EXPECT_TRUE(filesIn("Error").empty()) << ::testing::PrintToString(filesIn("Error"));
  EXPECT_EQ(leftInProcessing().size(), static_cast<size_t>(n)) << ::testing::PrintToString(leftInProcessing());
  EXPECT_GE(agent->countInOutput("stays in the processing folder for the next start"), 1);

  // The sends cut short by the stop may still be stored by the device.
  device.clearFaults();
  ASSERT_TRUE(eventually([&] {
    return device.invoiceCount() == static_cast<int>(device.countOf("POST", "/api/invoices"));
  }));
  startAgentAgain();
  ASSERT_TRUE(eventually([&] { return agent->countInOutput("Successfully processed and archived: ") == n; },
                         seconds(40)))
      << agent->output();
  EXPECT_EQ(device.invoiceCount(), n);
  auto keys = device.storedKeys();
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), static_cast<size_t>(n));
  EXPECT_TRUE(leftInProcessing().empty());
  EXPECT_TRUE(filesIn("Error").empty());
}

// A lookup that fails is no "not found": a file (recovered after a restart,
// or a copy of a fiscalised one dropped again) waits until a lookup answers,
// and only then is it sent — once, or not at all when the device has it.
TEST_F(Promise, NoFileIsSentWithoutALookupThatAnswered) {
  auto lookupsBeforeFirstPost = [&] {
    size_t failedLookups = 0;
    for (const RecordedRequest& r : device.requests()) {
      if (r.method == "POST" && r.path == "/api/invoices") break;
      if (r.path.starts_with("/api/invoices/request/")) ++failedLookups;
    }
    return failedLookups;
  };
  device.failNext(Route::Lookup, 504, "<html>Gateway Time-out</html>", 3);
  dir.writeFile("Processing/U.inp", kInvoice);
  startAgent();
  ASSERT_TRUE(waitArchived("U.inp", seconds(30))) << agent->output();
  EXPECT_EQ(device.countOf("POST", "/api/invoices"), 1u);
  EXPECT_GE(lookupsBeforeFirstPost(), 4u) << "three that failed, then one that answered";
  EXPECT_TRUE(agent->waitForOutput("Not sent: the idempotency lookup failed: "));

  // The same file again while the lookups fail: it waits; once they answer,
  // the device's answer is archived and nothing is sent.
  device.clearRequests();
  device.failNext(Route::Lookup, 503, "", 2);
  drop("U.inp", kInvoice);
  ASSERT_TRUE(eventually([&] { return agent->countInOutput("archived: U.inp\n") >= 2; }, seconds(30)))
      << agent->output();
  EXPECT_EQ(device.countOf("POST", "/api/invoices"), 0u);
  EXPECT_EQ(device.invoiceCount(), 1);
  EXPECT_TRUE(filesIn("Error").empty()) << ::testing::PrintToString(filesIn("Error"));
}

TEST_F(Promise, ARecreatedInboxIsWatchedAgain) {
  startAgent("", "", "PollInterval=0\n");
  fs::remove(dir.file("Inbox"));
  fs::create_directory(dir.file("Inbox"));
  drop("BACK.inp");
  ASSERT_TRUE(waitArchived("BACK.inp", seconds(10))) << agent->output();
  EXPECT_EQ(agent->countInOutput("Lost the watch on the inbox folder"), 1);
}

TEST_F(Promise, ASecondAgentOnTheSameFoldersEndsAtOnce) {
  startAgent();
  TempDir other;
  other.writeFile("config.ini", dir.readFile("config.ini"));
  AgentProcess second(TESMORA_BIN, other.path());
  EXPECT_EQ(second.run(), 1);
  EXPECT_NE(second.output().find("Another agent is already running on the processing folder " + dir.file("Processing") +
                                 ": " + dir.file("Processing") + "/.tesmora.lock is held by pid " +
                                 std::to_string(agent->pid())),
            std::string::npos)
      << second.output();
  EXPECT_FALSE(fs::exists(other.file("status.json")));
  drop("FIRST.inp");
  ASSERT_TRUE(waitArchived("FIRST.inp")) << agent->output();
}

TEST_F(Promise, AFileWhoseWriterPausesIsReadWhole) {
  startAgent();
  const std::string head = "K;______;7;x;0\nS;Item one__;1.00;1;x;x;2;x;1111111;0\n";
  const std::string tail = "S;Item two__;100.00;1;x;x;2;x;2222222;0\nT;1;101.00\n";
  int fd = ::open(dir.file("Inbox/W.inp").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  std::this_thread::sleep_for(seconds(2));
  ASSERT_EQ(::write(fd, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
  ::close(fd);
  ASSERT_TRUE(waitArchived("W.inp")) << agent->output();
  EXPECT_EQ(dir.readFile("Archive/" + today() + "/W.inp").rfind(head + tail, 0), 0u);
  auto answer = nlohmann::json::parse(dir.readFile("Archive/" + today() + "/W.inp.response.json"));
  EXPECT_EQ(answer["totalAmount"], 101);
}

TEST_F(Promise, ACrashBetweenArchiveAndCleanUpLeavesOneArchivedCopy) {
  startAgent();
  drop("N9.inp");
  ASSERT_TRUE(waitArchived("N9.inp")) << agent->output();
  ASSERT_EQ(stopAgent(), 0);
  const auto archivedBefore = filesIn("Archive");
  // As if killed after writing N but before removing the processing copy, in
  // the middle of writing another file.
  dir.writeFile("Processing/N9.inp", kInvoice);
  dir.writeFile("Archive/" + today() + "/.tesmora-00000000deadbeef.tmp", "half");
  startAgentAgain();
  ASSERT_TRUE(waitArchived("N9.inp")) << agent->output();
  EXPECT_EQ(filesIn("Archive"), archivedBefore);
  EXPECT_TRUE(agent->waitForOutput("N9.inp is in the archive already"));
  EXPECT_EQ(device.invoiceCount(), 1);
  EXPECT_TRUE(leftInProcessing().empty());
}

// Files left in the processing folder go on in the order they came, not in
// the order of their names.
TEST_F(Promise, RecoveredFilesGoOnInTheOrderTheyCame) {
  const std::vector<std::string> names = {"Z.inp", "A.inp", "M.inp"};
  std::vector<std::string> keys;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string content = invoiceNumbered(static_cast<int>(i) + 1);
    dir.writeFile("Processing/" + names[i], content);
    keys.push_back(tesmora::computeRequestID(names[i], content, "filename+content"));
    std::this_thread::sleep_for(milliseconds(20));
  }
  startAgent();
  for (const std::string& name : names) ASSERT_TRUE(waitArchived(name)) << agent->output();
  std::vector<std::string> sent;
  for (const RecordedRequest& r : device.requests()) {
    if (r.method == "POST" && r.path == "/api/invoices") sent.push_back(r.header("Requestid"));
  }
  EXPECT_EQ(sent, keys);
}
