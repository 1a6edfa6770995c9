// The agent behind a real nginx reverse proxy: the proxy answers for the
// device when the device is slow or cuts the exchange (its own 504 and 502
// pages), and passes on what the device says. Only the device's own error
// record proves it refused an invoice; any other 5xx may stand in front of a
// device that issues it anyway, so the file is looked up and never sent again.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/pipeline.h"
#include "agent/submission_record.h"
#include "common/files.h"
#include "e2e/agent_fixture.h"
#include "support/reverse_proxy.h"

using namespace tesmora::testing;
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// How the one submission goes wrong between the device and the proxy.
struct Unanswered {
  const char* name;
  std::function<void(FakeDevice&)> fault;
  const char* agentLogs;  // what the agent logs of the answer the proxy gave
  const char* proxyLogs;  // nginx's error log line when the answer is nginx's own; "" when passed through
};

class BehindProxy : public AgentFixture {
 protected:
  void SetUp() override {
    if (auto why = ReverseProxy::unavailable()) GTEST_SKIP() << *why;
  }

  // nginx in front of the device (proxy_read_timeout 1 s, as in the field),
  // and the agent's Endpoint at nginx.
  void startBehindProxy(const std::string& extraApi) {
    proxy = std::make_unique<ReverseProxy>(device.port(), seconds(1));
    writeBehindProxy(extraApi);
    startAgentAgain();
  }
  void writeBehindProxy(const std::string& extraApi) {
    dir.writeFile("config.ini", testConfig(dir.path(), proxy->invoicesUrl(), extraApi));
  }

  // Lookups that reached the device after its first submission.
  std::size_t lookupsAfterSubmission() const {
    auto all = device.requests();
    auto post = std::find_if(all.begin(), all.end(),
                             [](const RecordedRequest& r) { return r.method == "POST" && r.path == "/api/invoices"; });
    return std::count_if(post, all.end(), [](const RecordedRequest& r) {
      return r.method == "GET" && r.path.starts_with("/api/invoices/request/");
    });
  }

  // A submission answered by no refusal of the device: the answer logged,
  // its outcome called unknown once, and no retry.
  void expectOutcomeUnknown(const Unanswered& c, const std::string& key) const {
    EXPECT_GE(agent->countInOutput(c.agentLogs), 1) << diagnostics();
    const std::string proxyLog = proxy->errorLog();
    if (*c.proxyLogs != '\0') {
      EXPECT_NE(proxyLog.find(c.proxyLogs), std::string::npos) << proxyLog;
    } else {
      EXPECT_EQ(proxyLog.find("upstream"), std::string::npos) << "nginx answered itself:\n" << proxyLog;
    }
    EXPECT_EQ(agent->countInOutput("The outcome of RequestId " + key +
                                   " is unknown - looking it up for up to 1 min, not sending it again"),
              1)
        << diagnostics();
    EXPECT_EQ(agent->countInOutput("Retry "), 0) << diagnostics();
  }

  // The agent's log over every start of the test, and nginx's.
  std::string diagnostics() const {
    auto log = tesmora::readFile(dir.file("Logs/agent.log"));
    return (log ? *log : agent->output()) + "\n--- nginx error log ---\n" + (proxy ? proxy->errorLog() : std::string());
  }

  std::unique_ptr<ReverseProxy> proxy;
};

std::string caseName(const ::testing::TestParamInfo<Unanswered>& info) { return info.param.name; }
void PrintTo(const Unanswered& c, std::ostream* os) { *os << c.name; }

class LateOrLostAnswer : public BehindProxy, public ::testing::WithParamInterface<Unanswered> {};
class NoAnswer : public BehindProxy, public ::testing::WithParamInterface<Unanswered> {};

}  // namespace

// The device issues the invoice although the proxy told the agent it failed:
// the lookups find it, and the file is archived with the device's answer.
TEST_P(LateOrLostAnswer, IsLookedUpAndArchivedWithOneReceipt) {
  const Unanswered& c = GetParam();
  c.fault(device);
  startBehindProxy("OutcomeWaitMinutes=1\n");
  drop("L.inp");
  ASSERT_TRUE(waitArchived("L.inp", seconds(30))) << diagnostics();

  EXPECT_EQ(device.countOf("POST", "/api/invoices"), 1u) << diagnostics();
  EXPECT_EQ(device.invoiceCount(), 1);
  const std::string key = tesmora::computeRequestID("L.inp", kInvoice, "filename+content");
  auto stored = device.responseForKey(key);
  ASSERT_TRUE(stored.has_value());
  auto answer = nlohmann::json::parse(dir.readFile("Archive/" + today() + "/L.inp.response.json"));
  EXPECT_EQ(answer["invoiceNumber"], (*stored)["invoiceNumber"]);

  expectOutcomeUnknown(c, key);
  EXPECT_EQ(agent->countInOutput("RequestId " + key + " was fiscalized despite send error ("), 1) << diagnostics();
  EXPECT_TRUE(leftInProcessing().empty()) << ::testing::PrintToString(leftInProcessing());
  EXPECT_TRUE(filesIn("Error").empty()) << ::testing::PrintToString(filesIn("Error"));
}

INSTANTIATE_TEST_SUITE_P(
    Proxy, LateOrLostAnswer,
    ::testing::Values(
        // proxy_read_timeout 1 s, a device that fiscalises after 3 s: lookups
        // say "not found" until then.
        Unanswered{"GatewayTimeoutWhileTheDeviceStoresLate",
                   [](FakeDevice& d) { d.delayNext(Route::Submit, milliseconds(3000)); }, "API ERROR (HTTP 504)",
                   "upstream timed out"},
        Unanswered{"BadGatewayAfterTheDeviceStoredIt", [](FakeDevice& d) { d.acceptThenDrop(); },
                   "API ERROR (HTTP 502)", "upstream prematurely closed connection"}),
    caseName);

// The device never issues the invoice and the answer is no refusal of its
// own: the agent cannot know, so it looks the file up and never sends it
// again. A minute of lookups would make this test slow; it is stopped after
// three, which leaves the file in the processing folder with its note, and
// the next start (OutcomeWaitMinutes=0) files it in the error folder
// without sending it.
TEST_P(NoAnswer, IsLookedUpNeverSentAgainAndEndsAsOutcomeUnknown) {
  const Unanswered& c = GetParam();
  c.fault(device);
  startBehindProxy("OutcomeWaitMinutes=1\n");
  drop("U.inp");
  const std::string key = tesmora::computeRequestID("U.inp", kInvoice, "filename+content");
  // A second submission would end the wait at once.
  ASSERT_TRUE(eventually(
      [&] { return lookupsAfterSubmission() >= 3 || device.countOf("POST", "/api/invoices") > 1; }, seconds(20)))
      << diagnostics();
  EXPECT_EQ(device.countOf("POST", "/api/invoices"), 1u) << diagnostics();
  expectOutcomeUnknown(c, key);

  ASSERT_EQ(stopAgent(), 0) << diagnostics();
  EXPECT_EQ(device.countOf("POST", "/api/invoices"), 1u);
  ASSERT_TRUE(fs::exists(dir.file("Processing/U.inp"))) << ::testing::PrintToString(leftInProcessing());
  auto note = tesmora::readSubmissionNote(dir.file("Processing/U.inp"));
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(note->key, key);
  EXPECT_TRUE(filesIn("Error").empty()) << ::testing::PrintToString(filesIn("Error"));
  EXPECT_TRUE(filesIn("Archive").empty()) << ::testing::PrintToString(filesIn("Archive"));

  writeBehindProxy("OutcomeWaitMinutes=0\n");
  startAgentAgain();
  ASSERT_TRUE(waitFailed("U.inp")) << diagnostics();
  const std::string reason = dir.readFile("Error/" + today() + "/U.inp.error.txt");
  EXPECT_NE(reason.find("\nSent: outcome unknown\nReason: Outcome unknown: the device did not show request " + key),
            std::string::npos)
      << reason;
  EXPECT_EQ(dir.readFile("Error/" + today() + "/U.inp"), kInvoice);
  EXPECT_EQ(device.countOf("POST", "/api/invoices"), 1u) << diagnostics();
  EXPECT_EQ(device.invoiceCount(), 0);
  EXPECT_TRUE(leftInProcessing().empty()) << ::testing::PrintToString(leftInProcessing());
}

INSTANTIATE_TEST_SUITE_P(
    Proxy, NoAnswer,
    ::testing::Values(
        // The device closes the connection unanswered: nginx's own 502 page.
        Unanswered{"TheProxysOwnBadGateway", [](FakeDevice& d) { d.dropNext(Route::Submit); }, "API ERROR (HTTP 502)",
                   "upstream prematurely closed connection"},
        // What answers behind the proxy is no device: pages passed through.
        Unanswered{"ABadGatewayPagePassedThrough",
                   [](FakeDevice& d) {
                     d.failNext(Route::Submit, 502, "<html><body><h1>502 Bad Gateway</h1></body></html>");
                   },
                   "API ERROR (HTTP 502)", ""},
        Unanswered{"AnHtmlServerErrorPassedThrough",
                   [](FakeDevice& d) {
                     d.failNext(Route::Submit, 500, "<html><body>Internal Server Error</body></html>");
                   },
                   "API ERROR (HTTP 500)", ""}),
    caseName);

// The device's own error record passes through the proxy unchanged: the
// device refused it, so it is sent again as without a proxy.
TEST_F(BehindProxy, TheDevicesOwnRefusalIsRetriedAndArchivedWithOneReceipt) {
  device.failNext(Route::Submit, 503, R"({"message":"busy","statusCode":503})");
  startBehindProxy("OutcomeWaitMinutes=1\n");
  drop("B.inp");
  ASSERT_TRUE(waitArchived("B.inp")) << diagnostics();
  EXPECT_EQ(agent->countInOutput("Retry 1/3 after 1s: API error (HTTP 503): busy"), 1) << diagnostics();
  EXPECT_EQ(device.countOf("POST", "/api/invoices"), 2u);
  EXPECT_EQ(device.invoiceCount(), 1);
  EXPECT_EQ(agent->countInOutput(" is unknown - looking it up"), 0) << diagnostics();
  EXPECT_TRUE(filesIn("Error").empty()) << ::testing::PrintToString(filesIn("Error"));
}
