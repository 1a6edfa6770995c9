// The real program with its folders on other file systems (a small tmpfs of
// the test's own beside the disk folder), on a full one, and killed at each
// side of a submission: every file is archived or filed once, none is lost,
// and the device issues one receipt for it.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/pipeline.h"
#include "e2e/agent_fixture.h"

using namespace tesmora::testing;
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// A price that is not a number: the file fails before anything is sent.
const std::string kDamaged = "K;______;7;x;0\nS;Item one__;abc;1;x;x;2;x;1111111;0\nT;1;1.00\n";

class Filesystems : public AgentFixture {
 protected:
  // Mounts a tmpfs of sizeKiB at dir/<name>; false (and a reason) where the
  // kernel refuses it (not root, no mount rights in this namespace).
  bool mountSmall(const std::string& name, int sizeKiB, std::string& why) {
    const std::string at = dir.file(name);
    fs::create_directories(at);
    const std::string options = "size=" + std::to_string(sizeKiB) + "k,mode=0755";
    if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      why = "mounting a tmpfs needs root and mount rights (" + std::string(std::strerror(errno)) + ")";
      return false;
    }
    mounts_.push_back(at);
    return true;
  }
  // config.ini with some folders elsewhere ("Archive" -> "Small/Archive").
  void startWithFolders(const std::map<std::string, std::string>& moved, const std::string& service = "PollInterval=60\n") {
    std::string text = testConfig(dir.path(), device.invoicesUrl(), "", "", service);
    for (const auto& [from, to] : moved) {
      const std::string key = "/" + from + "\n";
      text.replace(text.find(key), key.size(), "/" + to + "\n");
      fs::create_directories(dir.file(to));
    }
    dir.writeFile("config.ini", text);
    startAgentAgain();
  }
  std::string statusLastError() const {
    auto status = nlohmann::json::parse(dir.readFile("status.json"));
    return status.value("last_error", "");
  }
  void TearDown() override {
    AgentFixture::TearDown();
    for (const std::string& at : mounts_) ::umount2(at.c_str(), MNT_DETACH);
  }

  std::vector<std::string> mounts_;
};

}  // namespace

// Each folder in turn on another file system than the others: a rename
// cannot move the file there, a copy does.
TEST_F(Filesystems, EveryFolderOnAnotherFileSystemGetsItsFileOnce) {
  struct Case {
    const char* folder;  // the one on the tmpfs
    const char* extraSections;
    bool fails;  // the file is to go to the error folder
  };
  const std::vector<Case> cases = {
      {"Archive", "[Receipt]\nWriteResultMetadata=no\n", false},
      {"Archive", "", false},
      {"Error", "", true},
      {"Inbox", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + " " + c.extraSections);
    std::string why;
    if (!mountSmall(c.folder, 1024, why)) GTEST_SKIP() << why;
    const size_t issued = static_cast<size_t>(device.invoiceCount());
    dir.writeFile("config.ini", testConfig(dir.path(), device.invoicesUrl(), "", c.extraSections));
    startAgentAgain();
    const std::string name = std::string("X-") + c.folder + ".inp";
    drop(name, c.fails ? kDamaged : invoiceNumbered(static_cast<int>(issued) + 1));
    if (c.fails) {
      ASSERT_TRUE(waitFailed(name)) << agent->output();
      EXPECT_NE(dir.readFile("Error/" + today() + "/" + name + ".error.txt").find("Reason: Parse error"),
                std::string::npos);
      EXPECT_EQ(static_cast<size_t>(device.invoiceCount()), issued);
    } else {
      ASSERT_TRUE(waitArchived(name)) << agent->output();
      EXPECT_EQ(static_cast<size_t>(device.invoiceCount()), issued + 1);
      const std::string content = dir.readFile("Archive/" + today() + "/" + name);
      EXPECT_EQ(content.find(";InvoiceNumber;") != std::string::npos, std::string(c.extraSections).empty()) << content;
    }
    EXPECT_TRUE(fs::is_empty(dir.file("Inbox")));
    EXPECT_TRUE(leftInProcessing().empty()) << ::testing::PrintToString(leftInProcessing());
    EXPECT_EQ(agent->countInOutput("Failed to move"), 0) << agent->output();
    EXPECT_EQ(agent->countInOutput("Failed to archive"), 0) << agent->output();
    ASSERT_EQ(stopAgent(), 0);
    ASSERT_EQ(::umount2(dir.file(c.folder).c_str(), 0), 0) << std::strerror(errno);
    mounts_.pop_back();
    // The folder back on the disk, with what the tmpfs held gone with it.
    fs::remove_all(dir.file(c.folder));
    fs::create_directories(dir.file(c.folder));
  }
}

// A full file system under the processing and archive folders: the receipt
// is issued, but its result lines and saved answer cannot be written. The
// file stays in the processing folder, fiscalised, and is archived once space
// is freed (by the retry of a running agent, or at the next start), with its
// lines and the one receipt; it is never sent again.
TEST_F(Filesystems, AFullDiskKeepsTheFiscalisedFileUntilItCanBeArchived) {
  std::string why;
  if (!mountSmall("Small", 256, why)) GTEST_SKIP() << why;
  startWithFolders({{"Processing", "Small/Processing"}, {"Archive", "Small/Archive"}}, "PollInterval=2\n");
  const std::string filler = dir.file("Small/filler");
  for (const bool restart : {false, true}) {
    const std::string name = restart ? "FULL-RESTART.inp" : "FULL.inp";
    SCOPED_TRACE(name);
    const int issued = device.invoiceCount();
    const int stuckBefore = agent->countInOutput("Failed to archive file: could not write the");
    // The answer is held while the test fills the disk.
    device.storeThenDelay(milliseconds(1500));
    drop(name, invoiceNumbered(issued + 1));
    ASSERT_TRUE(eventually([&] { return device.countOf("POST", "/api/invoices") == static_cast<size_t>(issued) + 1; }))
        << agent->output();
    {
      std::ofstream out(filler, std::ios::binary);
      const std::string block(4096, 'x');
      while (out.write(block.data(), block.size())) {
      }
    }
    ASSERT_TRUE(eventually(
        [&] { return agent->countInOutput("Failed to archive file: could not write the") > stuckBefore; }))
        << agent->output();
    EXPECT_TRUE(fs::exists(dir.file("Small/Processing/" + name)));
    EXPECT_FALSE(fs::exists(dir.file("Small/Archive/" + today() + "/" + name)));
    // status.json follows the log line within a second.
    EXPECT_TRUE(eventually([&] { return statusLastError().find("Failed to archive file: ") != std::string::npos; }))
        << dir.readFile("status.json");
    EXPECT_EQ(nlohmann::json::parse(dir.readFile("status.json")).value("files_processed", -1), restart ? 1 : 0);

    fs::remove(filler);
    if (restart) {
      ASSERT_EQ(stopAgent(), 0);
      EXPECT_TRUE(fs::exists(dir.file("Small/Processing/" + name)));
      startAgentAgain();
    }
    ASSERT_TRUE(eventually([&] { return agent->countInOutput("Successfully processed and archived: " + name) == 1; },
                           seconds(15)))
        << agent->output();
    const std::string archivedText = dir.readFile("Small/Archive/" + today() + "/" + name);
    auto answer = nlohmann::json::parse(dir.readFile("Small/Archive/" + today() + "/" + name + ".response.json"));
    EXPECT_NE(archivedText.find(";InvoiceNumber;" + answer["invoiceNumber"].get<std::string>()), std::string::npos);
    EXPECT_EQ(device.invoiceCount(), issued + 1);
    EXPECT_EQ(device.countOf("POST", "/api/invoices"), static_cast<size_t>(issued) + 1);
    EXPECT_TRUE(leftInProcessing("Small/Processing").empty());
  }
}

// The agent killed at each side of its submission, then started again: the
// file carries the note of its submission (or was never sent), so the next
// start looks it up and sends it only when it was never sent.
TEST_F(Filesystems, AKillAtEitherSideOfTheSubmissionGivesOneReceipt) {
  struct Case {
    const char* name;
    std::function<void()> hold;  // holds the agent at the crash point
    std::string reached;         // the request that says it is there
  };
  const std::vector<Case> cases = {
      // Before the POST: its lookup is held, nothing is noted or sent yet.
      {"BEFORE.inp", [&] { device.delayNext(Route::Lookup, seconds(5)); }, "GET /api/invoices/request/"},
      // After the POST: the device stored the invoice, its answer is held.
      {"AFTER.inp", [&] { device.storeThenDelay(seconds(5)); }, "POST /api/invoices"},
      // After the POST, with a device that stores it only when it answers:
      // the next start's lookups do not find it at first.
      {"LATE.inp", [&] { device.delayNext(Route::Submit, seconds(3)); }, "POST /api/invoices"},
  };
  startAgent();
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int issued = device.invoiceCount();
    const size_t posts = device.countOf("POST", "/api/invoices");
    const std::string method = c.reached.substr(0, c.reached.find(' '));
    const std::string path = c.reached.substr(c.reached.find(' ') + 1);
    const size_t before = device.countOf(method, path);
    c.hold();
    drop(c.name, invoiceNumbered(++number));
    ASSERT_TRUE(eventually([&] { return device.countOf(method, path) > before; })) << agent->output();
    agent->signal(SIGKILL);
    agent->wait();
    EXPECT_TRUE(fs::exists(dir.file(std::string("Processing/") + c.name)));
    startAgentAgain();
    ASSERT_TRUE(waitArchived(c.name, seconds(30))) << agent->output();
    EXPECT_EQ(device.invoiceCount(), issued + 1);
    EXPECT_EQ(device.countOf("POST", "/api/invoices"), posts + 1);
    EXPECT_TRUE(leftInProcessing().empty()) << ::testing::PrintToString(leftInProcessing());
    auto stored = device.responseForKey(tesmora::computeRequestID(c.name, invoiceNumbered(number), "filename+content"));
    ASSERT_TRUE(stored.has_value());
    auto answer = nlohmann::json::parse(dir.readFile("Archive/" + today() + "/" + c.name + ".response.json"));
    EXPECT_EQ(answer["invoiceNumber"], (*stored)["invoiceNumber"]);
  }
}
