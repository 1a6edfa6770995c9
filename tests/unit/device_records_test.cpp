/*
 * Pins the JSON form of the device records in both directions. The writing tests compare toJson
 * output with literal text, so key order, escapes, number format and omitted keys all count. The
 * reading tests feed text to the parse functions and to readJsonInto, which merges into a record
 * that already holds values. Lists are optionals throughout, and the difference between a list
 * never set and an empty one has to survive writing and reading.
 */
#include "device/records.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

namespace tesmora {
namespace {

// The values are picked for the writer's edge cases: characters that get escaped beside letters
// that don't, an empty gtin, an empty label list, and numbers large and small enough to need an
// exponent. Several tests build on this record, so changing it changes their expected texts.
InvoiceRequest sampleInvoice() {
  InvoiceRequest r;
  r.Invoice.InvoiceType = "Normal";
  r.Invoice.TransactionType = "Sale";
  r.Invoice.Payment = std::vector<Payment>{{100, "Cash"}};
  r.Invoice.Items = std::vector<Item>{{"Čaj & <kafa>", "", std::vector<std::string>{"Е"}, 0.17, 0.17, 1},
                                      {"Sok", "8600123", std::vector<std::string>{}, 1e21, 123456789.123, 1e-7}};
  r.Invoice.Cashier = "Ana";
  return r;
}

TEST(RecordWrite, InvoiceRequestIndented) {
  EXPECT_EQ(*toJson(sampleInvoice(), JsonLayout::Indented),
            R"({
  "invoiceRequest": {
    "invoiceType": "Normal",
    "transactionType": "Sale",
    "payment": [
      {
        "amount": 100,
        "paymentType": "Cash"
      }
    ],
    "items": [
      {
        "name": "Čaj \u0026 \u003ckafa\u003e",
        "labels": [
          "Е"
        ],
        "totalAmount": 0.17,
        "unitPrice": 0.17,
        "quantity": 1
      },
      {
        "name": "Sok",
        "gtin": "8600123",
        "labels": [],
        "totalAmount": 1e+21,
        "unitPrice": 123456789.123,
        "quantity": 1e-7
      }
    ],
    "cashier": "Ana"
  }
})");
}

TEST(RecordWrite, ExactTextTable) {
  InvoiceRequest refund = sampleInvoice();
  refund.Invoice.TransactionType = "Refund";
  refund.Invoice.ReferentDocumentNumber = "ABC12XYZ-ABC12XYZ-40";
  refund.Invoice.ReferentDocumentDT = "2024-05-01T10:00:00+02:00";
  refund.Invoice.BuyerID = "10:123";
  refund.Invoice.BuyerCostCenterID = "cc\xff";
  // Keeps only the first item, which shortens the expected text.
  refund.Invoice.Items->resize(1);

  InvoiceData neverSet;  // lists never set are null
  // A default item shows which keys stay when empty: name, labels and the three numbers are
  // written, gtin is not.
  neverSet.Items = std::vector<Item>{Item{}};

  // emplace() sets each optional to an empty list, which is written as [] and not null.
  InvoiceData setEmpty;
  setEmpty.Payment.emplace();
  setEmpty.Items.emplace();

  // The format is left unset, so its key is absent from the text. The all-empty row further down
  // shows that a false renderReceiptImage and an empty layout are dropped as well.
  InvoiceRequestWithOptions options;
  options.RenderReceiptImage = true;
  options.ReceiptLayout = "Slip";

  ErrorResponse error;
  error.Message = "Bad";
  error.StatusCode = 1500;

  // Copied so that the two error rows differ only in Details and ModelState. Details is given with
  // z before a but written with a first, because the JSON object sorts its keys. The entry for x
  // has no error list set, which gives null.
  ErrorResponse errorWithState = error;
  errorWithState.Details = nlohmann::json::parse(R"({"z":1,"a":"x"})");
  errorWithState.ModelState = std::vector<ModelStateEntry>{{"items", std::vector<std::string>{"required"}}, {"x", {}}};

  const struct {
    const char* name;
    Result<std::string> json;
    const char* text;
  } cases[] = {
      {"refund, compact", toJson(refund, JsonLayout::Compact),
       R"({"invoiceRequest":{"invoiceType":"Normal","transactionType":"Refund",)"
       R"("referentDocumentNumber":"ABC12XYZ-ABC12XYZ-40","referentDocumentDT":"2024-05-01T10:00:00+02:00",)"
       R"("buyerId":"10:123","buyerCostCenterId":"cc\ufffd","payment":[{"amount":100,"paymentType":"Cash"}],)"
       R"("items":[{"name":"Čaj \u0026 \u003ckafa\u003e","labels":["Е"],"totalAmount":0.17,"unitPrice":0.17,)"
       R"("quantity":1}],"cashier":"Ana"}})"},
      {"never set lists", toJson(neverSet, JsonLayout::Compact),
       R"({"invoiceType":"","transactionType":"","payment":null,)"
       R"("items":[{"name":"","labels":null,"totalAmount":0,"unitPrice":0,"quantity":0}],"cashier":""})"},
      {"set but empty lists", toJson(setEmpty, JsonLayout::Indented),
       "{\n  \"invoiceType\": \"\",\n  \"transactionType\": \"\",\n  \"payment\": [],\n  \"items\": [],\n"
       "  \"cashier\": \"\"\n}"},
      {"options without format", toJson(options, JsonLayout::Compact),
       R"({"invoiceRequest":{"invoiceType":"","transactionType":"","payment":null,"items":null,"cashier":""},)"
       R"("renderReceiptImage":true,"receiptLayout":"Slip"})"},
      {"options all empty", toJson(InvoiceRequestWithOptions{}, JsonLayout::Compact),
       R"({"invoiceRequest":{"invoiceType":"","transactionType":"","payment":null,"items":null,"cashier":""}})"},
      {"response keeps every key", toJson(InvoiceResponse{}, JsonLayout::Compact),
       R"({"address":"","businessName":"","district":"","encryptedInternalData":"","invoiceCounter":"",)"
       R"("invoiceCounterExtension":"","invoiceNumber":"","journal":"","locationName":"","messages":"","mrc":"",)"
       R"("requestedBy":"","sdcDateTime":"","signature":"","signedBy":"","taxGroupRevision":0,"taxItems":null,)"
       R"("tin":"","totalAmount":0,"totalCounter":0,"transactionTypeCounter":0,"verificationQRCode":"",)"
       R"("verificationUrl":"","invoiceImagePngBase64":"","invoiceImagePdfBase64":"","invoiceImageHtml":""})"},
      {"error without model state", toJson(error, JsonLayout::Compact),
       R"({"message":"Bad","statusCode":1500,"details":null})"},
      {"error with model state", toJson(errorWithState, JsonLayout::Compact),
       R"({"message":"Bad","statusCode":1500,"details":{"a":"x","z":1},)"
       R"("modelState":[{"property":"items","errors":["required"]},{"property":"x","errors":null}]})"},
      {"status", toJson(POSStatus{true, "P1", ""}, JsonLayout::Compact),
       R"({"initialized":true,"posId":"P1","serialNumber":""})"},
  };
  for (const auto& c : cases) {
    // Must stop here on failure, since the next line dereferences the result.
    ASSERT_TRUE(c.json.has_value()) << c.name << ": " << c.json.error().text;
    EXPECT_EQ(*c.json, c.text) << c.name;
  }
}

// JSON can't express NaN or infinity. Writing has to fail as a whole, whether the number sits deep
// in a list item or directly in the record.
TEST(RecordWrite, NonFiniteAmountFails) {
  InvoiceRequest r = sampleInvoice();
  (*r.Invoice.Items)[1].Quantity = std::nan("");
  EXPECT_FALSE(toJson(r, JsonLayout::Indented).has_value());
  InvoiceResponse response;
  response.TotalAmount = INFINITY;
  EXPECT_FALSE(toJson(response, JsonLayout::Compact).has_value());
}

// Names match without regard to case, but an exact match wins in either order: with both
// invoiceNumber and INVOICENUMBER present, the result is "exact" both times. Between two inexact
// matches the later one wins. Unknown names are skipped, and a null member leaves the default.
TEST(RecordRead, MemberNamesAndTypes) {
  const struct {
    const char* body;
    bool ok;
    const char* invoiceNumber;
    // Only integer literals within 64 bits are accepted. 1e2 is refused although it equals 100,
    // and 9223372036854775808 is one above the maximum, while the minimum -9223372036854775808 is
    // read exactly.
    int64_t totalCounter;
  } cases[] = {
      {R"({"invoiceNumber":"A-1","totalCounter":42,"unknown":{"x":[1]}})", true, "A-1", 42},
      {R"({"InvoiceNumber":"A-2","TOTALCOUNTER":7})", true, "A-2", 7},
      {R"({"invoiceNumber":"exact","INVOICENUMBER":"folded"})", true, "exact", 0},
      {R"({"INVOICENUMBER":"folded","invoiceNumber":"exact"})", true, "exact", 0},
      {R"({"InvoiceNumber":"first","INVOICENUMBER":"last"})", true, "last", 0},
      {R"({"invoiceNumber":null,"totalCounter":null,"taxItems":null})", true, "", 0},
      {"{}", true, "", 0},
      {"null", true, "", 0},
      {" \n{\"totalCounter\":-9223372036854775808}\n", true, "", INT64_MIN},
      {R"({"invoiceNumbers":"x"})", true, "", 0},  // not the same name
      {R"({"totalCounter":"5"})", false, "", 0},
      {R"({"totalCounter":1.5})", false, "", 0},
      {R"({"totalCounter":1e2})", false, "", 0},
      {R"({"totalCounter":9223372036854775808})", false, "", 0},
      {R"({"totalAmount":"1"})", false, "", 0},
      {R"({"invoiceNumber":5})", false, "", 0},
      {R"({"taxItems":{}})", false, "", 0},
      {R"({"taxItems":[{"categoryType":"x"}]})", false, "", 0},
      {R"({"invoiceNumber":"A"}{"invoiceNumber":"B"})", false, "", 0},
      {R"({"invoiceNumber":"A"} x)", false, "", 0},
      {"", false, "", 0},
      {"<html>", false, "", 0},
      {"[]", false, "", 0},
      {"\"text\"", false, "", 0},
  };
  // A bare null gives an empty record, but an empty body, an array or a string at the top level
  // fails, as does anything but white space after the first value.
  for (const auto& c : cases) {
    auto r = parseInvoiceResponse(c.body);
    ASSERT_EQ(r.has_value(), c.ok) << c.body;
    // The expected number and counter in failing rows are placeholders and aren't compared.
    if (!c.ok) {
      EXPECT_FALSE(r.error().text.empty());
      continue;
    }
    EXPECT_EQ(r->InvoiceNumber, c.invoiceNumber) << c.body;
    EXPECT_EQ(r->TotalCounter, c.totalCounter) << c.body;
  }
}

// The bytes C5 BF are U+017F in UTF-8, so the first key folds to messages. Its literal is split
// before "ages" because a hex escape takes every hex digit that follows, and the a would be drawn
// into \xBF. C3 A9 is é, which doesn't fold to e, so Message stays empty.
TEST(RecordRead, NonAsciiCaseFolding) {
  // U+017F (long s) folds to s; other non-ASCII letters match nothing.
  EXPECT_EQ(parseInvoiceResponse("{\"me\xC5\xBF\xC5\xBF" "ages\":\"m\"}")->Messages, "m");
  EXPECT_EQ(parseErrorResponse("{\"me\xC3\xA9sage\":\"m\"}")->Message, "");
}

TEST(RecordRead, NestedRecordsAndLists) {
  auto d = parseInvoiceDetailsResponse(R"({
    "invoiceRequest": {"invoiceType":"Normal","payment":[{"amount":7,"paymentType":"Card"}],
                       "items":[{"name":"x","labels":["Е","Ђ"],"quantity":2.5},{"labels":null}]},
    "invoiceResponse": {"invoiceNumber":"N-1","sdcDateTime":"2024-05-01T10:00:00.123+02:00",
                        "taxItems":[{"amount":1.5,"categoryName":"ECAL","categoryType":0,"label":"Е","rate":20}]}
  })");
  ASSERT_TRUE(d.has_value()) << d.error().text;
  EXPECT_EQ(d->InvoiceResponse.InvoiceNumber, "N-1");
  EXPECT_EQ(d->InvoiceResponse.SDCDateTime, "2024-05-01T10:00:00.123+02:00");
  // The size is asserted first because the next line indexes the list.
  ASSERT_EQ(d->InvoiceResponse.TaxItems->size(), 1u);
  EXPECT_EQ((*d->InvoiceResponse.TaxItems)[0].Rate, 20);
  EXPECT_EQ((*d->InvoiceRequest.Payment)[0].Amount, 7);
  const auto& items = *d->InvoiceRequest.Items;
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(*items[0].Labels, (std::vector<std::string>{"Е", "Ђ"}));
  EXPECT_EQ(items[0].Quantity, 2.5);
  // A null list is read as never set, not as empty.
  EXPECT_FALSE(items[1].Labels.has_value());
  // A nested record of the wrong type fails the whole parse.
  EXPECT_FALSE(parseInvoiceDetailsResponse(R"({"invoiceResponse":[]})").has_value());

  auto e = parseErrorResponse(R"({"message":"Invalid","statusCode":1500,"details":{"b":[1]},)"
                              R"("modelState":[{"property":"Items","errors":["required"]}]})");
  ASSERT_TRUE(e.has_value()) << e.error().text;
  EXPECT_EQ(e->StatusCode, 1500);
  // Details is kept as a JSON tree, so any shape the device sends can be read from it.
  EXPECT_EQ(e->Details["b"][0], 1);
  EXPECT_EQ((*(*e->ModelState)[0].Errors)[0], "required");
}

TEST(RecordRead, ResponseRoundTrip) {
  InvoiceResponse r;
  r.InvoiceNumber = "ABC12XYZ-ABC12XYZ-40";
  r.InvoiceCounter = "999/999ПП";
  // The line break, the angle brackets and the & in the address below are escaped on writing and
  // must come back as they were.
  r.Journal = "line 1\nline <2>";
  r.TaxGroupRevision = 3;
  r.TaxItems = std::vector<TaxItem>{{0.17, "ECAL", 0, "Е", 20}};
  r.TotalAmount = 123456789.123;
  r.TotalCounter = 40;
  r.VerificationURL = "https://example.invalid/v?q=1&x=2";
  auto text = toJson(r, JsonLayout::Indented);
  ASSERT_TRUE(text.has_value());
  auto back = parseInvoiceResponse(*text);
  ASSERT_TRUE(back.has_value()) << back.error().text;
  // Writing the parsed record again and comparing texts covers every field at once, without
  // needing equality on the record type.
  EXPECT_EQ(*toJson(*back, JsonLayout::Indented), *text);
  EXPECT_EQ(back->Journal, r.Journal);
  // Exact comparison of doubles is intended: the written digits must be enough to restore the same
  // value.
  EXPECT_EQ(back->TotalAmount, r.TotalAmount);
}

TEST(RecordRead, IntoExistingRecordMergesMembers) {
  InvoiceRequest builtIn = sampleInvoice();
  // Members are merged at every level: the request, the invoice and each list element keep what
  // the text doesn't mention. The outer name differs in case from the written one and still
  // matches.
  ASSERT_TRUE(readJsonInto(R"({"InvoiceRequest":{"cashier":"Test",
      "items":[{"name":"Other"},{"quantity":3}], "payment":[]}})", builtIn));
  EXPECT_EQ(builtIn.Invoice.Cashier, "Test");
  EXPECT_EQ(builtIn.Invoice.InvoiceType, "Normal");  // omitted: kept
  EXPECT_TRUE(builtIn.Invoice.Payment->empty());     // empty list empties
  const auto& items = *builtIn.Invoice.Items;
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Name, "Other");            // read over the first element
  EXPECT_EQ(*items[0].Labels, std::vector<std::string>{"Е"});
  EXPECT_EQ(items[0].TotalAmount, 0.17);
  EXPECT_EQ(items[1].Quantity, 3);               // second element merged over the built-in second
  EXPECT_EQ(items[1].Name, "Sok");

  // With one item in the record and two in the text, only the first has something to merge over.
  // The second must not pick up values from the element that resize removed.
  InvoiceRequest one = sampleInvoice();
  one.Invoice.Items->resize(1);
  ASSERT_TRUE(readJsonInto(R"({"invoiceRequest":{"items":[{},{"quantity":3}]}})", one));
  EXPECT_EQ((*one.Invoice.Items)[1].Name, "");   // further elements start empty
  EXPECT_FALSE((*one.Invoice.Items)[1].Labels.has_value());

  // At the top level null succeeds and changes nothing; comparing the compact texts checks the
  // whole record.
  InvoiceRequest unchanged = sampleInvoice();
  ASSERT_TRUE(readJsonInto("null", unchanged));
  EXPECT_EQ(*toJson(unchanged, JsonLayout::Compact), *toJson(sampleInvoice(), JsonLayout::Compact));
  // A number where text is expected is an error in a merge too, and isn't skipped or converted.
  EXPECT_FALSE(readJsonInto(R"({"invoiceRequest":{"cashier":1}})", unchanged));
}

}  // namespace
}  // namespace tesmora
