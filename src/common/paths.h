// Path helpers: every path the program builds goes through joinPath / cleanPath,
// so the same file always has one spelling (the scheduler keys its entries by it).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tesmora {

// Lexical clean: repeated separators, "." elements and "dir/.." pairs are
// removed; a trailing separator is dropped; an empty path becomes ".".
std::string cleanPath(std::string_view path);

// Joins the non-empty parts with one "/" and cleans the result.
// An empty result stays empty when every part is empty.
std::string joinPath(std::string_view a, std::string_view b);
std::string joinPath(std::string_view a, std::string_view b, std::string_view c);

std::string baseName(std::string_view path);  // last element ("" → ".")
std::string dirName(std::string_view path);   // all but the last element, cleaned
std::string extensionOf(std::string_view path);  // ".inp" incl. dot, or ""

// The longest file name, in bytes, that the folders hold.
inline constexpr std::size_t kMaxNameBytes = 255;

// name + suffix when that fits in kMaxNameBytes. Otherwise the head of name
// (cut on a UTF-8 character boundary), "~", eight hex digits of a digest of
// the whole name, then suffix, kMaxNameBytes long at most: two long names that
// differ only near their end still give two names.
std::string fitFileName(std::string_view name, std::string_view suffix);

}  // namespace tesmora
