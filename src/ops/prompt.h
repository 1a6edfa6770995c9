// Console answers for the wizard and the updater. Lines are read from
// standard input byte by byte, so nothing typed ahead is swallowed by a
// buffer: each prompt (and the final "press Enter") gets the next line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tesmora {

// Console output of the operator dialogues and reports: written at once
// (flushed), so prompts and log lines appear in order.
void say(std::string_view text);

template <class... Args>
void sayf(fmt::format_string<Args...> f, Args&&... args) {
  say(fmt::format(f, std::forward<Args>(args)...));
}

// A line of 64 "═" and its line break.
std::string bannerRule();

// The text without surrounding white space.
std::string trimSpace(std::string_view text);

struct Answer {
  std::string text;    // the line without surrounding white space
  bool ended = false;  // input ended (or failed) before a line break
};

// Prints prompt (no line break), then reads one line of standard input.
Answer ask(std::string_view prompt);

// "d", "da", "y", "yes" in any case, surrounding blanks ignored.
bool isYes(std::string_view answer);

// The number of characters (code points) of a UTF-8 text.
std::size_t countChars(std::string_view text);

// A text repeated n times ("═" × 64).
std::string repeatText(std::string_view text, std::size_t n);

}  // namespace tesmora
