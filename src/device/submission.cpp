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

// The device asks for its PIN by code 1500 or by its message; the error text
// keeps only the message (or the raw body), so the words decide, whatever
// the status.
bool namesPinRequest(std::string_view text) {
  return text.find("[1500]") != std::string_view::npos ||
         text.find("PIN code is required") != std::string_view::npos;
}

// True when body is the device's own error record with a message.
bool isDeviceRefusal(std::string_view body) {
  auto error = parseErrorResponse(body);
  return error && !error->Message.empty();
}

// The answer to anything but 2xx, turned into the error callers show; its
// kind is set by the caller.
Error rejection(Logger& log, const HttpResponse& answer) {
  const long status = answer.status;
  if (auto redirect = redirectText(answer)) {
    log.errorf("API ERROR (HTTP {}): {}", status, *redirect);
    return Error{fmt::format("API error (HTTP {}): {}", status, *redirect)};
  }
  auto error = parseErrorResponse(answer.body);
  if (!error || error->Message.empty()) {
    auto response = parseInvoiceResponse(answer.body);
    if (response && !response->Messages.empty()) {
      log.errorf("API ERROR (HTTP {}): {}", status, response->Messages);
      return Error{fmt::format("API error (HTTP {}): {}", status, response->Messages)};
    }
    log.errorf("API ERROR (HTTP {}): Could not parse error response", status);
    log.errorf("Response body: {}", answer.body);
    return Error{fmt::format("API error (HTTP {}): {}", status, answer.body)};
  }

  log.errorf("API ERROR (HTTP {}, Code {}): {}", status, error->StatusCode, error->Message);
  console(fmt::format("\n❌ API ERROR (HTTP {}): {}\n", status, consoleText(error->Message)));
  const bool hasEntries = error->ModelState && !error->ModelState->empty();
  if (hasEntries) {
    for (const ModelStateEntry& entry : *error->ModelState) {
      std::string errors = bracketList(entry.Errors);
      log.errorf("  Property '{}': {}", entry.Property, errors);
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
      log.errorf("ERROR: Failed to parse success response: {}", response.error().text);
      log.errorf("Response body: {}", answer->body);
      // The device took the request and answered that it did: it may well
      // have issued the invoice.
      return fail("failed to parse response: " + response.error().text, ErrorKind::OutcomeUnknown);
    }
    log.logf("Invoice created successfully: {}", response->InvoiceNumber);
    return response;
  }
  Error refused = rejection(log, *answer);
  refused.kind = namesPinRequest(refused.text) ? ErrorKind::PinRequired : answerKind(answer->status);
  // A 5xx proves the device did nothing only when it is the device's own
  // error record. A proxy's 502 or 504, an HTML page, an empty or cut body
  // may stand in front of a device that is still issuing the invoice: sending
  // it again could give a second receipt.
  if (refused.kind == ErrorKind::ServerError && !isDeviceRefusal(answer->body)) {
    refused.kind = ErrorKind::OutcomeUnknown;
  }
  return fail(std::move(refused));
}

SendFailure classifySendFailure(const Error& e) {
  switch (e.kind) {
    case ErrorKind::NotSent:
      return SendFailure::NothingSent;
    case ErrorKind::OutcomeUnknown:
      return SendFailure::OutcomeUnknown;
    case ErrorKind::Cancelled:
      return SendFailure::Stopped;
    case ErrorKind::ServerError:
      return SendFailure::ServerError;
    case ErrorKind::PinRequired:
      return SendFailure::PinRequired;
    case ErrorKind::Rejected:
    case ErrorKind::NotReady:
    case ErrorKind::Other:
    case ErrorKind::NotFound:
    case ErrorKind::Exists:
    case ErrorKind::Storage:
    case ErrorKind::CrossDevice:
      break;
  }
  // The device refused it, or it cannot be sent as it is (a body that does
  // not write): sending the same again would fail the same way.
  return SendFailure::Rejected;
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
  out += fmt::format("  '{}' \\\n", maskUrlUserInfo(config.Endpoint));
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

}  // namespace tesmora
