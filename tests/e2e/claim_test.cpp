// A file is claimed once it is whole: judged in the inbox, where its writer
// put it, and moved into the processing folder only then. Writers as ERPs
// write: record by record (open, append, close), or holding the file open
// with pauses; the agent as the service runs it (an account that does not
// own the ERP's files), with and without CAP_LEASE.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/files.h"
#include "e2e/agent_fixture.h"
#include "support/own_account.h"

using namespace tesmora::testing;
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
  return lines;
}

// How the ERP writes the file.
enum class Writer {
  RecordByRecord,  // open, append one line, close; the next line later
  HoldingItOpen,   // one open, a line at a time, closed after the last
};

void write(const std::string& path, const std::string& content, Writer how, milliseconds pause) {
  const std::vector<std::string> lines = linesOf(content);
  int fd = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (fd < 0) fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0) << path;
    (void)::fchmod(fd, 0666);  // the agent's account appends the result lines
    ASSERT_EQ(::write(fd, lines[i].data(), lines[i].size()), static_cast<ssize_t>(lines[i].size()));
    if (how == Writer::RecordByRecord) {
      ::close(fd);
      fd = -1;
    }
    if (i + 1 < lines.size()) std::this_thread::sleep_for(pause);
  }
  if (fd >= 0) ::close(fd);
}

class Claim : public AgentFixture {
 protected:
  // The items of every submission the device got.
  std::vector<size_t> itemsPerSubmission() const {
    std::vector<size_t> counts;
    for (const RecordedRequest& r : device.requests()) {
      if (r.method != "POST" || r.path != "/api/invoices") continue;
      const nlohmann::json body = nlohmann::json::parse(r.body);
      const nlohmann::json& invoice = body.contains("invoiceRequest") ? body["invoiceRequest"] : body;
      counts.push_back(invoice.value("items", nlohmann::json::array()).size());
    }
    return counts;
  }
  std::string sale() const { return tesmora::readFile(TESMORA_SOURCE_DIR "/examples/retail-sale.inp").value_or(""); }
};

}  // namespace

// Whatever the writer's way, the receipt holds every item of the file, once.
TEST_F(Claim, AWriterStillAtItGetsOneReceiptWithEveryItem) {
  struct Case {
    const char* what;
    Writer how;
    milliseconds pause;
  };
  const Case cases[] = {
      {"record by record, 50 ms apart", Writer::RecordByRecord, milliseconds(50)},
      {"holding it open, 2 s between lines", Writer::HoldingItOpen, milliseconds(2000)},
  };
  startAgent();
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "W" + std::to_string(++round) + ".inp";
    write(dir.file("Inbox/" + name), sale(), c.how, c.pause);
    ASSERT_TRUE(waitArchived(name)) << agent->output();
    EXPECT_EQ(agent->countInOutput("Processing file: " + name + "\n"), 1) << agent->output();
  }
  EXPECT_EQ(itemsPerSubmission(), (std::vector<size_t>{3, 3})) << agent->output();
  EXPECT_TRUE(fs::is_empty(dir.file("Inbox")));
}

// The agent under an account of its own, the ERP's files root's: a lease on
// them needs CAP_LEASE. Without it the size rule holds (a pause shorter than
// its 500 ms is no end), and the start says so; with it a writer that holds
// the file open is waited for however long it pauses.
TEST_F(Claim, AsTheServiceAccountWithAndWithoutCapLease) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv") || !fs::exists("/usr/sbin/useradd")) {
    GTEST_SKIP() << "needs root to run the agent as an account of its own (setpriv, useradd)";
  }
  struct Case {
    const char* what;
    bool capLease;
    milliseconds pause;
  };
  const Case cases[] = {
      {"without CAP_LEASE, 300 ms pauses", false, milliseconds(300)},
      {"with CAP_LEASE, 2 s pauses", true, milliseconds(2000)},
  };
  OwnAccount account("tsmcl");
  ASSERT_TRUE(account.made());
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeConfig();
    for (const char* sub : {"Inbox", "Processing", "Archive", "Error", "Logs"}) fs::create_directories(dir.file(sub));
    ASSERT_TRUE(account.giveAway(dir.path()));
    std::vector<std::string> launcher = account.launcher();
    if (c.capLease) {
      launcher.insert(launcher.begin() + 1, {"--inh-caps=+lease", "--ambient-caps=+lease"});
    }
    agent = std::make_unique<AgentProcess>(TESMORA_BIN, dir.path());
    ASSERT_TRUE(account.giveAway(agent->exe()));
    agent->start({}, "/dev/null", {}, launcher);
    ASSERT_TRUE(agent->waitForOutput("Agent is running")) << agent->output();
    EXPECT_EQ(agent->countInOutput("Write leases are not permitted here ("), c.capLease ? 0 : 1) << agent->output();

    const std::string name = "S" + std::to_string(++round) + ".inp";
    write(dir.file("Inbox/" + name), sale(), Writer::HoldingItOpen, c.pause);
    ASSERT_TRUE(waitArchived(name, seconds(30))) << agent->output();
    ASSERT_EQ(stopAgent(), 0);
  }
  EXPECT_EQ(itemsPerSubmission(), (std::vector<size_t>{3, 3}));
}
