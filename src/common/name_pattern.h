// File-name rules of the inbox: the ".inp" suffix and the IgnoreFiles shell
// patterns, both compared without regard to case.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tesmora {

// Simple (one code point to one) Unicode upper-casing, no global locale
// change. Bytes that are not valid UTF-8 become lone surrogates
// U+DC80..U+DCFF: no valid text decodes to them, so they only match themselves.
std::u32string upperText(std::string_view s);

// "*" runs over anything but "/", "?" is one such character, "[...]" a class
// with ranges and a leading "^" or "!" negation, "\" quotes the next one. A
// malformed pattern matches nothing.
bool shellMatch(const std::u32string& pattern, const std::u32string& name);

// True when name matches one of the patterns, both upper-cased first (empty
// patterns are skipped).
bool matchesAnyPattern(const std::vector<std::string>& patterns, std::string_view name);

// True when the path ends in ".inp" in any case.
bool hasInpSuffix(std::string_view path);

}  // namespace tesmora
