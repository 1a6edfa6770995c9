/*
 * Cuts a configured endpoint down to bases by string search alone, without parsing it as a URL,
 * and percent-encodes text for use as one path segment.
 */
#include "device/address.h"

namespace tesmora {

std::string deviceRoot(std::string_view endpoint) {
  std::size_t pos = std::string_view::npos;
  for (int slash = 0; slash < 3; ++slash) {
    pos = endpoint.find('/', pos == std::string_view::npos ? 0 : pos + 1);
    if (pos == std::string_view::npos) return std::string(endpoint);
  }
  return std::string(endpoint.substr(0, pos));
}

std::string apiPrefix(std::string_view endpoint) {
  const std::size_t pos = endpoint.find("/api/");
  if (pos == std::string_view::npos || pos == 0) return std::string(endpoint);
  return std::string(endpoint.substr(0, pos));
}

std::string trimmedEndpoint(std::string_view endpoint) {
  constexpr std::string_view suffix = "/api/invoices";
  if (endpoint.ends_with(suffix)) endpoint.remove_suffix(suffix.size());
  return std::string(endpoint);
}

std::string escapePathSegment(std::string_view text) {
  constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Unsigned, so that a byte from 0x80 up gives table indexes 0 to 15: 0xC3 becomes "%C3".
    const unsigned char c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-_.~$&+:=@").find(ch) != std::string_view::npos;
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

}  // namespace tesmora
