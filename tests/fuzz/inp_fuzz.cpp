// libFuzzer target for the INP reader: any bytes must give an invoice or an
// error, never a crash, a hang or a sanitizer report. The first byte picks
// the encoding and whether a refund prefix is set, so both decoding paths and
// the refund rules are reached.
#include <cstdint>
#include <cstdio>
#include <string_view>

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
    return d;
  });
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto result = parseINPBytes(bytes, ctx);
  if (result && result->Invoice.Items->empty()) __builtin_trap();  // an invoice always has items
  if (result) (void)toJson(*result, JsonLayout::Indented);
  return 0;
}
