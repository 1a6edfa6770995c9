// The lookup of the invoice a refund refers to: the device's stored invoice
// with the given full number, for its own invoice number and SDC date-time.
#pragma once

#include <stop_token>
#include <string>

#include "common/logger.h"
#include "common/result.h"
#include "config/config.h"
#include "device/http_client.h"
#include "device/records.h"

namespace tesmora {

// GET <trimmed endpoint>/api/invoices/<number as one path segment> with the
// bearer token (and RequestId when RequestID is set); one attempt, no cache.
// Errors: "failed to create request: …", "failed to fetch invoice: …",
// "failed to parse response: …", "API returned HTTP <code>: <body>" for any
// status other than 200.
Result<InvoiceDetailsResponse> getInvoiceDetails(HttpClient& client, const Config& config, Logger& log,
                                                 const std::string& invoiceNumber, std::stop_token stop = {});

}  // namespace tesmora
