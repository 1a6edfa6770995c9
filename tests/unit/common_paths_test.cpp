/*
 * Checks the small helpers for paths, file names, durations, times, base64 and public key pins by
 * comparing them with fixed results. The helpers are called directly and no files are touched. The
 * time test does change the time zone of the whole process, so code that runs after it sees that
 * zone.
 */
#include <gtest/gtest.h>

#include "common/digest.h"
#include "common/paths.h"
#include "common/timefmt.h"

using namespace tesmora;

// Paths are cleaned as text: ".." removes the part before it, stays when nothing is left to remove
// ("a/../.." gives ".."), and vanishes at the root.
TEST(Paths, CleanAndJoin) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},           {"a//b", "a/b"},       {"/a/./b/", "/a/b"},  {"a/../..", ".."},
      {"/../a", "/a"},     {"a/b/../c", "a/c"},   {"./", "."},          {"//x", "/x"},
  };
  for (auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(joinPath("/home/u/", ".tesmora"), "/home/u/.tesmora");
  EXPECT_EQ(joinPath("/d", "Logs", "agent.log"), "/d/Logs/agent.log");
  EXPECT_EQ(baseName("/x/y/N.inp"), "N.inp");
  // The dot belongs to the folder, so the name has no extension.
  EXPECT_EQ(extensionOf("/x.y/N"), "");
}

TEST(Paths, FitFileNameKeepsTheSuffixAndLongNamesApart) {
  EXPECT_EQ(fitFileName("N.inp", ".response.json"), "N.inp.response.json");
  const std::string exact(241, 'a');  // 241 + 14 = 255: still whole
  EXPECT_EQ(fitFileName(exact, ".response.json"), exact + ".response.json");
  // Each name has 249 + 5 = 254 bytes, and the 14 of the suffix would make 268, so both must be
  // cut. They differ only at byte 250, which is why the shortened names need something more than
  // their common start to stay apart.
  const std::string a = std::string(249, 'x') + "1.inp";
  const std::string b = std::string(249, 'x') + "2.inp";
  for (const std::string& name : {a, b}) {
    std::string fitted = fitFileName(name, ".response.json");
    EXPECT_EQ(fitted.size(), kMaxNameBytes);
    EXPECT_TRUE(fitted.ends_with(".response.json")) << fitted;
    EXPECT_EQ(fitted.substr(0, 200), name.substr(0, 200));
  }
  EXPECT_NE(fitFileName(a, ".response.json"), fitFileName(b, ".response.json"));
  // Never cut inside a UTF-8 character: "č" is two bytes.
  std::string wide;
  // 127 letters make 254 bytes, and the suffix adds 20, so a cut is needed.
  for (int i = 0; i < 127; ++i) wide += "č";
  std::string fitted = fitFileName(wide, ".20250307-140509.123");
  EXPECT_LE(fitted.size(), kMaxNameBytes);
  // With two bytes a letter, a "~" at an even position means that only whole letters stand before
  // it.
  EXPECT_EQ(fitted.find('~') % 2, 0u) << fitted;
}

TEST(Durations, GoStyle) {
  using namespace std::chrono;
  EXPECT_EQ(formatDuration(seconds(1)), "1s");
  EXPECT_EQ(formatDuration(seconds(90)), "1m30s");
  EXPECT_EQ(formatDuration(milliseconds(500)), "500ms");
  EXPECT_EQ(formatDuration(nanoseconds(0)), "0s");
  EXPECT_EQ(formatDuration(hours(2)), "2h0m0s");
}

TEST(Times, ZeroAndUtc) {
  // The default time point stands for "no time" and is written as year 1, not as 1970.
  EXPECT_EQ(rfc3339Local(TimePoint{}), "0001-01-01T00:00:00Z");
  setenv("TZ", "UTC", 1);
  tzset();
  // The fraction is 0.120000000 s; its trailing zeros are dropped, leaving ".12".
  TimePoint t = TimePoint{} + std::chrono::seconds(1700000000) + std::chrono::nanoseconds(120000000);
  EXPECT_EQ(rfc3339Local(t), "2023-11-14T22:13:20.12Z");
  setenv("TZ", "Europe/Sarajevo", 1);
  // tzset makes the C library take up the changed TZ. Sarajevo is one hour ahead of UTC in
  // November.
  tzset();
  EXPECT_EQ(rfc3339Local(t), "2023-11-14T23:13:20.12+01:00");
}

TEST(Digest, Base64Strict) {
  // Padding is required and its spare bits must be zero: "k" is 36, binary 100100, and ends in two
  // zero bits, while "l" is 37 and does not.
  EXPECT_EQ(base64DecodeStrict("aGk=").value(), "hi");
  EXPECT_EQ(base64DecodeStrict("aGVsbG8=").value(), "hello");
  EXPECT_FALSE(base64DecodeStrict("aGk").has_value());
  EXPECT_FALSE(base64DecodeStrict("a*k=").has_value());
  EXPECT_FALSE(base64DecodeStrict("aGl=").has_value());  // non-zero padding bits
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  for (const char* text : {"", "h", "hi", "hello", "\xff\x80\x7f"}) {
    EXPECT_EQ(base64DecodeStrict(base64Encode(text)).value(), text) << text;
  }
  EXPECT_EQ(base64Encode("hello"), "aGVsbG8=");
}

// The pin form libcurl takes: anything else it would read as a file name.
TEST(Digest, PublicKeyPins) {
  // A SHA-256 digest has 32 bytes, which base64 turns into 44 characters after the 8 of
  // "sha256//".
  const std::string pin = "sha256//" + base64Encode(sha256Digest("a key"));
  EXPECT_EQ(pin.size(), 8u + 44);
  EXPECT_TRUE(isSha256Pin(pin));
  // Near misses: no digest, one of only 5 bytes, a lost last character, another case, a path, two
  // pins joined by ";", and a line feed in the middle.
  for (const std::string& no :
       {std::string(), std::string("sha256//"), "sha256//" + base64Encode("short"), pin.substr(0, pin.size() - 1),
        "SHA256//" + pin.substr(8), std::string("/etc/ssl/key.pem"), pin + ";sha256//" + pin.substr(8),
        pin.substr(0, 20) + "\n" + pin.substr(20)}) {
    EXPECT_FALSE(isSha256Pin(no)) << no;
  }
}
