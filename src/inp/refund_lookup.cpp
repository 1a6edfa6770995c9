/*
 * Fetches one stored invoice over HTTP in a single pass: build the request, check it, send it,
 * parse the answer. A step that fails ends the call at once, and its error text tells which step
 * it was.
 */
#include "inp/refund_lookup.h"

#include "device/address.h"
#include "device/device_request.h"

namespace tesmora {

Result<InvoiceDetailsResponse> getInvoiceDetails(HttpClient& client, const Config& config, Logger& log,
                                                 const std::string& invoiceNumber, std::stop_token stop) {
  HttpRequest request;
  request.method = "GET";
  request.url = trimmedEndpoint(config.Endpoint) + "/api/invoices/" + escapePathSegment(invoiceNumber);
  request.headers.emplace_back("Authorization", bearer(config.BearerToken));
  if (!config.RequestID.empty()) request.headers.emplace_back("RequestId", config.RequestID);
  // Checked before the log line and the send, so a request found unusable leaves no "Fetching"
  // entry behind.
  if (auto usable = checkRequest(request); !usable) return wrap("failed to create request: ", usable.error());
  log.logf("Fetching invoice details for refund: {}", invoiceNumber);

  auto response = client.send(request, stop);
  if (!response) return wrap("failed to fetch invoice: ", response.error());
  // Any other status, even another 2xx such as 204, stops here, so its body never reaches the
  // parser.
  if (response->status != 200) {
    return fail("API returned HTTP " + std::to_string(response->status) + ": " + response->body);
  }
  auto details = parseInvoiceDetailsResponse(response->body);
  if (!details) return wrap("failed to parse response: ", details.error());
  log.logf("Successfully fetched invoice {}, sdcDateTime: {}", details->InvoiceResponse.InvoiceNumber,
           details->InvoiceResponse.SDCDateTime);
  return details;
}

}  // namespace tesmora
