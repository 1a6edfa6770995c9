/*
 * Hashes with SHA-256 from OpenSSL and converts to and from base64, encoding through the library
 * and decoding with a stricter loop of its own. isSha256Pin uses that decoder to check the form of
 * a pin; it compares it with no key.
 */
#include "common/digest.h"

#include <openssl/evp.h>

namespace tesmora {

std::string sha256Digest(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string sha256Hex(std::string_view data) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : sha256Digest(data)) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string base64Encode(std::string_view data) {
  // Four characters for every three bytes begun, plus the NUL: 32 bytes give 4 * 11 + 1 = 45, and
  // the resize below leaves 44.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');  // the library ends it with a NUL
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

bool isSha256Pin(std::string_view text) {
  constexpr std::string_view kPrefix = "sha256//";
  if (!text.starts_with(kPrefix)) return false;
  text.remove_prefix(kPrefix.size());
  // The decoder skips line breaks, so a pin that contains one has to be refused before it gets
  // there.
  if (text.find_first_of("\r\n") != std::string_view::npos) return false;
  const auto digest = base64DecodeStrict(text);
  return digest && digest->size() == 32;
}

std::optional<std::string> base64DecodeStrict(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  // Empty text passes this test and decodes to an empty string, not to nullopt.
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + k];
      if (c == '=') {
        // Padding may stand only in the third and fourth place of the last group.
        if (!last || k < 2) return std::nullopt;
        ++pad;
        v[k] = 0;
        continue;
      }
      if (pad) return std::nullopt;  // data after padding
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits, and each padding sign drops one byte. "TQ==" is 19 and 16,
    // so 0x4D0000, which gives the single byte 0x4D; "TR==" gives 0x4D1000 and is refused below
    // for its leftover bits.
    unsigned triple = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    out += static_cast<char>((triple >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((triple >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(triple & 0xFF);
    // Strict: unused bits of the last quantum must be zero.
    if (pad == 2 && (triple & 0xFFFF)) return std::nullopt;
    if (pad == 1 && (triple & 0xFF)) return std::nullopt;
  }
  return out;
}

}  // namespace tesmora
