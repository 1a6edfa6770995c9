/*
 * Fixes the exact bytes that the JSON writer produces and the set of texts that the parsers
 * accept. The first tests append a single number or string to a buffer; later ones send whole
 * documents through writeJson or build them step by step with JsonWriter, then read text back with
 * parseJson and parseOrderedJson. Writing and parsing both report failure through their result, so
 * a document with a number JSON cannot express, or a text with anything beyond one value, yields
 * no value at all. Several parser tests write the result out again to show what was kept.
 */
#include "common/json.h"

#include <cmath>
#include <limits>
#include <string>

#include <pthread.h>

#include <functional>

#include <gtest/gtest.h>

namespace tesmora {
namespace {

// The check does not stop the test, so after a failure the caller compares whatever was appended
// and reports that as well.
std::string number(double d) {
  std::string out;
  EXPECT_TRUE(appendJsonNumber(out, d)) << d;
  return out;
}

// The rules of JavaScript's number-to-string: the fewest digits that read back to the same double,
// in plain notation from 1e-6 up to but not including 1e21, with an exponent outside that range.
// So 1e20 is written out in 21 digits while 1e21 becomes "1e+21", and negative zero loses its
// sign.
TEST(JsonNumber, EcmaScriptForm) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {100, "100"},
      {0.17, "0.17"},
      {123456789.123, "123456789.123"},
      {-2.5, "-2.5"},
      {-0.0, "0"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {1e-7, "1e-7"},
      {1.5e300, "1.5e+300"},
      {-1.25e-10, "-1.25e-10"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(number(c.value), c.text);
}

TEST(JsonNumber, NonFiniteFailsTheWrite) {
  std::string out;
  EXPECT_FALSE(appendJsonNumber(out, std::nan("")));
  EXPECT_FALSE(appendJsonNumber(out, std::numeric_limits<double>::infinity()));
  // A refused number must leave the buffer as it was, with no partial text.
  EXPECT_TRUE(out.empty());
  for (double bad : {std::nan(""), -std::numeric_limits<double>::infinity()}) {
    // The bad number sits inside an array inside an object, so the failure has to travel up
    // through both. nlohmann's own dump would write null here.
    nlohmann::ordered_json doc = {{"a", 1}, {"b", {1.0, bad}}};
    EXPECT_FALSE(writeJson(doc, JsonLayout::Compact).has_value());
    EXPECT_FALSE(writeJson(doc, JsonLayout::Indented).has_value());
  }
}

TEST(JsonString, Escapes) {
  const struct {
    // A std::string, because one input holds a zero byte: its length is given as 5 so that the "x"
    // after the zero still counts.
    std::string in;
    const char* out;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\t\r\b\f", R"("\n\t\r\b\f")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"Е ђ š €", "\"Е ђ š €\""},                         // Cyrillic and others unescaped
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},        // 4-byte sequence kept
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"a\xff" "b", R"("a\ufffdb")"},                      // stray byte
      {"\xC3", R"("\ufffd")"},                             // truncated sequence
      {"\xE2\x82" "x", R"("\ufffd\ufffdx")"},              // each byte replaced
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                   // overlong form
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},         // encoded surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    std::string out;
    appendJsonString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

// The ordered document keeps "z" before "a". Empty arrays and objects stay on one line even when
// indented, and no line feed follows the last bracket.
TEST(JsonWrite, Layouts) {
  auto doc = nlohmann::ordered_json::parse(R"({"z":1,"a":[],"o":{},"l":[1,"x",{"k":null}],"t":true})");
  EXPECT_EQ(*writeJson(doc, JsonLayout::Compact), R"({"z":1,"a":[],"o":{},"l":[1,"x",{"k":null}],"t":true})");
  EXPECT_EQ(*writeJson(doc, JsonLayout::Indented),
            "{\n"
            "  \"z\": 1,\n"
            "  \"a\": [],\n"
            "  \"o\": {},\n"
            "  \"l\": [\n"
            "    1,\n"
            "    \"x\",\n"
            "    {\n"
            "      \"k\": null\n"
            "    }\n"
            "  ],\n"
            "  \"t\": true\n"
            "}");
  EXPECT_EQ(*writeJson(nlohmann::ordered_json(), JsonLayout::Indented), "null");
  EXPECT_EQ(*writeJson(nlohmann::ordered_json::array(), JsonLayout::Indented), "[]");
}

// nlohmann::json keeps its members sorted by key bytes: "B" (0x42), "a" (0x61), "b" (0x62), "n"
// (0x6e), then 0xC3. The two integers sit at the ends of the 64-bit ranges and would lose digits
// if they passed through a double.
TEST(JsonWrite, FreeFormObjectsInByteOrderAndLargeIntegers) {
  nlohmann::json doc;
  doc["b"] = 1;
  doc["B"] = 2;
  doc["\xC3\xA9"] = 3;  // é sorts after ASCII
  doc["a"] = 18446744073709551615ULL;
  // Written as a subtraction because 9223372036854775808 does not fit a long long, and the minus
  // sign is not part of the literal.
  doc["n"] = -9223372036854775807LL - 1;
  EXPECT_EQ(*writeJson(doc, JsonLayout::Compact),
            "{\"B\":2,\"a\":18446744073709551615,\"b\":1,\"n\":-9223372036854775808,\"\xC3\xA9\":3}");
}

// Within an object each key is followed by one value, which may be a whole document. That document
// takes over the current depth, so "x" is indented by four spaces, and it comes sorted, "x" before
// "y", since it was parsed into nlohmann::json.
TEST(JsonWriter, StreamsRecords) {
  JsonWriter w(JsonLayout::Indented);
  w.beginObject();
  w.key("files_processed");
  w.integer(3);
  w.key("free");
  w.value(nlohmann::json::parse(R"({"y":[1.5],"x":"<"})"));
  w.key("list");
  w.beginArray();
  w.endArray();
  w.endObject();
  EXPECT_EQ(*w.finish(),
            "{\n  \"files_processed\": 3,\n  \"free\": {\n    \"x\": \"\\u003c\",\n    \"y\": [\n      1.5\n    ]\n"
            "  },\n  \"list\": []\n}");
}

// White space may surround the value and nothing else may. A number too large for a double, such
// as 1e400, fails the read instead of becoming infinity.
TEST(JsonParse, ExactlyOneValue) {
  const struct {
    const char* body;
    bool ok;
  } cases[] = {
      {"", false},           {"   ", false},         {"not json", false},     {"{} {}", false},
      {"{}x", false},        {"1 2", false},         {"{\"a\":}", false},     {"1e400", false},
      {"-1e400", false},     {"01", false},          {"1.", false},           {".5", false},
      {"+1", false},         {"1e", false},          {"-", false},            {"tru", false},
      {"nulll", false},      {"[1,]", false},        {"{\"a\":1,}", false},   {"{'a':1}", false},
      {"{\"a\" 1}", false},  {"\"a\tb\"", false},    {"\"\\x\"", false},      {"\"\\u12\"", false},
      {"\"open", false},     {"[1", false},          {"\xEF\xBB\xBF{}", false},  // no byte-order mark
      {" {\"a\":1} \n", true}, {"null", true},       {"[1,2]", true},         {"\"s\"", true},
      {"-0.5e-3", true},     {"1E+2", true},         {"[true,false,null]", true},
  };
  for (const auto& c : cases) {
    auto j = parseJson(c.body);
    EXPECT_EQ(j.has_value(), c.ok) << c.body;
    if (!j) {
      EXPECT_FALSE(j.error().text.empty());
    }
  }
}

// Integers stay exact up to 18446744073709551615; one more becomes a double, written back as
// 18446744073709552000. A fraction point makes 1.0 a float although it is written as "1". Unlike
// 1e400, the tiny 1e-400 is accepted and reads as 0.
TEST(JsonParse, NumbersKeepTheirKind) {
  auto j = parseJson(R"([9223372036854775807, -9223372036854775808, 18446744073709551615,
                         18446744073709551616, 1.0, 1e-400, -0.17])");
  ASSERT_TRUE(j.has_value()) << j.error().text;
  EXPECT_TRUE((*j)[0].is_number_integer() && (*j)[0] == INT64_MAX);
  EXPECT_TRUE((*j)[1] == INT64_MIN);
  EXPECT_TRUE((*j)[2].is_number_unsigned() && (*j)[2] == UINT64_MAX);
  EXPECT_TRUE((*j)[3].is_number_float());
  EXPECT_TRUE((*j)[4].is_number_float());
  EXPECT_EQ((*j)[5].get<double>(), 0.0);
  EXPECT_EQ(*writeJson(*j, JsonLayout::Compact),
            "[9223372036854775807,-9223372036854775808,18446744073709551615,18446744073709552000,1,0,-0.17]");
}

// A valid pair is joined: d83d and de00 give U+1F600, four bytes in UTF-8. A surrogate without its
// partner becomes U+FFFD (EF BF BD), and what follows it is kept, as the "x" and the "A" show.
TEST(JsonParse, StringEscapes) {
  const struct {
    const char* body;
    std::string text;
  } cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0415\u0026")", "Е&"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},  // surrogate pair
      {R"("\ud83dx")", "\xEF\xBF\xBDx"},          // lone high surrogate
      {R"("\ude00")", "\xEF\xBF\xBD"},            // lone low surrogate
      {R"("\ud83d\u0041")", "\xEF\xBF\xBD" "A"},  // high surrogate then a plain escape
      {"\"\xD0\x95\"", "Е"},
  };
  for (const auto& c : cases) {
    auto j = parseJson(c.body);
    ASSERT_TRUE(j.has_value()) << c.body << ": " << j.error().text;
    EXPECT_EQ(j->get<std::string>(), c.text) << c.body;
  }
}

// In the ordered form the repeated "z" keeps its first place but takes its last value.
TEST(JsonParse, RepeatedMemberLastWins) {
  EXPECT_EQ((*parseJson(R"({"a":1,"a":2})"))["a"], 2);
  auto ordered = parseOrderedJson(R"({"z":1,"a":2,"z":3})");
  EXPECT_EQ(*writeJson(*ordered, JsonLayout::Compact), R"({"z":3,"a":2})");
}

// Replacement applies only inside a string; the same byte where a value should start fails the
// read.
TEST(JsonParse, InvalidUtf8InStringsReadsAsReplacement) {
  auto j = parseJson("{\"name\":\"a\xff" "b\"}");
  ASSERT_TRUE(j.has_value()) << j.error().text;
  EXPECT_EQ((*j)["name"], "a\xEF\xBF\xBD" "b");
  EXPECT_FALSE(parseJson("\xff").has_value());
}

TEST(JsonParse, RejectsExcessiveNesting) {
  // Device answers are read on the pipeline's small-stack threads (256 KiB,
  // more in the sanitizer builds, as the agent's RunSet gives them): a hostile
  // nesting depth must fail the read, not overflow that stack.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr size_t kRunStack = 4 * 1024 * 1024;
#else
  constexpr size_t kRunStack = 256 * 1024;
#endif
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  bool results[4] = {};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // std::thread offers no way to choose the stack size, hence the pthread calls.
  pthread_attr_setstacksize(&attr, kRunStack);
  pthread_t t;
  // pthread_create takes a plain function and one pointer, so the capturing lambda travels inside
  // a struct. It lives on this test's stack, which is sound because the thread is joined before
  // the test goes on.
  struct Job {
    std::function<void()> fn;
  } job{[&] {
    // The limit lies between these two: 512 levels are read, 513 are refused. At 100000 levels,
    // even three bytes of stack per level would exceed 256 KiB, so the depth has to be refused
    // early. The last input never closes its brackets.
    results[0] = parseJson(nested(512)).has_value();
    results[1] = parseJson(nested(513)).has_value();
    results[2] = parseJson(nested(100000)).has_value();
    results[3] = parseJson(std::string(1000000, '[')).has_value();
  }};
  ASSERT_EQ(pthread_create(&t, &attr, [](void* p) -> void* { static_cast<Job*>(p)->fn(); return nullptr; }, &job), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(results[0]);
  EXPECT_FALSE(results[1]);
  EXPECT_FALSE(results[2]);
  EXPECT_FALSE(results[3]);
  // Brackets inside strings do not count.
  EXPECT_TRUE(parseJson("\"" + std::string(20000, '[') + "\"").has_value());
}

}  // namespace
}  // namespace tesmora
