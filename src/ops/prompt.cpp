/*
 * Console input and output for operator dialogues, on raw reads and flushed writes, with the small
 * text helpers they share.
 */
#include "ops/prompt.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>

namespace tesmora {

void say(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string bannerRule() { return repeatText("═", 64) + "\n"; }

std::string trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(kSpace);
  // Both ends are inclusive, hence the + 1: for " ab " first is 1 and last is 2, so two characters
  // are kept.
  return std::string(s.substr(first, last - first + 1));
}

Answer ask(std::string_view prompt) {
  std::fwrite(prompt.data(), 1, prompt.size(), stdout);
  std::fflush(stdout);
  std::string line;
  Answer answer;
  for (;;) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of input (0) and a read error both end the answer; text typed before that is still
    // returned, so callers tell an empty line from ended input by the flag.
    if (n != 1) {
      answer.ended = true;
      break;
    }
    if (c == '\n') break;
    line += c;
  }
  answer.text = trimSpace(line);
  return answer;
}

bool isYes(std::string_view answer) {
  std::string lower = trimSpace(answer);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "d" || lower == "da" || lower == "y" || lower == "yes";
}

std::size_t countChars(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped: "═" is three bytes but
    // counts once.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string repeatText(std::string_view text, std::size_t n) {
  std::string out;
  out.reserve(text.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += text;
  return out;
}

}  // namespace tesmora
