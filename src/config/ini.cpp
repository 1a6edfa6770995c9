#include "config/ini.h"

#include <charconv>
#include <cstdlib>
#include <limits>

#include "common/files.h"

namespace tesmora {

namespace {

constexpr std::string_view kBlanks = " \t\r\n\v\f";
constexpr std::string_view kDelimiters = "=:";
constexpr std::string_view kCommentMarks = ";#";
constexpr std::string_view kTripleQuote = "\"\"\"";
constexpr int kMaxReferenceRounds = 99;
// config.ini is a few KB; anything far larger is a mistake (or /dev/zero).
constexpr size_t kMaxFileSize = 1024 * 1024;
// A value that doubles itself in every round would otherwise grow to 2^99.
constexpr size_t kMaxExpandedValue = 64 * 1024;

std::string_view trimLeft(std::string_view s) {
  size_t i = s.find_first_not_of(kBlanks);
  return i == std::string_view::npos ? std::string_view{} : s.substr(i);
}

std::string_view trim(std::string_view s) {
  s = trimLeft(s);
  size_t j = s.find_last_not_of(kBlanks);
  return j == std::string_view::npos ? std::string_view{} : s.substr(0, j + 1);
}

// The offending line in error texts, without its line end.
std::string shown(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return std::string(line);
}

// The comment that starts at the first ';' or '#' of the text, if any.
std::optional<std::string> commentIn(std::string_view rest) {
  size_t i = rest.find_first_of(kCommentMarks);
  if (i == std::string_view::npos) return std::nullopt;
  return std::string(trim(rest.substr(i)));
}

// A pair of q around a text that holds q nowhere else.
bool surroundedBy(std::string_view s, char q) {
  return s.size() >= 2 && s.front() == q && s.back() == q && s.find(q, 1) == s.size() - 1;
}

// Splits text into lines at '\n'; a final line end adds no empty line.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

}  // namespace

// Reads lines one after another; quoted and continued values consume the
// lines they span.
class IniParser {
 public:
  explicit IniParser(std::string_view text) : lines_(splitLines(text)) {}

  Result<IniFile> run() {
    IniFile file;
    std::string section;  // "" until the first header
    std::vector<std::string> pending;
    for (; next_ < lines_.size();) {
      const int lineNumber = static_cast<int>(next_) + 1;
      std::string_view line = trimLeft(lines_[next_++]);
      if (line.empty()) continue;
      if (kCommentMarks.find(line.front()) != std::string_view::npos) {
        pending.emplace_back(trim(line));
        continue;
      }
      if (line.front() == '[') {
        size_t close = line.rfind(']');
        if (close == std::string_view::npos) return fail("unclosed section: " + shown(line));
        section = std::string(line.substr(1, close - 1));
        if (auto c = commentIn(line.substr(close + 1))) pending.push_back(*c);
        file.addSectionComments(section, std::move(pending), lineNumber);
        pending.clear();
        continue;
      }
      auto name = keyName(line);
      if (!name) return fail(name.error());
      std::optional<std::string> inline_comment;
      bool quoted = false;
      auto value = readValue(name->second, line, inline_comment, quoted);
      if (!value) return fail(value.error());
      if (inline_comment) pending.push_back(std::move(*inline_comment));
      file.addKey(section, std::move(name->first), std::move(*value), std::move(pending), quoted, lineNumber);
      pending.clear();
    }
    file.addTrailingComments(std::move(pending));
    return file;
  }

 private:
  // The key name and the text after its delimiter. A name may be written
  // between quotes (as the writer does for names holding '=' ':' or quotes);
  // otherwise it ends at the first '=' or ':'.
  Result<std::pair<std::string, std::string_view>> keyName(std::string_view line) {
    if (line.front() == '"' || line.front() == '`') {
      std::string_view q = line.front() == '`'                                  ? std::string_view("`")
                           : line.size() > 6 && line.starts_with(kTripleQuote) ? kTripleQuote
                                                                                : std::string_view("\"");
      size_t close = line.find(q, q.size());
      if (close != std::string_view::npos) {
        size_t delim = line.find_first_of(kDelimiters, close + q.size());
        std::string_view name = trim(line.substr(q.size(), close - q.size()));
        if (delim != std::string_view::npos && !name.empty()) return std::pair{std::string(name), line.substr(delim + 1)};
      }
    }
    size_t delim = line.find_first_of(kDelimiters);
    if (delim == std::string_view::npos) return fail("key-value delimiter not found: " + shown(line));
    if (delim == 0) return fail("empty key name: " + shown(line));
    return std::pair{std::string(trim(line.substr(0, delim))), line.substr(delim + 1)};
  }

  Result<std::string> readValue(std::string_view raw, std::string_view line,
                                std::optional<std::string>& comment, bool& quoted) {
    std::string_view v = trimLeft(raw);
    if (v.empty()) return std::string();

    std::string_view q = v.starts_with(kTripleQuote) ? kTripleQuote
                         : v.front() == '`'          ? std::string_view("`")
                                                     : std::string_view();
    quoted = !q.empty();
    if (quoted) return readQuoted(v.substr(q.size()), q, line, comment);

    v = trim(v);
    if (v.back() == '\\') return readContinued(v.substr(0, v.size() - 1));

    size_t cut = v.find_first_of(kCommentMarks);
    if (cut != std::string_view::npos) {
      comment = std::string(trim(v.substr(cut)));
      v = trim(v.substr(0, cut));
    }
    if (surroundedBy(v, '\'') || surroundedBy(v, '"')) v = v.substr(1, v.size() - 2);
    return std::string(v);
  }

  // Literal text up to the last closing quote of the line, running on over
  // the following lines (joined with line breaks) until one holds it.
  Result<std::string> readQuoted(std::string_view rest, std::string_view q, std::string_view line,
                                 std::optional<std::string>& comment) {
    std::string value;
    for (;;) {
      size_t close = rest.rfind(q);
      if (close != std::string_view::npos) {
        value.append(rest.substr(0, close));
        comment = commentIn(rest.substr(close + q.size()));
        return value;
      }
      value.append(rest);
      if (next_ >= lines_.size()) return fail("missing closing quote: " + shown(line));
      value.push_back('\n');
      rest = lines_[next_++];
    }
  }

  // A trailing backslash joins the next line, trimmed; an empty line ends it.
  std::string readContinued(std::string_view first) {
    std::string value(first);
    while (next_ < lines_.size()) {
      std::string_view more = trim(lines_[next_++]);
      if (more.empty()) break;
      value.append(more);
      if (value.back() != '\\') break;
      value.pop_back();
    }
    return value;
  }

  std::vector<std::string_view> lines_;
  size_t next_ = 0;
};

namespace {

void appendRendered(std::string& out, const std::vector<std::string>& comments) {
  for (const auto& c : comments) {
    out += c.front();
    out += ' ';
    out.append(trim(std::string_view(c).substr(1)));
    out += '\n';
  }
}

size_t charCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char ch : s) n += (ch & 0xC0) != 0x80;
  return n;
}

std::string quoteKeyName(std::string_view name) {
  // A backquote inside needs the triple quote, whatever else the name holds.
  if (name.find('`') != std::string_view::npos) return std::string(kTripleQuote) + std::string(name) + std::string(kTripleQuote);
  // A leading byte order mark would be dropped as the file's own when the key
  // comes first.
  if (name.find_first_of("\"=:") != std::string_view::npos || name.starts_with("\xEF\xBB\xBF") ||
      (!name.empty() && std::string_view("[;#").find(name.front()) != std::string_view::npos)) {
    return "`" + std::string(name) + "`";
  }
  return std::string(name);
}

// %(name)s at or after from: the position and the name, if any.
std::optional<std::pair<size_t, std::string_view>> findReference(std::string_view v) {
  for (size_t at = v.find("%("); at != std::string_view::npos; at = v.find("%(", at + 1)) {
    size_t close = v.find(')', at + 2);
    if (close == std::string_view::npos) return std::nullopt;
    if (close > at + 2 && close + 1 < v.size() && v[close + 1] == 's') {
      return std::pair{at, v.substr(at + 2, close - at - 2)};
    }
  }
  return std::nullopt;
}

// Replaces every what by with, unless the result would be longer than max
// (then s is left as it was and false returned).
bool replaceAll(std::string& s, std::string_view what, std::string_view with, size_t max) {
  size_t count = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size())) ++count;
  if (with.size() > what.size() && s.size() + count * (with.size() - what.size()) > max) return false;
  std::string out;
  out.reserve(s.size() + count * with.size());
  size_t from = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, from)) {
    out.append(s, from, at - from);
    out.append(with);
    from = at + what.size();
  }
  out.append(s, from);
  s = std::move(out);
  return true;
}

// The reader ends a quoted value at the last quote q of the first line that
// holds one, so only the value's last line may hold q.
bool fitsBetween(std::string_view value, std::string_view q) {
  size_t lastBreak = value.rfind('\n');
  return lastBreak == std::string_view::npos || value.substr(0, lastBreak).find(q) == std::string_view::npos;
}

}  // namespace

const IniKey* IniSection::find(std::string_view key) const {
  for (const auto& k : keys) {
    if (k.name == key) return &k;
  }
  return nullptr;
}

Result<IniFile> IniFile::parse(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return IniParser(text).run();
}

Result<IniFile> IniFile::load(const std::string& path) {
  auto text = readRegularFile(path, kMaxFileSize);
  if (!text) return fail(text.error());
  return parse(*text);
}

const IniSection* IniFile::section(std::string_view name) const {
  for (const auto& s : sections_) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

IniSection& IniFile::sectionFor(std::string_view name) {
  for (auto& s : sections_) {
    if (s.name == name) return s;
  }
  sections_.push_back(IniSection{std::string(name), {}, {}, 0});
  return sections_.back();
}

void IniFile::addSectionComments(std::string_view section, std::vector<std::string> comments, int line) {
  auto& s = sectionFor(section);
  if (s.line == 0) s.line = line;
  s.comments.insert(s.comments.end(), std::make_move_iterator(comments.begin()),
                    std::make_move_iterator(comments.end()));
}

void IniFile::addKey(std::string_view section, std::string name, std::string value,
                     std::vector<std::string> comments, bool literal, int line) {
  auto& s = sectionFor(section);
  for (auto& k : s.keys) {
    if (k.name == name) {
      k.value = std::move(value);
      k.comments = std::move(comments);
      k.literal = literal;
      k.line = line;
      return;
    }
  }
  s.keys.push_back(IniKey{std::move(name), std::move(value), std::move(comments), literal, line});
}

void IniFile::addTrailingComments(std::vector<std::string> comments) { trailingComments_ = std::move(comments); }

Result<std::string> IniFile::get(std::string_view sectionName, std::string_view keyName) const {
  const IniSection* s = section(sectionName);
  const IniKey* key = s ? s->find(keyName) : nullptr;
  if (!key) return std::string();
  std::string value = key->value;
  if (key->literal) return value;
  for (int round = 0; round < kMaxReferenceRounds; ++round) {
    auto ref = findReference(value);
    if (!ref) break;
    const IniKey* target = s->find(ref->second);
    if (!target || target == key) target = sections_.front().find(ref->second);
    if (!target) break;
    std::string pattern = "%(" + std::string(ref->second) + ")s";
    if (!replaceAll(value, pattern, target->value, kMaxExpandedValue)) {
      return fail("value of " + std::string(keyName) + " in [" + std::string(sectionName) +
                  "] is longer than 64 KiB after %(name)s references are replaced");
    }
  }
  return value;
}

std::vector<std::string> IniFile::keyNames(std::string_view sectionName) const {
  std::vector<std::string> names;
  if (const IniSection* s = section(sectionName)) {
    for (const auto& k : s->keys) names.push_back(k.name);
  }
  return names;
}

void IniFile::set(std::string_view sectionName, std::string_view key, std::string value) {
  auto& s = sectionFor(sectionName);
  for (auto& k : s.keys) {
    if (k.name == key) {
      k.value = std::move(value);
      k.literal = true;
      return;
    }
  }
  s.keys.push_back(IniKey{std::string(key), std::move(value), {}, true, 0});
}

std::string IniFile::render() const {
  std::string out;
  bool first = true;
  for (const auto& s : sections_) {
    bool top = &s == &sections_.front();
    if (top && s.keys.empty() && s.comments.empty()) continue;
    if (!first) out += '\n';
    first = false;
    appendRendered(out, s.comments);
    if (!top) out += "[" + s.name + "]\n";
    size_t width = 0;
    for (const auto& k : s.keys) width = std::max(width, charCount(quoteKeyName(k.name)));
    for (const auto& k : s.keys) {
      appendRendered(out, k.comments);
      std::string name = quoteKeyName(k.name);
      out += name;
      out.append(width - charCount(name), ' ');
      out += " = ";
      out += quoteIniValue(k.value, k.literal);
      out += '\n';
    }
  }
  appendRendered(out, trailingComments_);
  return out;
}

VoidResult IniFile::save(const std::string& path) const {
  // What the operator typed must come back as typed: each value is read back
  // from its written form before anything is written.
  for (const auto& s : sections_) {
    for (const auto& k : s.keys) {
      auto back = parse("k = " + quoteIniValue(k.value, k.literal) + "\n");
      const IniKey* read = back ? back->sections_.front().find("k") : nullptr;
      if (!read || read->value != k.value || (k.literal && !read->literal && k.value.find("%(") != std::string::npos)) {
        return fail("cannot write " + k.name + " in [" + s.name + "] so that it reads back unchanged");
      }
    }
  }
  return writeFileAtomic(path, render(), 0600);
}

std::string quoteIniValue(std::string_view value, bool literal) {
  auto wrap = [&](std::string_view open, std::string_view close) {
    return std::string(open) + std::string(value) + std::string(close);
  };
  if (value.find_first_of("\n`") != std::string_view::npos) {
    return fitsBetween(value, kTripleQuote) || !fitsBetween(value, "`") ? wrap(kTripleQuote, kTripleQuote)
                                                                          : wrap("`", "`");
  }
  // Quoted values are literal: a reference written by the operator's hand
  // stays a reference, a "%(" in a value that was set stays text.
  const bool reference = literal && value.find("%(") != std::string_view::npos;
  if (reference || value.find_first_of(kCommentMarks) != std::string_view::npos) return wrap("`", "`");
  bool padded = !value.empty() && trim(value).size() != value.size();
  if (padded && value.find('"') == std::string_view::npos) return wrap("\"", "\"");
  // Texts the reader would otherwise change: padded ones holding a double
  // quote, a trailing backslash (continuation), an opening triple quote, or a
  // pair of quotes around the whole value.
  if (padded || value.ends_with('\\') || value.starts_with(kTripleQuote) || surroundedBy(value, '\'') ||
      surroundedBy(value, '"')) {
    return wrap("`", "`");
  }
  return std::string(value);
}

std::optional<int64_t> parseIniInt(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;  // a base prefix counts as a digit before an underscore
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      prefixed = true;
      s.remove_prefix(2);
    }
  }
  if (!prefixed && s.size() > 1 && s[0] == '0') base = 8;

  std::string digits;
  bool lastWasDigit = prefixed;
  bool lastWasUnderscore = false;
  for (char c : s) {
    if (c == '_') {
      if (!lastWasDigit) return std::nullopt;
      lastWasDigit = false;
      lastWasUnderscore = true;
      continue;
    }
    digits += c;
    lastWasDigit = true;
    lastWasUnderscore = false;
  }
  if (digits.empty() || lastWasUnderscore) return std::nullopt;

  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

std::optional<bool> parseIniBool(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True", "y",
                                               "yes", "YES", "Yes", "on", "ON", "On"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False", "n",
                                                "no", "NO", "No", "off", "OFF", "Off"};
  for (auto w : kTrue) {
    if (text == w) return true;
  }
  for (auto w : kFalse) {
    if (text == w) return false;
  }
  return std::nullopt;
}

std::optional<double> parseIniDecimal(std::string_view text) {
  // Checked by hand first: from_chars would also take "inf", "nan" and hex.
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  size_t mantissaDigits = 0;
  auto digitsFrom = [&](size_t& at) {
    size_t n = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at, ++n;
    return n;
  };
  mantissaDigits += digitsFrom(i);
  if (i < text.size() && text[i] == '.') {
    ++i;
    mantissaDigits += digitsFrom(i);
  }
  if (mantissaDigits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digitsFrom(i) == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;

  std::string_view body = text.front() == '+' ? text.substr(1) : text;
  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return value;
}

}  // namespace tesmora
