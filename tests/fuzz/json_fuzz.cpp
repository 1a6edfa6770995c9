// libFuzzer target for the device's JSON answers as the program reads them:
// the invoice answer, the status answer (both records read from it), the
// stored invoice fetched for a refund or an idempotency lookup, the error
// answer, and the invoice request written into the archive. The first byte
// picks the record. A body that reads must write, and what it writes must read
// back to a record that writes the same text again.
#include <string>

#include "common/json.h"
#include "device/records.h"
#include "fuzz/fuzz_support.h"

using namespace tesmora;

namespace {

template <class Record, class Parse>
void roundTrip(std::string_view body, Parse parse) {
  Result<Record> first = parse(body);
  if (!first) return;
  for (JsonLayout layout : {JsonLayout::Indented, JsonLayout::Compact}) {
    auto written = toJson(*first, layout);
    fuzz::check(written.has_value(), "a record that reads writes");
    Result<Record> second = parse(*written);
    fuzz::check(second.has_value(), "written JSON reads back");
    auto rewritten = toJson(*second, layout);
    fuzz::check(rewritten.has_value() && *rewritten == *written, "read back, the record writes the same text");
  }
}

// Any JSON value: written, read back and written again gives the same text.
void anyValue(std::string_view body) {
  auto value = parseOrderedJson(body);
  if (!value) return;
  auto written = writeJson(*value, JsonLayout::Indented);
  fuzz::check(written.has_value(), "a JSON value that reads writes");
  auto again = parseOrderedJson(*written);
  fuzz::check(again.has_value(), "written JSON value reads back");
  auto rewritten = writeJson(*again, JsonLayout::Indented);
  fuzz::check(rewritten.has_value() && *rewritten == *written, "a JSON value writes the same text twice");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t which = in.byte();
  std::string_view body = in.rest();
  switch (which % 8) {
    case 0: roundTrip<InvoiceResponse>(body, parseInvoiceResponse); break;
    case 1: roundTrip<POSStatusResponse>(body, parsePOSStatusResponse); break;
    case 2: roundTrip<POSStatus>(body, parsePOSStatus); break;
    case 3: roundTrip<InvoiceDetailsResponse>(body, parseInvoiceDetailsResponse); break;
    case 4: roundTrip<ErrorResponse>(body, parseErrorResponse); break;
    case 5: roundTrip<InvoiceRequest>(body, parseInvoiceRequest); break;
    case 6: {
      // Read over an existing record, as the submission does with its answer.
      InvoiceResponse record;
      record.InvoiceNumber = "AB-CD-1";
      if (readJsonInto(body, record)) {
        auto written = toJson(record, JsonLayout::Compact);
        fuzz::check(written.has_value(), "a record read over an existing one writes");
      }
      break;
    }
    default: anyValue(body); break;
  }
  return 0;
}
