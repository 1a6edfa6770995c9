// libFuzzer target for the strict base64 decoder of receipt images. Any text
// that decodes must be the canonical encoding of what it decodes to (line
// breaks aside), and any bytes encoded the standard way must decode back.
#include <openssl/evp.h>

#include <string>

#include "common/digest.h"
#include "fuzz/fuzz_support.h"

using namespace tesmora;

namespace {

std::string encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto decoded = base64DecodeStrict(text)) {
    std::string plain;
    for (char c : text) {
      if (c != '\r' && c != '\n') plain += c;
    }
    fuzz::check(encode(*decoded) == plain, "decoded text is the canonical encoding of its bytes");
  }

  // The same bytes as an image: encoded, with a line break inserted, decoded.
  std::string encoded = encode(text);
  auto back = base64DecodeStrict(encoded);
  fuzz::check(back && *back == text, "standard encoding decodes to the bytes");
  if (encoded.size() > 4) {
    encoded.insert(encoded.size() / 2, "\r\n");
    auto wrapped = base64DecodeStrict(encoded);
    fuzz::check(wrapped && *wrapped == text, "line breaks inside the text are ignored");
  }
  return 0;
}
