/*
 * Cuts, trims, converts and quotes pieces of text without any shared state, so the helpers can be
 * called in any order. Trimming and splitting return views into the caller's text, which must
 * outlive them; replacing and quoting build new strings. Trimming measures one space character at
 * a time from either end, so a multi-byte space is removed whole or not at all.
 */
#include "inp/text.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "common/utf8.h"

namespace tesmora::inp {

namespace {

bool isAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool isUnicodeSpace(char32_t cp) {
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Length of the space character ending at s[end-1], or 0.
size_t spaceBefore(std::string_view s, size_t end) {
  if (isAsciiSpace(static_cast<unsigned char>(s[end - 1]))) return 1;
  // Tries the last 2, then 3 bytes as one sequence; no space listed above is longer in UTF-8 (NBSP
  // takes 2 bytes, U+3000 takes 3). The decoded length must equal len, so that the character ends
  // exactly at end.
  for (size_t len = 2; len <= 3 && len <= end; ++len) {
    char32_t cp = 0;
    if (utf8SequenceAt(s, end - len, &cp) == len && isUnicodeSpace(cp)) return len;
  }
  return 0;
}

size_t spaceAt(std::string_view s, size_t i) {
  if (isAsciiSpace(static_cast<unsigned char>(s[i]))) return 1;
  char32_t cp = 0;
  size_t len = utf8SequenceAt(s, i, &cp);
  return len > 1 && isUnicodeSpace(cp) ? len : 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t n = spaceAt(s, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    // The view starts at begin, so the look backwards cannot reach into bytes already trimmed from
    // the front.
    size_t n = spaceBefore(s.substr(begin), end - begin);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

std::string_view trimAny(std::string_view s, std::string_view set) {
  size_t begin = s.find_first_not_of(set);
  // Text made up only of set bytes ends here; substr would throw on npos.
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(set);
  return s.substr(begin, end - begin + 1);
}

std::vector<std::string_view> splitAll(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      // The rest is pushed even when empty: "a;" gives "a" and "", and an empty text gives one
      // empty piece.
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  // An empty from would match at start forever without moving on.
  if (from.empty()) return std::string(s);
  out.reserve(s.size());
  size_t start = 0;
  for (;;) {
    size_t at = s.find(from, start);
    if (at == std::string_view::npos) break;
    out.append(s.substr(start, at - start));
    out.append(to);
    // Continues behind the match in the input, so inserted text is not searched again: "aa" to "a"
    // turns "aaa" into "aa".
    start = at + from.size();
  }
  out.append(s.substr(start));
  return out;
}

std::optional<double> parseDecimal(std::string_view s) {
  // from_chars takes no leading plus sign; the ERP may write one.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  // The number must fill the whole text: "12,5" stops at the comma and is refused. from_chars also
  // accepts "inf" and "nan", which isfinite turns away.
  if (ec != std::errc{} || end != s.data() + s.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t len = utf8SequenceAt(s, i, &cp);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      // Moves on by one byte only, so a valid character right after a bad byte is still read
      // whole.
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else if (cp >= 0x80 && cp < 0xA0) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace tesmora::inp
