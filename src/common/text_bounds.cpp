#include "common/text_bounds.h"

#include <fmt/format.h>

namespace tesmora {

std::string escapeControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7F) {
      out.push_back(ch);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

std::string boundText(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  // The marker's length depends on the count it names; the count is at most
  // text.size(), so reserve room for that many digits.
  const std::size_t markerRoom = fmt::formatted_size(" …[{} bytes left out]", text.size());
  std::size_t keep = max > markerRoom ? max - markerRoom : 0;
  // Never end inside a UTF-8 sequence: step back over continuation bytes.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  return fmt::format("{} …[{} bytes left out]", text.substr(0, keep), text.size() - keep);
}

}  // namespace tesmora
