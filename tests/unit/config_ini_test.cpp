#include <gtest/gtest.h>

#include <limits>

#include "common/files.h"
#include "config/ini.h"
#include "support/temp_dir.h"

using namespace tesmora;

namespace {

struct ValueCase {
  const char* text;
  const char* section;
  const char* key;
  const char* want;
};

TEST(IniSyntax, Values) {
  const ValueCase cases[] = {
      {"\xEF\xBB\xBF  [Paths]\n   WatchDir = in\n", "Paths", "WatchDir", "in"},
      {"; note\n# other\n[S]\n  ; indented comment\nk=1\n", "S", "k", "1"},
      {"[A] x ] trailing text\nk=v\n", "A] x ", "k", "v"},
      {"[S]\nk : v\n", "S", "k", "v"},
      {"[S]\nk=a=b:c\n", "S", "k", "a=b:c"},
      {"[S]\nk  =  abc;def\n", "S", "k", "abc"},
      {"[S]\nk=a#b ; c\n", "S", "k", "a"},
      {"[S]\n2=\xD0\x95  ; PDV 17%\n", "S", "2", "\xD0\x95"},
      {"[S]\nk=`abc;def`\n", "S", "k", "abc;def"},
      {"[S]\nk= `a`b` ; tail\n", "S", "k", "a`b"},
      {"[S]\nk=\"\"\"one\n  two ; x\nthree\"\"\" # c\nj=2\n", "S", "k", "one\n  two ; x\nthree"},
      {"[S]\nk=`a\nb`\nj=2\n", "S", "j", "2"},
      {"[S]\nk=in\\\n   box\n", "S", "k", "inbox"},
      {"[S]\nk=a\\\nb\\\nc;d\n", "S", "k", "abc;d"},
      {"[S]\nk=a\\\n\nj=2\n", "S", "k", "a"},
      {"[S]\nk=a\\\n\nj=2\n", "S", "j", "2"},
      {"[S]\nk=\"abc\"\n", "S", "k", "abc"},
      {"[S]\nk='a b'   ; c\n", "S", "k", "a b"},
      {"[S]\nk=\"a\"b\"\n", "S", "k", "\"a\"b\""},
      {"[S]\nk='abc\"\n", "S", "k", "'abc\""},
      {"[S]\nk=1\nk=2\n", "S", "k", "2"},
      {"[S]\na=1\n[T]\n[S]\nb=2\n", "S", "a", "1"},
      {"[S]\na=1\n[T]\n[S]\nb=2\n", "S", "b", "2"},
      {"[S]\nwatchdir=x\n", "S", "WatchDir", ""},
      {"[S]\nk=\n", "S", "k", ""},
      {"[S]\r\nk = v \r\n", "S", "k", "v"},
      {"[S]\n`a=b` = 1\n", "S", "a=b", "1"},
      {"[S]\n\"\"=x\n", "S", "\"\"", "x"},
      // References: own section first, then the unnamed top part.
      {"top=T\n[S]\nbase=/d\np=%(base)s/in/%(base)s\n", "S", "p", "/d/in//d"},
      {"top=T\n[S]\nq=%(top)s\n", "S", "q", "T"},
      {"[S]\na=%(b)s!\nb=%(c)s\nc=z\n", "S", "a", "z!"},
      {"[S]\nr=%(nowhere)s/%(c)s\nc=z\n", "S", "r", "%(nowhere)s/%(c)s"},
      {"k=K\n[S]\nk=<%(k)s>\n", "S", "k", "<K>"},
      {"[S]\nk=<%(k)s>\n", "S", "k", "<%(k)s>"},
      {"[S]\nk=100%\n", "S", "k", "100%"},
  };
  for (const auto& c : cases) {
    auto ini = IniFile::parse(c.text);
    ASSERT_TRUE(ini) << c.text << ": " << ini.error().text;
    EXPECT_EQ(ini->get(c.section, c.key), c.want) << c.text;
  }
}

TEST(IniSyntax, Errors) {
  const std::pair<const char*, const char*> cases[] = {
      {"[Paths\nWatchDir=x\n", "unclosed section: [Paths"},
      {"[CharacterMapping]\n[=X\n", "unclosed section: [=X"},
      {"[S]\n   no delimiter here\r\n", "key-value delimiter not found: no delimiter here"},
      {"[S]\n=value\n", "empty key name: =value"},
      {"[S]\n  :value\n", "empty key name: :value"},
      {"[S]\nk=`never closed\nmore\n", "missing closing quote: k=`never closed"},
  };
  for (const auto& [text, want] : cases) {
    auto ini = IniFile::parse(text);
    ASSERT_FALSE(ini) << text;
    EXPECT_EQ(ini.error().text, want);
  }
}

TEST(IniSyntax, KeysKeepFileOrder) {
  auto ini = IniFile::parse("[M]\nz=1\na=2\nm=3\na=4\n");
  ASSERT_TRUE(ini);
  EXPECT_EQ(ini->keyNames("M"), (std::vector<std::string>{"z", "a", "m"}));
  EXPECT_EQ(ini->get("M", "a"), "4");
  EXPECT_TRUE(ini->keyNames("Absent").empty());
}

TEST(IniValueKinds, WholeNumbers) {
  constexpr auto kMax = std::numeric_limits<int64_t>::max();
  constexpr auto kMin = std::numeric_limits<int64_t>::min();
  const std::pair<const char*, int64_t> good[] = {
      {"0", 0},         {"60", 60},   {"010", 8},       {"0x10", 16},  {"0X1f", 31},
      {"0o17", 15},     {"0b101", 5}, {"1_000_000", 1000000},          {"0x_ff", 255},
      {"-42", -42},     {"+7", 7},    {"9223372036854775807", kMax}, {"-9223372036854775808", kMin},
  };
  for (auto [text, want] : good) EXPECT_EQ(parseIniInt(text), want) << text;
  for (const char* bad : {"", "abc", "1.5", "08", "0x", "1__0", "_1", "1_", "0b2", "--1", "1 2",
                          "9223372036854775808", "-9223372036854775809"}) {
    EXPECT_EQ(parseIniInt(bad), std::nullopt) << bad;
  }
}

TEST(IniValueKinds, YesNoWords) {
  for (const char* w : {"1", "t", "T", "true", "TRUE", "True", "y", "yes", "YES", "Yes", "on", "ON", "On"}) {
    EXPECT_EQ(parseIniBool(w), true) << w;
  }
  for (const char* w : {"0", "f", "F", "false", "FALSE", "False", "n", "no", "NO", "No", "off", "OFF", "Off"}) {
    EXPECT_EQ(parseIniBool(w), false) << w;
  }
  for (const char* w : {"", "Y", "N", "yEs", "oN", "2", "da"}) EXPECT_EQ(parseIniBool(w), std::nullopt) << w;
}

TEST(IniValueKinds, Decimals) {
  const std::pair<const char*, double> good[] = {
      {"0.17", 0.17}, {"0", 0}, {"1e3", 1000}, {"-2.5E-1", -0.25}, {".5", 0.5}, {"3.", 3}, {"+1.25", 1.25},
  };
  for (auto [text, want] : good) EXPECT_EQ(parseIniDecimal(text), want) << text;
  for (const char* bad : {"", "0,17", "abc", "inf", "nan", "1e", "0x1p3", ".", "1.2.3", "- 1"}) {
    EXPECT_EQ(parseIniDecimal(bad), std::nullopt) << bad;
  }
}

TEST(IniWriter, CanonicalForm) {
  auto ini = IniFile::parse(
      "; head one\n"
      "   #head two   \n"
      "\n"
      "[Short] ; on header\n"
      "a=1\n"
      "\n"
      ";  above b\n"
      "LongerKey = x  ; trailing\n"
      "\n\n"
      "[Next]\n"
      "token = `abc;def`\n"
      "pad = \" sp \"\n"
      "multi = `a\nb`\n"
      "empty =\n"
      "; at the end\n");
  ASSERT_TRUE(ini) << ini.error().text;
  EXPECT_EQ(ini->render(),
            "; head one\n"
            "# head two\n"
            "; on header\n"
            "[Short]\n"
            "a         = 1\n"
            "; above b\n"
            "; trailing\n"
            "LongerKey = x\n"
            "\n"
            "[Next]\n"
            "token = `abc;def`\n"
            "pad   = \" sp \"\n"
            "multi = \"\"\"a\nb\"\"\"\n"
            "empty = \n"
            "; at the end\n");
}

TEST(IniWriter, SetKeepsPlaceAndAppendsNew) {
  auto ini = IniFile::parse("top=1\n[API]\nEndpoint=e\nBearerToken=t\n; pin\nPINCode=\n");
  ASSERT_TRUE(ini);
  ini->set("API", "BearerToken", "new");
  ini->set("API", "Extra", "x");
  ini->set("Added", "k", "v");
  EXPECT_EQ(ini->render(),
            "top = 1\n"
            "\n"
            "[API]\n"
            "Endpoint    = e\n"
            "BearerToken = new\n"
            "; pin\n"
            "PINCode     = \n"
            "Extra       = x\n"
            "\n"
            "[Added]\n"
            "k = v\n");
}

// Whatever a value or key holds, what the writer writes reads back the same.
TEST(IniWriter, ValuesAndNamesReadBack) {
  const char* values[] = {
      "plain",       "",           "abc;def",      "a#b",           "a`b",        "line\nbreak",
      " padded ",    " pad\"q ",   "C:\\dir\\",    "\"quoted\"",    "'single'",   "\"\"\"x",
      "`start",      "ends\"\"\"", "ünïcödé Š",    "a = b : c",     "%percent",
      // References are written so they are not expanded, line breaks so
      // that no line is split off (the reader ends at the first closing quote).
      "%(k0)s",      "a%(N)sb;c",  "a\"\"\"\nb",   "`a\nb\"\"\"`",
  };
  const char* names[] = {"a=b", "x:y", "q\"", "b`k", "[x", ";x", "#x", "Plain"};
  IniFile ini;
  for (size_t i = 0; i < std::size(values); ++i) ini.set("V", "k" + std::to_string(i), values[i]);
  for (const char* n : names) ini.set("N", n, n);
  std::string text = ini.render();
  auto back = IniFile::parse(text);
  ASSERT_TRUE(back) << back.error().text << "\n" << text;
  for (size_t i = 0; i < std::size(values); ++i) EXPECT_EQ(back->get("V", "k" + std::to_string(i)), values[i]) << text;
  for (const char* n : names) EXPECT_EQ(back->get("N", n), n) << text;
  EXPECT_EQ(back->render(), text);
}

// A value no quoting can hold (both quote kinds before a line break) is
// refused, and nothing is written.
TEST(IniWriter, SaveRefusesWhatWouldNotReadBack) {
  tesmora::testing::TempDir dir;
  IniFile ini;
  ini.set("API", "BearerToken", "x`y\"\"\"\nz");
  auto r = ini.save(dir.file("config.ini"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "cannot write BearerToken in [API] so that it reads back unchanged");
  EXPECT_FALSE(pathExists(dir.file("config.ini")));
}

}  // namespace
