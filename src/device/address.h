// Base addresses derived from the Endpoint setting (the invoice submission
// address, normally ".../api/invoices"), and the path-segment escape used
// when a key or an invoice number is put into a request path. Paths are
// appended to these bases by plain concatenation.
#pragma once

#include <string>
#include <string_view>

namespace tesmora {

// Endpoint up to, not including, its third "/"; the whole endpoint when it
// has fewer than three. From "http://host:3566/x/api/invoices": "http://host:3566".
std::string deviceRoot(std::string_view endpoint);

// Endpoint up to, not including, the first "/api/"; the whole endpoint when
// "/api/" does not occur or occurs at position 0.
std::string apiPrefix(std::string_view endpoint);

// Endpoint with one trailing "/api/invoices" removed; otherwise unchanged.
std::string trimmedEndpoint(std::string_view endpoint);

// RFC 3986 path-segment escape: letters, digits and - _ . ~ $ & + : = @ stay,
// every other byte becomes %XX with upper-case hex ("/" → "%2F").
std::string escapePathSegment(std::string_view text);

}  // namespace tesmora
