// The JSON writer (and a strict reader) whose output layout other programs
// read: the device, the ERP's tools and whoever looks at status.json.
//
// Layouts: Indented puts each member on its own line, two spaces per level,
// one space after each colon, closing brackets on their own line, empty
// containers as [] and {}; Compact has no whitespace at all. No newline
// follows the document in either layout.
//
// Strings: "<", ">", "&" as \u003c \u003e \u0026, U+2028/U+2029 escaped,
// each byte that does not begin a valid UTF-8 sequence as \ufffd, control
// characters as \n \t \r \b \f or \u00XX, '"' and '\' escaped, everything
// else (Cyrillic included) written as UTF-8.
//
// Numbers: integers plain; doubles in the shortest form that reads back to the
// same value, without exponent from 1e-6 up to below 1e21 (100, 0.17,
// 123456789.123), otherwise like 1e+21, 1e-7, 1.5e+300; -0 as 0. A NaN or an
// infinity cannot be written: the write fails.
//
// Free-form objects (nlohmann::json) are written with their members in
// ascending byte order of their names; ordered_json keeps its own order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace tesmora {

enum class JsonLayout { Indented, Compact };

// Writes a whole document. Fails on a non-finite number (or a binary value).
Result<std::string> writeJson(const nlohmann::ordered_json& value, JsonLayout layout);
Result<std::string> writeJson(const nlohmann::json& value, JsonLayout layout);

// Reads exactly one JSON value (white space around it allowed). An empty
// body, text that is not JSON, a second value after the first, a number
// too large for a double, or nesting deeper than 512 levels fails.
// Inside strings, bytes that are not valid UTF-8 and lone surrogate escapes
// read as U+FFFD. Integers stay integers (int64, else uint64, else double);
// of a repeated member name the last value wins.
Result<nlohmann::json> parseJson(std::string_view body);
Result<nlohmann::ordered_json> parseOrderedJson(std::string_view body);

// Appends one JSON string literal (quotes included) with the escapes above.
void appendJsonString(std::string& out, std::string_view text);

// Appends a double in the ECMAScript form; false (and nothing appended) for
// NaN or an infinity.
bool appendJsonNumber(std::string& out, double value);

// A streaming writer for records: callers emit keys and values in order and
// the writer handles separators and indentation.
class JsonWriter {
 public:
  explicit JsonWriter(JsonLayout layout) : layout_(layout) { out_.reserve(1024); }

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view name);  // the next value belongs to this key

  void string(std::string_view text);
  void number(double value);  // a non-finite value makes finish() fail
  void integer(int64_t value);
  void unsignedInteger(uint64_t value);
  void boolean(bool value);
  void null();
  void value(const nlohmann::json& value);
  void value(const nlohmann::ordered_json& value);

  // The document written so far; fails when a non-finite number or a value
  // that JSON cannot hold was given.
  Result<std::string> finish();

 private:
  template <class J>
  void writeValue(const J& value);
  void beforeValue();
  void newline();

  JsonLayout layout_;
  std::string out_;
  std::vector<int> counts_;  // members written per open container
  bool afterKey_ = false;
  std::string error_;
};

}  // namespace tesmora
