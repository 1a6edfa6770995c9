#include "device/pos_client.h"

#include <fmt/format.h>

#include "common/json.h"
#include "device/address.h"
#include "device/device_request.h"

namespace tesmora {

namespace {

std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// An answer's body as an error text shows it.
std::string shown(const HttpResponse& answer) { return redirectText(answer).value_or(answer.body); }

}  // namespace

POSClient::POSClient(std::string_view endpoint, std::string bearerToken, std::string pinCode, TlsTrust trust)
    : baseURL_(deviceRoot(endpoint)),
      bearerToken_(std::move(bearerToken)),
      pinCode_(std::move(pinCode)),
      client_(kTimeout) {
  client_.setTrust(std::move(trust));
}

Result<HttpResponse> POSClient::doRequest(std::string_view method, std::string_view path,
                                          std::stop_token stop) const {
  return send(method, path, std::nullopt, stop);
}

Result<HttpResponse> POSClient::doRequest(std::string_view method, std::string_view path,
                                          const InvoiceRequest& body) const {
  auto text = toJson(body, JsonLayout::Compact);
  if (!text) return wrap("failed to marshal request body: ", text.error());
  return send(method, path, std::move(*text));
}

Result<HttpResponse> POSClient::send(std::string_view method, std::string_view path,
                                     std::optional<std::string> body, std::stop_token stop) const {
  HttpRequest request;
  request.method = std::string(method);
  request.url = baseURL_ + std::string(path);
  request.headers = {{"Authorization", bearer(bearerToken_)}, {"Content-Type", "application/json"}};
  if (!pinCode_.empty()) request.headers.emplace_back("Pin", pinCode_);
  if (body) request.body = std::move(*body);
  if (auto ok = checkRequest(request); !ok) return wrap("failed to create request: ", ok.error());

  auto answer = client_.send(request, stop);
  if (!answer) return wrap("request failed: ", answer.error());
  return answer;
}

Result<POSStatus> POSClient::GetStatus() const {
  auto answer = doRequest("GET", "/api/status");
  if (!answer) return fail(answer.error());
  if (answer->status != 200) {
    return fail(fmt::format("status endpoint returned status {}: {}", answer->status, shown(*answer)),
                answerKind(answer->status));
  }
  auto status = parsePOSStatus(answer->body);
  if (!status) return wrap("failed to parse status: ", status.error());
  return status;
}

VoidResult POSClient::TestConnection() const {
  auto status = GetStatus();
  if (!status) return fail(status.error());
  return {};
}

Result<InvoiceResponse> POSClient::SendInvoice(const InvoiceRequest& request) const {
  auto answer = doRequest("POST", "/api/invoices", request);
  if (!answer) return fail(answer.error());
  if (answer->status == 200) {
    auto response = parseInvoiceResponse(answer->body);
    // The device answered that it took the invoice: it may have issued it.
    if (!response) {
      return fail("failed to parse invoice response: " + response.error().text, ErrorKind::OutcomeUnknown);
    }
    return response;
  }
  const ErrorKind refused = answerKind(answer->status);
  if (auto doc = parseJson(answer->body); doc && doc->is_object()) {
    auto message = doc->find("message");
    if (message != doc->end() && message->is_string()) {
      return fail(fmt::format("API error {}: {}", answer->status, message->get<std::string>()), refused);
    }
  }
  return fail(fmt::format("API returned status {}: {}", answer->status, shown(*answer)), refused);
}

Result<InvoiceResponse> POSClient::GetInvoice(std::string_view invoiceNumber) const {
  auto answer = doRequest("GET", "/api/invoices/" + escapePathSegment(invoiceNumber));
  if (!answer) return fail(answer.error());
  if (answer->status != 200) {
    return fail(fmt::format("failed to get invoice: status {}: {}", answer->status, shown(*answer)),
                answerKind(answer->status));
  }
  auto response = parseInvoiceResponse(answer->body);
  if (!response) return wrap("failed to parse invoice response: ", response.error());
  return response;
}

Result<LookupResult> POSClient::GetInvoiceByRequestID(std::string_view requestKey, std::stop_token stop) const {
  auto answer = doRequest("GET", "/api/invoices/request/" + escapePathSegment(requestKey), stop);
  if (!answer) return fail(answer.error());
  if (answer->status == 204) return LookupResult{};
  if (answer->status != 200) {
    return fail(fmt::format("lookup returned status {}: {}", answer->status, shown(*answer)),
                answerKind(answer->status));
  }
  std::string_view body = trimSpace(answer->body);
  if (body.empty() || body == "{}" || body == "null") return LookupResult{};
  auto response = parseInvoiceResponse(body);
  if (!response) return wrap("failed to parse lookup response: ", response.error());
  if (response->InvoiceNumber.empty()) return LookupResult{};
  return LookupResult{true, std::move(*response)};
}

}  // namespace tesmora
