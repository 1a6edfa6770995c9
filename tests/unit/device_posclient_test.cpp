/*
 * Drives POSClient against a FakeDevice and checks both ends of the exchange: the result or error
 * the caller gets, and the path, headers and body the device recorded. A test arms the next answer
 * of one route with failNext, makes the call, then reads the result; status 200 is armed this way
 * too, to deliver bodies the client can't read. Recorded requests are looked up by index, so the
 * order of calls within a test matters. Error kinds are checked beside the texts, because they
 * separate a request that never left from one that was refused or whose outcome is unclear.
 */
#include "device/pos_client.h"

#include <limits>
#include <tuple>

#include <gtest/gtest.h>

#include "device_test_support.h"
#include "support/certificates.h"
#include "support/fake_device.h"
#include "support/temp_dir.h"

namespace tesmora {
namespace {

using testing::FakeDevice;
using testing::makeSelfSigned;
using testing::opensslPin;
using testing::TempDir;
using testing::Route;
using testing::sampleInvoice;

// Everything after host and port is dropped, including a prefix such as /shop, and an address
// without a path comes back unchanged.
TEST(POSClientAddress, BaseIsTheDeviceRoot) {
  EXPECT_EQ(POSClient("http://127.0.0.1:3566/api/invoices", "t", "").baseURL(), "http://127.0.0.1:3566");
  EXPECT_EQ(POSClient("http://127.0.0.1:3566/shop/api/invoices", "t", "").baseURL(), "http://127.0.0.1:3566");
  EXPECT_EQ(POSClient("http://127.0.0.1:3566", "t", "").baseURL(), "http://127.0.0.1:3566");
  EXPECT_EQ(POSClient::kTimeout, std::chrono::seconds(30));
}

TEST(POSClientHeaders, PinHeaderOnlyWithAPin) {
  FakeDevice device;
  POSClient withPin(device.baseUrl() + "/shop/api/invoices", "tok", "1234");
  POSClient withoutPin(device.invoicesUrl(), "tok", "");
  // The order of these three calls fixes the indexes below: reqs[0] is the connection test,
  // reqs[1] the lookup, reqs[2] the client without a PIN.
  ASSERT_TRUE(withPin.TestConnection());
  ASSERT_TRUE(withPin.GetInvoiceByRequestID("k1"));
  ASSERT_TRUE(withoutPin.GetStatus());

  auto reqs = device.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/api/status");  // below the host, not below /shop
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("Authorization"), "Bearer tok");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_TRUE(r.body.empty());
  }
  EXPECT_EQ(reqs[0].header("Pin"), "1234");
  EXPECT_EQ(reqs[1].header("Pin"), "1234");
  // An empty PIN leaves the header out altogether instead of sending it blank.
  EXPECT_FALSE(reqs[2].hasHeader("Pin"));
}

// A line feed would end the header early, so the call has to fail on the client's side. The
// constructor still accepts the value; the error appears only when a request is made, and the
// device records nothing.
TEST(POSClientHeaders, LineBreakInAHeaderFailsBeforeSending) {
  FakeDevice device;
  POSClient client(device.invoicesUrl(), "tok", "12\n34");
  auto r = client.GetStatus();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("failed to create request: ")) << r.error().text;
  EXPECT_EQ(r.error().kind, ErrorKind::NotSent);
  EXPECT_TRUE(device.requests().empty());
}

// The device client's own HTTP client trusts the device's certificate as it
// is told, from the start and after a change; an untrusted device is one
// that cannot be reached (nothing was sent), not one that refused.
TEST(POSClientTrust, ADeviceWithACertificateOfItsOwn) {
  TempDir dir;
  const auto own = makeSelfSigned(dir.path(), "device", "IP:127.0.0.1,DNS:localhost");
  FakeDevice device(0, own);
  const std::string pin = opensslPin(own.certFile);

  POSClient untrusting(device.invoicesUrl(), "tok", "");
  auto refused = untrusting.GetStatus();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text.starts_with("request failed: Get \"" + device.baseUrl() + "/api/status\": "))
      << refused.error().text;
  // This wording comes from the TLS library below the client, so it is searched for inside the
  // message rather than compared as a whole.
  EXPECT_NE(refused.error().text.find("SSL certificate problem: self-signed certificate"), std::string::npos)
      << refused.error().text;
  EXPECT_EQ(refused.error().kind, ErrorKind::NotSent);
  EXPECT_TRUE(device.requests().empty());

  // Either half of TlsTrust is enough alone: the certificate file without a pin, or the pin
  // without a file.
  for (const TlsTrust& trust : {TlsTrust{own.certFile, ""}, TlsTrust{"", pin}}) {
    const POSClient trusting(device.invoicesUrl(), "tok", "", trust);
    auto status = trusting.GetStatus();
    EXPECT_TRUE(status) << status.error().text;
  }
  // The same client failed above, so this shows that new trust applies to later calls and that the
  // earlier failure doesn't stick.
  untrusting.setTrust({"", pin});
  auto status = untrusting.GetStatus();
  EXPECT_TRUE(status) << status.error().text;
}

TEST(POSClientStatus, Answers) {
  FakeDevice device;
  device.setStatusField("posId", "POS-9");
  device.setStatusField("initialized", true);
  POSClient client(device.invoicesUrl(), "tok", "");
  auto s = client.GetStatus();
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_TRUE(s->Initialized);
  EXPECT_EQ(s->POSID, "POS-9");

  device.failNext(Route::Status, 500, "down");
  auto down = client.TestConnection();
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().text, "status endpoint returned status 500: down");
  EXPECT_EQ(down.error().kind, ErrorKind::ServerError);

  // The HTTP status is fine here, so the error must come from reading the body.
  device.failNext(Route::Status, 200, "<html>");
  auto garbled = client.GetStatus();
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(garbled.error().text.starts_with("failed to parse status: ")) << garbled.error().text;

  // The inner scope destroys the device before the call, which leaves an address where nothing
  // listens any more.
  std::string refusedEndpoint;
  {
    FakeDevice gone;
    refusedEndpoint = gone.invoicesUrl();
  }
  auto refused = POSClient(refusedEndpoint, "tok", "").GetStatus();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text.starts_with("request failed: ")) << refused.error().text;
  EXPECT_NE(refused.error().text.find("connection refused"), std::string::npos);
  EXPECT_EQ(refused.error().kind, ErrorKind::NotSent);
}

TEST(POSClientLookup, Outcomes) {
  FakeDevice device;
  POSClient client(device.invoicesUrl(), "tok", "");
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: no error; a trailing "*" compares the prefix only
    std::string found;  // invoice number when found
    // The default is what the unparseable row expects; rows without an error never compare it.
    ErrorKind kind = ErrorKind::Other;  // of the error
  };
  // The first five rows succeed with nothing found: no content, null, an empty object, an empty
  // body and an empty invoice number. An empty body passes here although parseInvoiceResponse
  // refuses one. A 404 is an error on this route, not a way of saying "not found".
  const std::vector<Case> cases = {
      {204, "", "", ""},
      {200, "null\n", "", ""},
      {200, "  {}  ", "", ""},
      {200, "", "", ""},
      {200, R"({"invoiceNumber":""})", "", ""},
      {200, R"({"InvoiceNumber":"AB-CD-7","sdcDateTime":"2026-03-10T09:15:00+01:00"})", "", "AB-CD-7"},
      {404, "no such key", "lookup returned status 404: no such key", "", ErrorKind::Rejected},
      {500, R"({"message":"x"})", R"(lookup returned status 500: {"message":"x"})", "", ErrorKind::ServerError},
      {200, "not json", "failed to parse lookup response: *", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    device.failNext(Route::Lookup, c.status, c.body);
    auto r = client.GetInvoiceByRequestID("k");
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      if (c.error.ends_with('*')) {
        EXPECT_TRUE(r.error().text.starts_with(c.error.substr(0, c.error.size() - 1))) << r.error().text;
      } else {
        EXPECT_EQ(r.error().text, c.error);
      }
      EXPECT_EQ(r.error().kind, c.kind) << r.error().text;
      continue;
    }
    ASSERT_TRUE(r) << r.error().text;
    // Success and found are separate: r holds a value even when no invoice exists, and response is
    // set exactly when found is true.
    EXPECT_EQ(r->found, !c.found.empty());
    EXPECT_EQ(r->response.has_value(), r->found);
    if (r->found) {
      EXPECT_EQ(r->response->InvoiceNumber, c.found);
    }
  }
}

TEST(POSClientLookup, FindsAStoredInvoiceAndEscapesTheKey) {
  FakeDevice device;
  POSClient client(device.invoicesUrl(), "tok", "");
  // The slash and the space must be encoded, as %2F and %20, or the key would split into two path
  // segments. The recorded path is still in its encoded form.
  device.preloadInvoice("AB-CD-40", "2026-03-10T09:15:00+01:00", nlohmann::json::object(), "a/b c");
  auto r = client.GetInvoiceByRequestID("a/b c");
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_TRUE(r->found);
  EXPECT_EQ(r->response->InvoiceNumber, "AB-CD-40");
  EXPECT_EQ(device.requests().at(0).path, "/api/invoices/request/a%2Fb%20c");

  // A key the device doesn't know is a successful lookup with found false.
  auto missing = client.GetInvoiceByRequestID("0123abcdef");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->found);
  EXPECT_EQ(device.requests().at(1).path, "/api/invoices/request/0123abcdef");
}

TEST(POSClientInvoices, GetInvoiceEscapesTheNumber) {
  FakeDevice device;
  POSClient client(device.invoicesUrl(), "tok", "");
  device.failNext(Route::Fetch, 200, R"({"invoiceNumber":"ABC12XYZ-ABC12XYZ-40","totalCounter":40})");
  auto found = client.GetInvoice("ABC12XYZ-ABC12XYZ-40");
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(found->InvoiceNumber, "ABC12XYZ-ABC12XYZ-40");
  EXPECT_EQ(found->TotalCounter, 40);

  device.failNext(Route::Fetch, 404, "nope");
  auto missing = client.GetInvoice("AB/12");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "failed to get invoice: status 404: nope");

  // Valid JSON, but an array where an object is needed, so it counts as a parse failure.
  device.failNext(Route::Fetch, 200, "[1,2]");
  auto garbled = client.GetInvoice("X-1");
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(garbled.error().text.starts_with("failed to parse invoice response: ")) << garbled.error().text;

  auto reqs = device.requests();
  EXPECT_EQ(reqs.at(0).path, "/api/invoices/ABC12XYZ-ABC12XYZ-40");
  EXPECT_EQ(reqs.at(1).path, "/api/invoices/AB%2F12");
}

TEST(POSClientInvoices, SendInvoice) {
  FakeDevice device;
  POSClient client(device.invoicesUrl(), "tok", "1234");
  auto ok = client.SendInvoice(sampleInvoice());
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_FALSE(ok->InvoiceNumber.empty());
  EXPECT_EQ(device.invoiceCount(), 1);
  auto sent = device.requests().at(0);
  EXPECT_EQ(sent.path, "/api/invoices");
  EXPECT_EQ(sent.header("Pin"), "1234");
  // Compared byte for byte, so the body must be the compact layout.
  EXPECT_EQ(sent.body, *toJson(sampleInvoice(), JsonLayout::Compact));

  // "API error" is used only when the body has a string under the exact name message; a number
  // there, or the name Message, falls back to quoting the raw body. The kind follows the status,
  // not the text: 400 is Rejected, 502 and 503 are ServerError.
  const std::vector<std::tuple<int, std::string, std::string, ErrorKind>> failures = {
      {400, R"({"message":"Bad"})", "API error 400: Bad", ErrorKind::Rejected},
      {400, R"({"message":5})", R"(API returned status 400: {"message":5})", ErrorKind::Rejected},
      {400, R"({"Message":"Bad"})", R"(API returned status 400: {"Message":"Bad"})", ErrorKind::Rejected},
      {502, "gateway", "API returned status 502: gateway", ErrorKind::ServerError},
      {503, R"({"message":"Busy"})", "API error 503: Busy", ErrorKind::ServerError},
  };
  for (const auto& [status, body, error, kind] : failures) {
    device.failNext(Route::Submit, status, body);
    auto r = client.SendInvoice(sampleInvoice());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, error);
    EXPECT_EQ(r.error().kind, kind) << error;
  }

  // An unreadable answer after a 200 can't be treated as a failed send, since sending again could
  // register the invoice twice. Hence a kind of its own.
  device.failNext(Route::Submit, 200, "garbage");
  auto garbled = client.SendInvoice(sampleInvoice());
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(garbled.error().text.starts_with("failed to parse invoice response: ")) << garbled.error().text;
  EXPECT_EQ(garbled.error().kind, ErrorKind::OutcomeUnknown) << "the device said it took the invoice";

  // JSON has no infinity, so the request can't be written and the call fails with the serialiser's
  // error.
  InvoiceRequest bad = sampleInvoice();
  (*bad.Invoice.Payment)[0].Amount = std::numeric_limits<double>::infinity();
  auto unwritable = client.SendInvoice(bad);
  ASSERT_FALSE(unwritable);
  EXPECT_TRUE(unwritable.error().text.starts_with("failed to marshal request body: ")) << unwritable.error().text;
}

}  // namespace
}  // namespace tesmora
