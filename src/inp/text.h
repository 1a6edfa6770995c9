// Small text helpers of the INP reader: trimming, field cutting, decimal
// reading and the quoted form used in warnings. Bytes that are not valid
// UTF-8 pass through every helper unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tesmora::inp {

// Removes white space at both ends: ASCII blanks and the Unicode space
// characters (NBSP, NEL, U+2000..U+200A, U+2028, U+2029, ...), as the ERP's
// editors sometimes leave them.
std::string_view trimSpace(std::string_view s);

// Removes every leading and trailing byte that occurs in set.
std::string_view trimAny(std::string_view s, std::string_view set);

// Cuts at every separator; n separators give n+1 pieces (empty pieces count).
std::vector<std::string_view> splitAll(std::string_view s, char sep);

// Every non-overlapping occurrence of from (non-empty), left to right.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);

// A decimal with a point and an optional exponent and sign, read exactly as it
// stands (blanks make it unreadable). nullopt when unreadable or not finite.
std::optional<double> parseDecimal(std::string_view s);

// The text in double quotes: quote, backslash and control characters escaped,
// bytes that are not valid UTF-8 written as \xNN.
std::string quoted(std::string_view s);

}  // namespace tesmora::inp
