/*
 * Checks which file names a list of shell-style patterns covers and which names end in ".inp",
 * both without regard to case. The rows of the first test go through matchesAnyPattern, where one
 * matching pattern in the list is enough. A pattern has to cover the whole name, and a malformed
 * one simply matches nothing.
 */
#include <gtest/gtest.h>

#include "common/name_pattern.h"

using namespace tesmora;

namespace {

// One row: the patterns tried together, the name, and whether any of them should match.
struct IgnoreCase {
  std::vector<std::string> patterns;
  std::string name;
  bool ignored;
};

TEST(NamePattern, MatchesShellPatternsWithoutRegardToCase) {
  const std::vector<IgnoreCase> cases = {
      {{"FDIS.INP"}, "fdis.inp", true},
      {{"BRISA*.INP"}, "Brisa_2024.inp", true},
      {{"BRISA*.INP"}, "XBRISA.INP", false},
      {{"z_kraj.inp"}, "Z_KRAJ.INP", true},
      {{"FDIS.INP"}, "FDIS.INP.bak", false},
      // Unicode upper-casing, and "?" is one character, not one byte.
      {{"č*.inp"}, "ČEK1.INP", true},
      {{"ČEK.INP"}, "ček.inp", true},
      {{"?.INP"}, "ž.inp", true},
      {{"?.INP"}, "ab.inp", false},
      // Classes: ranges (after upper-casing), "^" and "!" negation.
      {{"[a-c]1.INP"}, "b1.inp", true},
      {{"[a-c]1.INP"}, "d1.inp", false},
      {{"[^a-c]1.INP"}, "d1.inp", true},
      {{"[^a-c]1.INP"}, "A1.inp", false},
      {{"[!a-c]1.INP"}, "D1.INP", true},
      {{"[čć]X.INP"}, "Ćx.inp", true},
      // "\" takes the next character literally.
      {{"\\*.INP"}, "*.inp", true},
      {{"\\*.INP"}, "A.inp", false},
      {{"[\\]]A.INP"}, "]a.inp", true},
      // Malformed patterns match nothing, and do not stop the later ones.
      {{"[AB.INP"}, "[AB.INP", false},
      {{"[]A].INP"}, "].INP", false},
      {{"[A-].INP"}, "A.INP", false},
      {{"A.INP\\"}, "A.INP\\", false},
      {{"", "[bad", "X*.INP"}, "x1.inp", true},
      {{}, "FDIS.INP", false},
  };
  for (const auto& c : cases) {
    // The message shows the last pattern; the test for an empty list is needed because back() on
    // an empty vector is undefined.
    EXPECT_EQ(matchesAnyPattern(c.patterns, c.name), c.ignored)
        << "pattern " << (c.patterns.empty() ? "" : c.patterns.back()) << ", name " << c.name;
  }
}

TEST(NamePattern, InpSuffixInAnyCase) {
  // The dot is required, but nothing has to stand before it: ".inp" counts and "inp" does not.
  for (const char* yes : {"a.inp", "/x/B.INP", "c.Inp", "d.iNp", ".inp"}) EXPECT_TRUE(hasInpSuffix(yes)) << yes;
  for (const char* no : {"a.inp.tmp", "inp", "a.in", "a_inp", ""}) EXPECT_FALSE(hasInpSuffix(no)) << no;
}

}  // namespace
