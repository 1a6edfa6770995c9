/*
 * Stateless helpers for both ends of an exchange: checkRequest vets the address and headers before
 * sending, while answerKind, redirectText and the bracketed lists classify an answer or word its
 * details for an error. An address passes through maskUrlUserInfo before it enters a text, so a
 * password in it is not repeated.
 */
#include "device/device_request.h"

#include <fmt/format.h>

#include "common/mask.h"
#include "common/text_bounds.h"

namespace tesmora {

namespace {

bool hasControl(std::string_view text) {
  // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative and count as controls.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

VoidResult checkRequest(const HttpRequest& request) {
  constexpr ErrorKind kNotSent = ErrorKind::NotSent;
  if (request.url.empty()) return fail("empty URL", kNotSent);
  if (hasControl(request.url) || request.url.find(' ') != std::string::npos) {
    return fail(fmt::format("invalid URL \"{}\"", maskUrlUserInfo(request.url)), kNotSent);
  }
  for (const auto& [name, value] : request.headers) {
    if (hasControl(name)) {
      return fail(fmt::format("invalid header name {}", canonicalHeaderName(name)), kNotSent);
    }
    // A tab is allowed inside a header value; line breaks and other controls are not.
    for (unsigned char c : value) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) {
        return fail(fmt::format("invalid header value for {}", canonicalHeaderName(name)), kNotSent);
      }
    }
  }
  return {};
}

ErrorKind answerKind(long status) {
  // A 302 or a 404 is Rejected; 500 to 599 is ServerError.
  return status >= 500 && status <= 599 ? ErrorKind::ServerError : ErrorKind::Rejected;
}

std::string bracketList(const std::optional<std::vector<std::string>>& items) {
  std::string out = "[";
  if (items) {
    for (std::size_t i = 0; i < items->size(); ++i) {
      if (i) out += ' ';
      out += (*items)[i];
    }
  }
  out += ']';
  return out;
}

// An entry whose Errors were never set still shows its list, as "{name []}".
std::string modelStateText(const std::optional<std::vector<ModelStateEntry>>& entries) {
  std::string out = "[";
  if (entries) {
    for (std::size_t i = 0; i < entries->size(); ++i) {
      const ModelStateEntry& e = (*entries)[i];
      if (i) out += ' ';
      out += '{';
      out += e.Property;
      out += ' ';
      out += bracketList(e.Errors);
      out += '}';
    }
  }
  out += ']';
  return out;
}

std::string bearer(const std::string& token) { return "Bearer " + token; }

std::optional<std::string> redirectText(const HttpResponse& answer) {
  if (answer.status < 300 || answer.status > 399) return std::nullopt;
  // A device's address is short: a longer one is cut, not repeated whole.
  constexpr std::size_t kMaxShownAddress = 500;
  for (const auto& [name, value] : answer.headers) {
    // The exact comparison relies on HttpClient storing names in canonical form, so "location"
    // from the wire arrives as "Location". An empty one is skipped and the search goes on.
    if (name != "Location" || value.empty()) continue;
    // Masking comes first, while the address is still whole; bounding comes last, so the limit
    // applies to the text as shown.
    return fmt::format("redirected to {} (redirects are not followed)",
                       boundText(escapeControl(maskUrlUserInfo(value)), kMaxShownAddress));
  }
  return std::nullopt;
}

}  // namespace tesmora
