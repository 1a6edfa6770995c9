// The agent fiscalising files end to end: the real program, the fake device on
// 127.0.0.1, real folders and real inotify.
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "agent/pipeline.h"
#include "e2e/agent_fixture.h"
#include "e2e/ops_process.h"

using namespace tesmora::testing;
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

class Pipeline : public AgentFixture {};

}  // namespace

TEST_F(Pipeline, GoodFileIsFiscalisedAndArchivedWithResultLines) {
  startAgent();
  drop("F1.inp");
  ASSERT_TRUE(waitArchived("F1.inp")) << agent->output();

  ASSERT_EQ(device.countOf("POST", "/api/invoices"), 1u);
  RecordedRequest post;
  for (auto& r : device.requests()) {
    if (r.method == "POST" && r.path == "/api/invoices") post = r;
  }
  EXPECT_EQ(post.header("Authorization"), "Bearer test-token-abcdefgh123456");
  EXPECT_EQ(post.header("Content-Type"), "application/json");
  EXPECT_EQ(post.header("RequestId"), tesmora::computeRequestID("F1.inp", kInvoice, "filename+content"));
  EXPECT_EQ(post.body,
            "{\n"
            "  \"invoiceRequest\": {\n"
            "    \"invoiceType\": \"Normal\",\n"
            "    \"transactionType\": \"Sale\",\n"
            "    \"buyerId\": \"4401234567890\",\n"
            "    \"payment\": [\n"
            "      {\n"
            "        \"amount\": 31.59,\n"
            "        \"paymentType\": \"Card\"\n"
            "      }\n"
            "    ],\n"
            "    \"items\": [\n"
            "      {\n"
            "        \"name\": \"Šljivovica 0.7l\",\n"
            "        \"gtin\": \"03871234\",\n"
            "        \"labels\": [\n"
            "          \"Е\"\n"
            "        ],\n"
            "        \"totalAmount\": 31.59,\n"
            "        \"unitPrice\": 10,\n"
            "        \"quantity\": 3\n"
            "      }\n"
            "    ],\n"
            "    \"cashier\": \"Operator 7\"\n"
            "  }\n"
            "}");

  auto answer = nlohmann::json::parse(dir.readFile("Archive/" + today() + "/F1.inp.response.json"));
  const std::string number = answer["invoiceNumber"];
  EXPECT_FALSE(number.empty());
  std::string archivedText = dir.readFile("Archive/" + today() + "/F1.inp");
  EXPECT_EQ(archivedText.substr(0, kInvoice.size()), kInvoice);
  EXPECT_NE(archivedText.find(";InvoiceNumber;" + number + "\n"), std::string::npos) << archivedText;
  EXPECT_EQ(std::count(archivedText.begin(), archivedText.end(), '\n'), 3 + 5);
  EXPECT_EQ(dir.readFile("Archive/" + today() + "/F1.inp.receipt.txt"), answer["journal"].get<std::string>());
  EXPECT_TRUE(fs::is_empty(dir.file("Inbox")));
  EXPECT_TRUE(leftInProcessing().empty());

  ASSERT_TRUE(eventually([&] {
    auto st = nlohmann::json::parse(dir.readFile("status.json"));
    return st["files_processed"] == 1 && st["last_processed"] == "F1.inp";
  }));
}

TEST_F(Pipeline, ServerErrorsAreRetriedWithLookupsThenSucceed) {
  device.failNext(Route::Submit, 503, R"({"message":"busy","statusCode":1})", 2);
  startAgent();
  drop("R.inp");
  ASSERT_TRUE(waitArchived("R.inp")) << agent->output();
  EXPECT_EQ(device.countOf("POST", "/api/invoices"), 3u);
  // One lookup before the first send and one after each failed send.
  EXPECT_EQ(device.countOf("GET", "/api/invoices/request/"), 3u);
  EXPECT_TRUE(agent->waitForOutput("Retry 1/3 after 1s: API error (HTTP 503): busy"));
  EXPECT_TRUE(agent->waitForOutput("Retry 2/3 after 2s: API error (HTTP 503): busy"));
  EXPECT_EQ(device.invoiceCount(), 1);
}

TEST_F(Pipeline, AcceptedButAnsweredWithAnErrorIsFoundAndArchivedOnce) {
  device.acceptThenFail(503);
  startAgent();
  drop("A.inp");
  ASSERT_TRUE(waitArchived("A.inp")) << agent->output();
  EXPECT_EQ(device.invoiceCount(), 1);
  EXPECT_EQ(device.countOf("POST", "/api/invoices"), 1u);
  EXPECT_TRUE(agent->waitForOutput("was fiscalized despite send error"));
  auto stored = device.responseForKey(tesmora::computeRequestID("A.inp", kInvoice, "filename+content"));
  ASSERT_TRUE(stored.has_value());
  auto answer = nlohmann::json::parse(dir.readFile("Archive/" + today() + "/A.inp.response.json"));
  EXPECT_EQ(answer["invoiceNumber"], (*stored)["invoiceNumber"]);
}

TEST_F(Pipeline, ATimeOutIsLookedUpUntilTheDeviceShowsTheInvoiceAndNeverSentAgain) {
  // The device stores the invoice, then holds its answer past the time-out:
  // the file is archived with the stored answer, not sent again.
  device.acceptThenFail(200, milliseconds(3000));
  startAgent("Timeout=1\nOutcomeWaitMinutes=1\n");
  drop("T1.inp");
  ASSERT_TRUE(waitArchived("T1.inp")) << agent->output();
  EXPECT_EQ(device.invoiceCount(), 1);
  EXPECT_EQ(device.countOf("POST", "/api/invoices"), 1u);
  std::string key = tesmora::computeRequestID("T1.inp", kInvoice, "filename+content");
  EXPECT_TRUE(agent->waitForOutput("RequestId " + key + " was fiscalized despite send error ("));

  // A device that stores the invoice only when it answers, after the
  // time-out: the first lookups miss it, a later one finds it. One send.
  device.delayNext(Route::Submit, milliseconds(3000));
  const std::string t2 = kInvoice + "V;BR. RN U PROGRAMU: 2\n";
  drop("T2.inp", t2);
  ASSERT_TRUE(waitArchived("T2.inp", seconds(30))) << agent->output();
  EXPECT_EQ(device.countOf("POST", "/api/invoices"), 2u);
  EXPECT_EQ(device.invoiceCount(), 2);
  const std::string key2 = tesmora::computeRequestID("T2.inp", t2, "filename+content");
  EXPECT_EQ(agent->countInOutput("The outcome of RequestId " + key2 + " is unknown - looking it up for up to 1 min"), 1)
      << agent->output();
  EXPECT_EQ(agent->countInOutput("Retry "), 0);
}

TEST_F(Pipeline, PinRequiredOnSendIsUnlockedAndSentAgain) {
  device.failNext(Route::Submit, 400, R"({"message":"PIN code is required","statusCode":1500})");
  startAgent("PINCode=1234\n");
  drop("P.inp");
  ASSERT_TRUE(waitArchived("P.inp")) << agent->output();
  EXPECT_EQ(device.countOf("POST", "/api/pin"), 1u);
  EXPECT_EQ(device.countOf("POST", "/api/invoices"), 2u);
  EXPECT_TRUE(agent->waitForOutput("PIN unlocked, retrying invoice..."));
}

// A wrong PIN in config.ini: the device refuses it once, the guard keeps
// every later file from sending it again and shows the device's refusal in
// status.json and `summary`; the PIN corrected in config.ini is tried at the
// next file, which is archived.
TEST_F(Pipeline, ARefusedPinIsGuardedUntilConfigIniCorrectsIt) {
  const std::string wrongPin = "381907", rightPin = "562048";
  device.setPin(rightPin);
  device.setPinLocked(true);
  const std::string service = "PollInterval=60\nDeviceWaitMinutes=0\n";
  startAgent("PINCode=" + wrongPin + "\n", "", service);

  drop("PIN1.inp", invoiceNumbered(1));
  ASSERT_TRUE(waitFailed("PIN1.inp")) << agent->output();
  EXPECT_NE(dir.readFile("Error/" + today() + "/PIN1.inp.error.txt")
                .find("POS terminal not ready: PIN unlock failed: PIN unlock failed (HTTP 400): Invalid PIN code"),
            std::string::npos);

  const std::string guarded =
      "PIN unlock failed: PIN unlock failed earlier today, retry tomorrow (the device answered: Invalid PIN code "
      "(2100))";
  drop("PIN2.inp", invoiceNumbered(2));
  ASSERT_TRUE(waitFailed("PIN2.inp")) << agent->output();
  EXPECT_NE(dir.readFile("Error/" + today() + "/PIN2.inp.error.txt").find(guarded), std::string::npos);
  EXPECT_EQ(device.countOf("POST", "/api/pin"), 1u);

  nlohmann::json st;
  ASSERT_TRUE(eventually([&] {
    st = nlohmann::json::parse(dir.readFile("status.json"));
    return st.value("last_error", "").find(guarded) != std::string::npos;
  })) << st.dump(2);
  EXPECT_EQ(st["device"]["state"], "not_ready");
  EXPECT_EQ(st["device"]["last_error"], guarded);
  ProcessResult summary = runProcess({dir.file("tesmora"), "summary"}, {}, "", seconds(30));
  EXPECT_NE(summary.out.find("Device: not_ready since "), std::string::npos) << summary.out;
  EXPECT_NE(summary.out.find("(" + guarded + ")"), std::string::npos) << summary.out;

  writeConfig("PINCode=" + rightPin + "\n", "", service);
  ASSERT_TRUE(agent->waitForOutput("Configuration reloaded successfully")) << agent->output();
  drop("PIN3.inp", invoiceNumbered(3));
  ASSERT_TRUE(waitArchived("PIN3.inp")) << agent->output();
  EXPECT_EQ(device.countOf("POST", "/api/pin"), 2u);
  EXPECT_EQ(device.invoiceCount(), 1);
  // The PINs reach the device only.
  for (const std::string& pin : {wrongPin, rightPin}) {
    EXPECT_EQ(agent->output().find(pin), std::string::npos) << pin;
    EXPECT_EQ(dir.readFile("status.json").find(pin), std::string::npos) << pin;
  }
}

TEST_F(Pipeline, ClientErrorGoesToErrorFolderWithReasonAndIsNotRetried) {
  device.failNext(Route::Submit, 400,
                  R"({"message":"Invalid","statusCode":0,"modelState":[{"property":"items","errors":["Required","Empty"]}]})");
  startAgent();
  drop("E.inp");
  ASSERT_TRUE(waitFailed("E.inp")) << agent->output();
  EXPECT_EQ(device.countOf("POST", "/api/invoices"), 1u);
  std::string reason = dir.readFile("Error/" + today() + "/E.inp.error.txt");
  EXPECT_NE(reason.find("File: E.inp\nSent: rejected by the device\nReason: API error: API error (HTTP 400): Invalid - [{items [Required Empty]}]\n"),
            std::string::npos)
      << reason;
  EXPECT_EQ(dir.readFile("Error/" + today() + "/E.inp"), kInvoice);
  // A file with no items never reaches the device.
  drop("Empty.inp", "K;______;7;x;0\n");
  ASSERT_TRUE(waitFailed("Empty.inp"));
  EXPECT_NE(dir.readFile("Error/" + today() + "/Empty.inp.error.txt").find("Reason: Parse error: no items found in invoice"),
            std::string::npos);
  EXPECT_EQ(device.countOf("POST", "/api/invoices"), 1u);
}

// A file the reader cannot use whole goes to the error folder with the
// reason before anything is sent; a file that starts with a UTF-8 byte order
// mark is read whole, its first record included.
TEST_F(Pipeline, AFileTheReaderCannotUseWholeIsNeverSentAndAByteOrderMarkHidesNothing) {
  startAgent();
  struct Bad {
    const char* name;
    std::string content;
    std::string reason;
  };
  const Bad bad[] = {
      {"W1250.inp", "K;______;7;x;0\nS;Mlije\xE8na;1.85;3;kom;0;2;0;3870000123456\nT;0\n",
       "Reason: Parse error: not valid UTF-8 at byte 22 (line 2); if the ERP writes Windows-1250, set "
       "FileEncoding=Windows-1250\n"},
      {"SHORT.inp", "K;______;7;x;0\nS;Mlijeko;1.85;3;kom;0;2;0\nT;0;5.55\n",
       "Reason: Parse error: line 2: sale line has 8 fields, at least 9 needed: S;Mlijeko;1.85;3;kom;0;2;0\n"},
  };
  for (const Bad& b : bad) drop(b.name, b.content);
  for (const Bad& b : bad) {
    ASSERT_TRUE(waitFailed(b.name)) << agent->output();
    const std::string reason = dir.readFile("Error/" + today() + "/" + b.name + ".error.txt");
    EXPECT_NE(reason.find(b.reason), std::string::npos) << reason;
    EXPECT_EQ(dir.readFile("Error/" + today() + "/" + b.name), b.content);
  }
  EXPECT_EQ(device.countOf("POST", "/api/invoices"), 0u);

  // The wholesale buyer of the first line makes the tax part of the amounts.
  auto invoice = [](int n) {
    return "K;______;7;x;4401234567890\n"
           "S;{ljivovica 0.7l__;10.00;3;x;x;2;x;3871234;10\n"
           "S;Sok;2.00;1;x;x;3;x;3871234000028\n"
           "T;1\n"
           "V;BR. RN U PROGRAMU: " +
           std::to_string(n) + "\n";
  };
  const std::string marked = "\xEF\xBB\xBF" + invoice(1);
  drop("BOM.inp", marked);
  drop("PLAIN.inp", invoice(2));
  ASSERT_TRUE(waitArchived("BOM.inp")) << agent->output();
  ASSERT_TRUE(waitArchived("PLAIN.inp")) << agent->output();
  auto stored = [&](const std::string& name) {
    auto answer = nlohmann::json::parse(dir.readFile("Archive/" + today() + "/" + name + ".response.json"));
    return device.requestForNumber(answer["invoiceNumber"].get<std::string>());
  };
  const auto withMark = stored("BOM.inp"), plain = stored("PLAIN.inp");
  ASSERT_TRUE(withMark.has_value() && plain.has_value());
  EXPECT_EQ(*withMark, *plain);
  EXPECT_EQ((*withMark)["buyerId"], "4401234567890") << withMark->dump();
  ASSERT_EQ((*withMark)["items"].size(), 2u) << withMark->dump();
  EXPECT_EQ((*withMark)["items"][0]["name"], "Šljivovica 0.7l");
  EXPECT_EQ((*withMark)["items"][0]["totalAmount"], 31.59);
  EXPECT_EQ((*withMark)["payment"][0]["amount"], 33.59);
  EXPECT_EQ(device.countOf("POST", "/api/invoices"), 2u);
  EXPECT_EQ(agent->countInOutput("WARNING: Tax group 3 not found in config TaxLabels, using default Е (BOM.inp, line 3)"),
            1)
      << agent->output();

  // Archived with the mark where it was and the result lines at the end.
  const std::string archivedText = dir.readFile("Archive/" + today() + "/BOM.inp");
  EXPECT_EQ(archivedText.substr(0, marked.size()), marked);
  EXPECT_NE(archivedText.find("\nJ,1,______,_,__;Tin;"), std::string::npos) << archivedText;
}

TEST_F(Pipeline, DryRunArchivesWithoutTalkingToTheDevice) {
  startAgent("", "[Test]\nDryRun=yes\n\n");
  drop("D.inp");
  ASSERT_TRUE(agent->waitForOutput("DRY RUN - Successfully processed and archived: D.inp\n")) << agent->output();
  EXPECT_TRUE(device.requests().empty());
  auto answer = nlohmann::json::parse(dir.readFile("Archive/" + today() + "/D.inp.response.json"));
  EXPECT_EQ(answer["invoiceNumber"].get<std::string>().rfind("DRYRUN-", 0), 0u);
  EXPECT_EQ(answer["messages"], "DRY RUN - No actual API call made");
  // The command shown instead never carries the whole token.
  EXPECT_EQ(agent->output().find("test-token-abcdefgh123456"), std::string::npos);
  EXPECT_NE(agent->output().find("curl -X POST"), std::string::npos);
}

TEST_F(Pipeline, IdempotencyModes) {
  // A key the device knows already: archived with the stored answer, not sent.
  std::string key = tesmora::computeRequestID("K.inp", kInvoice, "filename+content");
  device.preloadInvoice("SIM-EARLIER-1", "2026-01-02T03:04:05+01:00", nlohmann::json::object(), key);
  startAgent();
  drop("K.inp");
  ASSERT_TRUE(waitArchived("K.inp")) << agent->output();
  EXPECT_EQ(device.countOf("POST", "/api/invoices"), 0u);
  EXPECT_TRUE(agent->waitForOutput("RequestId " + key + " already fiscalized as SIM-EARLIER-1"));
}

TEST_F(Pipeline, IdempotencyOffSendsTheConfiguredKeyWithoutLookup) {
  startAgent("IdempotencyMode=off\nRequestID=fixed-42\n");
  drop("O.inp");
  ASSERT_TRUE(waitArchived("O.inp")) << agent->output();
  EXPECT_EQ(device.countOf("GET", "/api/invoices/request/"), 0u);
  EXPECT_EQ(device.requests().back().method == "POST" ? device.requests().back().header("RequestId") : "", "fixed-42");
}

TEST_F(Pipeline, FilenameModeReusesTheReceiptOfASameNamedFile) {
  startAgent("IdempotencyMode=filename\n");
  drop("SAME.inp");
  ASSERT_TRUE(waitArchived("SAME.inp")) << agent->output();
  drop("SAME.inp", kInvoice + "V;BR. RN U PROGRAMU: 99\n");
  ASSERT_TRUE(agent->waitForOutput("already fiscalized as")) << agent->output();
  EXPECT_EQ(device.invoiceCount(), 1);
  // The earlier archived file is kept under a distinct name; the newest is N.
  ASSERT_TRUE(eventually([&] { return listFilesRecursive(dir.file("Archive")).size() == 6; }))
      << ::testing::PrintToString(listFilesRecursive(dir.file("Archive")));
  EXPECT_NE(dir.readFile("Archive/" + today() + "/SAME.inp").find("BR. RN U PROGRAMU: 99"), std::string::npos);
}

// Side files of an earlier N left without it (the ERP took N away, or an
// archive was cut short) are set aside under one stamped name before the new
// ones go in: never written over, and nothing of the new filing set aside.
TEST_F(Pipeline, SideFilesLeftWithoutTheirFileAreKeptAside) {
  startAgent();
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> earlier;  // suffix, content
  };
  const Case cases[] = {
      {"A.inp", {{".response.json", "earlier answer"}, {".png", "earlier image"}}},
      // Found in the way only after the new answer went into place.
      {"B.inp", {{".receipt.txt", "earlier receipt"}}},
  };
  const std::string day = "Archive/" + today();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [suffix, text] : c.earlier) dir.writeFile(day + "/" + c.name + suffix, text);
    drop(c.name);
    ASSERT_TRUE(waitArchived(c.name)) << agent->output();
    std::vector<std::string> stamped;  // "N.<stamp><suffix>"
    for (const std::string& f : filesIn(day)) {
      if (f.size() > c.name.size() + 1 && f.starts_with(c.name + ".") && std::isdigit(f[c.name.size() + 1])) {
        stamped.push_back(f);
      }
    }
    ASSERT_EQ(stamped.size(), c.earlier.size()) << ::testing::PrintToString(filesIn(day));
    std::string stem;
    for (const auto& [suffix, text] : c.earlier) {
      auto kept = std::find_if(stamped.begin(), stamped.end(), [&](const std::string& f) { return f.ends_with(suffix); });
      ASSERT_NE(kept, stamped.end()) << suffix;
      EXPECT_EQ(dir.readFile(day + "/" + *kept), text);
      const std::string keptStem = kept->substr(0, kept->size() - suffix.size());
      if (stem.empty()) stem = keptStem;
      EXPECT_EQ(keptStem, stem);
      if (fs::exists(dir.file(day + "/" + c.name + suffix))) {
        EXPECT_NE(dir.readFile(day + "/" + c.name + suffix), text);
      }
    }
    EXPECT_TRUE(nlohmann::json::accept(dir.readFile(day + "/" + c.name + ".response.json")));
    EXPECT_EQ(dir.readFile(day + "/" + c.name).substr(0, kInvoice.size()), kInvoice);
  }
  EXPECT_EQ(device.invoiceCount(), 2);
}

TEST_F(Pipeline, IntakeWaysAndIgnoredNames) {
  // Waiting at start: recovered from processing, and already in the inbox.
  dir.writeFile("Processing/REC.inp", kInvoice);
  dir.writeFile("Inbox/OLD.INP", kInvoice);
  dir.writeFile("Inbox/Z_KRAJ.INP", "control file");
  startAgent();
  ASSERT_TRUE(waitArchived("REC.inp")) << agent->output();
  ASSERT_TRUE(waitArchived("OLD.INP")) << agent->output();

  // Moved in (rename from elsewhere), empty first and filled later, lower/upper case.
  dir.writeFile("outside/MOVED.inp", kInvoice);
  fs::rename(dir.file("outside/MOVED.inp"), dir.file("Inbox/MOVED.inp"));
  {
    // The ERP creates the file, keeps it open and fills it later: the agent
    // may have moved it to processing by then (a rename keeps the open file).
    std::FILE* late = std::fopen(dir.file("Inbox/LATE.inp").c_str(), "w");
    ASSERT_NE(late, nullptr);
    std::this_thread::sleep_for(milliseconds(700));
    std::fputs(kInvoice.c_str(), late);
    std::fclose(late);
  }
  drop("mixed.Inp");
  drop("BRISA01.INP", "ignored");
  for (const char* n : {"MOVED.inp", "LATE.inp", "mixed.Inp"}) ASSERT_TRUE(waitArchived(n)) << n << agent->output();

  EXPECT_EQ(device.invoiceCount(), 5);
  EXPECT_TRUE(fs::exists(dir.file("Inbox/Z_KRAJ.INP")));
  EXPECT_TRUE(fs::exists(dir.file("Inbox/BRISA01.INP")));
  EXPECT_EQ(agent->countInOutput("Z_KRAJ"), 0);
  EXPECT_EQ(agent->countInOutput("BRISA01"), 0);
}

TEST_F(Pipeline, KilledWhileFilesAreInFlightLosesNothingAndSendsEachOnce) {
  // The device is slow, so the kill hits files in every state.
  device.delayNext(Route::Submit, milliseconds(400), 100);
  startAgent();
  const int n = 12;
  for (int i = 0; i < n; ++i) drop("C" + std::to_string(i) + ".inp", kInvoice + "V;BR. RN U PROGRAMU: " + std::to_string(i) + "\n");
  ASSERT_TRUE(eventually([&] { return device.countOf("POST", "/api/invoices") >= 3; })) << agent->output();
  agent->signal(SIGKILL);
  agent->wait();

  agent = std::make_unique<AgentProcess>(TESMORA_BIN, dir.path());
  agent->start();
  ASSERT_TRUE(agent->waitForOutput("Agent is running"));
  for (int i = 0; i < n; ++i) {
    std::string name = "C" + std::to_string(i) + ".inp";
    ASSERT_TRUE(eventually([&] { return fs::exists(archived(name) + ".response.json") || fs::exists(failed(name)); },
                           seconds(30)))
        << name << agent->output();
  }
  // Exactly one receipt per file, every file archived exactly once.
  EXPECT_EQ(device.invoiceCount(), n);
  auto keys = device.storedKeys();
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), static_cast<size_t>(n));
  EXPECT_TRUE(fs::is_empty(dir.file("Inbox")));
  EXPECT_TRUE(leftInProcessing().empty());
  EXPECT_FALSE(fs::exists(dir.file("Error")) && !fs::is_empty(dir.file("Error")));
}

TEST_F(Pipeline, ReloadChangesRetriesAndABrokenFileKeepsTheOldConfiguration) {
  startAgent("RetryAttempts=1\n");
  std::string good = testConfig(dir.path(), device.invoicesUrl(), "RetryAttempts=2\n");
  dir.writeFile("config.ini", good);
  ASSERT_TRUE(agent->waitForOutput("Configuration reloaded successfully")) << agent->output();
  device.failNext(Route::Submit, 503, R"({"message":"busy"})", 1);
  drop("RL.inp");
  ASSERT_TRUE(waitArchived("RL.inp")) << agent->output();
  EXPECT_EQ(device.countOf("POST", "/api/invoices"), 2u);  // the new count allowed a retry

  dir.writeFile("config.ini", "[Paths]\nWatchDir=" + dir.file("Inbox") + "\n");
  ASSERT_TRUE(agent->waitForOutput("Failed to reload configuration: missing required configuration fields"));
  drop("RL2.inp", kInvoice + "V;BR. RN U PROGRAMU: 7\n");
  ASSERT_TRUE(waitArchived("RL2.inp")) << agent->output();
}

TEST_F(Pipeline, DeviceWarningsReachTheStatusFile) {
  device.setStatusField("gsc", nlohmann::json::array({1100, 1300}));
  startAgent();
  drop("W.inp");
  ASSERT_TRUE(waitArchived("W.inp")) << agent->output();
  EXPECT_EQ(agent->countInOutput("POS terminal warning: 1100"), 1);
  EXPECT_EQ(agent->countInOutput("POS terminal warning: 1300"), 1);
  // status.json is rewritten within a second of the archive move.
  nlohmann::ordered_json st;
  ASSERT_TRUE(eventually([&] {
    st = nlohmann::ordered_json::parse(dir.readFile("status.json"));
    return st.contains("device_warnings");
  })) << st.dump();
  EXPECT_EQ(st["device_warnings"], nlohmann::json::array({"1100", "1300"}));
  // After the keys from before, ahead of the device's state, the waiting count, the liveness keys and the
  // inbox's notifications.
  std::vector<std::string> tail;
  for (auto it = std::prev(st.end(), 8); it != st.end(); ++it) tail.push_back(it.key());
  EXPECT_EQ(tail, (std::vector<std::string>{"device_warnings", "device", "files_waiting", "updated_at", "pid",
                                            "started_at", "today", "file_notifications"}));
}

TEST_F(Pipeline, TelemetryHeartbeatOncePerDayAndErrorEvents) {
  std::mutex mu;
  std::vector<nlohmann::json> events;
  httplib::Server portal;
  portal.Post("/api/agent/telemetry", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    events.push_back(nlohmann::json::parse(req.body));
    EXPECT_FALSE(req.has_header("Authorization"));
    res.status = 200;
  });
  int port = portal.bind_to_any_port("127.0.0.1");
  std::thread server([&] { portal.listen_after_bind(); });

  startAgent("", "[Telemetry]\nEnabled=yes\nPortalURL=http://127.0.0.1:" + std::to_string(port) + "\n");
  drop("H1.inp");
  ASSERT_TRUE(waitArchived("H1.inp"));
  ASSERT_TRUE(eventually([&] { std::lock_guard l(mu); return events.size() == 1; })) << agent->output();
  drop("H2.inp", kInvoice + "V;BR. RN U PROGRAMU: 2\n");
  ASSERT_TRUE(waitArchived("H2.inp"));
  device.failNext(Route::Submit, 400, R"({"message":"Bad"})");
  drop("H3.inp", kInvoice + "V;BR. RN U PROGRAMU: 3\n");
  ASSERT_TRUE(waitFailed("H3.inp"));
  ASSERT_TRUE(eventually([&] { std::lock_guard l(mu); return events.size() == 2; })) << agent->output();
  std::this_thread::sleep_for(milliseconds(300));
  portal.stop();
  server.join();

  std::lock_guard lock(mu);
  ASSERT_EQ(events.size(), 2u);  // the second archive of the day sent no heartbeat
  EXPECT_EQ(events[0]["eventType"], "heartbeat");
  EXPECT_EQ(events[0]["message"], "Daily heartbeat");
  EXPECT_EQ(events[0]["agentVersion"], "1.0.18");
  EXPECT_EQ(events[0]["bearerTokenHash"].get<std::string>().size(), 64u);
  EXPECT_EQ(events[1]["eventType"], "error");
  EXPECT_EQ(events[1]["message"], "API error: API error (HTTP 400): Bad");
}

// SIGHUP is a daemon's "read your configuration again": the agent reloads
// config.ini (a bad one leaves the record in force) and goes on; SIGTERM
// still stops it.
TEST_F(Pipeline, SighupReloadsTheConfigurationAndTheAgentGoesOn) {
  startAgent();
  agent->signal(SIGHUP);
  ASSERT_TRUE(agent->waitForOutput("Received SIGHUP: reloading the configuration")) << agent->output();
  ASSERT_TRUE(agent->waitForOutput("Configuration reloaded successfully")) << agent->output();
  drop("HUP.inp");
  ASSERT_TRUE(waitArchived("HUP.inp")) << agent->output();
  EXPECT_EQ(agent->countInOutput("Service stopping"), 0) << agent->output();
  EXPECT_EQ(stopAgent(), 0);
}
