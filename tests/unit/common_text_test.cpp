#include <gtest/gtest.h>

#include "common/codepage.h"
#include "common/mask.h"
#include "common/text_bounds.h"
#include "common/utf8.h"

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

TEST(ValidUtf8Prefix, EndsAtTheFirstByteOfNoSequence) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0},
      {"plain", 5},
      {"Čaj \xEF\xBB\xBF\xF0\x9F\x8D\xB5", 12},  // a byte order mark inside is a character
      {"ab\xFF", 2},
      {"a\xC5", 1},                 // cut short by the end
      {"a\xE2\x82" "b", 1},         // cut short
      {"\xC0\xAF", 0},              // overlong
      {"x\xED\xA0\x80", 1},         // surrogate
      {"x\xF4\x90\x80\x80", 1},     // above U+10FFFF
      {std::string("a\0b", 3), 3},  // NUL is UTF-8
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(validUtf8Prefix(text), want) << text;
}

// The reader names the byte Windows-1250 leaves without a character; the
// converter must fail on exactly those bytes, and decode every other one.
TEST(Windows1250, UndefinedBytesAreTheOnesTheConverterRefuses) {
  int undefined = 0;
  for (int b = 0; b < 256; ++b) {
    const std::string byte(1, static_cast<char>(b));
    const bool converts = windows1250ToUtf8(byte).has_value();
    EXPECT_EQ(undefinedWindows1250Byte(byte).has_value(), !converts) << b;
    undefined += converts ? 0 : 1;
  }
  EXPECT_EQ(undefined, 5);
  EXPECT_EQ(undefinedWindows1250Byte("ab\x8A\x90\x81"), std::optional<std::size_t>(3));
  EXPECT_EQ(undefinedWindows1250Byte("\xE8\xE6\x9A\xF0\x9E"), std::nullopt);
  EXPECT_EQ(windows1250ToUtf8("\xE8\xE6\x9A\xF0\x9E \xC8\xC6\x8A\xD0\x8E").value(), "čćšđž ČĆŠĐŽ");
}

TEST(MaskUrlUserInfo, HidesThePasswordOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://user:secret@host:3566/api/invoices", "http://user:***@host:3566/api/invoices"},
      {"https://user:secret@host", "https://user:***@host"},
      {"http://user:@host/", "http://user:***@host/"},
      {"http://:secret@host/", "http://:***@host/"},
      {"http://user@host/api", "http://user@host/api"},
      {"http://us:p@ss:w@rd@host/api", "http://us:***@host/api"},  // '@' in the password
      {"http://u:s@[::1]:3566/api?x=a:b@c#f", "http://u:***@[::1]:3566/api?x=a:b@c#f"},
      {"user:secret@host:3566/api", "user:***@host:3566/api"},  // no scheme
      // An '@' after the authority is not user info.
      {"http://127.0.0.1:3566/api/invoices/a:b@c", "http://127.0.0.1:3566/api/invoices/a:b@c"},
      {"http://host:3566/api?u=a:b@c", "http://host:3566/api?u=a:b@c"},
      {"http://host:3566#a:b@c", "http://host:3566#a:b@c"},
      {"http://127.0.0.1:3566/api/invoices", "http://127.0.0.1:3566/api/invoices"},
      {"", ""},
      {"http://", "http://"},
  };
  for (auto [url, want] : cases) EXPECT_EQ(maskUrlUserInfo(url), want) << url;
}
