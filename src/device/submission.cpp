#include "device/submission.h"

#include <cstdio>

#include <fmt/format.h>

#include "common/mask.h"
#include "common/text_bounds.h"
#include "common/timefmt.h"
#include "device/device_request.h"

namespace tesmora {

namespace {

void console(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// A device text on a console line: one line, bounded, like in the log.
std::string consoleText(std::string_view text) { return escapeControl(boundText(text)); }

// The body text: the invoice itself, or wrapped with the receipt image
// options when images are to be saved.
Result<std::string> submissionBody(const Config& config, const InvoiceRequest& invoice) {
  if (!config.SaveReceiptImage) return toJson(invoice, JsonLayout::Indented);
  InvoiceRequestWithOptions withOptions;
  withOptions.InvoiceRequest = invoice.Invoice;
  withOptions.RenderReceiptImage = true;
  withOptions.ReceiptImageFormat = config.ReceiptImageFormat;
  withOptions.ReceiptLayout = "Slip";
  return toJson(withOptions, JsonLayout::Indented);
}

Result<InvoiceResponse> dryRun(const Config& config, Logger& log, std::string_view body,
                               std::string_view requestKey) {
  std::string command = generateCurlCommand(config, body, requestKey);
  log.logBlock("DRY RUN - Would execute:\n" + command);
  console(fmt::format("\n=== DRY RUN MODE ===\n{}\n===================\n\n", command));
  return dryRunResponse(systemNow());
}

// The answer to anything but 2xx, turned into the error callers classify.
Error rejection(Logger& log, const HttpResponse& answer) {
  const long status = answer.status;
  auto error = parseErrorResponse(answer.body);
  if (!error || error->Message.empty()) {
    auto response = parseInvoiceResponse(answer.body);
    if (response && !response->Messages.empty()) {
      log.logf("API ERROR (HTTP {}): {}", status, response->Messages);
      return Error{fmt::format("API error (HTTP {}): {}", status, response->Messages)};
    }
    log.logf("API ERROR (HTTP {}): Could not parse error response", status);
    log.logf("Response body: {}", answer.body);
    return Error{fmt::format("API error (HTTP {}): {}", status, answer.body)};
  }

  log.logf("API ERROR (HTTP {}, Code {}): {}", status, error->StatusCode, error->Message);
  console(fmt::format("\n❌ API ERROR (HTTP {}): {}\n", status, consoleText(error->Message)));
  const bool hasEntries = error->ModelState && !error->ModelState->empty();
  if (hasEntries) {
    for (const ModelStateEntry& entry : *error->ModelState) {
      std::string errors = bracketList(entry.Errors);
      log.logf("  Property '{}': {}", entry.Property, errors);
      console(fmt::format("   - Property '{}': {}\n", consoleText(entry.Property), consoleText(errors)));
    }
    return Error{fmt::format("API error (HTTP {}): {} - {}", status, error->Message,
                             modelStateText(error->ModelState))};
  }
  return Error{fmt::format("API error (HTTP {}): {}", status, error->Message)};
}

}  // namespace

Result<InvoiceResponse> sendToAPI(const Config& config, const HttpClient& http, Logger& log,
                                  const InvoiceRequest& invoice, std::string_view requestKey,
                                  std::stop_token stop) {
  std::string key(requestKey.empty() ? std::string_view(config.RequestID) : requestKey);

  auto body = submissionBody(config, invoice);
  if (!body) return wrap("failed to marshal invoice: ", body.error());

  if (config.DryRun) return dryRun(config, log, *body, key);

  if (config.LogLevel == "DEBUG") log.logBlock("Sending request: " + *body);

  HttpRequest request;
  request.method = "POST";
  request.url = config.Endpoint;
  request.headers = {{"Authorization", bearer(config.BearerToken)},
                     {"Content-Type", "application/json"}};
  if (!key.empty()) request.headers.emplace_back("RequestId", key);
  request.body = std::move(*body);
  if (auto ok = checkRequest(request); !ok) return wrap("failed to create request: ", ok.error());

  auto answer = http.send(request, stop);
  if (!answer) return wrap("request failed: ", answer.error());

  if (answer->status >= 200 && answer->status <= 299) {
    auto response = parseInvoiceResponse(answer->body);
    if (!response) {
      log.logf("ERROR: Failed to parse success response: {}", response.error().text);
      log.logf("Response body: {}", answer->body);
      return wrap("failed to parse response: ", response.error());
    }
    log.logf("Invoice created successfully: {}", response->InvoiceNumber);
    return response;
  }
  return fail(rejection(log, *answer));
}

std::string generateCurlCommand(const Config& config, std::string_view body,
                                std::string_view requestKey) {
  std::string quotedBody;
  quotedBody.reserve(body.size());
  for (char c : body) {
    if (c == '\'') {
      quotedBody += "'\\''";
    } else {
      quotedBody += c;
    }
  }

  std::string out = "curl -X POST \\\n";
  out += fmt::format("  '{}' \\\n", config.Endpoint);
  out += fmt::format("  -H 'Authorization: Bearer {}' \\\n", maskToken(config.BearerToken));
  out += "  -H 'Content-Type: application/json' \\\n";
  if (!requestKey.empty()) out += fmt::format("  -H 'RequestId: {}' \\\n", requestKey);
  out += fmt::format("  -d '{}'", quotedBody);
  return out;
}

InvoiceResponse dryRunResponse(TimePoint now) {
  InvoiceResponse response;
  response.InvoiceNumber = "DRYRUN-" + formatLocal(now, "%Y%m%d-%H%M%S");
  response.InvoiceCounter = "999/999ПП";
  response.TotalAmount = 0;
  response.Messages = "DRY RUN - No actual API call made";
  response.MRC = "00-0000-DRYRUN";
  response.Journal = "=== DRY RUN MODE ===\nNo actual receipt generated\n";
  return response;
}

SendFailure classifySendFailure(const Error& e) {
  // TEMPORARY until the client sets kinds.
  auto has = [&](const char* w) { return e.text.find(w) != std::string::npos; };
  if (has("[1500]") || has("PIN code is required")) return SendFailure::PinRequired;
  if (has("HTTP 4")) return SendFailure::Rejected;
  if (has("HTTP 5")) return SendFailure::ServerError;
  if (has("cancelled")) return SendFailure::Stopped;
  if (has("connection refused") || has("network unreachable")) return SendFailure::NothingSent;
  for (const char* w : {"timeout", "deadline exceeded", "EOF", "connection reset", "transfer closed", "Recv failure",
                        "Send failure", "answer too large", "failed to parse response"}) {
    if (has(w)) return SendFailure::OutcomeUnknown;
  }
  return SendFailure::Rejected;
}

}  // namespace tesmora
