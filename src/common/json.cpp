#include "common/json.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace tesmora {

namespace {

constexpr std::size_t kMaxDepth = 10000;
constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the byte
// does not begin one (overlong forms, surrogates and values above U+10FFFF
// are invalid). Sets *codePoint for a valid sequence.
std::size_t utf8SequenceAt(std::string_view s, std::size_t i, char32_t* codePoint) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  std::size_t len;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 < 0x80) {
    *codePoint = b0;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char b = byte(i + k);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  *codePoint = cp;
  return len;
}

// The body with every byte that does not begin a valid UTF-8 sequence
// replaced by U+FFFD; untouched (no copy) when it is valid already.
std::string_view sanitizeUtf8(std::string_view body, std::string& storage) {
  std::size_t i = 0;
  char32_t cp;
  while (i < body.size()) {
    const std::size_t n = utf8SequenceAt(body, i, &cp);
    if (n == 0) break;
    i += n;
  }
  if (i == body.size()) return body;
  storage.assign(body.substr(0, i));
  while (i < body.size()) {
    const std::size_t n = utf8SequenceAt(body, i, &cp);
    if (n == 0) {
      storage += "\xEF\xBF\xBD";
      ++i;
    } else {
      storage.append(body.substr(i, n));
      i += n;
    }
  }
  return storage;
}

// Deep nesting would exhaust the stack of whoever walks the value later.
bool nestingTooDeep(std::string_view body) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

template <class J>
Result<J> parseAs(std::string_view body) {
  if (nestingTooDeep(body)) return fail("JSON nesting exceeds " + std::to_string(kMaxDepth) + " levels");
  std::string storage;
  const std::string_view text = sanitizeUtf8(body, storage);
  try {
    return J::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      char32_t cp;
      const std::size_t n = utf8SequenceAt(text, i, &cp);
      if (n == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        if (cp == 0x2028) out += "\\u2028";
        else if (cp == 0x2029) out += "\\u2029";
        else out.append(text.substr(i, n));
        i += n;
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
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

bool appendJsonNumber(std::string& out, double value) {
  if (!std::isfinite(value)) return false;
  if (value == 0) {  // -0 as well
    out += '0';
    return true;
  }
  // Shortest round-trip digits in scientific form: "-d.ddde+XX".
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t ePos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, ePos)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::from_chars(sci.data() + ePos + 1 + (sci[ePos + 1] == '+'), sci.data() + sci.size(), exponent);
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;  // position of the decimal point
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, 0, static_cast<std::size_t>(n));
    out += '.';
    out.append(digits, static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += n - 1 >= 0 ? '+' : '-';
    out += std::to_string(std::abs(n - 1));
  }
  return true;
}

void JsonWriter::newline() {
  if (layout_ == JsonLayout::Indented) {
    out_ += '\n';
    out_.append(2 * counts_.size(), ' ');
  }
}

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

void JsonWriter::key(std::string_view name) {
  if (counts_.back()++ > 0) out_ += ',';
  newline();
  appendJsonString(out_, name);
  out_ += layout_ == JsonLayout::Indented ? ": " : ":";
  afterKey_ = true;
}

void JsonWriter::beginObject() {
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
    if (error_.empty()) error_ = "unsupported value: " + std::string(std::isnan(value) ? "NaN" : value > 0 ? "+Inf" : "-Inf");
    out_ += "null";
  }
}

void JsonWriter::integer(int64_t value) {
  beforeValue();
  out_ += std::to_string(value);
}

void JsonWriter::unsignedInteger(uint64_t value) {
  beforeValue();
  out_ += std::to_string(value);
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

Result<nlohmann::json> parseJson(std::string_view body) { return parseAs<nlohmann::json>(body); }

Result<nlohmann::ordered_json> parseOrderedJson(std::string_view body) {
  return parseAs<nlohmann::ordered_json>(body);
}

}  // namespace tesmora
