// `tesmora check` on the real program: config.ini issues with their lines,
// the folders, the device's status (GET only, whatever it answers), the exit
// status; and the agent logging the same config warnings at start.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/agent_fixture.h"
#include "e2e/e2e_config.h"
#include "e2e/ops_process.h"
#include "support/agent_process.h"
#include "support/certificates.h"
#include "support/fake_device.h"
#include "support/temp_dir.h"

using namespace tesmora::testing;

namespace {

// The 1-based number of the line of text that holds needle.
int lineOf(const std::string& text, const std::string& needle) {
  const size_t at = text.find(needle);
  EXPECT_NE(at, std::string::npos) << needle;
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
}

// The lines of text that start with prefix once their indentation is left out.
std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    line.erase(0, line.find_first_not_of(' '));
    if (line.starts_with(prefix)) found.push_back(line);
    at = end + 1;
  }
  return found;
}

std::string accountNameOf(uid_t uid) {
  const passwd* pw = ::getpwuid(uid);
  return pw ? pw->pw_name : std::to_string(uid);
}

// config.ini as the setup writes it: owner only (else check warns that others can read the token).
void writePrivate(const TempDir& dir, const std::string& text) {
  ASSERT_EQ(::chmod(dir.writeFile("config.ini", text).c_str(), 0600), 0);
}

struct CheckCase {
  const char* what;
  std::string extraApi;
  std::string extraSections;
  std::string service;
  int exitCode;
  const char* marked;  // the line of config.ini the report names ("" for none)
  const char* says;    // a text of the report
};

TEST(Check, ReportsEveryIssueWithItsLineAndNeverSendsAnInvoice) {
  FakeDevice device;
  const CheckCase cases[] = {
      {"a good file", "", "", "PollInterval=60\n", 0, "", "Check passed (0 warnings)."},
      {"a typo in a key", "", "", "PolInterval=5\n", 0, "PolInterval=5",
       "WARNING  line {}: [Service] PolInterval is not a known key; the closest known key is PollInterval"},
      {"a key under the wrong section", "", "", "PollInterval=60\nTimeout=30\n", 0, "Timeout=30",
       "WARNING  line {}: [Service] Timeout is not a key of [Service]; it belongs to [API]"},
      {"a key in a typo'd section", "", "[Sevice]\nMaxConcurrent=2\n", "PollInterval=60\n", 0, "[Sevice]",
       "WARNING  line {}: [Sevice] is not a known section; the closest known section is [Service]"},
      {"a number that is a word", "OutcomeWaitMinutes=ten\nRetryDelay=sixty\n", "", "PollInterval=60\n", 1,
       "RetryDelay=sixty", "ERROR    line {}: [API] RetryDelay=sixty is not a whole number; using 1"},
      {"a number out of range", "", "", "MaxConcurrent=0\n", 1, "MaxConcurrent=0",
       "ERROR    line {}: [Service] MaxConcurrent=0 is out of range 1-64; using 1"},
      {"a yes/no that is neither", "", "[Receipt]\nSaveText=perhaps\n", "PollInterval=60\n", 1, "SaveText=perhaps",
       "ERROR    line {}: [Receipt] SaveText=perhaps is not yes or no; using yes"},
      {"a choice that is none of them", "IdempotencyMode=content\n", "", "PollInterval=60\n", 1, "IdempotencyMode",
       "ERROR    line {}: [API] IdempotencyMode=content is not filename+content, filename or off; using "
       "filename+content"},
      {"a status page open to the network", "", "[Status]\nListen=0.0.0.0:8787\n", "PollInterval=60\n", 1, "",
       "ERROR    the status page would not start: [Status] Listen=0.0.0.0:8787 is not a loopback address"},
      {"a status page address that does not read", "", "[Status]\nListen=8787\n", "PollInterval=60\n", 1,
       "Listen=8787", "ERROR    line {}: [Status] Listen=8787 is not an address and port such as 127.0.0.1:8787"},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string text = testConfig(dir.path(), device.invoicesUrl(), c.extraApi, c.extraSections, c.service);
    writePrivate(dir, text);
    AgentProcess p(TESMORA_BIN, dir.path());
    device.clearRequests();
    const ProcessResult r = runProcess({p.exe(), "check"}, {}, "");
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    const std::string says =
        *c.marked ? fmt::format(fmt::runtime(c.says), lineOf(text, c.marked)) : std::string(c.says);
    EXPECT_NE(r.out.find(says), std::string::npos) << says << "\n---\n" << r.out;
    EXPECT_NE(r.out.find("the device answers and its terminal is ready"), std::string::npos) << r.out;
    // One status request and nothing else; nothing written beside the program.
    ASSERT_EQ(device.requests().size(), 1u);
    EXPECT_EQ(device.requests()[0].method, "GET");
    EXPECT_EQ(device.requests()[0].path, "/api/status");
    EXPECT_EQ(device.invoiceCount(), 0);
    EXPECT_EQ(listFilesRecursive(dir.path()), (std::vector<std::string>{"config.ini", "tesmora"}));
  }
}

TEST(Check, TheDeviceAndTheFolders) {
  struct DeviceCase {
    const char* what;
    bool reachable;
    bool locked;
    std::string pin;
    bool inboxUnderAFile;
    int exitCode;
    const char* says;
  };
  const DeviceCase cases[] = {
      {"no device", false, false, "", false, 1, "ERROR    the device does not answer: status request failed"},
      {"locked, no PIN set", true, true, "", false, 1,
       "ERROR    the device answers (HTTP 401) but its security element is locked and [API] PINCode is empty"},
      {"locked, the agent has the PIN", true, true, "PINCode=1234\n", false, 0,
       "WARNING  the device answers (HTTP 401) and its security element is locked; the agent unlocks it"},
      {"an inbox that cannot be made", true, false, "", true, 1, "ERROR    WatchDir "},
  };
  for (const DeviceCase& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDevice device;
    device.setPinLocked(c.locked);
    TempDir dir;
    const std::string endpoint =
        c.reachable ? device.invoicesUrl() : "http://127.0.0.1:" + std::to_string(closedPort()) + "/api/invoices";
    std::string text = testConfig(dir.path(), endpoint, c.pin);
    if (c.inboxUnderAFile) {
      dir.writeFile("plain", "a file, not a folder");
      text.replace(text.find(dir.path() + "/Inbox"), dir.path().size() + 6, dir.path() + "/plain/Inbox");
    }
    writePrivate(dir, text);
    AgentProcess p(TESMORA_BIN, dir.path());
    const ProcessResult r = runProcess({p.exe(), "check"}, {}, "");
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    for (const RecordedRequest& req : device.requests()) EXPECT_EQ(req.method + " " + req.path, "GET /api/status");
    EXPECT_EQ(device.countOf("POST", "/"), 0u);
    EXPECT_TRUE(device.pinLocked() || !c.locked);
  }
}

// A required key spelt wrong: the agent would not start; check names both the
// missing key and the line with the typo, and asks the device nothing.
TEST(Check, AMisspeltRequiredKey) {
  FakeDevice device;
  TempDir dir;
  std::string text = testConfig(dir.path(), device.invoicesUrl());
  const size_t at = text.find("BearerToken=");
  text.replace(at, std::string("BearerToken").size(), "BearerTokn");
  writePrivate(dir, text);
  AgentProcess p(TESMORA_BIN, dir.path());
  const ProcessResult r = runProcess({p.exe(), "check"}, {}, "");
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  for (const std::string& says :
       {std::string("ERROR    [API] BearerToken is not set; the agent does not start without it"),
        fmt::format("WARNING  line {}: [API] BearerTokn is not a known key; the closest known key is BearerToken",
                    lineOf(text, "BearerTokn"))}) {
    EXPECT_NE(r.out.find(says), std::string::npos) << says << "\n---\n" << r.out;
  }
  EXPECT_TRUE(device.requests().empty());
}

// The folders are judged for the account an installed unit runs this program
// as (a package's unit names its own account, while root owns the program),
// and for the program's owner when no unit runs it.
TEST(Check, TheFoldersAreJudgedForTheAccountTheInstalledUnitRunsTheProgramAs) {
  struct UnitCase {
    const char* what;
    bool runsThisProgram;
    const char* user;
    int exitCode;
    std::string says;
  };
  const std::string owner = fmt::format("Folders (for the account {},", accountNameOf(::geteuid()));
  const UnitCase cases[] = {
      {"a unit running it as another account", true, "nobody", 1, "Folders (for the account nobody,"},
      {"a unit of another program", false, "nobody", 0, owner},
      {"a unit naming an account that does not exist", true, "tesmora-no-such-account", 1,
       "runs the service as tesmora-no-such-account, which has no account on this system"},
  };
  for (const UnitCase& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDevice device;
    TempDir dir;
    TempDir units;
    writePrivate(dir, testConfig(dir.path(), device.invoicesUrl()));
    AgentProcess p(TESMORA_BIN, dir.path());
    const std::string program = c.runsThisProgram ? p.exe() : units.file("other");
    units.writeFile("tesmora.service", "[Service]\nExecStart=" + program + " --config " + dir.file("config.ini") +
                                           "\nUser=" + c.user + "\n");
    const ProcessResult r = runProcess({p.exe(), "check"}, {{"TESMORA_UNIT_DIR", units.path()}}, "");
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.says << "\n---\n" << r.out;
  }
}

TEST(Check, TheAgentLogsTheSameConfigWarningsAtStart) {
  FakeDevice device;
  TempDir dir;
  writePrivate(dir, testConfig(dir.path(), device.invoicesUrl(), "Timeout=sixty\n", "", "PolInterval=5\n"));
  AgentProcess p(TESMORA_BIN, dir.path());
  const ProcessResult checked = runProcess({p.exe(), "check"}, {}, "");
  p.start();
  ASSERT_TRUE(p.waitForOutput("Agent is running")) << p.output();
  for (const char* issue : {"[Service] PolInterval is not a known key; the closest known key is PollInterval",
                            "[API] Timeout=sixty is not a whole number; using 60"}) {
    EXPECT_NE(checked.out.find(issue), std::string::npos) << checked.out;
    EXPECT_EQ(p.countInOutput(std::string("Warning: ") + issue), 1) << p.output();
  }
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}

// A device on https with a self-signed certificate of its own, as devices
// come: check names the certificate problem and prints the line that trusts
// exactly the device's key, in the form config.ini takes. That line, pasted
// into [API], is what check and the running agent (after a reload) accept.
TEST(Check, AnHttpsDeviceWithItsOwnCertificateGetsTheLineThatPinsItsKey) {
  TempDir certs;
  const CertificateFiles own = makeSelfSigned(certs.path(), "device", "IP:127.0.0.1,DNS:localhost");
  FakeDevice device(0, own);
  TempDir dir;
  writePrivate(dir, testConfig(dir.path(), device.invoicesUrl()));
  AgentProcess p(TESMORA_BIN, dir.path());

  const ProcessResult untrusted = runProcess({p.exe(), "check"}, {}, "");
  EXPECT_EQ(untrusted.exitCode, 1) << untrusted.out << untrusted.err;
  EXPECT_NE(untrusted.out.find("ERROR    the device does not answer: status request failed: Get \"" +
                               device.baseUrl() + "/api/status\": SSL certificate problem: self-signed certificate"),
            std::string::npos)
      << untrusted.out;
  const std::vector<std::string> lines = linesStartingWith(untrusted.out, "PinnedPublicKey");
  ASSERT_EQ(lines.size(), 1u) << untrusted.out;
  EXPECT_EQ(lines[0], "PinnedPublicKey = " + opensslPin(own.certFile));
  EXPECT_TRUE(device.requests().empty()) << "nothing but handshakes reached an untrusted device";
  const ProcessResult statusUntrusted = runProcess({p.exe(), "status"}, {}, "");
  EXPECT_EQ(statusUntrusted.exitCode, 1) << statusUntrusted.out << statusUntrusted.err;
  EXPECT_NE(statusUntrusted.out.find("SSL certificate problem: self-signed certificate"), std::string::npos)
      << statusUntrusted.out;

  // The agent started without it finds the device unreachable, and the file waits.
  p.start();
  ASSERT_TRUE(p.waitForOutput("Agent is running")) << p.output();
  dir.writeFile("Inbox/TLS.inp", kInvoice);
  EXPECT_TRUE(p.waitForOutput("SSL certificate problem: self-signed certificate")) << p.output();
  EXPECT_TRUE(p.waitForOutput("Device unreachable: ")) << p.output();
  EXPECT_EQ(device.invoiceCount(), 0);

  // The printed line, pasted into [API]: the agent reloads and files the invoice; check and status pass.
  writePrivate(dir, testConfig(dir.path(), device.invoicesUrl(), lines[0] + "\n"));
  ASSERT_TRUE(p.waitForOutput("Configuration reloaded successfully")) << p.output();
  EXPECT_TRUE(p.waitForOutput("archived: TLS.inp\n", std::chrono::seconds(90))) << p.output();
  EXPECT_EQ(device.invoiceCount(), 1);
  // The lookup before the send went through the device client, which the reload reached too.
  EXPECT_EQ(device.countOf("GET", "/api/invoices/request/"), 1u);
  EXPECT_EQ(p.countInOutput("idempotency lookup for RequestId"), 0) << p.output();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);

  const ProcessResult pinned = runProcess({p.exe(), "check"}, {}, "");
  EXPECT_EQ(pinned.exitCode, 0) << pinned.out << pinned.err;
  EXPECT_NE(pinned.out.find("OK       the device answers and its terminal is ready"), std::string::npos) << pinned.out;
  const ProcessResult status = runProcess({p.exe(), "status"}, {}, "");
  EXPECT_EQ(status.exitCode, 0) << status.out << status.err;

  // The device's own certificate as CAFile, named relative to the program's
  // folder, as the service finds it (check runs from elsewhere here).
  dir.writeFile("device.crt", certs.readFile("device.crt"));
  writePrivate(dir, testConfig(dir.path(), device.invoicesUrl(), "CAFile=device.crt\n"));
  const ProcessResult withCA = runProcess({p.exe(), "check"}, {}, "");
  EXPECT_EQ(withCA.exitCode, 0) << withCA.out << withCA.err;
  EXPECT_TRUE(linesStartingWith(withCA.out, "PinnedPublicKey").empty()) << withCA.out;
}

}  // namespace
