// The INI dialect of config.ini: a reader that keeps sections, key order and
// comments, and a writer that renders a loaded file back in one canonical form
// (aligned "key = value" lines, comments as "; text" above what they describe).
//
// Reading rules in short: leading blanks and a UTF-8 BOM are ignored; lines
// starting with ';' or '#' are comments; "[name]" opens a section (name up to
// the last ']'); other lines are "name = value" or "name : value". A value may
// be `backquoted` or """triple-quoted""" (literal, may span lines), continued
// with a trailing backslash, cut at the first ';' or '#', and unwrapped from a
// pair of quotes. %(name)s refers to another key of the section or of the
// unnamed top part (key lines before the first header); a quoted value is
// literal and is not expanded, so any text can be written and read back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tesmora {

struct IniKey {
  std::string name;
  std::string value;                  // as read, before %(name)s references
  std::vector<std::string> comments;  // comment lines that belong above the key, marker included
  bool literal = false;               // quoted in the file, or set(): never expanded
  int line = 0;                       // where the key starts in the file (1 = first line); 0 when set()
};

struct IniSection {
  std::string name;  // "" is the unnamed top part
  std::vector<std::string> comments;
  std::vector<IniKey> keys;
  int line = 0;  // the first header of that name (1 = first line); 0 for the top part or a set() section

  const IniKey* find(std::string_view key) const;
};

class IniFile {
 public:
  // Parses a whole file. Errors: "unclosed section: LINE",
  // "key-value delimiter not found: LINE", "empty key name: LINE",
  // "missing closing quote: LINE" (a quoted value that never ends).
  static Result<IniFile> parse(std::string_view text);

  // Reads a regular file of at most 1 MiB and parses it; a missing file keeps
  // ErrorKind::NotFound (see readRegularFile for the other errors).
  static Result<IniFile> load(const std::string& path);

  // The section of that name; "" is the unnamed top part. Null when absent.
  const IniSection* section(std::string_view name) const;

  // The value with %(name)s references replaced; "" when the key is absent.
  // Expansion is bounded: a value longer than 64 KiB after it fails with
  // "value of KEY in [SECTION] is longer than 64 KiB after %(name)s
  // references are replaced".
  Result<std::string> get(std::string_view section, std::string_view key) const;

  // Every section in file order, the unnamed top part first.
  const std::vector<IniSection>& sections() const { return sections_; }

  // Key names of a section in file order (empty when the section is absent).
  std::vector<std::string> keyNames(std::string_view section) const;

  // Sets a value in place (literal: read back exactly as given); a new key
  // goes to the end of its section, a new section to the end of the file.
  void set(std::string_view section, std::string_view key, std::string value);

  // The canonical form: sections and keys in file order, comment lines written
  // as "<marker> <text>" above their key or header, keys padded to the longest
  // name of their section before " = ", values and names quoted when they would
  // not read back as they are, one empty line between sections, "\n" line ends.
  std::string render() const;

  // Replaces path with render() (writeFileAtomic, never through a link), owner
  // only (0600): the file holds the bearer token and the PIN. Fails, writing
  // nothing, when a value cannot be written so that it reads back unchanged
  // ("cannot write KEY in [SECTION] so that it reads back unchanged").
  VoidResult save(const std::string& path) const;

 private:
  friend class IniParser;
  IniSection& sectionFor(std::string_view name);
  void addSectionComments(std::string_view section, std::vector<std::string> comments, int line);
  void addKey(std::string_view section, std::string name, std::string value, std::vector<std::string> comments,
              bool literal, int line);
  void addTrailingComments(std::vector<std::string> comments);

  std::vector<IniSection> sections_{IniSection{}};  // [0] is the top part
  std::vector<std::string> trailingComments_;       // comments after the last key
};

// How a value is written so that the reader gives it back unchanged; a
// literal value holding "%(" is quoted so that it is not expanded.
std::string quoteIniValue(std::string_view value, bool literal = true);

// Value kinds. Each gives nullopt for text that does not read, so the caller
// can fall back to its default.
// Whole numbers: optional sign, then 0x / 0o / 0b / leading 0 for the base,
// single underscores between digits, signed 64-bit range.
std::optional<int64_t> parseIniInt(std::string_view text);
// Exactly 1 t T true TRUE True y yes YES Yes on ON On, and their opposites
// 0 f F false FALSE False n no NO No off OFF Off.
std::optional<bool> parseIniBool(std::string_view text);
// Decimal point, optional exponent ("0.17", "-1.5e3"); a comma does not read.
std::optional<double> parseIniDecimal(std::string_view text);

}  // namespace tesmora
