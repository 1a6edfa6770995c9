/*
 * Converts whole strings between Windows-1250 and UTF-8 through one iconv loop, and finds the
 * bytes without a character by a plain scan that needs no iconv. A conversion gives the full text
 * or an error, never a partial result.
 */
#include "common/codepage.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>

namespace tesmora {

static Result<std::string> convert(const char* to, const char* from, std::string_view in) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    return fail(std::string("iconv_open ") + from + " -> " + to + ": " + std::strerror(errno));
  }
  std::string out;
  out.resize(in.size() * 4 + 16);
  char* inp = const_cast<char*>(in.data());
  size_t inLeft = in.size();
  char* outp = out.data();
  size_t outLeft = out.size();
  while (inLeft > 0) {
    size_t r = iconv(cd, &inp, &inLeft, &outp, &outLeft);
    if (r == static_cast<size_t>(-1)) {
      if (errno == E2BIG) {
        // iconv has already moved inp and outp past what it converted, and resize may move the
        // buffer, so the output position is kept as an offset and outp is rebuilt from it.
        size_t used = static_cast<size_t>(outp - out.data());
        out.resize(out.size() * 2);
        outp = out.data() + used;
        outLeft = out.size() - used;
        continue;
      }
      int err = errno;
      // inLeft still counts the byte that failed: with four bytes and the last one bad it is 1,
      // which gives offset 3.
      size_t at = in.size() - inLeft;
      iconv_close(cd);
      return fail(std::string("cannot convert ") + from + " to " + to + " at byte " + std::to_string(at) +
                  ": " + std::strerror(err));
    }
  }
  out.resize(static_cast<size_t>(outp - out.data()));
  iconv_close(cd);
  return out;
}

Result<std::string> windows1250ToUtf8(std::string_view bytes) { return convert("UTF-8", "WINDOWS-1250", bytes); }

std::optional<std::size_t> undefinedWindows1250Byte(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Without the cast, a signed char holding 0x81 would be -127 and match no case.
    switch (static_cast<unsigned char>(bytes[i])) {
      case 0x81:
      case 0x83:
      case 0x88:
      case 0x90:
      case 0x98: return i;
      default: break;
    }
  }
  return std::nullopt;
}

Result<std::string> utf8ToWindows1250(std::string_view text) { return convert("WINDOWS-1250", "UTF-8", text); }

}  // namespace tesmora
