// UTF-8 decoding and encoding shared by the JSON writer and reader, the INP
// reader's decoding and trimming, and the file-name pattern matching.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tesmora {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the byte
// does not begin one (overlong forms, surrogates and values above U+10FFFF
// are invalid, and so is a sequence cut short by the end of s). Sets
// *codePoint for a valid sequence.
std::size_t utf8SequenceAt(std::string_view s, std::size_t i, char32_t* codePoint);

// Appends the UTF-8 form of a code point.
void appendUtf8(std::string& out, char32_t cp);

// The length of the longest prefix of s that is valid UTF-8: s.size() when
// all of s is, else the offset of the first byte that begins no valid
// sequence (see utf8SequenceAt).
std::size_t validUtf8Prefix(std::string_view s);

// What Windows editors put before the text of a UTF-8 file (U+FEFF).
inline constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

}  // namespace tesmora
