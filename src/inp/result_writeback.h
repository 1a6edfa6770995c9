// Result lines written back into an archived INP file, so that the ERP can
// read the receipt number of its invoice from its own file.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "config/config.h"
#include "device/records.h"

namespace tesmora {

// The five "J,1,______,_,__;<key>;<value>" lines (LastReceiptNumber,
// VerificationURL, InvoiceNumber, SdcDateTime, Tin), each ended by lineEnd.
// Always exactly five lines: every C0 control character of a value (CR, LF,
// NUL, ...) is written as a blank.
std::string buildResultMetadata(const InvoiceResponse& answer, std::string_view lineEnd);

// The archived form of an input file: its bytes, unchanged, followed by the
// result lines as writeArchiveWithMetadata writes them.
std::string archivedContent(std::string input, const InvoiceResponse& answer, const Config& config);

// Writes the source file's bytes, unchanged, followed by the result lines to
// destination, then removes the source. The line end follows the file (CRLF
// when it holds one anywhere, else LF); a last line without a line end gets
// one first. With FileEncoding Windows-1250 the lines are encoded to it (UTF-8
// when a character has no Windows-1250 form).
//
// Crash-safe: the destination appears complete or not at all (temporary file
// in its folder, flushed, renamed), and the source is removed only after
// that. On an error nothing has been removed. A failure to remove the source
// is not reported.
VoidResult writeArchiveWithMetadata(const std::string& source, const std::string& destination,
                                    const InvoiceResponse& answer, const Config& config);

}  // namespace tesmora
