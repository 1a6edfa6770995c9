#include "common/name_pattern.h"

#include <locale.h>
#include <wctype.h>

#include <optional>

#include "common/utf8.h"

namespace tesmora {

// ------------------------------------------------------------ upper-casing

// Bytes that are not valid UTF-8 become lone surrogates U+DC80..U+DCFF: no
// valid text decodes to them, so they only ever match themselves.
static std::u32string decodeUtf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const size_t len = utf8SequenceAt(s, i, &cp);
    if (len == 0) {
      out.push_back(0xDC00 + static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

static locale_t utf8Locale() {
  static const locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    if (l == locale_t{}) l = ::newlocale(LC_CTYPE_MASK, "en_US.UTF-8", locale_t{});
    return l;
  }();
  return loc;
}

// Simple (one code point to one) Unicode upper-casing, no global locale change.
std::u32string upperText(std::string_view s) {
  std::u32string text = decodeUtf8(s);
  locale_t loc = utf8Locale();
  for (char32_t& c : text) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    if (loc != locale_t{}) {
      c = static_cast<char32_t>(::towupper_l(static_cast<wint_t>(c), loc));
    } else if (c >= U'a' && c <= U'z') {
      c -= U'a' - U'A';
    }
  }
  return text;
}

// ------------------------------------------------------- shell patterns

// One character inside a class, with "\" escapes; false when malformed.
static bool classChar(const std::u32string& pat, size_t& p, char32_t& c) {
  if (p >= pat.size() || pat[p] == U'-' || pat[p] == U']') return false;
  if (pat[p] == U'\\' && ++p >= pat.size()) return false;
  c = pat[p++];
  return p < pat.size();  // a class must still be closed
}

// Matches the pattern element at p (anything but "*") against c and moves p
// past it; nullopt when the element is malformed.
static std::optional<bool> matchElement(const std::u32string& pat, size_t& p, char32_t c) {
  char32_t ch = pat[p++];
  if (ch == U'?') return c != U'/';
  if (ch == U'\\') {
    if (p >= pat.size()) return std::nullopt;
    return pat[p++] == c;
  }
  if (ch != U'[') return ch == c;
  bool negated = p < pat.size() && (pat[p] == U'^' || pat[p] == U'!');
  if (negated) ++p;
  bool match = false;
  for (int ranges = 0;; ++ranges) {
    if (p < pat.size() && pat[p] == U']' && ranges > 0) {
      ++p;
      break;
    }
    char32_t lo = 0, hi = 0;
    if (!classChar(pat, p, lo)) return std::nullopt;
    hi = lo;
    if (pat[p] == U'-' && !classChar(pat, ++p, hi)) return std::nullopt;
    if (lo <= c && c <= hi) match = true;
  }
  return match != negated;
}

static bool wellFormed(const std::u32string& pat) {
  for (size_t p = 0; p < pat.size();) {
    if (pat[p] == U'*') {
      ++p;
    } else if (!matchElement(pat, p, 0)) {
      return false;
    }
  }
  return true;
}

// "*" runs over anything but "/", "?" is one such character, "[...]" a class
// with ranges and a leading "^" or "!" negation, "\" quotes the next one.
bool shellMatch(const std::u32string& pat, const std::u32string& name) {
  if (!wellFormed(pat)) return false;
  size_t p = 0, s = 0;
  size_t starP = std::u32string::npos, starS = 0;
  while (s < name.size()) {
    if (p < pat.size() && pat[p] == U'*') {
      starP = ++p;
      starS = s;
      continue;
    }
    if (p < pat.size()) {
      size_t q = p;
      if (matchElement(pat, q, name[s]).value_or(false)) {
        p = q;
        ++s;
        continue;
      }
    }
    if (starP == std::u32string::npos || name[starS] == U'/') return false;
    p = starP;
    s = ++starS;
  }
  while (p < pat.size() && pat[p] == U'*') ++p;
  return p == pat.size();
}

bool hasInpSuffix(std::string_view path) {
  if (path.size() < 4) return false;
  std::string tail(path.substr(path.size() - 4));
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".inp";
}


bool matchesAnyPattern(const std::vector<std::string>& patterns, std::string_view name) {
  const std::u32string upperName = upperText(name);
  for (const std::string& pattern : patterns) {
    if (!pattern.empty() && shellMatch(upperText(pattern), upperName)) return true;
  }
  return false;
}

}  // namespace tesmora
