// The local status page of the real program: plain HTTP against what it
// answers and refuses, and the page rendered by a headless browser.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "e2e/agent_fixture.h"
#include "e2e/ops_process.h"

using namespace tesmora::testing;

namespace {

// Written to config.ini as PINCode and then searched for as plain text in the answers, so nothing
// the page shows may contain these four digits in a row.
constexpr const char* kPin = "4321";

// Fixture for tests that talk to the page over HTTP. The helpers share port, so startWithPage (or
// the test itself) has to set it before pageUrl, hostHeader, request or document is used.
class StatusPage : public AgentFixture {
 protected:
  // Starts the agent with the page on 127.0.0.1 and a free port.
  // The device address carries a password, which the page must not show either.
  void startWithPage(const std::string& status = "") {
    // Picked here and not left to the agent, because the same number goes into Listen, the URL and
    // the Host headers.
    port = closedPort();
    std::string endpoint = device.invoicesUrl();
    endpoint.insert(endpoint.find("//") + 2, "shop:s3cretpw@");
    // The extra status text follows the Listen line and so lands in the [Status] section; it must
    // be whole lines, such as "AllowRemote=yes\n".
    dir.writeFile("config.ini", testConfig(dir.path(), endpoint, "PINCode=" + std::string(kPin) + "\n",
                                           "[Status]\nListen=127.0.0.1:" + std::to_string(port) + "\n" + status));
    startAgentAgain();
    ASSERT_TRUE(agent->waitForOutput("Status page: " + pageUrl())) << agent->output();
  }
  std::string pageUrl() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
  std::string hostHeader() const { return "127.0.0.1:" + std::to_string(port); }

  // Sends one request over a client of its own. The result is false when no answer came at all; an
  // HTTP refusal such as 403 is still a result, with its status.
  httplib::Result request(const std::string& method, const std::string& path, const std::string& host = "") {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(5);
    client.set_read_timeout(10);
    httplib::Request req;
    req.method = method;
    req.path = path;
    // httplib fills in Host only when the request has none, so a name given here reaches the
    // server unchanged while the connection still goes to 127.0.0.1.
    if (!host.empty()) req.headers.emplace("Host", host);
    if (method == "POST" || method == "PUT") req.body = "{}";
    return client.send(req);
  }

  // Gives null when the request fails or is not answered with 200, and a discarded value when the
  // body is not JSON. Neither is an object, so callers check is_object() before they read a field.
  nlohmann::json document() {
    auto r = request("GET", "/status.json");
    if (!r || r->status != 200) return nullptr;
    return nlohmann::json::parse(r->body, nullptr, false);
  }

  int port = 0;
};

TEST_F(StatusPage, AnswersOnlyReadsOfItsTwoAddressesFromALoopbackName) {
  startWithPage();
  struct Case {
    const char* method;
    const char* path;
    std::string host;  // "" : the client's own (127.0.0.1:port)
    int status;
  };
  const std::string p = ":" + std::to_string(port);
  const Case cases[] = {
      {"GET", "/", "", 200},
      {"GET", "/status.json", "", 200},
      {"GET", "/", "localhost" + p, 200},
      {"GET", "/status.json", "[::1]" + p, 200},
      {"HEAD", "/", "", 200},
      {"POST", "/", "", 405},
      {"PUT", "/status.json", "", 405},
      {"DELETE", "/status.json", "", 405},
      {"POST", "/status.json?retry=all", "", 405},
      {"GET", "/config.ini", "", 404},
      {"GET", "/status.json/", "", 404},
      {"GET", "/", "rebound.example" + p, 403},
      {"GET", "/status.json", "127.0.0.1", 403},
      {"GET", "/status.json", "127.0.0.1:1", 403},
      {"GET", "/status.json", "localhost.rebound.example" + p, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " Host " + c.host);
    auto r = request(c.method, c.path, c.host);
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, c.status) << r->body;
    if (c.status == 405) {
      EXPECT_EQ(r->get_header_value("Allow"), "GET, HEAD");
    }
    // An answer to HEAD has no body to search, so the secrets are looked for in GET answers only.
    if (c.status == 200 && std::string(c.method) == "GET") {
      EXPECT_EQ(r->body.find("test-token-abcdefgh123456"), std::string::npos);
      EXPECT_EQ(r->body.find(kPin), std::string::npos);
      EXPECT_EQ(r->body.find("s3cretpw"), std::string::npos);
      EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
    }
  }
  // The page stands alone: no script, style or image from anywhere else.
  auto page = request("GET", "/");
  ASSERT_TRUE(page);
  EXPECT_NE(page->get_header_value("Content-Type").find("text/html"), std::string::npos);
  // A plain text search over the whole page: "//" catches every absolute address, but a // comment
  // in the page's own script would fail here as well.
  for (const char* outside : {"src=", "href=", "@import", "url(", "//"}) {
    EXPECT_EQ(page->body.find(outside), std::string::npos) << outside;
  }
  // Nothing of it changed anything: no file moved, no request to the device.
  EXPECT_EQ(device.countOf("POST", "/"), 0u);
  EXPECT_EQ(stopAgent(), 0);
}

TEST_F(StatusPage, AllowRemoteLiftsTheHostRule) {
  startWithPage("AllowRemote=yes\n");
  auto r = request("GET", "/status.json", "shop-pc.example:" + std::to_string(port));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(stopAgent(), 0);
}

// Covers the wildcard address and an empty host. The refusal concerns the page alone: the agent
// keeps running without it and still ends with 0 when stopped.
TEST_F(StatusPage, AnAddressBeyondLoopbackIsRefusedWithoutAllowRemote) {
  const int free = closedPort();
  for (const std::string& listen : {"0.0.0.0:" + std::to_string(free), ":" + std::to_string(free)}) {
    SCOPED_TRACE(listen);
    startAgent("", "[Status]\nListen=" + listen + "\n");
    ASSERT_TRUE(agent->waitForOutput("Status page not started: [Status] Listen=" + listen +
                                     " is not a loopback address (127.0.0.1, [::1], localhost) and [Status] "
                                     "AllowRemote is not yes"))
        << agent->output();
    // With the colon this matches only the line that announces a running page, not "Status page
    // not started: ".
    EXPECT_EQ(agent->countInOutput("Status page: "), 0);
    port = free;
    // False means that no HTTP answer came at all; a 403 would count as a result and fail this
    // check.
    EXPECT_FALSE(request("GET", "/status.json"));
    EXPECT_EQ(stopAgent(), 0);
  }
}

TEST_F(StatusPage, OffWithoutListen) {
  startAgent();
  // Without the colon the text covers both the announcement and the refusal, so neither may
  // appear.
  EXPECT_EQ(agent->countInOutput("Status page"), 0) << agent->output();
  EXPECT_EQ(stopAgent(), 0);
}

// The page as a person sees it: a headless browser runs its script, and the
// device's state, the counts and a failure's reason are read from the
// rendered document.
TEST_F(StatusPage, ABrowserShowsTheCountsAndAFailuresReason) {
  const std::string browser = "/usr/bin/chromium";
  if (::access(browser.c_str(), X_OK) != 0) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh)";
  startWithPage();
  TempDir profile("tesmora-browser-");
  // Outside the temporary folders, so the screenshot is still there after the test.
  const std::string out = std::string(TESMORA_TEST_OUTPUT_DIR) + "/status_page";
  std::filesystem::create_directories(out);
  // Options shared by all three browser runs. Chromium will not start as root without
  // --no-sandbox, and the virtual time budget gives the page's script up to 5 s of virtual time to
  // load and fill in its data before the document is dumped.
  const std::vector<std::string> common = {browser,
                                           "--headless",
                                           "--no-sandbox",
                                           "--disable-gpu",
                                           "--disable-quic",
                                           "--no-first-run",
                                           "--disable-background-networking",
                                           "--disable-component-update",
                                           "--disable-sync",
                                           "--user-data-dir=" + profile.path(),
                                           "--virtual-time-budget=5000"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = common;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const EnvOverrides env = {{"HOME", profile.path()}};
  // Before the first file the device has not been asked.
  const ProcessResult fresh = runProcess(with({"--dump-dom", pageUrl()}), env, "", std::chrono::seconds(90));
  ASSERT_EQ(fresh.exitCode, 0) << fresh.err;
  // Has to be checked before the first drop, since handling a file makes the agent contact the
  // device.
  EXPECT_NE(fresh.out.find(R"(id="device">not contacted yet<)"), std::string::npos) << fresh.out;

  drop("good.inp", invoiceNumbered(1));
  ASSERT_TRUE(waitArchived("good.inp"));
  // Set only once good.inp is archived, so the one refusal falls on bad.inp.
  device.failNext(Route::Submit, 400, R"({"message":"Invalid tax label X","statusCode":2310})");
  drop("bad.inp", invoiceNumbered(2));
  ASSERT_TRUE(waitFailed("bad.inp"));
  // A file can reach its folder before the counts are updated, so the document is polled. A
  // missing field reads as null, which is not 1, and the polling goes on.
  ASSERT_TRUE(eventually([&] {
    auto doc = document();
    return doc.is_object() && doc["today"]["fiscalised"] == 1 && doc["today"]["failed"] == 1;
  })) << document().dump();
  const ProcessResult dom = runProcess(with({"--dump-dom", pageUrl()}), env, "", std::chrono::seconds(90));
  ASSERT_EQ(dom.exitCode, 0) << dom.err;
  EXPECT_NE(dom.out.find(R"(id="device">ready<)"), std::string::npos) << dom.out;
  EXPECT_NE(dom.out.find(R"(id="fiscalised">1<)"), std::string::npos) << dom.out;
  EXPECT_NE(dom.out.find(R"(id="failed">1<)"), std::string::npos) << dom.out;
  EXPECT_NE(dom.out.find(R"(id="agent">running<)"), std::string::npos) << dom.out;
  EXPECT_NE(dom.out.find(R"(<td class="name">bad.inp</td>)"), std::string::npos) << dom.out;
  EXPECT_NE(dom.out.find("Invalid tax label X"), std::string::npos) << dom.out;
  EXPECT_NE(dom.out.find(R"(<td class="sent">rejected by the device</td>)"), std::string::npos) << dom.out;

  const std::string shot = out + "/status.png";
  // The output folder outlives a run, and a picture left from an earlier one would satisfy the
  // size check below.
  std::filesystem::remove(shot);
  const ProcessResult png =
      runProcess(with({"--screenshot=" + shot, "--window-size=1200,900", pageUrl()}), env, "", std::chrono::seconds(90));
  EXPECT_EQ(png.exitCode, 0) << png.err;
  // A missing file counts as 0 bytes, because file_size would throw for it.
  EXPECT_GT(std::filesystem::exists(shot) ? std::filesystem::file_size(shot) : 0u, 1000u) << png.err;
  EXPECT_EQ(stopAgent(), 0);
}

}  // namespace
