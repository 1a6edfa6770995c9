/*
 * Turns JSON text into nlohmann values and back. Reading builds a Reader over the text, whose
 * methods move one shared cursor and give up at the first error; document() turns that error into
 * a failed Result. Writing goes through JsonWriter, which appends to one string and works out
 * commas and indentation from a stack of member counts and a flag set by key(). Whole trees are
 * written by walking them through the same streaming calls. A value that cannot be written is
 * remembered, not reported at once, so finish() must come last, and its result must be checked.
 */
#include "common/json.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "common/utf8.h"

namespace tesmora {

namespace {

// Device answers are a few levels deep; the limit keeps a hostile answer from
// exhausting the small stacks of the pipeline's threads.
constexpr std::size_t kMaxDepth = 512;
constexpr char kHex[] = "0123456789abcdef";

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// A strict recursive-descent reader for exactly one JSON value. Inside
// strings, bytes that are not valid UTF-8 and lone surrogate escapes read as
// U+FFFD (the device is not trusted to send clean text).
template <class J>
class Reader {
 public:
  // Keeps pointers into the caller's bytes and copies nothing, so the text must outlive the
  // reader. It need not end in a null byte, which is why the cursor is compared with end_ before
  // it is read.
  explicit Reader(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  Result<J> document() {
    J out;
    if (!value(out)) return fail(error_);
    skipSpace();
    if (p_ != end_) {
      syntaxError("after top-level value");
      return fail(error_);
    }
    return out;
  }

 private:
  // Returns false so that callers can fail in one statement. The offset is a zero-based byte
  // count: "[1 2]" gives "invalid character '2' after array element at offset 3". At the end of
  // the input the context is not used.
  bool syntaxError(std::string_view context) {
    if (p_ >= end_) {
      error_ = "unexpected end of JSON input";
    } else {
      const unsigned char c = static_cast<unsigned char>(*p_);
      // A byte outside printable ASCII is shown in hex, a line feed as \x0a, so the message stays
      // one line of plain ASCII whatever the input holds.
      std::string shown = c >= 0x20 && c < 0x7F ? std::string(1, static_cast<char>(c)) : "\\x" + std::string{kHex[c >> 4], kHex[c & 0xF]};
      error_ = "invalid character '" + shown + "' " + std::string(context) + " at offset " +
               std::to_string(p_ - begin_);
    }
    return false;
  }

  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // The first byte after white space decides the type. On success the cursor stands just past the
  // value; what may follow is for the caller to check.
  bool value(J& out) {
    skipSpace();
    if (p_ == end_) return syntaxError("");
    switch (*p_) {
      case '{': return object(out);
      case '[': return array(out);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't': return literal("true", out, J(true));
      case 'f': return literal("false", out, J(false));
      case 'n': return literal("null", out, J(nullptr));
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return number(out);
        return syntaxError("looking for beginning of value");
    }
  }

  // The cursor stops on the first byte that differs, so the error names that byte. "truex" passes
  // here, and its x is then refused by whoever asked for the value.
  bool literal(std::string_view word, J& out, J literalValue) {
    for (char expected : word) {
      if (p_ == end_ || *p_ != expected) return syntaxError("in literal");
      ++p_;
    }
    out = std::move(literalValue);
    return true;
  }

  // Counts the containers open at this moment: the 512th level is accepted, the 513th refused.
  // Each successful return of object() and array() must lower the count again, or siblings would
  // add up as if nested. Error returns need not, since the whole read ends there.
  bool enter() {
    if (++depth_ > kMaxDepth) {
      error_ = "exceeded max depth of " + std::to_string(kMaxDepth);
      return false;
    }
    return true;
  }

  bool object(J& out) {
    if (!enter()) return false;
    ++p_;
    out = J::object();
    auto& members = out.template get_ref<typename J::object_t&>();
    skipSpace();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      --depth_;
      return true;
    }
    // After a comma the loop demands another name, so {"a":1,} fails at the closing brace.
    for (;;) {
      skipSpace();
      if (p_ == end_ || *p_ != '"') return syntaxError("looking for beginning of object key string");
      std::string name;
      if (!string(name)) return false;
      skipSpace();
      if (p_ == end_ || *p_ != ':') return syntaxError("after object key");
      ++p_;
      J member;
      if (!value(member)) return false;
      // In an ordered_json the repeated name keeps its first place: {"a":1,"b":2,"a":3} reads as
      // a=3, b=2.
      members[std::move(name)] = std::move(member);  // a repeated name: the last one wins
      skipSpace();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        continue;
      }
      if (p_ < end_ && *p_ == '}') {
        ++p_;
        --depth_;
        return true;
      }
      return syntaxError("after object key:value pair");
    }
  }

  bool array(J& out) {
    if (!enter()) return false;
    ++p_;
    out = J::array();
    auto& elements = out.template get_ref<typename J::array_t&>();
    skipSpace();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      --depth_;
      return true;
    }
    for (;;) {
      // The element is created in place and parsed into directly. The reference stays valid during
      // the nested call, because this vector grows only here.
      elements.emplace_back();
      if (!value(elements.back())) return false;
      skipSpace();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        continue;
      }
      if (p_ < end_ && *p_ == ']') {
        ++p_;
        --depth_;
        return true;
      }
      return syntaxError("after array element");
    }
  }

  // Moves the cursor only when all four digits are good, and sets no error text itself, so a
  // caller may try it and go back.
  bool hex4(char32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = p_[i];
      int digit;
      if (c >= '0' && c <= '9') digit = c - '0';
      else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      else return false;
      out = (out << 4) | static_cast<char32_t>(digit);
    }
    p_ += 4;
    return true;
  }

  bool string(std::string& out) {
    ++p_;  // opening quote
    for (;;) {
      const char* run = p_;
      while (p_ < end_) {
        const unsigned char c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      out.append(run, p_);
      if (p_ == end_) return syntaxError("in string literal");
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      // Control characters must be escaped in JSON; a raw line feed or tab inside a string is an
      // error.
      if (c < 0x20) return syntaxError("in string literal");
      if (c >= 0x80) {
        char32_t cp;
        const std::string_view rest(p_, static_cast<std::size_t>(end_ - p_));
        const std::size_t n = utf8SequenceAt(rest, 0, &cp);
        // Only one byte is skipped, so each bad byte gives its own U+FFFD and a valid sequence
        // right after it is still found.
        if (n == 0) {
          out += kReplacement;
          ++p_;
        } else {
          out.append(p_, n);
          p_ += n;
        }
        continue;
      }
      // Backslash escape.
      ++p_;
      if (p_ == end_) return syntaxError("in string literal");
      switch (*p_++) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          char32_t cp;
          if (!hex4(cp)) return syntaxError("in \\u hexadecimal character escape");
          if (cp >= 0xD800 && cp <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            const char* save = p_;
            p_ += 2;
            char32_t low;
            if (hex4(low) && low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              p_ = save;  // read the next escape on its own
            }
          }
          // Still in the surrogate range means no partner was found, and UTF-8 has no form for
          // such a code point.
          if (cp >= 0xD800 && cp <= 0xDFFF) out += kReplacement;
          else appendUtf8(out, cp);
          break;
        }
        default:
          // Steps back onto the escape letter, so that the error shows it and not the byte after
          // it.
          --p_;
          return syntaxError("in string escape code");
      }
    }
  }

  // Checks the JSON grammar first and converts afterwards, because from_chars alone would accept
  // forms such as "01". Here the 0 ends the number and the 1 is refused by the caller.
  bool number(J& out) {
    const char* start = p_;
    bool integral = true;
    if (*p_ == '-') ++p_;
    if (p_ == end_) return syntaxError("in numeric literal");
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return syntaxError("in numeric literal");
    }
    if (p_ < end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return syntaxError("after decimal point in numeric literal");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return syntaxError("in exponent of numeric literal");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    // 9223372036854775807 fits int64, one more goes to uint64, and 18446744073709551616 falls
    // through to double. "1e2" is a double even though its value is whole.
    if (integral) {
      int64_t i;
      if (std::from_chars(start, p_, i).ec == std::errc()) {
        out = i;
        return true;
      }
      uint64_t u;
      if (*start != '-' && std::from_chars(start, p_, u).ec == std::errc()) {
        out = u;
        return true;
      }
    }
    double d = 0;
    const auto res = std::from_chars(start, p_, d);
    if (res.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow cannot be held.
      d = std::strtod(std::string(start, p_).c_str(), nullptr);
      if (!std::isfinite(d)) {
        error_ = "number " + std::string(start, p_) + " is out of range";
        return false;
      }
    }
    out = d;
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  std::size_t depth_ = 0;
  std::string error_;
};

template <class J>
Result<J> parseAs(std::string_view body) {
  try {
    return Reader<J>(body).document();
  } catch (const std::exception& e) {  // allocation failure
    return fail(std::string("json: ") + e.what());
  }
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    // Copy the run of bytes that need no escape in one go.
    const char* run = p;
    while (p < end) {
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') break;
      ++p;
    }
    out.append(run, p);
    if (p == end) break;
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      char32_t cp;
      const std::size_t n = utf8SequenceAt(std::string_view(p, static_cast<std::size_t>(end - p)), 0, &cp);
      if (n == 0) {
        // Written as an ASCII escape, one for each bad byte, so invalid input never makes the
        // write fail.
        out += "\\ufffd";
        ++p;
      } else {
        if (cp == 0x2028) out += "\\u2028";
        else if (cp == 0x2029) out += "\\u2029";
        else out.append(p, n);
        p += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: {
        const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escape, 6);
      }
    }
    ++p;
  }
  out += '"';
}

bool appendJsonNumber(std::string& out, double value) {
  if (!std::isfinite(value)) return false;
  if (value == 0) {  // -0 as well
    out += '0';
    return true;
  }
  char buf[64];
  // Whole numbers below 2^53 are exact: plain digits, no exponent.
  if (std::abs(value) < 9007199254740992.0 && value == std::trunc(value)) {
    const auto res = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(value));
    out.append(buf, res.ptr);
    return true;
  }
  // Shortest round-trip digits in scientific form: "-d.ddde+XX".
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  // The shortest form that reads back to the same double has at most 17 significant digits, so
  // they fit.
  char digits[24];
  int k = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[k++] = *p;
  }
  ++p;  // 'e'
  if (*p == '+') ++p;
  int exponent = 0;
  std::from_chars(p, res.ptr, exponent);
  // 123.45 arrives as "1.2345e+02": digits 12345, k = 5, n = 3, so the point goes after the third
  // digit.
  const int n = exponent + 1;  // position of the decimal point
  if (k <= n && n <= 21) {
    // Large whole numbers are filled up with zeros: 1e20 has k = 1 and n = 21, so 20 zeros follow.
    // 1e21 has n = 22 and takes the exponent form.
    out.append(digits, static_cast<std::size_t>(k));
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, static_cast<std::size_t>(n));
    out += '.';
    out.append(digits + n, static_cast<std::size_t>(k - n));
  } else if (-6 < n && n <= 0) {
    // 0.000001 has n = -5: five zeros, then the 1. 1e-7 has n = -6 and takes the exponent form.
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out.append(digits, static_cast<std::size_t>(k));
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits + 1, static_cast<std::size_t>(k - 1));
    }
    out += 'e';
    out += n - 1 >= 0 ? '+' : '-';
    // The exponent is written anew, because to_chars pads it to two digits: "1e-07" becomes 1e-7.
    const auto e = std::to_chars(buf, buf + sizeof buf, std::abs(n - 1));
    out.append(buf, e.ptr);
  }
  return true;
}

void JsonWriter::newline() {
  if (layout_ != JsonLayout::Indented) return;
  static constexpr std::string_view kSpaces =
      "\n                                                                ";
  // Two open containers give four spaces. The constant starts with the line feed, so width + 1
  // bytes of it hold both; the strict comparison keeps that within its size.
  std::size_t width = 2 * counts_.size();
  if (width < kSpaces.size()) {
    out_.append(kSpaces.data(), width + 1);
  } else {
    out_ += '\n';
    out_.append(width, ' ');
  }
}

// Every value passes here first. After a key, the comma, line and count are already done, so only
// the flag is cleared. In an array the element is counted and separated here; at top level nothing
// is written.
void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!counts_.empty()) {
    if (counts_.back()++ > 0) out_ += ',';
    newline();
  }
}

// Needs an open object: the count belongs to the innermost container, and back() on an empty stack
// is undefined.
void JsonWriter::key(std::string_view name) {
  if (counts_.back()++ > 0) out_ += ',';
  newline();
  appendJsonString(out_, name);
  out_ += layout_ == JsonLayout::Indented ? ": " : ":";
  afterKey_ = true;
}

void JsonWriter::beginObject() {
  // Must run before the push, since the comma in front of the bracket depends on the parent's
  // count.
  beforeValue();
  out_ += '{';
  counts_.push_back(0);
}

void JsonWriter::beginArray() {
  beforeValue();
  out_ += '[';
  counts_.push_back(0);
}

void JsonWriter::endObject() {
  const int n = counts_.back();
  // Popped before the new line, so the closing bracket is indented like its parent's members. With
  // no members there is no line break, which gives {}.
  counts_.pop_back();
  if (n > 0) newline();
  out_ += '}';
}

void JsonWriter::endArray() {
  const int n = counts_.back();
  counts_.pop_back();
  if (n > 0) newline();
  out_ += ']';
}

void JsonWriter::string(std::string_view text) {
  beforeValue();
  appendJsonString(out_, text);
}

void JsonWriter::number(double value) {
  beforeValue();
  if (!appendJsonNumber(out_, value)) {
    // The first error is kept. The null after it fills the value's place, so separators stay right
    // for the calls that follow, though finish() will fail.
    if (error_.empty()) error_ = "unsupported value: " + std::string(std::isnan(value) ? "NaN" : value > 0 ? "+Inf" : "-Inf");
    out_ += "null";
  }
}

void JsonWriter::integer(int64_t value) {
  beforeValue();
  // The longest int64, with its sign, and the longest uint64 both take 20 characters. to_chars
  // adds no terminator, so the returned end marks the length.
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

void JsonWriter::unsignedInteger(uint64_t value) {
  beforeValue();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

void JsonWriter::boolean(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
}

void JsonWriter::null() {
  beforeValue();
  out_ += "null";
}

template <class J>
void JsonWriter::writeValue(const J& value) {
  using T = nlohmann::detail::value_t;
  switch (value.type()) {
    case T::null: null(); break;
    case T::boolean: boolean(value.template get<bool>()); break;
    case T::number_integer: integer(value.template get<int64_t>()); break;
    case T::number_unsigned: unsignedInteger(value.template get<uint64_t>()); break;
    case T::number_float: number(value.template get<double>()); break;
    case T::string: string(value.template get_ref<const std::string&>()); break;
    case T::array:
      beginArray();
      for (const auto& element : value) writeValue(element);
      endArray();
      break;
    case T::object:
      beginObject();
      for (const auto& [name, member] : value.items()) {
        key(name);
        writeValue(member);
      }
      endObject();
      break;
    case T::binary:
    case T::discarded:
      if (error_.empty()) error_ = "unsupported JSON value";
      null();
      break;
  }
}

void JsonWriter::value(const nlohmann::json& value) { writeValue(value); }
void JsonWriter::value(const nlohmann::ordered_json& value) { writeValue(value); }

// Moves the text out, so call it once, after every container was closed; it closes none itself.
Result<std::string> JsonWriter::finish() {
  if (!error_.empty()) return fail("json: " + error_);
  return std::move(out_);
}

Result<std::string> writeJson(const nlohmann::ordered_json& value, JsonLayout layout) {
  JsonWriter writer(layout);
  writer.value(value);
  return writer.finish();
}

Result<std::string> writeJson(const nlohmann::json& value, JsonLayout layout) {
  JsonWriter writer(layout);
  writer.value(value);
  return writer.finish();
}

// Members end up sorted by name here; parseOrderedJson keeps the order of the text.
Result<nlohmann::json> parseJson(std::string_view body) { return parseAs<nlohmann::json>(body); }

Result<nlohmann::ordered_json> parseOrderedJson(std::string_view body) {
  return parseAs<nlohmann::ordered_json>(body);
}

}  // namespace tesmora
