/*
 * Feeds INP text with refund records (the K lines) through the parser and checks what becomes of
 * the original invoice they name. The parser calls back into a lookup, which sends an HTTP GET to
 * a fake device; the number and time in the answer end up in the referent fields of the parsed
 * invoice. When the lookup fails, the parse still succeeds and falls back to a time from the
 * record or the clock. Tests reach this path through read(), or call lookup() alone to check the
 * request and its error texts. Both helpers pass the shared cfg on every call, so a test changes a
 * setting before the call it is meant for.
 */
#include "inp/refund_lookup.h"

#include <gtest/gtest.h>

#include <chrono>

#include "inp/inp_reader.h"
#include "inp_test_support.h"
#include "support/fake_device.h"
#include "support/journal_capture.h"

namespace tesmora {
namespace {

using testing::CapturedLog;
using testing::FakeDevice;
using testing::Route;

class RefundLookupTest : public ::testing::Test {
 protected:
  // The device gets the same token the client will send, and cfg must point at it before the first
  // lookup.
  RefundLookupTest() {
    cfg.Endpoint = device.invoicesUrl();
    device.setToken(cfg.BearerToken);
  }

  Result<InvoiceDetailsResponse> lookup(const std::string& number) {
    return getInvoiceDetails(client, cfg, log.logger(), number);
  }

  // Reads an INP file whose refund lookups go to the fake device.
  Result<InvoiceRequest> read(std::string_view text, Clock clock = systemNow) {
    // The callback captures by reference, which is enough because the context ends with this call.
    INPReadContext ctx(
        cfg, log.logger(), [&](const std::string& n) { return lookup(n); }, std::move(clock));
    return parseINPBytes(text, ctx);
  }

  // Declared first, so it is destroyed last, after the client that talks to it.
  FakeDevice device;
  Config cfg = testing::inpDefaults();
  HttpClient client{std::chrono::seconds(5)};
  CapturedLog log;
};

TEST_F(RefundLookupTest, FoundInvoiceGivesTheDevicesNumberAndTime) {
  device.preloadInvoice("ABC12XYZ-ABC12XYZ-40", "2024-05-06T10:11:12.345+02:00");
  cfg.InvoiceNumberPrefix = "ABC12XYZ-ABC12XYZ-";
  // The zeros in 0040 are dropped before the prefix is put in front, giving ABC12XYZ-ABC12XYZ-40.
  auto r = read("K;0040;7;x\nS;a;1;1;x;x;2;x;1\n");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->Invoice.TransactionType, "Refund");
  EXPECT_EQ(r->Invoice.ReferentDocumentNumber, "ABC12XYZ-ABC12XYZ-40");
  EXPECT_EQ(r->Invoice.ReferentDocumentDT, "2024-05-06T10:11:12.345+02:00");

  auto reqs = device.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/invoices/ABC12XYZ-ABC12XYZ-40");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer " + cfg.BearerToken);
  // No RequestID is configured here; once one is set, the header is sent.
  EXPECT_FALSE(reqs[0].hasHeader("RequestId"));
  EXPECT_TRUE(reqs[0].body.empty());
  EXPECT_EQ(log.count("Fetching invoice details for refund: ABC12XYZ-ABC12XYZ-40"), 1);
  EXPECT_EQ(log.count("Successfully fetched invoice ABC12XYZ-ABC12XYZ-40, sdcDateTime: 2024-05-06T10:11:12.345+02:00"),
            1);
  EXPECT_EQ(log.count(cfg.BearerToken), 0);  // the token never reaches the log
}

TEST_F(RefundLookupTest, NotFoundFallsBackToInlineThenCurrentTime) {
  // Nothing is preloaded, so the device answers 404 by itself. The third field holds a timestamp
  // here and becomes the referent time; a plain 5 there names the cashier instead and leaves only
  // the clock.
  auto r = read("K;XY-1-2;2024-05-06T10:11:12;x\nS;a;1;1;x;x;2;x;1\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Invoice.ReferentDocumentNumber, "XY-1-2");
  EXPECT_EQ(r->Invoice.ReferentDocumentDT, "2024-05-06T10:11:12");
  // Counted before the second read, because the log keeps growing and this text would then match
  // twice.
  EXPECT_EQ(log.count("WARNING: could not fetch original invoice (API returned HTTP 404: "), 1) << log.text();
  EXPECT_EQ(log.count("using inline timestamp 2024-05-06T10:11:12"), 1);

  // 3723004 ms is 1 h 2 min 3.004 s, so the clock stands at 2024-01-02 01:02:03.004 UTC.
  TimePoint fixed = std::chrono::sys_days{std::chrono::year{2024} / 1 / 2} + std::chrono::milliseconds{3723004};
  device.failNext(Route::Fetch, 404, "no such invoice");
  r = read("K;XY-1-3;5;x\nS;a;1;1;x;x;2;x;1\n", [&] { return fixed; });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Invoice.ReferentDocumentNumber, "XY-1-3");
  EXPECT_EQ(r->Invoice.ReferentDocumentDT, referentTimestamp(fixed));
  EXPECT_EQ(r->Invoice.Cashier, "Operator 5");
  EXPECT_EQ(log.count("WARNING: could not fetch original invoice (API returned HTTP 404: no such invoice); using "
                      "current timestamp " +
                      referentTimestamp(fixed)),
            1)
      << log.text();
}

TEST_F(RefundLookupTest, PrefixRulesDecideWhetherTheDeviceIsAsked) {
  ASSERT_TRUE(read("K;40;5;x\nS;a;1;1;x;x;2;x;1\n"));  // no prefix
  cfg.InvoiceNumberPrefix = "P-";
  ASSERT_TRUE(read("K;x1;5;x\nS;a;1;1;x;x;2;x;1\n"));  // not numeric
  // Both records parsed, yet neither led to a request.
  EXPECT_EQ(device.requests().size(), 0u);
  EXPECT_EQ(log.count("WARNING: InvoiceNumberPrefix not set and refund number \"40\" is not fully-qualified"), 1);
  EXPECT_EQ(log.count("WARNING: refund number \"x1\" is neither numeric nor fully-qualified"), 1);

  // The number may carry a sign: +007 is read as 7 and asked for as P-7.
  ASSERT_TRUE(read("K;+007;5;x\nS;a;1;1;x;x;2;x;1\n"));
  ASSERT_EQ(device.requests().size(), 1u);
  EXPECT_EQ(device.requests()[0].target, "/api/invoices/P-7");
}

// journalctl -p warning must show every refund that lost its referent
// document; the lines that only narrate stay at info.
TEST_F(RefundLookupTest, RefundWarningsReachTheJournalAsWarnings) {
  struct Case {
    const char* prefix;
    const char* record;
    const char* warning;
  };
  // The first two cases are turned down before a request is made; the last two fail at the device.
  // Their needles start after the error text, which varies.
  const Case cases[] = {
      {"", "K;40;5;x\n", "WARNING: InvoiceNumberPrefix not set and refund number \"40\" is not fully-qualified"},
      {"P-", "K;x1;5;x\n", "WARNING: refund number \"x1\" is neither numeric nor fully-qualified"},
      {"", "K;XY-1-2;2024-05-06T10:11:12;x\n", "); using inline timestamp 2024-05-06T10:11:12"},
      {"", "K;XY-1-3;5;x\n", "); using current timestamp "},
  };
  // The whole journal line holding needle ("" when there is none).
  auto lineWith = [](const std::string& journal, std::string_view needle) {
    // Widens the match to its line: for "d" in "ab\ncd\n", at is 4 and start is 2, so from is 3
    // and the length 5 - 3 = 2, giving "cd". Without a final line end the length is huge and
    // substr stops at the end of the text.
    const size_t at = journal.find(needle);
    if (at == std::string::npos) return std::string();
    const size_t start = journal.rfind('\n', at);
    const size_t from = start == std::string::npos ? 0 : start + 1;
    return journal.substr(from, journal.find('\n', at) - from);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    cfg.InvoiceNumberPrefix = c.prefix;
    // The logger under test goes to both the context and the lookup, so the lines of both land in
    // the captured journal.
    const std::string journal = testing::onStdout(true, [&](Logger& l) {
      INPReadContext ctx(cfg, l, [&](const std::string& n) { return getInvoiceDetails(client, cfg, l, n); });
      EXPECT_TRUE(parseINPBytes(std::string(c.record) + "S;a;1;1;x;x;2;x;1\n", ctx));
    });
    const std::string warned = lineWith(journal, c.warning);
    // The journal reads <4> as warning and <6> as info. A missing line comes back empty and fails
    // here too.
    EXPECT_TRUE(warned.starts_with("<4>[P] WARNING: ")) << journal;
    EXPECT_TRUE(lineWith(journal, "Detected refund with reference number: ").starts_with("<6>[P] ")) << journal;
  }
}

TEST_F(RefundLookupTest, RequestShapeAndErrors) {
  // The number is one path segment, whatever it holds.
  device.preloadInvoice("a/b c?#%", "T1");
  cfg.RequestID = "req-1";
  auto found = lookup("a/b c?#%");
  ASSERT_TRUE(found) << found.error().text;
  // The time is passed on as the device sent it, with no check that it is a date.
  EXPECT_EQ(found->InvoiceResponse.SDCDateTime, "T1");
  // Unescaped, the slash would split the segment, ? or # would end the path, and % would start an
  // escape.
  EXPECT_EQ(device.requests().back().target, "/api/invoices/a%2Fb%20c%3F%23%25");
  EXPECT_EQ(device.requests().back().header("RequestId"), "req-1");

  device.failNext(Route::Fetch, 404, "plain text");
  auto notFound = lookup("X-1");
  ASSERT_FALSE(notFound);
  EXPECT_EQ(notFound.error().text, "API returned HTTP 404: plain text");

  // A 201 is an error even with a body that would parse, as the next step shows for 200.
  device.failNext(Route::Fetch, 201, "{}");
  EXPECT_EQ(lookup("X-1").error().text, "API returned HTTP 201: {}");

  device.failNext(Route::Fetch, 200, "{}");
  // Absent fields keep their defaults, so an empty object is a success with an empty number.
  auto empty = lookup("X-1");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->InvoiceResponse.InvoiceNumber, "");

  device.failNext(Route::Fetch, 200, "not json");
  EXPECT_TRUE(lookup("X-1").error().text.starts_with("failed to parse response: ")) << lookup("X-1").error().text;

  // Valid JSON with a field of the wrong type fails as well, rather than being skipped.
  device.failNext(Route::Fetch, 200, "{\"invoiceResponse\":{\"totalCounter\":\"x\"}}");
  EXPECT_TRUE(lookup("X-1").error().text.starts_with("failed to parse response: "));

  // An endpoint that does not end in /api/invoices is used whole.
  cfg.Endpoint = device.baseUrl() + "/api/invoices/";
  (void)lookup("X-2");
  // The trailing slash hides the usual ending, so the full path is appended after it, double slash
  // included.
  EXPECT_EQ(device.requests().back().target, "/api/invoices//api/invoices/X-2");

  // The space makes the URL invalid, which is reported apart from transport and parse errors.
  cfg.Endpoint = device.baseUrl() + "/api/in voices";
  auto bad = lookup("X-3");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text.starts_with("failed to create request: ")) << bad.error().text;

  FakeDevice gone;
  cfg.Endpoint = gone.invoicesUrl();
  gone.dropNext(Route::Fetch);
  auto dropped = lookup("X-4");
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().text.starts_with("failed to fetch invoice: ")) << dropped.error().text;
}

}  // namespace
}  // namespace tesmora
