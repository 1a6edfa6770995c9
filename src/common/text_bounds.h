// Texts from outside (file names, device answers, configuration values) on
// their way into a log line, a console line, a reason file or status.json.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tesmora {

// Control characters (C0 and DEL) written as escapes — "\n", "\r", "\t",
// "\xNN" — so a value can never start a new line or drive a terminal.
// Everything else, invalid UTF-8 included, is kept byte for byte.
std::string escapeControl(std::string_view text);

// The longest error text kept anywhere a person or a program reads it.
inline constexpr std::size_t kMaxErrorText = 2000;

// text itself when it fits in max bytes; otherwise its head, cut on a UTF-8
// character boundary, followed by " …[N bytes left out]" so the result is at
// most max bytes.
std::string boundText(std::string_view text, std::size_t max = kMaxErrorText);

}  // namespace tesmora
