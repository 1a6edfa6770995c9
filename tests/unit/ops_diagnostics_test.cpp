// The four diagnostic commands against the fake device: whole reports,
// the files saved beside config.ini, and the log lines of failures.
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "common/files.h"
#include "config/config.h"
#include "e2e/ops_process.h"
#include "ops/commands.h"
#include "ops/diagnostics.h"
#include "support/fake_device.h"
#include "support/temp_dir.h"

namespace tesmora {
namespace {

using testing::closedPort;
using testing::FakeDevice;
using testing::Route;
using testing::TempDir;

// Runs the diagnostic commands inside the test process against a fake HTTP device and compares
// what they print, save, log and return. makeAgent writes a config.ini into a temporary folder,
// loads it and gives an Agent its logging and clients. run then calls one command with standard
// output captured and keeps its result in passed, so makeAgent has to come first. Tests queue
// device answers before a run and read the recorded requests, files and log after it. The last two
// tests check text helpers without a device.
constexpr const char* kToken = "abcdefghijklmnopqrstuvwxyz";

// Everything written to standard output while fn runs.
std::string captureStdout(const std::function<void()>& fn) {
  // Text still buffered from before the swap would otherwise be written into the temporary file
  // and show up as part of the report.
  std::fflush(stdout);
  // dup2 below closes the descriptor for standard output, so this second one is the only way back
  // to the real stream.
  int saved = ::dup(STDOUT_FILENO);
  std::FILE* tmp = std::tmpfile();
  ::dup2(::fileno(tmp), STDOUT_FILENO);
  fn();
  // Must happen before the descriptor is put back: what fn left in the stdio buffer would
  // otherwise go to the real output and be missing from the result.
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::string text;
  // The writes through standard output moved the file offset, which both descriptors share, so
  // reading has to start again from zero.
  std::rewind(tmp);
  // The read loop appends by count and not as a C string, so a report longer than the buffer or
  // with a zero byte in it comes back whole.
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) text.append(buf, n);
  std::fclose(tmp);
  return text;
}

// Fixture with one folder and one device per test. makeAgent may be called again within a test: it
// replaces the agent and config.ini, while saved files, recorded requests and device settings stay
// and have to be reset by the test where they matter.
class DiagnosticsTest : public ::testing::Test {
 protected:
  // apiExtra and testExtra are appended to the [API] and [Test] sections.
  void makeAgent(const std::string& endpoint, const std::string& apiExtra = "",
                 const std::string& testExtra = "", const std::string& token = kToken) {
    // The extra lines only work at these places, because a key belongs to the section header above
    // it. Console=no keeps log lines off the console, where the report is being compared text by
    // text.
    const std::string text = "[Paths]\nWatchDir=" + dir.file("in") + "\nArchiveDir=" + dir.file("arch") +
                             "\nErrorDir=" + dir.file("err") + "\nProcessingDir=" + dir.file("proc") +
                             "\n[API]\nEndpoint=" + endpoint + "\nBearerToken=" + token +
                             "\nRetryAttempts=0\n" + apiExtra + "\n[Test]\n" + testExtra +
                             "\n[Logging]\nFilePath=" + dir.file("agent.log") +
                             "\nConsole=no\n[Telemetry]\nEnabled=no\n";
    configPath = dir.writeFile("config.ini", text);
    auto cfg = loadConfig(configPath);
    ASSERT_TRUE(cfg) << cfg.error().text;
    agent = std::make_unique<Agent>(configPath, Status{});
    agent->setConfig(std::make_shared<const Config>(std::move(*cfg)));
    // Comes after setConfig, as the log path and the endpoint are in the configuration just handed
    // over.
    agent->setupLogging();
    agent->setupClients();
  }

  // The report; passed says whether the command's check passed.
  std::string run(bool (*command)(Agent&)) {
    // The command's result leaves through the member passed, since the return value is taken by
    // the text. Read it before the next run overwrites it.
    return captureStdout([&] { passed = command(*agent); });
  }

  // A log that cannot be read counts as empty, so a search in it fails as an ordinary expectation.
  std::string logText() { return readFile(dir.file("agent.log")).value_or(""); }

  // Goes through all recorded requests and lets later ones overwrite earlier ones, so the newest
  // invoice wins. The result is kept in a member: if no invoice was ever posted it is a null
  // value.
  nlohmann::json lastSubmission() {
    for (const auto& r : dev.requests()) {
      if (r.method == "POST" && r.path == "/api/invoices") last = nlohmann::json::parse(r.body);
    }
    return last;
  }

  // Members are destroyed in reverse order, so the agent goes first, then the device it talks to,
  // and the folder with its log and config last.
  TempDir dir;
  FakeDevice dev;
  std::string configPath;
  std::unique_ptr<Agent> agent;
  nlohmann::json last;
  bool passed = false;
};

TEST_F(DiagnosticsTest, TestCommandReportsTheWholeRunAndSavesTheAnswer) {
  // A fixed request ID lets the test ask the device below for exactly the answer it gave to this
  // submission.
  makeAgent(dev.invoicesUrl(), "RequestID=TEST-1");
  // Only the archive folder exists before the run, so it alone is reported as [OK] and the other
  // three as [CREATING].
  ASSERT_TRUE(makeDirs(dir.file("arch")));
  const std::string report = run(runTest);

  // Invoice number, counter and the other generated values are taken from the device's own record,
  // as the test cannot know them in advance.
  auto stored = dev.responseForKey("TEST-1");
  ASSERT_TRUE(stored);
  // The report prints the amount with two decimals, so a total of 100 has to be expected as
  // 100.00.
  char total[32];
  std::snprintf(total, sizeof total, "%.2f", (*stored)["totalAmount"].get<double>());
  // The whole report is compared, so any change in wording, blanks or order fails here. The
  // 26-letter token appears only as its first and last four letters, and the invoice is indented
  // by three more blanks than its own JSON layout.
  const std::string expected =
      "=== Tesmora Connection Test ===\nVersion: 1.0.18\nConfig file: " + configPath + "\n\n" +
      "1. Configuration Check:\n   API Endpoint: " + dev.invoicesUrl() +
      "\n   Bearer Token: abcd...wxyz\n   Request ID: TEST-1\n   Invoice Type: Normal\n"
      "   Transaction Type: Sale\n   Payment Type: Cash\n\n"
      "2. Directory Access Check:\n   Watch Dir: " + dir.file("in") + " [CREATING]\n   Archive Dir: " +
      dir.file("arch") + " [OK]\n   Error Dir: " + dir.file("err") + " [CREATING]\n   Processing Dir: " +
      dir.file("proc") + " [CREATING]\n\n"
      "3. API Connection Test:\n   Test Invoice:\n"
      "   {\n"
      "     \"invoiceRequest\": {\n"
      "       \"invoiceType\": \"Normal\",\n"
      "       \"transactionType\": \"Sale\",\n"
      "       \"buyerId\": \"TEST123456\",\n"
      "       \"payment\": [\n"
      "         {\n"
      "           \"amount\": 100,\n"
      "           \"paymentType\": \"Cash\"\n"
      "         }\n"
      "       ],\n"
      "       \"items\": [\n"
      "         {\n"
      "           \"name\": \"Test Article\",\n"
      "           \"gtin\": \"12345678\",\n"
      "           \"labels\": [\n"
      "             \"Е\"\n"
      "           ],\n"
      "           \"totalAmount\": 100,\n"
      "           \"unitPrice\": 50,\n"
      "           \"quantity\": 2\n"
      "         }\n"
      "       ],\n"
      "       \"cashier\": \"Agent\"\n"
      "     }\n"
      "   }\n\n"
      "   Sending test request... SUCCESS\n"
      "   Invoice Number: " + (*stored)["invoiceNumber"].get<std::string>() +
      "\n   Invoice Counter: " + (*stored)["invoiceCounter"].get<std::string>() +
      "\n   Total Amount: " + total + "\n   MRC: " + (*stored)["mrc"].get<std::string>() +
      "\n   Server Message: " + (*stored)["messages"].get<std::string>() +
      "\n\n   Full response saved to: " + dir.file("test_response.json") + "\n\n=== Test Complete ===\n";
  EXPECT_EQ(report, expected);
  // [CREATING] has to be more than a word in the report: the three folders that were missing must
  // exist afterwards.
  for (const char* folder : {"in", "err", "proc"}) EXPECT_TRUE(pathExists(dir.file(folder))) << folder;

  // Saved in record order, two-blank indent, no line break at the end.
  const std::string saved = dir.readFile("test_response.json");
  EXPECT_TRUE(saved.starts_with("{\n  \"address\": ")) << saved;
  EXPECT_FALSE(saved.ends_with("\n"));
  EXPECT_EQ(nlohmann::json::parse(saved)["invoiceNumber"], (*stored)["invoiceNumber"]);
}

TEST_F(DiagnosticsTest, TestCommandFailures) {
  struct Case {
    const char* name;
    // Called after the common reset and after makeAgent, so it sets the device state for its own
    // case only.
    std::function<void(FakeDevice&)> arrange;
    std::string apiExtra;
    // Has to occur somewhere in the report; when closing is false it must also be the very end of
    // it.
    std::string expectedTail;
    // Whether the report ends with the "Test Complete" line. A rejected PIN stops the command
    // before that line.
    bool closing;
  };
  const int closed = closedPort();
  // In the last case no PIN is configured: the unlocking step prints OK without sending a PIN
  // request, so the retry meets the same lock and fails with the same HTTP 400.
  const Case cases[] = {
      // The device's own error line (written by the submission) comes first.
      {"device refuses", [](FakeDevice& d) {
         d.failNext(Route::Submit, 400, R"({"message":"Invalid tax label","statusCode":0})");
       }, "", "   Sending test request... \n❌ API ERROR (HTTP 400): Invalid tax label\n"
              "FAILED\n   Error: API error (HTTP 400): Invalid tax label\n", true},
      {"PIN unlocked then sent", [](FakeDevice& d) { d.setPinLocked(true); }, "PINCode=1234",
       "   Sending test request... \n❌ API ERROR (HTTP 400): PIN code is required\nPIN required\n"
       "   Unlocking security element... OK\n   Retrying test request... SUCCESS\n", true},
      {"wrong PIN", [](FakeDevice& d) { d.setPinLocked(true); }, "PINCode=9999",
       "PIN required\n   Unlocking security element... FAILED\n"
       "   PIN unlock error: PIN unlock failed (HTTP 400): Invalid PIN code\n", false},
      {"PIN wanted but none configured", [](FakeDevice& d) { d.setPinLocked(true); }, "",
       "PIN required\n   Unlocking security element... OK\n   Retrying test request... \n"
       "❌ API ERROR (HTTP 400): PIN code is required\nFAILED\n"
       "   Error: API error (HTTP 400): PIN code is required\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The device is shared by all cases, so a lock or a queued fault left over from the case
    // before would change the outcome of this one.
    dev.setPinLocked(false);
    dev.clearFaults();
    makeAgent(dev.invoicesUrl(), c.apiExtra);
    c.arrange(dev);
    const std::string report = run(runTest);
    EXPECT_NE(report.find(c.expectedTail), std::string::npos) << report;
    // Compares both ways: a closing line that appears after a rejected PIN is as wrong as one
    // missing elsewhere.
    EXPECT_EQ(report.ends_with("\n=== Test Complete ===\n"), c.closing) << report;
    if (!c.closing) {
      EXPECT_TRUE(report.ends_with(c.expectedTail)) << report;
    }
  }
  EXPECT_EQ(dev.countOf("POST", "/api/pin"), 2u);  // the good and the wrong PIN; none without a PIN

  // The case that succeeded after unlocking has saved this file. Without removing it, the check at
  // the end could not tell that a failed connection saves nothing.
  std::remove(dir.file("test_response.json").c_str());
  makeAgent("http://127.0.0.1:" + std::to_string(closed) + "/api/invoices");
  const std::string report = run(runTest);
  // Without an HTTP answer the submission prints no API ERROR line of its own, so FAILED follows
  // on the progress line itself, unlike in the cases above.
  EXPECT_NE(report.find("   Sending test request... FAILED\n   Error: request failed: "), std::string::npos);
  EXPECT_NE(report.find("connection refused"), std::string::npos) << report;
  EXPECT_TRUE(report.ends_with("\n=== Test Complete ===\n"));
  EXPECT_FALSE(pathExists(dir.file("test_response.json")));
}

TEST_F(DiagnosticsTest, TestInvoiceFileIsMergedOverTheBuiltInOne) {
  struct Case {
    const char* name;
    // The text of the file named by TestInvoiceFile.
    const char* content;  // nullptr: no such file
    // Whether the report says the file was loaded. This can be true although nothing in the file
    // applied.
    bool loaded;
    nlohmann::json payment;
    const char* cashier;
  };
  const nlohmann::json builtInPayment = R"([{"amount":100,"paymentType":"Cash"}])"_json;
  // Array elements are merged by position. With payments of 60 and 40, the first lies over the
  // built-in one and keeps "Cash", while the second has nothing beneath it and gets an empty
  // paymentType. Content that is not JSON or has a value of the wrong kind leaves the built-in
  // invoice as it was, and the test request is still sent.
  const Case cases[] = {
      {"cashier only, any case", R"({"invoiceRequest":{"CASHIER":"Ana"}})", true, builtInPayment, "Ana"},
      {"second payment starts empty", R"({"invoiceRequest":{"payment":[{"amount":60},{"amount":40}]}})", true,
       R"([{"amount":60,"paymentType":"Cash"},{"amount":40,"paymentType":""}])"_json, "Agent"},
      {"no wrapper: nothing applies", R"({"cashier":"Ana"})", true, builtInPayment, "Agent"},
      {"not JSON", "{cashier", false, builtInPayment, "Agent"},
      {"wrong kind", R"({"invoiceRequest":{"cashier":5}})", false, builtInPayment, "Agent"},
      {"missing file", nullptr, false, builtInPayment, "Agent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("invoice.json");
    // All cases use the same path, so the "missing file" case would otherwise read the file of the
    // case before it.
    std::remove(path.c_str());
    if (c.content) dir.writeFile("invoice.json", c.content);
    makeAgent(dev.invoicesUrl(), "", "TestInvoiceFile=" + path);
    const std::string report = run(runTest);
    EXPECT_EQ(report.find("   Loaded test invoice from: " + path + "\n") != std::string::npos, c.loaded);
    // Looks at what the device received and not at the printed invoice, so the merge is checked as
    // it was really sent.
    nlohmann::json sent = lastSubmission()["invoiceRequest"];
    EXPECT_EQ(sent["payment"], c.payment);
    EXPECT_EQ(sent["cashier"], c.cashier);
    // None of the files mentions items, so the built-in article with its Cyrillic label has to
    // survive every merge.
    EXPECT_EQ(sent["items"][0]["labels"], R"(["Е"])"_json);
  }
}

TEST_F(DiagnosticsTest, StatusRewritesTheObjectAndPicksOutTheKeyFields) {
  makeAgent(dev.invoicesUrl());
  // failNext queues any answer, here a good one with status 200. Its numbers, key order and markup
  // characters are chosen so that rewriting them is visible.
  dev.failNext(Route::Status, 200,
               R"({"uid":"U-1","sdcDateTime":"2024-01-02T03:04:05+01:00","gsc":[1,2.0],)"
               R"("nested":{"z":0.170,"a":"<&>"},"Count":17.0})");
  const std::string report = run(getStatus);
  const std::string object =
      "{\n  \"Count\": 17,\n  \"gsc\": [\n    1,\n    2\n  ],\n  \"nested\": {\n"
      "    \"a\": \"\\u003c\\u0026\\u003e\",\n    \"z\": 0.17\n  },\n"
      "  \"sdcDateTime\": \"2024-01-02T03:04:05+01:00\",\n  \"uid\": \"U-1\"\n}";
  // The configured endpoint ends in /api/invoices; that part is cut off before /api/status is
  // added.
  const std::string base = "http://127.0.0.1:" + std::to_string(dev.port());
  EXPECT_EQ(report, "=== Tesmora - POS Terminal Status ===\nVersion: 1.0.18\nEndpoint: " + base +
                        "/api/status\n\nRetrieving POS terminal status... ✅ SUCCESS\n\n"
                        "POS Terminal Status:\n" + object + "\n"
                        "\n--- Key Status Information ---\n"
                        "  SDC DateTime: 2024-01-02T03:04:05+01:00\n"
                        "  UID (Security Element): U-1\n"
                        "  GSC Status Codes: [1 2]\n"
                        "\n✓ Status saved to: " + dir.file("pos_status.json") +
                        "\n\n=== Status Complete ===\n");
  // The file holds exactly the printed object, without the line break that follows it in the
  // report.
  EXPECT_EQ(dir.readFile("pos_status.json"), object);
  EXPECT_NE(logText().find("Status retrieved successfully and saved to " + dir.file("pos_status.json")),
            std::string::npos);

  // Only the Authorization header, to the trimmed endpoint.
  const auto req = dev.requests().back();
  EXPECT_EQ(req.target, "/api/status");
  EXPECT_EQ(req.header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_FALSE(req.hasHeader("Content-Type"));
  EXPECT_FALSE(req.hasHeader("Pin"));

  // Members of another kind or an empty gsc give no key lines.
  dev.failNext(Route::Status, 200, R"({"uid":7,"gsc":[]})");
  const std::string bare = run(getStatus);
  EXPECT_NE(bare.find("--- Key Status Information ---\n\n✓ Status saved to: "), std::string::npos) << bare;
}

TEST_F(DiagnosticsTest, QueriesReportHttpFailures) {
  makeAgent(dev.invoicesUrl());
  // Each answer is queued for its own route, so the three commands cannot take one another's.
  dev.failNext(Route::Status, 503, "");
  dev.failNext(Route::Attention, 503, "");
  dev.failNext(Route::Settings, 500, "boom");

  const std::string status = run(getStatus);
  // An empty body still gives a "Response: " line here, whereas the attention check below prints
  // none for an empty body.
  EXPECT_TRUE(status.ends_with("Retrieving POS terminal status... ❌ FAILED (HTTP 503)\nResponse: \n"
                               "\n=== Status Complete ===\n")) << status;
  const std::string attention = run(checkAttention);
  EXPECT_TRUE(attention.ends_with("Checking API availability... ❌ FAILED (HTTP 503)\n"
                                  "\n=== Check Complete ===\n")) << attention;
  const std::string settings = run(getSettings);
  EXPECT_TRUE(settings.ends_with("Retrieving settings... ❌ FAILED (HTTP 500)\nResponse: boom\n"
                                 "\n=== Settings Complete ===\n")) << settings;
  // An HTTP error must leave no file behind that could be taken for a device answer.
  EXPECT_FALSE(pathExists(dir.file("pos_status.json")));
  EXPECT_FALSE(pathExists(dir.file("pos_settings.json")));

  const std::string log = logText();
  EXPECT_NE(log.find("Status request failed with HTTP 503"), std::string::npos) << log;
  EXPECT_NE(log.find("Attention check failed with HTTP 503"), std::string::npos);
  EXPECT_NE(log.find("Settings request failed with HTTP 500"), std::string::npos);
}

TEST_F(DiagnosticsTest, QueriesAgainstADeviceThatIsOff) {
  makeAgent("http://127.0.0.1:" + std::to_string(closedPort()) + "/api/invoices");
  struct Case {
    bool (*command)(Agent&);
    const char* progress;
    const char* log;
  };
  for (const Case& c : {Case{getStatus, "Retrieving POS terminal status... ", "Status request failed: "},
                        Case{getSettings, "Retrieving settings... ", "Settings request failed: "},
                        Case{checkAttention, "Checking API availability... ", "Attention check failed: "}}) {
    const std::string report = run(c.command);
    // The position is kept so that the next search starts there: the reason has to follow this
    // command's own FAILED line.
    auto at = report.find(std::string(c.progress) + "❌ FAILED\nError: ");
    ASSERT_NE(at, std::string::npos) << report;
    EXPECT_NE(report.find("connection refused", at), std::string::npos) << report;
    // Without any HTTP answer the queries stop before their closing line; after an HTTP error
    // status they do print it.
    EXPECT_EQ(report.find("Complete ==="), std::string::npos) << report;
    // The log grows over the three runs, so each command is looked for by its own wording.
    EXPECT_NE(logText().find(c.log), std::string::npos);
    EXPECT_FALSE(passed);
  }
}

// A device answer that would clear the screen and set the terminal title is
// printed escaped, wherever the commands print device texts; the commands say
// whether their check passed (the exit status of the program).
TEST_F(DiagnosticsTest, DeviceTextsAreEscapedAndResultsTellFailures) {
  makeAgent(dev.invoicesUrl());
  const std::string hostile = "\x1b[2J\x1b]0;owned\x07";
  // Only the control bytes are replaced, each by a backslash, an x and two hex digits; the
  // printable characters between them stay.
  const std::string shown = "\\x1b[2J\\x1b]0;owned\\x07";
  struct Case {
    bool (*command)(Agent&);
    Route route;
    int status;
    std::string body;
    bool passes;
  };
  // dump writes the control bytes as JSON escapes, so the body stays valid JSON and the bytes only
  // come back when the command parses it. The bare hostile bodies are no JSON and reach the
  // command raw.
  const Case cases[] = {
      {getStatus, Route::Status, 200, nlohmann::json{{"uid", hostile}, {"sdcDateTime", hostile}}.dump(), true},
      {getStatus, Route::Status, 500, hostile, false},
      {getSettings, Route::Settings, 200, hostile, true},  // not JSON: printed as it came, escaped
      {getSettings, Route::Settings, 404, hostile, false},
      {checkAttention, Route::Attention, 503, hostile, false},
      {checkAttention, Route::Attention, 200, "", true},
      {runTest, Route::Submit, 400, nlohmann::json{{"message", hostile}}.dump(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body + " " + std::to_string(c.status));
    dev.failNext(c.route, c.status, c.body);
    const std::string report = run(c.command);
    EXPECT_EQ(report.find('\x1b'), std::string::npos) << report;
    EXPECT_EQ(report.find('\x07'), std::string::npos) << report;
    // An empty body leaves nothing to look for. The 503 case with a body shows that the attention
    // check does print one when it is there.
    if (!c.body.empty()) {
      EXPECT_NE(report.find(shown), std::string::npos) << report;
    }
    // The result follows the HTTP status: settings that are not JSON still pass with 200, while
    // the same text with 404 fails.
    EXPECT_EQ(passed, c.passes);
  }
}

TEST_F(DiagnosticsTest, SettingsSavesObjectsAndNullButNotOtherJson) {
  makeAgent(dev.invoicesUrl());
  dev.failNext(Route::Settings, 200, "[1, 2]");
  // A list is printed as it came, with its blank and without the "Current POS Terminal Settings"
  // heading, and is not saved.
  const std::string list = run(getSettings);
  EXPECT_TRUE(list.ends_with("✅ SUCCESS\n\n[1, 2]\n\n=== Settings Complete ===\n")) << list;
  EXPECT_FALSE(pathExists(dir.file("pos_settings.json")));

  dev.failNext(Route::Settings, 200, "null");
  // null takes the path of an object: heading, printed value and saved file.
  const std::string null = run(getSettings);
  EXPECT_TRUE(null.ends_with("✅ SUCCESS\n\nCurrent POS Terminal Settings:\nnull\n\n✓ Settings saved to: " +
                             dir.file("pos_settings.json") + "\n\n=== Settings Complete ===\n"))
      << null;
  EXPECT_EQ(dir.readFile("pos_settings.json"), "null");
}

TEST_F(DiagnosticsTest, AttentionSuccessAndEndpointRules) {
  // A slash after "invoices" keeps the endpoint whole: two slashes in a row.
  makeAgent(dev.invoicesUrl() + "/");
  const std::string report = run(checkAttention);
  EXPECT_NE(report.find("Endpoint: " + dev.invoicesUrl() + "//api/attention\n\n"), std::string::npos);
  // Both slashes arrive at the device, so the path is not tidied up on the way.
  EXPECT_EQ(dev.requests().back().target, "/api/invoices//api/attention");

  // The same address without the last slash is trimmed to its base, and the check then reaches the
  // real attention route.
  makeAgent(dev.invoicesUrl());
  EXPECT_TRUE(run(checkAttention)
                  .ends_with("Checking API availability... ✅ SUCCESS\n\nPOS Terminal Status:\n"
                             "  ✓ API is available\n  ✓ Bearer token is valid\n"
                             "  ✓ LPFR connection OK (if applicable)\n\n=== Check Complete ===\n"));
  EXPECT_NE(logText().find("Attention check passed - API is available"), std::string::npos);
}

TEST_F(DiagnosticsTest, AQueryThatCannotBeBuiltSendsNothing) {
  // The triple quotes let the token run over two lines, so its value contains a line break, which
  // cannot stand in an Authorization header.
  makeAgent(dev.invoicesUrl(), "", "", "\"\"\"ab\ncd\"\"\"");
  const std::string report = run(getStatus);
  EXPECT_NE(report.find("\n\n❌ Failed to create request: "), std::string::npos) << report;
  // The failure comes before the progress line is printed, so the report must not claim that
  // anything was being retrieved.
  EXPECT_EQ(report.find("Retrieving"), std::string::npos);
  EXPECT_EQ(dev.countOf("", "/api/"), 0u);
  EXPECT_NE(logText().find("Status request failed: "), std::string::npos);
}

TEST(DiagnosticsText, TokenSummaryNeverShowsAShortToken) {
  EXPECT_EQ(tokenSummary("abcdefghijklmnopqrst"), "abcd...qrst");
  // Sixteen letters is the shortest token of which parts are shown; eight of them remain hidden.
  EXPECT_EQ(tokenSummary("abcdefghijklmnop"), "abcd...mnop");
  // With fifteen letters or fewer the mask is always the same, so it does not give away the length
  // either.
  EXPECT_EQ(tokenSummary("abcdefghijklmno"), "****...****");
  EXPECT_EQ(tokenSummary("abc"), "****...****");
  EXPECT_EQ(tokenSummary(""), "****...****");
}

TEST(DiagnosticsText, ListValuesPrintLikeReportLists) {
  struct Case {
    const char* json;
    const char* text;
  };
  // Elements are separated by blanks and strings lose their quotes. 123456 stays plain, 1000000
  // becomes 1e+06 and 0.00001 becomes 1e-05. null prints as <nil>, and an object as map[...] with
  // its keys sorted.
  for (const Case& c : {Case{"[1, 2]", "[1 2]"}, Case{"[\"9999\", 1300]", "[9999 1300]"},
                        Case{"[0.5, -3, 1e21, 0.00001, 123456]", "[0.5 -3 1e+21 1e-05 123456]"},
                        Case{"[1000000, 1.5e-4]", "[1e+06 0.00015]"},
                        Case{"[null, true, [1], {\"b\":1,\"a\":\"x\"}]", "[<nil> true [1] map[a:x b:1]]"}}) {
    EXPECT_EQ(plainValueText(nlohmann::json::parse(c.json)), c.text) << c.json;
  }
}

}  // namespace
}  // namespace tesmora
