// Encoding a 20-line invoice (indented, as submitted) and decoding a device
// answer; together they should stay well under 20 µs per invoice.
#include <string>

#include <benchmark/benchmark.h>

#include "device/records.h"

namespace {

using namespace tesmora;

// Items run from i = 0 to 19, so their computed numbers go from 12.34 and 1.5 up to 246.8 and
// 20.5, and the names mix in & and < >.
InvoiceRequest invoiceOf20Items() {
  InvoiceRequest r;
  r.Invoice.InvoiceType = "Normal";
  r.Invoice.TransactionType = "Sale";
  r.Invoice.BuyerID = "10:4200000000000";
  r.Invoice.Payment = std::vector<Payment>{{1234.56, "Cash"}, {100, "Card"}};
  // Creates the empty list first: push_back through -> needs Items to hold a value.
  r.Invoice.Items.emplace();
  for (int i = 0; i < 20; ++i) {
    r.Invoice.Items->push_back(Item{"Artikal broj " + std::to_string(i) + " & pakovanje <1kg>", "8600123456789",
                                    std::vector<std::string>{"Е"}, 12.34 * (i + 1), 12.34, i + 1.5});
  }
  r.Invoice.Cashier = "Blagajnik";
  return r;
}

// Encodes a filled record to get the body the decoder reads, so both follow the same field names.
// The filler strings alone put it above 3,000 bytes.
std::string deviceAnswer() {
  InvoiceResponse r;
  r.Address = "Glavna 1";
  r.BusinessName = "Radnja d.o.o.";
  r.District = "Centar";
  r.EncryptedInternalData = std::string(400, 'A');
  r.InvoiceCounter = "999/999ПП";
  r.InvoiceCounterExtension = "ПП";
  r.InvoiceNumber = "ABC12XYZ-ABC12XYZ-40";
  r.Journal = std::string(1500, 'x');
  r.LocationName = "Prodavnica";
  r.Messages = "Uspješno";
  r.MRC = "01-0001-ABC";
  r.RequestedBy = "ABC12XYZ";
  r.SDCDateTime = "2024-05-01T10:00:00.123+02:00";
  r.Signature = std::string(344, 'S');
  r.SignedBy = "ABC12XYZ";
  r.TaxGroupRevision = 3;
  r.TaxItems = std::vector<TaxItem>{{41.1, "ECAL", 0, "Е", 17}, {2.5, "ECAL", 0, "А", 0}};
  r.TIN = "4200000000000";
  r.TotalAmount = 1334.56;
  r.TotalCounter = 40;
  r.TransactionTypeCounter = 38;
  r.VerificationQRCode = std::string(600, 'Q');
  r.VerificationURL = "https://example.invalid/v/?vl=" + std::string(200, 'v');
  // Returned by value, so the text outlives the temporary result it is taken from.
  return *toJson(r, JsonLayout::Compact);
}

// The invoice is built before the loop, which leaves only the encoding in the timing.
void BM_EncodeInvoice20Items(benchmark::State& state) {
  const InvoiceRequest r = invoiceOf20Items();
  for (auto _ : state) {
    auto text = toJson(r, JsonLayout::Indented);
    benchmark::DoNotOptimize(text);
  }
  // This extra encoding only measures the text's length; the timer has already stopped when the
  // loop ends.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(toJson(r, JsonLayout::Indented)->size()));
}
BENCHMARK(BM_EncodeInvoice20Items);

void BM_DecodeInvoiceResponse(benchmark::State& state) {
  const std::string body = deviceAnswer();
  for (auto _ : state) {
    auto r = parseInvoiceResponse(body);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_DecodeInvoiceResponse);

// One iteration does both steps, so its time compares directly with the per-invoice goal.
void BM_EncodeAndDecode(benchmark::State& state) {
  const InvoiceRequest r = invoiceOf20Items();
  const std::string body = deviceAnswer();
  for (auto _ : state) {
    auto text = toJson(r, JsonLayout::Indented);
    auto answer = parseInvoiceResponse(body);
    benchmark::DoNotOptimize(text);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_EncodeAndDecode);

}  // namespace

// Defines main, so it must stay outside the unnamed namespace.
BENCHMARK_MAIN();
