// The device client: one operation per device endpoint, addressed from the
// device root (scheme, host and port of the endpoint), with its own HTTP
// client limited to 30 seconds whatever the Timeout setting says. Built once
// from the endpoint, token and PIN; never changed afterwards (a configuration
// reload does not reach them), but for the trust in the device's certificate,
// which may be changed while requests run (see HttpClient::setTrust). Safe to
// use from any number of threads.
//
// Every request carries "Authorization: Bearer <token>", "Content-Type:
// application/json" (with or without a body) and, when a PIN is set, "Pin".
// Requests end by answer or by the time limit; a lookup also by its stop token
// (the agent's stop must not wait for a device that does not answer).
//
// Errors of every operation: "failed to marshal request body: …",
// "failed to create request: …" (e.g. a token holding a line break: nothing
// is sent; kind NotSent), "request failed: …" (transport, with the HTTP
// client's kind), then the operation's own texts. An unwanted HTTP status is
// ServerError for 5xx and Rejected otherwise; a 200 answer that does not read
// is Other, except for SendInvoice, where it is OutcomeUnknown (the invoice
// may have been issued). Where a text shows the body of a redirect (3xx) with
// a Location header, it shows "redirected to <Location> (redirects are not
// followed)" instead.
#pragma once

#include <chrono>
#include <stop_token>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "device/http_client.h"
#include "device/records.h"

namespace tesmora {

// An idempotency lookup's outcome: found with the stored answer, or not found.
struct LookupResult {
  bool found = false;
  std::optional<InvoiceResponse> response;  // set exactly when found
};

class POSClient {
 public:
  static constexpr std::chrono::seconds kTimeout{30};

  POSClient(std::string_view endpoint, std::string bearerToken, std::string pinCode, TlsTrust trust = {});

  const std::string& baseURL() const { return baseURL_; }

  // At most n requests of this client at once (see HttpClient).
  void setMaxConcurrent(int n) { client_.setMaxConcurrent(n); }
  void setTrust(TlsTrust trust) { client_.setTrust(std::move(trust)); }

  // baseURL + path; the body, when given, in the compact layout.
  Result<HttpResponse> doRequest(std::string_view method, std::string_view path, std::stop_token stop = {}) const;
  Result<HttpResponse> doRequest(std::string_view method, std::string_view path,
                                 const InvoiceRequest& body) const;

  // GET /api/status, exactly 200: "failed to parse status: …",
  // "status endpoint returned status <n>: <body>".
  Result<POSStatus> GetStatus() const;
  VoidResult TestConnection() const;

  // POST /api/invoices, exactly 200: "failed to parse invoice response: …";
  // other status: "API error <n>: <message>" when the body is an object whose
  // "message" is text, else "API returned status <n>: <body>".
  Result<InvoiceResponse> SendInvoice(const InvoiceRequest& request) const;

  // GET /api/invoices/<number escaped>, exactly 200:
  // "failed to parse invoice response: …", "failed to get invoice: status <n>: <body>".
  Result<InvoiceResponse> GetInvoice(std::string_view invoiceNumber) const;

  // GET /api/invoices/request/<key escaped>. Not found: 204, or 200 with an
  // empty body, "{}", "null" or an empty invoiceNumber. Errors:
  // "lookup returned status <n>: <body>" (404 included),
  // "failed to parse lookup response: …".
  Result<LookupResult> GetInvoiceByRequestID(std::string_view requestKey, std::stop_token stop = {}) const;

 private:
  Result<HttpResponse> send(std::string_view method, std::string_view path,
                            std::optional<std::string> body, std::stop_token stop = {}) const;

  std::string baseURL_;
  std::string bearerToken_;
  std::string pinCode_;
  HttpClient client_;
};

}  // namespace tesmora
