#include <gtest/gtest.h>

#include "common/text_bounds.h"

using namespace tesmora;

TEST(EscapeControl, OneValueStaysOneLine) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"N.inp", "N.inp"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {std::string("x\0y", 3), "x\\x00y"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
      {"del\x7f", "del\\x7f"},
      {"Čaša \xff", "Čaša \xff"},  // UTF-8 and invalid bytes are not controls
      {"C:\\path", "C:\\path"},
  };
  for (auto& c : cases) EXPECT_EQ(escapeControl(c.in), c.want) << c.in;
}

TEST(BoundText, CutsWithMarkerOnCharacterBoundary) {
  EXPECT_EQ(boundText("short", 10), "short");
  const std::string big(50'000, 'a');
  const std::string cut = boundText(big);
  EXPECT_LE(cut.size(), kMaxErrorText);
  EXPECT_EQ(cut.substr(0, 100), std::string(100, 'a'));
  EXPECT_NE(cut.find("bytes left out]"), std::string::npos);
  EXPECT_NE(cut.find(std::to_string(big.size() - cut.find(" …"))), std::string::npos) << cut.substr(cut.size() - 40);

  // Two-byte characters: the head never ends inside one.
  std::string wide;
  for (int i = 0; i < 2000; ++i) wide += "č";
  const std::string head = boundText(wide, 101);
  const std::string kept = head.substr(0, head.find(" …"));
  EXPECT_EQ(kept.size() % 2, 0u);
  EXPECT_LE(head.size(), 101u);
}
