// libFuzzer target for the INP reader: any bytes must give an invoice or an
// error, never a crash, a hang or a sanitizer report. The first byte picks
// the encoding and whether a refund prefix is set, so both decoding paths and
// the refund rules are reached; the refund lookup is answered by a stub that
// finds every other invoice number. An invoice always has items, its text is
// UTF-8 without control characters but tab and carriage return, it writes as
// the JSON sent to the device, and that JSON reads back to the same invoice.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "common/utf8.h"

#include "fuzz/fuzz_support.h"
#include "inp/inp_reader.h"
#include "unit/inp_test_support.h"

using namespace tesmora;

namespace {

Config fuzzConfig(uint8_t mode) {
  static const Config defaults = testing::inpDefaults();
  Config c = defaults;
  if (mode & 1) c.FileEncoding = "windows-1250";
  if (mode & 2) c.InvoiceNumberPrefix = "AB-CD-";
  if (mode & 4) c.DefaultBuyerID = "123";
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static Logger quiet("", false, false, std::fopen("/dev/null", "w"));
  Config cfg = fuzzConfig(data[0]);
  INPReadContext ctx(cfg, quiet, [](const std::string& number) -> Result<InvoiceDetailsResponse> {
    if (number.size() % 2) return fail("API returned HTTP 404: not found");
    InvoiceDetailsResponse d;
    d.InvoiceResponse.InvoiceNumber = number;
    d.InvoiceResponse.SDCDateTime = "2024-05-06T10:11:12.345+02:00";
    return d;
  });
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto result = parseINPBytes(bytes, ctx);
  if (!result) return 0;
  fuzz::check(result->Invoice.Items && !result->Invoice.Items->empty(), "an invoice always has items");
  for (const Item& item : *result->Invoice.Items) {
    fuzz::check(validUtf8Prefix(item.Name) == item.Name.size(), "an item name is UTF-8");
    fuzz::check(std::none_of(item.Name.begin(), item.Name.end(),
                             [](char c) { return (c >= 0 && c < 0x20 && c != '\t' && c != '\r') || c == 0x7F; }),
                "an item name holds no control character");
  }
  auto json = toJson(*result, JsonLayout::Indented);
  fuzz::check(json.has_value(), "an invoice that reads writes");
  // Every text is UTF-8 (nothing is written as \ufffd): the JSON reads back
  // to an invoice that writes the same JSON.
  auto back = parseInvoiceRequest(*json);
  fuzz::check(back.has_value(), "the written invoice reads back");
  auto second = toJson(*back, JsonLayout::Indented);
  fuzz::check(second.has_value() && *second == *json, "read back, the invoice writes the same JSON");
  return 0;
}
