// Pure rules of the pipeline, kept apart so they can be tested alone.
#pragma once

#include <string>
#include <string_view>

namespace tesmora {

// First 32 hex digits of SHA-256 over the name, a NUL byte and the content;
// over the name alone when mode is exactly "filename".
std::string computeRequestID(const std::string& name, std::string_view content, const std::string& mode);

// "HTTP 4", "timeout", "deadline exceeded" → false; then "HTTP 5",
// "connection refused", "network unreachable" → true; else false.
bool isRetryableError(const std::string& text);

// A send failure after which the device may have fiscalised the invoice (not
// a client error of the device): a time-out, a connection closed or reset
// without a whole answer ("EOF"), an answer too large to read, a stop that
// cancelled the send, a 2xx answer that does not read. Looked up once, never
// sent again.
bool isOutcomeUnknown(const std::string& text);

}  // namespace tesmora
