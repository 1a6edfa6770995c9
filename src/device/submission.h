// Invoice submission: one POST of an invoice to the device's submission
// address, and the dry run that shows the equivalent command instead.
//
// sendToAPI returns the device's answer or an error, never both. The error
// texts are shown by the pipeline and the test command; the kinds say what
// the failure means for the invoice (classifySendFailure below):
//   "failed to marshal invoice: …"       Other: the body could not be
//                                        written (NaN)
//   "failed to create request: …"        NotSent: a header value the client
//                                        refuses
//   "request failed: …"                  transport failure, with the client's
//                                        words ("connection refused",
//                                        "timeout", "cancelled") and kind
//                                        (NotSent, OutcomeUnknown, Cancelled;
//                                        see http_client.h)
//   "failed to parse response: …"        OutcomeUnknown: 2xx whose body is
//                                        not an answer
//   "API error (HTTP <status>): <text>"  any other status; <text> is the
//                                        device's message (with " - [{prop
//                                        [errors]} …]" when it lists rejected
//                                        properties), its `messages`, or the
//                                        raw body; for a redirect (3xx) with
//                                        a Location header, "redirected to
//                                        <Location> (redirects are not
//                                        followed)". PinRequired when the text
//                                        holds "PIN code is required" or
//                                        "[1500]" (whatever the status), else
//                                        ServerError for a 5xx whose body is
//                                        the device's error record with a
//                                        message, OutcomeUnknown for any other
//                                        5xx (a proxy's 502/504, a page, an
//                                        empty or cut body), else Rejected.
//
// The settings come from the one Config given (a snapshot); the stop token
// aborts an outstanding request at once. Console lines (the dry-run command,
// the device's error lines) go to standard output.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "common/logger.h"
#include "common/result.h"
#include "common/timefmt.h"
#include "config/config.h"
#include "device/http_client.h"
#include "device/records.h"

namespace tesmora {

// requestKey empty means the RequestID setting (which may be empty as well).
Result<InvoiceResponse> sendToAPI(const Config& config, const HttpClient& http, Logger& log,
                                  const InvoiceRequest& invoice, std::string_view requestKey,
                                  std::stop_token stop = {});

// What a failed submission means for the invoice, decided from Error::kind
// only (never from the text):
//   NothingSent     the device never got it: sending again is safe;
//   OutcomeUnknown  the device may have issued it: ask before sending again;
//   ServerError     the device answered 5xx with its own error record (it
//                   may still have stored it: look up before sending again);
//   Rejected        the device refused it, or it cannot be sent as it is:
//                   the same request would fail the same way;
//   PinRequired     the device wants its PIN before anything else;
//   Stopped         a stop cut the exchange short: it may have reached the
//                   device or not.
// Kinds no submission gives (Other from a body that does not write,
// NotFound, Exists, NotReady) count as Rejected.
enum class SendFailure { NothingSent, OutcomeUnknown, ServerError, Rejected, PinRequired, Stopped };
SendFailure classifySendFailure(const Error& e);

// The shell command that would send body: curl with the endpoint, a masked
// bearer token, the content type, the RequestId header when requestKey is
// non-empty and the body in single quotes (each ' written as '\''). Lines are
// joined by " \\\n"; no line feed after the last one.
std::string generateCurlCommand(const Config& config, std::string_view body,
                                std::string_view requestKey);

// The made-up answer of a dry run at the given moment:
// InvoiceNumber "DRYRUN-YYYYMMDD-hhmmss" (local time) and fixed texts.
InvoiceResponse dryRunResponse(TimePoint now);

}  // namespace tesmora
