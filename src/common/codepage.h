// Windows-1250 <-> UTF-8 through iconv. Errors say what could not be converted.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tesmora {

Result<std::string> windows1250ToUtf8(std::string_view bytes);
Result<std::string> utf8ToWindows1250(std::string_view text);

// The offset of the first byte that Windows-1250 leaves without a character
// (0x81, 0x83, 0x88, 0x90, 0x98: the bytes windows1250ToUtf8 fails on), or
// nullopt when there is none. Every other byte is a character.
std::optional<std::size_t> undefinedWindows1250Byte(std::string_view bytes);

}  // namespace tesmora
