// SHA-256 and strict standard base64 (RFC 4648, padded; CR/LF ignored).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tesmora {

std::string sha256Hex(std::string_view data);  // 64 lower-case hex digits
std::string sha256Digest(std::string_view data);  // the 32 bytes themselves

// Padded standard base64, on one line.
std::string base64Encode(std::string_view data);

// Whether text is a public key pin as libcurl takes it and `check` prints it:
// "sha256//" followed by the padded base64 of a SHA-256 digest (44 characters).
bool isSha256Pin(std::string_view text);

// nullopt when the text is not valid padded standard base64.
std::optional<std::string> base64DecodeStrict(std::string_view text);

}  // namespace tesmora
