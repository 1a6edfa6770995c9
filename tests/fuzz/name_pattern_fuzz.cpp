// libFuzzer target for the inbox's file-name rules: the IgnoreFiles patterns
// and the ".inp" suffix. Input: pattern NUL name. Besides never crashing on
// any bytes: letter case never changes a result, a name quoted as a pattern
// matches itself, "*" matches every name without "/", and a pattern with "*"
// appended still matches what it matched.
#include <string>

#include "common/name_pattern.h"
#include "fuzz/fuzz_support.h"

using namespace tesmora;

namespace {

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool matches(std::string_view pattern, std::string_view name) {
  return matchesAnyPattern({std::string(pattern)}, name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const std::string_view pattern = in.part();
  const std::string_view name = in.rest();

  const bool match = matches(pattern, name);
  fuzz::check(matches(asciiLower(pattern), name) == match, "the pattern's letter case does not matter");
  fuzz::check(matches(pattern, asciiLower(name)) == match, "the name's letter case does not matter");
  if (!pattern.empty()) {
    fuzz::check(!match || matches(std::string(pattern) + "*", name), "a trailing * keeps a match");
  }

  if (!name.empty()) {
    std::string quoted;
    for (char c : name) {
      if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\' || c == '!' || c == '^') quoted += '\\';
      quoted += c;
    }
    fuzz::check(matches(quoted, name), "a name quoted as a pattern matches itself");
    fuzz::check(matches("*", name) == (name.find('/') == std::string_view::npos), "* matches any name without /");
  }

  const bool inp = hasInpSuffix(name);
  fuzz::check(inp == hasInpSuffix(asciiLower(name)), "the suffix is found in any case");
  fuzz::check(inp == (name.size() >= 4 && asciiLower(name.substr(name.size() - 4)) == ".inp"), "the suffix is .inp");
  return 0;
}
