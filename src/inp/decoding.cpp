#include "inp/decoding.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/codepage.h"
#include "common/utf8.h"

namespace tesmora::inp {

namespace {

// The 1-based line of the byte at offset.
std::size_t lineOf(std::string_view bytes, std::size_t offset) {
  const std::string_view before = bytes.substr(0, offset);
  return 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
}

// C0 and DEL; the line feed ends a line, and tab and carriage return are the
// white space the ERP's editors leave.
bool isControl(unsigned char c) { return (c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7F; }

// A NUL or any other control character cuts a record short or hides its type:
// the line could not be read as the ERP meant it.
VoidResult checkControls(std::string_view text) {
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t len = std::max<std::size_t>(utf8SequenceAt(text, i, &cp), 1);
    const auto c = static_cast<unsigned char>(text[i]);
    ++column;
    if (c == '\n') {
      ++line;
      column = 0;
    } else if (isControl(c)) {
      return fail(fmt::format("line {}: control character 0x{:02X} at column {}", line, c, column));
    }
    i += len;
  }
  return {};
}

bool hasNonAscii(std::string_view bytes) {
  return std::any_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

Result<std::string> decodeWindows1250(std::string_view bytes, const INPReadContext& ctx) {
  if (auto at = undefinedWindows1250Byte(bytes)) {
    return fail(fmt::format("byte 0x{:02X} at byte {} (line {}) is no Windows-1250 character",
                            static_cast<unsigned char>(bytes[*at]), *at, lineOf(bytes, *at)));
  }
  // Windows-1250 text almost never forms UTF-8 sequences: a file that does
  // throughout is most likely UTF-8 from an ERP set up otherwise.
  if (hasNonAscii(bytes) && validUtf8Prefix(bytes) == bytes.size()) {
    ctx.log.warningf(
        "WARNING: {} is valid UTF-8 but is read as Windows-1250 (FileEncoding); if the ERP writes UTF-8, set "
        "FileEncoding=UTF-8",
        ctx.fileName.empty() ? "the file" : ctx.fileName);
  }
  return windows1250ToUtf8(bytes);
}

}  // namespace

Result<std::string> decodeINPText(std::string_view bytes, const INPReadContext& ctx) {
  std::string text;
  const bool marked = bytes.starts_with(kUtf8ByteOrderMark);
  if (marked || !ctx.config.usesWindows1250()) {
    const std::size_t start = marked ? kUtf8ByteOrderMark.size() : 0;
    const std::size_t valid = start + validUtf8Prefix(bytes.substr(start));
    if (valid != bytes.size()) {
      return fail(fmt::format(
          "not valid UTF-8 at byte {} (line {}); if the ERP writes Windows-1250, set FileEncoding=Windows-1250", valid,
          lineOf(bytes, valid)));
    }
    text = std::string(bytes.substr(start));
  } else {
    auto decoded = decodeWindows1250(bytes, ctx);
    if (!decoded) return fail(decoded.error());
    text = std::move(*decoded);
  }
  if (auto clean = checkControls(text); !clean) return fail(clean.error());
  return text;
}

}  // namespace tesmora::inp
