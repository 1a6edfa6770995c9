#include "device/submission.h"

#include <chrono>
#include <cmath>
#include <functional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/mask.h"
#include "device/pos_client.h"
#include "device/terminal.h"
#include "device_test_support.h"
#include "support/fake_device.h"

namespace tesmora {
namespace {

using testing::FakeDevice;
using testing::LogCapture;
using testing::Route;
using testing::sampleInvoice;

constexpr const char* kToken = "tok-ABCDEFGH-12345678-secret";

class SubmissionTest : public ::testing::Test {
 protected:
  SubmissionTest() {
    config.Endpoint = device.invoicesUrl();
    config.BearerToken = kToken;
    config.LogLevel = "INFO";
  }

  Result<InvoiceResponse> send(std::string_view key = "key-1", std::stop_token stop = {}) {
    return sendToAPI(config, http, log.logger(), sampleInvoice(), key, stop);
  }

  FakeDevice device;
  Config config;
  HttpClient http{std::chrono::seconds(5)};
  LogCapture log;
};

TEST_F(SubmissionTest, SuccessSendsIndentedBodyWithHeaders) {
  auto r = send("abc123");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_FALSE(r->InvoiceNumber.empty());
  EXPECT_EQ(log.count("Invoice created successfully: " + r->InvoiceNumber), 1);

  auto reqs = device.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/invoices");
  EXPECT_EQ(reqs[0].header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("RequestId"), "abc123");
  EXPECT_EQ(reqs[0].body, *toJson(sampleInvoice(), JsonLayout::Indented));
  EXPECT_EQ(device.responseForKey("abc123")->at("invoiceNumber"), r->InvoiceNumber);
}

TEST_F(SubmissionTest, RequestKeyFallsBackToSettingAndMayBeAbsent) {
  config.RequestID = "from-config";
  ASSERT_TRUE(send(""));
  config.RequestID = "";
  ASSERT_TRUE(send(""));
  auto reqs = device.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("RequestId"), "from-config");
  EXPECT_FALSE(reqs[1].hasHeader("RequestId"));
}

TEST_F(SubmissionTest, ReceiptImagesWrapTheInvoiceWithOptions) {
  config.SaveReceiptImage = true;
  config.ReceiptImageFormat = "Pdf";
  ASSERT_TRUE(send());
  auto body = nlohmann::ordered_json::parse(device.requests().at(0).body);
  std::vector<std::string> keys;
  for (auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"invoiceRequest", "renderReceiptImage", "receiptImageFormat",
                                            "receiptLayout"}));
  EXPECT_EQ(body["renderReceiptImage"], true);
  EXPECT_EQ(body["receiptImageFormat"], "Pdf");
  EXPECT_EQ(body["receiptLayout"], "Slip");
  EXPECT_EQ(body["invoiceRequest"]["cashier"], "Ana");
}

// Each device answer and the error text (or invoice number) it becomes.
TEST_F(SubmissionTest, DeviceAnswers) {
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string expect;  // invoice number on success, else the exact error (or its prefix with "*")
  };
  const std::vector<Case> cases = {
      {201, R"({"invoiceNumber":"AB-1"})", true, "AB-1"},
      {200, "null", true, ""},
      {200, "{}", true, ""},
      {204, "", false, "failed to parse response: *"},
      {200, R"({"totalCounter":"x"})", false, "failed to parse response: *"},
      {400, R"({"message":"Invalid","statusCode":400,"modelState":[{"property":"items","errors":["Required","Empty"]}]})",
       false, "API error (HTTP 400): Invalid - [{items [Required Empty]}]"},
      {400, R"({"message":"PIN code is required","statusCode":1500})", false,
       "API error (HTTP 400): PIN code is required"},
      {500, "<html>boom</html>", false, "API error (HTTP 500): <html>boom</html>"},
      {403, R"({"message":"","messages":"Not allowed here"})", false, "API error (HTTP 403): Not allowed here"},
      {422, R"({"message":""})", false, R"(API error (HTTP 422): {"message":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    device.failNext(Route::Submit, c.status, c.body);
    auto r = send();
    ASSERT_EQ(r.has_value(), c.ok) << (r ? r->InvoiceNumber : r.error().text);
    std::string got = c.ok ? r->InvoiceNumber : r.error().text;
    if (c.expect.ends_with('*')) {
      EXPECT_TRUE(got.starts_with(c.expect.substr(0, c.expect.size() - 1))) << got;
    } else {
      EXPECT_EQ(got, c.expect);
    }
  }
}

TEST_F(SubmissionTest, ErrorAnswersAreLoggedWithDeviceCodeAndProperties) {
  device.failNext(Route::Submit, 400,
                  R"({"message":"Invalid","statusCode":2806,"modelState":[{"property":"items","errors":["Required"]}]})");
  ::testing::internal::CaptureStdout();
  ASSERT_FALSE(send());
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(log.count("API ERROR (HTTP 400, Code 2806): Invalid"), 1);
  EXPECT_EQ(log.count("  Property 'items': [Required]"), 1);
  EXPECT_EQ(out, "\n❌ API ERROR (HTTP 400): Invalid\n   - Property 'items': [Required]\n");

  device.failNext(Route::Submit, 500, "plain failure");
  ASSERT_FALSE(send());
  EXPECT_EQ(log.count("API ERROR (HTTP 500): Could not parse error response"), 1);
  EXPECT_EQ(log.count("Response body: plain failure"), 1);
}

// A refusal stays a refusal whatever its size: the file goes to the error
// folder as refused, with a reason of a bounded size.
TEST_F(SubmissionTest, ARefusalOverSixteenMiBStaysARefusalWithABoundedReason) {
  device.failNext(Route::Submit, 400, std::string(kMaxAnswerBytes + 1024, 'x'));
  auto r = send();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Rejected);
  EXPECT_EQ(classifySendFailure(r.error()), SendFailure::Rejected);
  EXPECT_EQ(r.error().text,
            "API error (HTTP 400): " + std::string(kCutAnswerBytes, 'x') + " …[cut: the answer is over 16 MiB]");
}

// A redirect is not followed, and its page is no reason: the reason names the
// status and where the device points, wherever a device answer becomes one.
TEST_F(SubmissionTest, ARedirectIsNotFollowedAndItsReasonNamesWhereItPoints) {
  const std::string page = "<html><body><h1>Moved</h1></body></html>";
  const std::string moved = device.baseUrl() + "/moved/api/invoices";
  struct Case {
    int status;
    std::string location;  // "": none
    std::string reason;
  };
  const std::vector<Case> cases = {
      {307, moved, "redirected to " + moved + " (redirects are not followed)"},
      {301, "https://127.0.0.1:3567/api/status",
       "redirected to https://127.0.0.1:3567/api/status (redirects are not followed)"},
      {308, "/v2/api/invoices", "redirected to /v2/api/invoices (redirects are not followed)"},
      {302, "http://admin:secret@127.0.0.1:3567/api",
       "redirected to http://admin:***@127.0.0.1:3567/api (redirects are not followed)"},
      {307, "", page},  // without a Location the page is all there is
      {400, moved, page},  // a Location beside a refusal is no redirect
  };
  TerminalState terminal;
  const POSClient client(device.invoicesUrl(), kToken, "");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.location);
    testing::Fault answer{testing::Fault::Kind::Answer, c.status, page};
    if (!c.location.empty()) answer.headers = {{"Location", c.location}};
    device.addFault(Route::Submit, answer);
    device.addFault(Route::Status, answer, 2);

    ::testing::internal::CaptureStdout();
    auto sent = send();
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text, fmt::format("API error (HTTP {}): {}", c.status, c.reason));
    EXPECT_EQ(sent.error().kind, ErrorKind::Rejected);

    auto status = checkPOSStatus(config, http, log.logger(), terminal);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text, fmt::format("POS terminal not ready (HTTP {}): {}", c.status, c.reason));
    EXPECT_EQ(status.error().kind, ErrorKind::NotReady);

    auto deviceStatus = client.GetStatus();
    ASSERT_FALSE(deviceStatus);
    EXPECT_EQ(deviceStatus.error().text, fmt::format("status endpoint returned status {}: {}", c.status, c.reason));
  }
  EXPECT_EQ(device.countOf("", "/moved"), 0u) << "a redirect was followed";
}

TEST_F(SubmissionTest, TransportFailures) {
  {
    SCOPED_TRACE("refused");
    std::string endpoint;
    {
      FakeDevice gone;
      endpoint = gone.invoicesUrl();
    }
    config.Endpoint = endpoint;
    auto r = send();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text.starts_with("request failed: ")) << r.error().text;
    EXPECT_NE(r.error().text.find("connection refused"), std::string::npos) << r.error().text;

    // A password in the address never shows in the text the file's reason gets.
    config.Endpoint = endpoint.insert(endpoint.find("://") + 3, "user:secret@");
    r = send();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text.find("secret"), std::string::npos) << r.error().text;
    EXPECT_NE(r.error().text.find("Post \"http://user:***@127.0.0.1:"), std::string::npos) << r.error().text;
    config.Endpoint = device.invoicesUrl();
  }
  {
    SCOPED_TRACE("timeout");
    http.setTimeout(std::chrono::milliseconds(200));
    device.delayNext(Route::Submit, std::chrono::seconds(3));
    auto r = send();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text.starts_with("request failed: ")) << r.error().text;
    EXPECT_NE(r.error().text.find("timeout"), std::string::npos) << r.error().text;
  }
}

// Each way a submission can fail: the kind the error carries, what it means
// for the invoice, and the words its text has always carried.
TEST_F(SubmissionTest, FailureKindsSayWhatBecameOfTheInvoice) {
  std::string closedEndpoint;
  {
    FakeDevice gone;
    closedEndpoint = gone.invoicesUrl();
  }
  struct Case {
    const char* name;
    std::function<Result<InvoiceResponse>()> submit;
    ErrorKind kind;
    SendFailure meaning;
    const char* word;
  };
  const std::vector<Case> cases = {
      {"closed port",
       [&] {
         config.Endpoint = closedEndpoint;
         return send();
       },
       ErrorKind::NotSent, SendFailure::NothingSent, "connection refused"},
      {"token with a line break",
       [&] {
         config.BearerToken = "abc\r\nX-Injected: 1";
         return send();
       },
       ErrorKind::NotSent, SendFailure::NothingSent, "failed to create request: "},
      {"time limit while the device works",
       [&] {
         http.setTimeout(std::chrono::milliseconds(200));
         device.delayNext(Route::Submit, std::chrono::seconds(5));
         return send();
       },
       ErrorKind::OutcomeUnknown, SendFailure::OutcomeUnknown, "timeout"},
      {"issued, then the connection closed",
       [&] {
         device.acceptThenDrop();
         return send();
       },
       ErrorKind::OutcomeUnknown, SendFailure::OutcomeUnknown, "EOF"},
      {"success answer that does not read",
       [&] {
         device.failNext(Route::Submit, 200, R"({"totalCounter":"x"})");
         return send();
       },
       ErrorKind::OutcomeUnknown, SendFailure::OutcomeUnknown, "failed to parse response: "},
      {"the device's own server error",
       [&] {
         device.failNext(Route::Submit, 503, R"({"message":"Busy","statusCode":503})");
         return send();
       },
       ErrorKind::ServerError, SendFailure::ServerError, "HTTP 503"},
      // Not the device's record: a proxy's page or a cut answer may stand in
      // front of a device that issues the invoice all the same.
      {"server error with a page",
       [&] {
         device.failNext(Route::Submit, 500, "<html>boom</html>");
         return send();
       },
       ErrorKind::OutcomeUnknown, SendFailure::OutcomeUnknown, "HTTP 500"},
      {"gateway time-out with no body",
       [&] {
         device.failNext(Route::Submit, 504, "");
         return send();
       },
       ErrorKind::OutcomeUnknown, SendFailure::OutcomeUnknown, "HTTP 504"},
      {"server error record without a message",
       [&] {
         device.failNext(Route::Submit, 502, R"({"statusCode":502})");
         return send();
       },
       ErrorKind::OutcomeUnknown, SendFailure::OutcomeUnknown, "HTTP 502"},
      {"issued, then a server error",
       [&] {
         device.acceptThenFail(503);
         return send();
       },
       ErrorKind::ServerError, SendFailure::ServerError, "HTTP 503"},
      {"refused invoice",
       [&] {
         device.failNext(Route::Submit, 400, R"({"message":"Invalid","statusCode":400})");
         return send();
       },
       ErrorKind::Rejected, SendFailure::Rejected, "HTTP 400"},
      {"locked device",
       [&] {
         device.setPinLocked(true);
         return send();
       },
       ErrorKind::PinRequired, SendFailure::PinRequired, "PIN code is required"},
      {"PIN code in a server error's text",
       [&] {
         device.failNext(Route::Submit, 500, R"({"message":"Security element locked [1500]","statusCode":1500})");
         return send();
       },
       ErrorKind::PinRequired, SendFailure::PinRequired, "[1500]"},
      {"stop while the device works",
       [&] {
         device.delayNext(Route::Submit, std::chrono::seconds(20));
         std::stop_source stop;
         std::jthread stopper([&] {  // once the device holds the submission
           while (device.countOf("POST", "/api/invoices") == 0) {
             std::this_thread::sleep_for(std::chrono::milliseconds(5));
           }
           stop.request_stop();
         });
         return send("k", stop.get_token());
       },
       ErrorKind::Cancelled, SendFailure::Stopped, "cancelled"},
      {"body that does not write",
       [&] {
         InvoiceRequest bad = sampleInvoice();
         (*bad.Invoice.Items)[0].TotalAmount = std::nan("");
         return sendToAPI(config, http, log.logger(), bad, "k");
       },
       ErrorKind::Other, SendFailure::Rejected, "failed to marshal invoice: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config.Endpoint = device.invoicesUrl();
    config.BearerToken = kToken;
    http.setTimeout(std::chrono::seconds(5));
    device.setPinLocked(false);
    device.clearRequests();
    ::testing::internal::CaptureStdout();  // the device's error lines
    auto r = c.submit();
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r) << r->InvoiceNumber;
    EXPECT_EQ(r.error().kind, c.kind) << r.error().text;
    EXPECT_EQ(classifySendFailure(r.error()), c.meaning) << r.error().text;
    EXPECT_NE(r.error().text.find(c.word), std::string::npos) << r.error().text;
  }
}

TEST_F(SubmissionTest, StopAbortsAnOutstandingRequest) {
  device.delayNext(Route::Submit, std::chrono::seconds(20));
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  auto r = send("k", stop.get_token());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("request failed: ")) << r.error().text;
  EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
  // Far less than the device's delay: the stop, not the answer, ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST_F(SubmissionTest, UnbuildableRequestsAndBodiesSendNothing) {
  config.BearerToken = "abc\r\nX-Injected: 1";
  auto r = send();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("failed to create request: ")) << r.error().text;

  config.BearerToken = kToken;
  InvoiceRequest bad = sampleInvoice();
  (*bad.Invoice.Items)[0].TotalAmount = std::nan("");
  auto m = sendToAPI(config, http, log.logger(), bad, "k");
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().text.starts_with("failed to marshal invoice: ")) << m.error().text;
  EXPECT_TRUE(device.requests().empty());
}

TEST_F(SubmissionTest, DebugDumpOnlyForExactLevelAndNeverTheToken) {
  config.LogLevel = "debug";
  ASSERT_TRUE(send());
  EXPECT_EQ(log.count("Sending request: "), 0);
  config.LogLevel = "DEBUG";
  ASSERT_TRUE(send());
  EXPECT_EQ(log.count("Sending request: {\n  \"invoiceRequest\": {"), 1);
  EXPECT_EQ(log.count("Hleb \\u0026 mlijeko"), 1);
  EXPECT_EQ(log.count(kToken), 0);
}

TEST_F(SubmissionTest, DryRunSendsNothingAndMasksTheToken) {
  config.DryRun = true;
  config.LogLevel = "DEBUG";
  ::testing::internal::CaptureStdout();
  auto r = send("key-9");
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(device.requests().empty());

  EXPECT_TRUE(std::regex_match(r->InvoiceNumber, std::regex(R"(DRYRUN-\d{8}-\d{6})"))) << r->InvoiceNumber;
  EXPECT_EQ(r->InvoiceCounter, "999/999ПП");
  EXPECT_EQ(r->Messages, "DRY RUN - No actual API call made");
  EXPECT_EQ(r->MRC, "00-0000-DRYRUN");
  EXPECT_EQ(r->Journal, "=== DRY RUN MODE ===\nNo actual receipt generated\n");
  EXPECT_TRUE(r->TIN.empty());

  std::string command = generateCurlCommand(config, *toJson(sampleInvoice(), JsonLayout::Indented), "key-9");
  EXPECT_EQ(out, "\n=== DRY RUN MODE ===\n" + command + "\n===================\n\n");
  EXPECT_EQ(log.count("DRY RUN - Would execute:\n" + command), 1);
  EXPECT_EQ(log.count("Sending request"), 0);
  EXPECT_EQ(out.find(kToken), std::string::npos);
  EXPECT_EQ(log.count(kToken), 0);
}

TEST(GenerateCurlCommand, LayoutQuotingAndOptionalKey) {
  Config config;
  config.Endpoint = "http://127.0.0.1:3566/api/invoices";
  config.BearerToken = "0123456789abcdefXYZ";
  EXPECT_EQ(generateCurlCommand(config, R"({"name":"Kafa 'Zlatna'"})", "k1"),
            "curl -X POST \\\n"
            "  'http://127.0.0.1:3566/api/invoices' \\\n"
            "  -H 'Authorization: Bearer 0123****fXYZ' \\\n"
            "  -H 'Content-Type: application/json' \\\n"
            "  -H 'RequestId: k1' \\\n"
            "  -d '{\"name\":\"Kafa '\\''Zlatna'\\''\"}'");

  std::string noKey = generateCurlCommand(config, "{}", "");
  EXPECT_EQ(std::count(noKey.begin(), noKey.end(), '\n'), 4);  // five lines
  EXPECT_EQ(noKey.find("RequestId"), std::string::npos);

  config.Endpoint = "http://user:secret@127.0.0.1:3566/api/invoices";
  EXPECT_NE(generateCurlCommand(config, "{}", "").find("  'http://user:***@127.0.0.1:3566/api/invoices' \\\n"),
            std::string::npos);
}

TEST(MaskToken, RevealsEdgesOnlyOfLongTokens) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "****"},
      {"abc", "****"},
      {"123456789012345", "****"},            // 15 bytes: nothing shown
      {"1234567890123456", "1234****3456"},   // 16 bytes
      {"Bearer-token-with-many-bytes", "Bear****ytes"},
  };
  for (const auto& [token, masked] : cases) EXPECT_EQ(maskToken(token), masked) << token;
}

}  // namespace
}  // namespace tesmora
