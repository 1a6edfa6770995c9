// SHA-256 and strict standard base64 (RFC 4648, padded; CR/LF ignored).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tesmora {

std::string sha256Hex(std::string_view data);  // 64 lower-case hex digits

// nullopt when the text is not valid padded standard base64.
std::optional<std::string> base64DecodeStrict(std::string_view text);

}  // namespace tesmora
