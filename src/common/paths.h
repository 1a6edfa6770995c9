// Path helpers: every path the program builds goes through joinPath / cleanPath,
// so the same file always has one spelling (the in-flight set relies on it).
#pragma once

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

}  // namespace tesmora
