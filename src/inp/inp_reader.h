// The INP reader: one ERP invoice file (records S, T, K, V, Q, one per line,
// fields cut at ';') becomes one invoice request for the fiscal device.
//
// A read uses one configuration snapshot from start to end, writes its notes
// to the given logger, and asks the refund lookup (normally getInvoiceDetails)
// at most once per refund K record. Bad input never throws or hangs: the
// result is an invoice or an error. The errors are the file's read error,
// the text errors of inp/decoding.h (bytes that are not text in the file's
// encoding, a control character), "no items found in invoice", and a line
// that cannot be read whole:
// - an S record with fewer than 9 fields:
//   `line N: sale line has 8 fields, at least 9 needed: S;...` (the trimmed
//   line, control characters escaped, cut to 120 bytes);
// - a damaged number: a price, quantity or discount of an S record, or the
//   amount of a T record that is read, that is neither empty nor a decimal:
//   `line N: price "abc" is not a number (...)` (the text found quoted,
//   control characters escaped, cut to 40 bytes). An empty numeric field
//   counts as 0 (a T amount: as absent); a T amount padded with blanks around
//   a number is not read, as before.
// Lines whose first character is no record type of ours (the result lines
// appended on archiving among them) are skipped. Everything else is tolerated
// with a log line (unknown tax groups, unknown payment codes, ...).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "common/logger.h"
#include "common/result.h"
#include "common/timefmt.h"
#include "config/config.h"
#include "device/records.h"

namespace tesmora {

// Fetches the stored invoice with the given full invoice number.
using RefundLookup = std::function<Result<InvoiceDetailsResponse>(const std::string& invoiceNumber)>;

// What a read needs besides the bytes. clock gives the current time for a
// refund whose original invoice cannot be fetched and has no inline timestamp;
// fileName names the file in the warnings of a read (empty: not named).
struct INPReadContext {
  INPReadContext(const Config& cfg, Logger& logger, RefundLookup lookup = {}, Clock now = systemNow,
                 std::string name = {})
      : config(cfg), log(logger), clock(std::move(now)), lookupRefund(std::move(lookup)), fileName(std::move(name)) {}

  const Config& config;
  Logger& log;
  Clock clock;
  RefundLookup lookupRefund;  // empty: every lookup fails
  std::string fileName;
};

// A real invoice is a few KB; a larger file is an ERP fault and is not read.
inline constexpr std::size_t kMaxINPFileBytes = std::size_t{16} << 20;

// The bytes of an INP file; a file over 16 MiB fails with
// "file too large (N bytes, limit 16 MiB)", other read errors as they are.
Result<std::string> readINPFile(const std::string& path);

// Reads the file at path (readINPFile) and parses it; the warnings name the
// file by the last element of path unless ctx names it.
Result<InvoiceRequest> parseINPFile(const std::string& path, const INPReadContext& ctx);

// Parses file content already read (decoded as inp/decoding.h says).
Result<InvoiceRequest> parseINPBytes(std::string_view bytes, const INPReadContext& ctx);

// After trimming: at least 10 bytes, a 'T', two '-' and a ':'.
bool looksLikeTimestamp(std::string_view text);

// Only the ASCII digits of code: 8..14 as they are, more cut to the first 14,
// fewer padded on the left with '0' to 8.
std::string formatGTIN(std::string_view code);

// The referent date-time used when nothing better is known:
// "2024-05-06T10:11:12.345+02:00" in local time (+00:00 for a zero offset).
std::string referentTimestamp(TimePoint t);

}  // namespace tesmora
