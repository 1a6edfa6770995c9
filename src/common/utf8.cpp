/*
 * Converts between UTF-8 bytes and code points without keeping state. The decoder takes the
 * sequence length and the second byte's range from the lead byte; validUtf8Prefix advances by the
 * lengths it returns.
 */
#include "common/utf8.h"

namespace tesmora {

// i must be below s.size(), as the first byte is read before any length check. On 0, *codePoint
// keeps its old value.
std::size_t utf8SequenceAt(std::string_view s, std::size_t i, char32_t* codePoint) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  std::size_t len;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 < 0x80) {
    *codePoint = b0;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F;
    // E0 80-9F would spell a value below U+0800, which fits in two bytes.
    if (b0 == 0xE0) lo = 0xA0;
    // ED A0-BF would give the surrogates U+D800-U+DFFF.
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Keeps the loop's reads inside s.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char b = byte(i + k);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
    // For C4 8D, 0x04 shifted by 6 and joined with 0x0D gives U+010D.
    cp = (cp << 6) | (b & 0x3F);
  }
  *codePoint = cp;
  return len;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::size_t validUtf8Prefix(std::string_view s) {
  char32_t cp = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t len = utf8SequenceAt(s, i, &cp);
    // Adding 0 to i would loop forever.
    if (len == 0) break;
    i += len;
  }
  return i;
}

}  // namespace tesmora
