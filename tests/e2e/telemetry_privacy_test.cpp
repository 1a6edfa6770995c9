// The real agent, a device that answers 400 echoing the invoice, and a portal
// on 127.0.0.1: the error event carries no item name, buyer id, GTIN or
// cashier; the reason file keeps the device's whole answer.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/timefmt.h"
#include "e2e/e2e_config.h"
#include "support/agent_process.h"
#include "support/fake_device.h"
#include "support/temp_dir.h"

using namespace tesmora::testing;

// Two invoices fail one after the other, each with a different form of the device's answer, and
// the bodies the portal received are searched for shop data.
TEST(TelemetryPrivacy, AnEchoedInvoiceNeverReachesThePortal) {
  std::mutex mu;
  std::vector<std::string> bodies;
  httplib::Server portal;
  portal.Post("/api/agent/telemetry", [&](const httplib::Request& req, httplib::Response& res) {
    // The handler runs on the portal's own threads while the test thread polls bodies, so both
    // take the lock.
    std::lock_guard lock(mu);
    bodies.push_back(req.body);
    res.status = 200;
  });
  // Binding comes first because config.ini needs the port; listen_after_bind blocks until stop()
  // and so gets a thread.
  const int port = portal.bind_to_any_port("127.0.0.1");
  std::thread server([&] { portal.listen_after_bind(); });

  TempDir dir;
  FakeDevice device;
  const std::string echoed =
      R"({"buyerId":"4401234567890","cashier":"Marko Markovic","items":[{"name":"Šljivovica 0.7l","gtin":"3871234",)"
      R"("unitPrice":10.0}]})";
  // The first answer has a message beside the echo, the second has nothing but the echo, so no
  // short text can be taken from it.
  device.failNext(Route::Submit, 400, R"({"message":"Invalid invoice","invoiceRequest":)" + echoed + "}");
  device.failNext(Route::Submit, 400, R"({"invoiceRequest":)" + echoed + "}");
  dir.writeFile("config.ini", testConfig(dir.path(), device.invoicesUrl(), "",
                                         "[Telemetry]\nEnabled=yes\nPortalURL=http://127.0.0.1:" +
                                             std::to_string(port) + "\n"));
  AgentProcess agent(TESMORA_BIN, dir.path());
  agent.start();
  ASSERT_TRUE(agent.waitForOutput("Agent is running")) << agent.output();
  const std::string invoice = "K;Marko Markovic;7;x;4401234567890\nS;{ljivovica 0.7l__;10.00;1;x;x;2;x;3871234;0\nT;1;10.00\n";
  dir.writeFile("Inbox/E1.inp", invoice);
  ASSERT_TRUE(agent.waitForOutput("Moved to error: E1.inp", std::chrono::seconds(20))) << agent.output();
  dir.writeFile("Inbox/E2.inp", invoice + "V;BR. RN U PROGRAMU: 2\n");
  ASSERT_TRUE(agent.waitForOutput("Moved to error: E2.inp", std::chrono::seconds(20))) << agent.output();
  // One event is expected for each failed file. The agent is stopped only after both have arrived.
  ASSERT_TRUE(eventually([&] { std::lock_guard l(mu); return bodies.size() == 2; })) << agent.output();
  agent.signal(SIGTERM);
  agent.wait();
  // stop() makes listen_after_bind return, so the join can finish; after it no handler runs and
  // bodies is read without the lock.
  portal.stop();
  server.join();

  std::vector<std::string> messages;
  for (const auto& body : bodies) {
    auto event = nlohmann::json::parse(body);
    EXPECT_EQ(event["eventType"], "error");
    messages.push_back(event["message"]);
    // The item name is spelt differently in the file and in the echo, so the search uses the part
    // they share. "unitPrice" is a field name: finding it would mean that raw JSON got through.
    for (const char* shopData : {"4401234567890", "Marko", "ljivovica", "3871234", "unitPrice"}) {
      EXPECT_EQ(body.find(shopData), std::string::npos) << shopData << " in " << body;
    }
  }
  // The events may arrive in either order. Sorted, the bare "(HTTP 400)" comes before the same
  // text with ": Invalid invoice" after it.
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, (std::vector<std::string>{"API error: API error (HTTP 400)",
                                                "API error: API error (HTTP 400): Invalid invoice"}));
  // The reason file keeps the device's whole answer for the operator.
  const std::string day = tesmora::dayFolderName(tesmora::systemNow());
  // E2 is the case without a message, where the buyer id can be kept only as part of the echoed
  // answer.
  EXPECT_NE(dir.readFile("Error/" + day + "/E2.inp.error.txt").find("4401234567890"), std::string::npos);
}
