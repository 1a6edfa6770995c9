// The line logger: one message, one line, whatever the message holds.
#include "common/logger.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tesmora {
namespace {

// What one call writes, without the prefix and the time.
template <class Write>
std::string written(Write write) {
  char* buf = nullptr;
  std::size_t size = 0;
  {
    Logger log("[P] ", false, false, open_memstream(&buf, &size));
    write(log);
  }
  std::string text(buf, size);
  std::free(buf);
  EXPECT_EQ(text.rfind("[P] ", 0), 0u) << text;
  return text.size() > 24 ? text.substr(24) : text;  // "[P] YYYY/MM/DD hh:mm:ss "
}

TEST(Logger, AMessageIsAlwaysOneLine) {
  struct Case {
    std::string message;
    std::string line;
  } cases[] = {
      {"plain", "plain\n"},
      {"ends with its own break\n", "ends with its own break\n"},
      {"a\nForged line\r\n", "a\\nForged line\\r\n"},
      {std::string("nul\0tab\tesc\x1b", 12), "nul\\x00tab\\tesc\\x1b\n"},
      {"Šljivovica €", "Šljivovica €\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written([&](Logger& log) { log.log(c.message); }), c.line) << c.message;
  }
  const std::string big = written([](Logger& log) { log.log(std::string(100'000, 'z')); });
  EXPECT_LE(big.size(), 2001u);
  EXPECT_NE(big.find(" bytes left out]\n"), std::string::npos);
}

TEST(Logger, ABlockKeepsItsLineFeedsOnly) {
  EXPECT_EQ(written([](Logger& log) { log.logBlock("Sending request: {\n  \"a\": \"b\r\"\n}\n"); }),
            "Sending request: {\n  \"a\": \"b\\r\"\n}\n");
  const std::string big(5000, 'q');
  EXPECT_EQ(written([&](Logger& log) { log.logBlock(big); }), big + "\n");
}

}  // namespace
}  // namespace tesmora
