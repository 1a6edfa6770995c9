// The real program with no file notifications to be had: its account's
// inotify instances are all held by another process of that account (the
// kernel's limit is per account, so nothing of the machine's own setting is
// touched). The agent must work on: the inbox scanned every 2 s, config.ini
// looked at, the state in status.json and in `summary`.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/agent_fixture.h"
#include "e2e/ops_process.h"
#include "support/own_account.h"

using namespace tesmora::testing;
namespace fs = std::filesystem;
using std::chrono::seconds;

namespace {

// Held instances beyond this many would cost the machine more than the test is worth.
constexpr long kMostInstancesToHold = 1024;

class Notifications : public AgentFixture {};

TEST_F(Notifications, WithoutAnyTheInboxIsScannedAndEveryFileArchived) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv") || !fs::exists("/usr/sbin/useradd")) {
    GTEST_SKIP() << "needs root to run the agent under an account of its own, and setpriv and useradd";
  }
  const long limit = tesmora::testing::maxUserInotifyInstances();
  if (limit < 0) GTEST_SKIP() << "/proc/sys/fs/inotify/max_user_instances cannot be read";
  if (limit > kMostInstancesToHold) {
    GTEST_SKIP() << "fs.inotify.max_user_instances is " << limit << ": holding that many instances is too much";
  }
  OwnAccount account("tsmin");
  ASSERT_TRUE(account.made()) << "useradd could not make the test's account";
  // No periodic scan: a file found, the 2-s scan found.
  writeConfig("", "", "PollInterval=0\n");
  for (const char* sub : {"Inbox", "Processing", "Archive", "Error", "Logs"}) fs::create_directories(dir.file(sub));
  agent = std::make_unique<AgentProcess>(TESMORA_BIN, dir.path());
  ASSERT_TRUE(account.giveAway(dir.path()));
  const InotifyInstancesHeld held(account.uid(), account.gid(), limit);
  ASSERT_EQ(held.held(), limit) << held.refusal();
  ASSERT_EQ(held.refusal(), "too many open files");

  agent->start({}, "/dev/null", {}, account.launcher());
  ASSERT_TRUE(agent->waitForOutput("Agent is running")) << agent->output();
  EXPECT_EQ(agent->countInOutput(
                "File notifications unavailable (inotify_init: too many open files): scanning the inbox every 2 s\n"),
            1)
      << agent->output();
  EXPECT_EQ(agent->countInOutput("Configuration file notifications unavailable (inotify_init: too many open files): "
                                 "looking at "),
            1)
      << agent->output();
  EXPECT_EQ(nlohmann::json::parse(dir.readFile("status.json"))["file_notifications"],
            "unavailable (inotify_init: too many open files)");

  const std::vector<std::string> names = {"A.inp", "B.inp", "C.inp"};
  for (size_t i = 0; i < names.size(); ++i) {
    // Given away before it is moved in: the agent may take it at once.
    ASSERT_TRUE(account.giveAway(dir.writeFile(names[i], invoiceNumbered(static_cast<int>(i)))));
    fs::rename(dir.file(names[i]), dir.file("Inbox/" + names[i]));
  }
  for (const std::string& name : names) {
    ASSERT_TRUE(waitArchived(name)) << agent->output();
    EXPECT_EQ(agent->countInOutput("Scan found file: " + name + "\n"), 1) << agent->output();
  }
  EXPECT_EQ(device.invoiceCount(), 3);
  EXPECT_TRUE(fs::is_empty(dir.file("Inbox")));
  EXPECT_TRUE(leftInProcessing().empty());

  // A save of config.ini is seen by its looks.
  writeConfig("", "", "PollInterval=0\nMaxConcurrent=2\n");
  EXPECT_TRUE(agent->waitForOutput("Configuration reloaded successfully", seconds(15))) << agent->output();

  const ProcessResult summary = runProcess({agent->exe(), "summary"}, {}, "", seconds(30));
  EXPECT_EQ(summary.exitCode, 1) << summary.out << summary.err;
  EXPECT_NE(summary.out.find("Attention: file notifications unavailable (inotify_init: too many open files): the inbox "
                             "is scanned every 2 s\n"),
            std::string::npos)
      << summary.out;
  EXPECT_EQ(agent->countInOutput("Failed to"), 0) << agent->output();
  EXPECT_EQ(stopAgent(), 0);  // before its account goes
}

}  // namespace
