/*
 * Checks how the bytes of an INP file become an invoice request, or an error whose exact text is
 * part of the contract. Many tests pass text through readText, which runs parseINPBytes with a
 * captured log and a recording refund lookup and hands back all three as a Read. Tests that need a
 * file name, a fixed clock or a missing file build their own INPReadContext instead. Tables of
 * cases cover refused files, record rules and numeric fields, and further tests cover the helpers
 * for time stamps, GTINs, rounding and quoting. A test must assert that the result holds an
 * invoice before it uses the accessors of Read.
 */
#include "inp/inp_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <random>
#include <vector>

#include "common/money.h"
#include "common/utf8.h"
#include "inp/text.h"
#include "inp_test_support.h"
#include "support/temp_dir.h"

namespace tesmora {
namespace {

using testing::CapturedLog;
using testing::inpDefaults;

// Written as an escape because the letter looks just like the Latin E: U+0415 and U+0045 compare
// unequal, so a label typed on a Latin keyboard would fail these comparisons.
const std::string kIE = "\u0415";  // Cyrillic capital IE: the default label

// What one run of the reader leaves behind. The log and the lookups are filled even when result
// holds an error, so a test can also check what happened before a refusal.
struct Read {
  Result<InvoiceRequest> result;
  std::string log;
  std::vector<std::string> lookups;  // numbers the refund lookup was asked for

  // Both accessors go straight into result without a check, so they may be called only after the
  // test has asserted that it holds an invoice. An item index past the end throws from at()
  // instead of reading stray memory.
  const InvoiceData& invoice() const { return result->Invoice; }
  const Item& item(size_t i = 0) const { return invoice().Items->at(i); }
};

// Reads text with the given configuration; the refund lookup answers with
// `lookup` (by default it fails).
Read readText(std::string_view text, const Config& cfg = inpDefaults(),
              std::function<Result<InvoiceDetailsResponse>(const std::string&)> lookup = {}) {
  // The log and r are declared before ctx because the context works on the logger and its lookup
  // closure writes into r. The closure holds references to locals, so ctx must not leave this
  // function.
  CapturedLog log;
  Read r;
  INPReadContext ctx{cfg, log.logger()};
  // The number is noted before anything is answered, so a failing lookup is recorded too. That
  // lets a test tell "asked and failed" from "never asked", which shows as an empty lookups list.
  ctx.lookupRefund = [&](const std::string& number) -> Result<InvoiceDetailsResponse> {
    r.lookups.push_back(number);
    // A default-constructed std::function tests false, and calling it would throw
    // bad_function_call; the check makes the 404 failure the answer when a test passes no lookup.
    if (lookup) return lookup(number);
    return fail("API returned HTTP 404: not found");
  };
  r.result = parseINPBytes(text, ctx);
  // Copied only after the parse has returned, as the log is empty until then.
  r.log = log.text();
  return r;
}

// The search goes on one byte after each hit, not after its end, so overlapping hits count: "aa"
// occurs twice in "aaa". For the log lines searched here that makes no difference.
int occurrences(const std::string& text, std::string_view needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A buyer, one item and a payment. The trailing underscores are padding, and the brace stands for
// a letter that the character mapping of the defaults puts back, which gives the name Šljivovica
// 0.7l.
const char* kWorkedExample =
    "K;______;7;x;4401234567890\n"
    "S;{ljivovica 0.7l__;10.00;3;x;x;2;x;3871234;10\n"
    "T;1;31.59\n";

// The amount is built in this order: 10.00 * 3 = 30.00, less the 10% discount = 27.00, plus 17%
// tax for the wholesale buyer = 27.00 + 4.59 = 31.59. The code 3871234 has seven digits and is
// padded to 03871234 in the item, while the log keeps it as written.
TEST(InpReader, WorkedExample) {
  Read r = readText(kWorkedExample);
  ASSERT_TRUE(r.result) << r.result.error().text;
  const InvoiceData& inv = r.invoice();
  EXPECT_EQ(inv.InvoiceType, "Normal");
  EXPECT_EQ(inv.TransactionType, "Sale");
  EXPECT_EQ(inv.Cashier, "Operator 7");
  EXPECT_EQ(inv.BuyerID, "4401234567890");
  EXPECT_EQ(inv.ReferentDocumentNumber, "");
  EXPECT_EQ(inv.ReferentDocumentDT, "");
  EXPECT_EQ(inv.BuyerCostCenterID, "");
  ASSERT_EQ(inv.Items->size(), 1u);
  const Item& item = r.item();
  EXPECT_EQ(item.Name, "Šljivovica 0.7l");
  EXPECT_EQ(item.UnitPrice, 10);
  EXPECT_EQ(item.Quantity, 3);
  EXPECT_DOUBLE_EQ(item.TotalAmount, 31.59);
  EXPECT_EQ(item.Labels, std::vector<std::string>{kIE});
  EXPECT_EQ(item.GTIN, "03871234");
  ASSERT_EQ(inv.Payment->size(), 1u);
  EXPECT_DOUBLE_EQ(inv.Payment->at(0).Amount, 31.59);
  EXPECT_EQ(inv.Payment->at(0).PaymentType, "Card");
  EXPECT_TRUE(r.lookups.empty());

  // Each line must occur exactly once, so a step that runs or logs twice fails here even though
  // the invoice itself would look right.
  for (const char* line : {"Buyer ID (JIB): 4401234567890", "Wholesale: Added 17.00% tax (4.59) to item Šljivovica 0.7l",
                           "Applied discount 10.00% on item Šljivovica 0.7l",
                           "Parsed item: Šljivovica 0.7l, price: 10.00, qty: 3.000, gtin: 3871234, amount: 31.59",
                           "Payment type from INP: Card (code: 1)",
                           "Invoice type: WHOLESALE (B2B) - buyer: 4401234567890",
                           "Parsed invoice: 1 items, total: 31.59, buyer: 4401234567890, invoice#: , type: Sale"}) {
    EXPECT_EQ(occurrences(r.log, line), 1) << line << "\n" << r.log;
  }
}

// Records take effect in file order. The first item comes before the K record that names the buyer
// and stays at 30.00 - 10% = 27.00; the second comes after it and becomes 10.00 + 17% = 11.70.
// With no T record the payment is the sum of both, 38.70.
TEST(InpReader, TaxIsAddedOnlyAfterTheBuyerIsKnown) {
  Read r = readText(
      "S;{ljivovica 0.7l__;10.00;3;x;x;2;x;3871234;10\n"
      "K;______;7;x;4401234567890\n"
      "S;Rakija;10.00;1;x;x;2;x;1;\n");
  ASSERT_TRUE(r.result);
  EXPECT_DOUBLE_EQ(r.item(0).TotalAmount, 27.00);
  EXPECT_DOUBLE_EQ(r.item(1).TotalAmount, 11.70);
  EXPECT_DOUBLE_EQ(r.invoice().Payment->at(0).Amount, 38.70);
}

TEST(InpReader, CrLfReadsLikeLf) {
  // The extra V record puts a value close to a line end. Its number stops at the comma, so the log
  // must show 77 and nothing of the text after it, with either line ending.
  std::string lf = std::string(kWorkedExample) + "V;BR. RN U PROGRAMU: 77, x\n";
  std::string crlf;
  for (char c : lf) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  Read a = readText(lf), b = readText(crlf);
  ASSERT_TRUE(a.result);
  ASSERT_TRUE(b.result);
  // Comparing the JSON text covers the whole invoice at once, including fields the other tests do
  // not name. Both conversions can fail, hence the check before they are dereferenced.
  auto ja = toJson(*a.result, JsonLayout::Indented), jb = toJson(*b.result, JsonLayout::Indented);
  ASSERT_TRUE(ja && jb);
  EXPECT_EQ(*ja, *jb);
  EXPECT_NE(b.log.find("invoice#: 77,"), std::string::npos) << b.log;
}

TEST(InpReader, Windows1250IsDecodedInAnyLetterCase) {
  Config cfg = inpDefaults();
  for (const char* encoding : {"WINDOWS-1250", "windows-1250", "Windows-1250"}) {
    SCOPED_TRACE(encoding);
    cfg.FileEncoding = encoding;
    // The literals are split after \x8A and \x9E because a hex escape takes in every hex digit
    // that follows: "\x8Aa" would be read as the single escape 8AA, which does not fit a char.
    Read r = readText("S;\x8A" "argarepa;1;1;x;x;2;x;1;\n"
                      "S;Ra\x9E" "anj \xE8\xE6\x9A\xF0\x9E \xC8\xC6\x8A\xD0\x8E;1;1;x;x;2;x;1;\n",
                      cfg);
    ASSERT_TRUE(r.result) << r.result.error().text;
    EXPECT_EQ(r.item(0).Name, "Šargarepa");
    EXPECT_EQ(r.item(1).Name, "Ražanj čćšđž ČĆŠĐŽ");
    // These bytes are not valid UTF-8, so the warning about a UTF-8 file read as Windows-1250 must
    // stay away.
    EXPECT_EQ(occurrences(r.log, "valid UTF-8"), 0) << r.log;
  }
}

// The files of an ERP that writes a UTF-8 byte order mark: the mark is no part
// of the first record, and the file is UTF-8 whatever FileEncoding says.
TEST(InpReader, AByteOrderMarkIsDroppedAndMeansUtf8) {
  const std::string bom(kUtf8ByteOrderMark);
  // Turns success and failure alike into a string, so two reads can be compared with one EXPECT_EQ
  // and a mismatch prints the error text instead of failing on a dereference.
  auto json = [](const Read& r) {
    if (!r.result) return "error: " + r.result.error().text;
    auto body = toJson(*r.result, JsonLayout::Indented);
    return body ? *body : "unwritable";
  };
  for (const char* name : {"refund.inp", "wholesale-sale.inp", "retail-sale.inp"}) {
    auto file = readINPFile(std::string(TESMORA_SOURCE_DIR) + "/examples/" + name);
    ASSERT_TRUE(file) << name;
    // The reference is read without the mark under the default encoding. Each marked copy must
    // then give the same JSON, also when the configuration says Windows-1250.
    const Read plain = readText(*file);
    ASSERT_TRUE(plain.result) << name << ": " << plain.result.error().text;
    for (const char* encoding : {"UTF-8", "Windows-1250"}) {
      SCOPED_TRACE(std::string(name) + " " + encoding);
      Config cfg = inpDefaults();
      cfg.FileEncoding = encoding;
      EXPECT_EQ(json(readText(bom + *file, cfg)), json(plain));
    }
  }
  // What each example holds in its first line, lost when the mark hid it.
  Read refund = readText(bom + "K;ABC-1-2;2024-05-06T10:11:12;x\nS;a;1;1;x;x;2;x;1\n");
  ASSERT_TRUE(refund.result);
  EXPECT_EQ(refund.invoice().TransactionType, "Refund");
  Read wholesale = readText(bom + "K;______;7;x;4401234567890\nS;a;10;1;x;x;2;x;1\n");
  ASSERT_TRUE(wholesale.result);
  EXPECT_EQ(wholesale.invoice().BuyerID, "4401234567890");
  // The amount proves that the K record was seen: 10.00 + 17% = 11.70. Had the mark hidden the
  // first line, there would be no buyer and the item would stay at 10.00.
  EXPECT_DOUBLE_EQ(wholesale.item().TotalAmount, 11.70);
  Read retail = readText(bom + "S;a;1;1;x;x;2;x;1\nS;b;1;1;x;x;2;x;1\n");
  ASSERT_TRUE(retail.result);
  EXPECT_EQ(retail.invoice().Items->size(), 2u);

  // UTF-8 letters under FileEncoding=Windows-1250 read as written, no mojibake.
  Config cfg = inpDefaults();
  cfg.FileEncoding = "Windows-1250";
  Read letters = readText(bom + "S;Ražnjići Čaj;1;1;x;x;2;x;1\n", cfg);
  ASSERT_TRUE(letters.result) << letters.result.error().text;
  EXPECT_EQ(letters.item().Name, "Ražnjići Čaj");
  // Only the mark at the very start: elsewhere it is a character like any other.
  Read inner = readText("S;a" + bom + ";1;1;x;x;2;x;1\n");
  ASSERT_TRUE(inner.result);
  EXPECT_EQ(inner.item().Name, "a" + bom);
}

// A file the reader refuses, read under an encoding, and its error's text.
struct Refused {
  const char* encoding;
  std::string text;
  std::string error;
};

// Compares the whole error text, so any change of wording in the reader has to be made in the
// tables as well. The function returns void because the ASSERT macros leave by a plain return; a
// file that is wrongly accepted therefore ends this table, but not the test that called it.
void expectRefused(const std::vector<Refused>& cases) {
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.text);
    Config cfg = inpDefaults();
    cfg.FileEncoding = c.encoding;
    Read r = readText(c.text, cfg);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().text, c.error);
  }
}

// Bytes that are no text in the file's encoding fail the file before anything
// is sent, naming the byte (0-based offset in the file, a byte order mark
// included) and its line.
TEST(InpReader, BytesThatAreNoTextInTheEncodingFailTheFile) {
  // Expected after every "not valid UTF-8" error, also when a byte order mark overrides a
  // configured Windows-1250. The errors about bytes without a Windows-1250 character carry no
  // hint.
  const std::string hint = "; if the ERP writes Windows-1250, set FileEncoding=Windows-1250";
  const std::string bom(kUtf8ByteOrderMark);
  const std::vector<Refused> cases = {
      // Windows-1250 files under the default.
      {"UTF-8", "K;0;7;x\nS;\x8A" "argarepa;1;1;x;x;2;x;1\n", "not valid UTF-8 at byte 10 (line 2)" + hint},
      {"UTF-8", "S;a;1;1;x;x;2;x;1\r\nS;Mlije\xE8na;1;1;x;x;2;x;1\r\n", "not valid UTF-8 at byte 26 (line 2)" + hint},
      {"utf-8", "S;\xC5", "not valid UTF-8 at byte 2 (line 1)" + hint},                 // cut short by the end
      {"UTF-8", "S;\xE2\x82x;1;1;x;x;2;x;1\n", "not valid UTF-8 at byte 2 (line 1)" + hint},  // cut short
      {"UTF-8", "S;a\xC0\xAF;1;1;x;x;2;x;1\n", "not valid UTF-8 at byte 3 (line 1)" + hint},  // overlong
      {"UTF-8", "S;\xED\xA0\x80;1;1;x;x;2;x;1\n", "not valid UTF-8 at byte 2 (line 1)" + hint},  // surrogate
      {"UTF-8", "\n\n\n\xFF\n", "not valid UTF-8 at byte 3 (line 4)" + hint},
      {"UTF-8", bom + "S;\xE8;1;1;x;x;2;x;1\n", "not valid UTF-8 at byte 5 (line 1)" + hint},
      // The mark means UTF-8 under Windows-1250 too.
      {"Windows-1250", bom + "S;a;1;1;x;x;2;x;1\nS;\x8A;1;1;x;x;2;x;1\n", "not valid UTF-8 at byte 23 (line 2)" + hint},
      // Bytes Windows-1250 leaves without a character: no whole file of raw bytes.
      {"Windows-1250", "S;A\x98;1;1;x;x;2;x;1\n", "byte 0x98 at byte 3 (line 1) is no Windows-1250 character"},
      {"windows-1250", "K;0;7;x\r\n\r\nS;\x8A\xE8\x81;1;1;x;x;2;x;1\r\n",
       "byte 0x81 at byte 15 (line 3) is no Windows-1250 character"},
      {"Windows-1250", "S;\x83\x88\x90", "byte 0x83 at byte 2 (line 1) is no Windows-1250 character"},
      {"Windows-1250", "S;a\x90;1;1;x;x;2;x;1\n", "byte 0x90 at byte 3 (line 1) is no Windows-1250 character"},
  };
  expectRefused(cases);

  // A UTF-8 file read as Windows-1250 is no error (every byte is a letter of
  // it), but it is named in a warning.
  Config cfg = inpDefaults();
  cfg.FileEncoding = "Windows-1250";
  Read utf8 = readText("S;Ražnjići;1;1;x;x;2;x;1\n", cfg);
  ASSERT_TRUE(utf8.result);
  EXPECT_EQ(occurrences(utf8.log, "WARNING: the file is valid UTF-8 but is read as Windows-1250 (FileEncoding); if the "
                                  "ERP writes UTF-8, set FileEncoding=UTF-8"),
            1)
      << utf8.log;
  // Plain ASCII is valid UTF-8 too, but it reads the same under both encodings, so a warning would
  // only be noise.
  Read ascii = readText("S;Razanj;1;1;x;x;2;x;1\n", cfg);
  ASSERT_TRUE(ascii.result);
  EXPECT_EQ(occurrences(ascii.log, "valid UTF-8"), 0) << ascii.log;
}

// A line the reader cannot use whole fails the file, naming the line; a line
// whose first character is no record type of ours is still skipped.
TEST(InpReader, LinesThatCannotBeReadWholeFailTheFile) {
  const std::string bom(kUtf8ByteOrderMark);
  // The tab shows that the error escapes what it quotes, and the 300 letters push the line well
  // past the limit checked below.
  const std::string longName = "a\tb" + std::string(300, 'x');
  // Nine fields are the minimum because the item code is the ninth; the discount after it may be
  // absent. Columns count from 1 in characters after decoding: in "S;Čaj" followed by 0x01 the
  // control character is at column 6, though Č takes two bytes. A byte order mark is not counted.
  // Strings holding a NUL are built with an explicit length, since a plain literal would end at
  // the NUL.
  const std::vector<Refused> cases = {
      {"UTF-8", "K;0;7;x\nV;x\n\nS;Mlijeko;1.85;3;kom;0;2;0\nS;Hljeb;1.20;2;kom;0;2;0;1\nT;0;6.95\n",
       "line 4: sale line has 8 fields, at least 9 needed: S;Mlijeko;1.85;3;kom;0;2;0"},
      {"UTF-8", " S;a;1;1 \r\n", "line 1: sale line has 4 fields, at least 9 needed: S;a;1;1"},
      {"UTF-8", "S;\n", "line 1: sale line has 2 fields, at least 9 needed: S;"},
      {"Windows-1250", "S;\x8A" "ampon;1\n", "line 1: sale line has 3 fields, at least 9 needed: S;Šampon;1"},
      // A NUL at the start of a line hid an item; anywhere else it cut a field.
      {"UTF-8", "K;0;7;x\nS;a;1;1;x;x;2;x;1\n" + std::string(1, '\0') + "S;b;1;1;x;x;2;x;1\n",
       "line 3: control character 0x00 at column 1"},
      {"UTF-8", std::string("S;Mli\0jeko;1;1;x;x;2;x;1\n", 25), "line 1: control character 0x00 at column 6"},
      {"UTF-8", "S;Čaj\x01;1;1;x;x;2;x;1\n", "line 1: control character 0x01 at column 6"},  // characters, not bytes
      {"Windows-1250", "S;\x8A\x1A;1;1;x;x;2;x;1\n", "line 1: control character 0x1A at column 4"},
      {"UTF-8", "S;a;1;1;x;x;2;x;1\nT;0\x0C\n", "line 2: control character 0x0C at column 4"},  // not trimmed
      {"UTF-8", "S;a;1;1;x;x;2;x;1\x0B\n", "line 1: control character 0x0B at column 18"},
      {"UTF-8", "S;a;1;1;x;x;2;x;1\nJ,1,______,_,__;Tin;\x1b[2J\n", "line 2: control character 0x1B at column 21"},
      {"UTF-8", "S;a\x7F;1;1;x;x;2;x;1\n", "line 1: control character 0x7F at column 4"},
      {"Windows-1250", bom + std::string("\0K;0;7;x\n", 9), "line 1: control character 0x00 at column 1"},
  };
  expectRefused(cases);

  // A control character fails the file before a refund of it is looked up.
  Config prefixed = inpDefaults();
  // Without a prefix the number 40 would not be looked up anyway, and the empty list of lookups
  // below would prove nothing.
  prefixed.InvoiceNumberPrefix = "P-";
  Read refund = readText(std::string("K;40;x;x\nS;a\0;1;1;x;x;2;x;1\n", 28), prefixed);
  ASSERT_FALSE(refund.result);
  EXPECT_EQ(refund.result.error().text, "line 2: control character 0x00 at column 4");
  EXPECT_TRUE(refund.lookups.empty());

  // A long line is shown escaped and cut, never whole.
  Read r = readText("S;" + longName + ";1\n");
  ASSERT_FALSE(r.result);
  const std::string& error = r.result.error().text;
  const std::string head = "line 1: sale line has 3 fields, at least 9 needed: ";
  ASSERT_TRUE(error.starts_with(head + "S;a\\tbxxx")) << error;
  EXPECT_TRUE(error.ends_with(" bytes left out]")) << error;
  // The limit holds for the quoted part alone, including the note on the bytes left out, so the
  // fixed head is subtracted first.
  EXPECT_LE(error.size() - head.size(), 120u) << error;

  // Tab and carriage return are white space the ERP's editors leave.
  Read tabs = readText("S;a\tb;1;1;x;x;2;x;1\t\r\n\t\r\n");
  // The tab before the line end is trimmed and the line holding only a tab counts as blank, while
  // the tab inside the name is kept.
  ASSERT_TRUE(tabs.result) << tabs.result.error().text;
  EXPECT_EQ(tabs.item().Name, "a\tb");
}

// The warning of an unknown tax group says where to look.
TEST(InpReader, TaxGroupWarningNamesTheFileAndTheLine) {
  testing::TempDir dir;
  CapturedLog log;
  Config cfg = inpDefaults();
  INPReadContext ctx{cfg, log.logger()};
  auto r = parseINPFile(dir.writeFile("Kasa 3.inp", "K;0;7;x\nS;a;1;1;x;x; 3 ;x;1\nS;b;1;1;x;x;2;x;1\n"), ctx);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(log.count("WARNING: Tax group 3 not found in config TaxLabels, using default " + kIE +
                      " (Kasa 3.inp, line 2)\n"),
            1)
      << log.text();
  // The second item uses the known group 2, so the total must stay at one; a warning for each item
  // would show up here.
  EXPECT_EQ(log.count("WARNING: Tax group"), 1) << log.text();
}

TEST(InpReader, FileIsReadFromDisk) {
  testing::TempDir dir;
  CapturedLog log;
  Config cfg = inpDefaults();
  INPReadContext ctx{cfg, log.logger()};
  auto ok = parseINPFile(dir.writeFile("a.inp", kWorkedExample), ctx);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Invoice.Items->size(), 1u);
  // A missing file comes back as an error of the kind NotFound, not as an exception, so a caller
  // can tell it from a file that was read and refused.
  auto missing = parseINPFile(dir.file("missing.inp"), ctx);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
}

// One case: a file, a configuration change, what the invoice must hold and
// lines the log must hold exactly once (or, prefixed by '!', never).
struct RecordCase {
  const char* name;
  std::string text;
  std::function<void(Config&)> configure;
  // Runs even when the file was refused for having no items, so such a case must look at the error
  // and leave the accessors alone.
  std::function<void(const Read&)> check;
  std::vector<std::string> logs;
};

TEST(InpReader, RecordCases) {
  // Comes to 2.50 * 2 = 5.00, the amount that many cases below expect when a payment record is
  // ignored or no tax is added.
  const std::string item = "S;Hljeb;2.50;2;x;x;2;x;123;\n";
  auto none = [](Config&) {};
  // A refund number that is a bare number needs this prefix to become a full invoice number; cases
  // with the plain defaults show what happens without it.
  auto withPrefix = [](Config& c) { c.InvoiceNumberPrefix = "AB-CD-"; };
  const std::vector<RecordCase> cases = {
      {"empty file", "", none, [](const Read& r) { EXPECT_EQ(r.result.error().text, "no items found in invoice"); },
       {"Invoice type: RETAIL (B2C)"}},
      {"blank lines and unknown records", "\n  \r\n\t\ns;a;1;1;x;x;2;x;1\nX;y\nJ,1,______,_,__;Tin;1\n", none,
       [](const Read& r) { EXPECT_EQ(r.result.error().text, "no items found in invoice"); }, {}},
      {"unknown tax group", "S;a;1;1;x;x; 3 ;x;1\n", none,
       [&](const Read& r) { EXPECT_EQ(r.item().Labels, std::vector<std::string>{kIE}); },
       {"WARNING: Tax group 3 not found in config TaxLabels, using default " + kIE + " (line 1)"}},
      {"known tax group label", "S;a;1;1;x;x;1;x;1\n", none,
       [](const Read& r) { EXPECT_EQ(r.item().Labels, std::vector<std::string>{"\u0410"}); },
       {"!WARNING: Tax group"}},
      {"rounding of line amounts", "S;a;1.005;1;x;x;2;x;1\nS;b;2.675;1;x;x;2;x;1\nS;c;1.234;-1;x;x;2;x;1\n", none,
       [](const Read& r) {
         // The results follow from binary doubles: 1.005 * 100 comes out just below 100.5 and
         // gives 1.00, while 2.675 * 100 comes out as 267.5 and gives 2.68.
         EXPECT_DOUBLE_EQ(r.item(0).TotalAmount, 1.00);
         EXPECT_DOUBLE_EQ(r.item(1).TotalAmount, 2.68);
         EXPECT_DOUBLE_EQ(r.item(2).TotalAmount, -1.23);
         EXPECT_EQ(r.item(2).Quantity, -1);
       },
       {}},
      {"name trimming and exponent", "S; _[Mlijeko]_ ;+1.5e1;.5;x;x;2;x;ABC-12;50\n", [](Config& c) {
         // The default mapping turns square brackets into letters. It has to be empty for them to
         // be trimmed off the name as padding; the case after this one keeps the mapping and gets
         // letters.
         c.CharacterMapping.clear();
       },
       [](const Read& r) {
         EXPECT_EQ(r.item().Name, "Mlijeko");
         EXPECT_EQ(r.item().UnitPrice, 15);
         EXPECT_EQ(r.item().Quantity, 0.5);
         // 15 * 0.5 = 7.50, and half of that after the 50% discount is 3.75.
         EXPECT_DOUBLE_EQ(r.item().TotalAmount, 3.75);
         EXPECT_EQ(r.item().GTIN, "00000012");
       },
       {"Applied discount 50.00% on item Mlijeko"}},
      {"mapped brackets stay in the name", "S;[Cevapi];1;1;x;x;2;x;1\n", none,
       [](const Read& r) { EXPECT_EQ(r.item().Name, "ČCevapiĆ"); }, {}},
      {"unknown payment code keeps the configured type", item + "T;9\n", none,
       [](const Read& r) {
         EXPECT_EQ(r.invoice().Payment->at(0).PaymentType, "Cash");
         EXPECT_DOUBLE_EQ(r.invoice().Payment->at(0).Amount, 5);
       },
       {"!Payment type from INP"}},
      {"payment with empty code is ignored, amount included", item + "T;;99\n", none,
       [](const Read& r) { EXPECT_DOUBLE_EQ(r.invoice().Payment->at(0).Amount, 5); }, {}},
      {"blank-padded payment amount does not count", item + "T;3; 50\n", none,
       [](const Read& r) {
         // The two fields of a T record count separately: code 3 sets the type, but the blank
         // before 50 keeps the amount from being used, so the item sum of 5 stands.
         EXPECT_DOUBLE_EQ(r.invoice().Payment->at(0).Amount, 5);
         EXPECT_EQ(r.invoice().Payment->at(0).PaymentType, "WireTransfer");
       },
       {"Payment type from INP: WireTransfer (code: 3)"}},
      {"later known code and readable amount win; items after T add",
       item + "T;1;10\nT;2; 20\nT;9;30.004\n" + item, none,
       [](const Read& r) {
         EXPECT_EQ(r.invoice().Payment->at(0).PaymentType, "Check");
         // Step by step: the item gives 5, the first T sets 10, the padded 20 changes only the
         // type to Check, the unknown code 9 leaves the type but sets 30.004, and the last item
         // adds 5. That makes 35.004, rounded to 35.00.
         EXPECT_DOUBLE_EQ(r.invoice().Payment->at(0).Amount, 35);
       },
       {"total: 35.00,"}},
      {"refund with prefix asks for the full number", "K;0040;5;x\n" + item, withPrefix,
       [](const Read& r) {
         // The leading zeros of 0040 are dropped before the prefix is put in front. The lookup
         // fails here, yet the full number still becomes the reference.
         EXPECT_EQ(r.lookups, std::vector<std::string>{"AB-CD-40"});
         EXPECT_EQ(r.invoice().TransactionType, "Refund");
         EXPECT_EQ(r.invoice().ReferentDocumentNumber, "AB-CD-40");
         EXPECT_EQ(r.invoice().Cashier, "Operator 5");
       },
       {"Detected refund with reference number: 0040", "Refund referent invoice number: AB-CD-40",
        "WARNING: could not fetch original invoice (API returned HTTP 404: not found); using current timestamp "}},
      {"refund number already qualified", "K; XY-ZW-7 ;x;x\n" + item, none,
       [](const Read& r) { EXPECT_EQ(r.lookups, std::vector<std::string>{"XY-ZW-7"}); }, {}},
      {"refund without prefix", "K;40;5;x\n" + item, none,
       [](const Read& r) {
         // The invoice remains a refund although nothing can be referenced: the reader warns and
         // leaves the fields empty instead of failing the file.
         EXPECT_TRUE(r.lookups.empty());
         EXPECT_EQ(r.invoice().TransactionType, "Refund");
         EXPECT_EQ(r.invoice().ReferentDocumentNumber, "");
         EXPECT_EQ(r.invoice().ReferentDocumentDT, "");
       },
       {"WARNING: InvoiceNumberPrefix not set and refund number \"40\" is not fully-qualified - cannot set "
        "referent document"}},
      {"refund number that does not read", "K;x1;5;x\n" + item, withPrefix,
       [](const Read& r) {
         EXPECT_TRUE(r.lookups.empty());
         EXPECT_EQ(r.invoice().TransactionType, "Refund");
         EXPECT_EQ(r.invoice().ReferentDocumentNumber, "");
       },
       {"WARNING: refund number \"x1\" is neither numeric nor fully-qualified"}},
      {"no refund markers", "K;0;5;x\nK;;6;x\nK; ______ ;7;x\nK;1\n" + item, withPrefix,
       [](const Read& r) {
         EXPECT_EQ(r.invoice().TransactionType, "Sale");
         // The operator comes from the last K record with a third field. The record "K;1" has
         // none, and its number is not taken as a refund either.
         EXPECT_EQ(r.invoice().Cashier, "Operator 7");
       },
       {"!Detected refund"}},
      {"inline timestamp after a failed lookup keeps the operator",
       "K;0;9;x\nK;ABC-1-2; 2024-05-06T10:11:12 ;x\n" + item, none,
       [](const Read& r) {
         EXPECT_EQ(r.invoice().ReferentDocumentNumber, "ABC-1-2");
         EXPECT_EQ(r.invoice().ReferentDocumentDT, "2024-05-06T10:11:12");
         // The third field of the second K record is a time stamp, not an operator, so operator 9
         // of the first record must survive it.
         EXPECT_EQ(r.invoice().Cashier, "Operator 9");
       },
       {"WARNING: could not fetch original invoice (API returned HTTP 404: not found); using inline timestamp "
        "2024-05-06T10:11:12"}},
      {"operator 1 keeps the default cashier", "K;0;1;x\n" + item, none,
       [](const Read& r) { EXPECT_EQ(r.invoice().Cashier, "Agent"); }, {}},
      {"buyer placeholders mean retail", "K;0;1;x;____\nK;0;1;x; 0 ;Ime;x;Grad;Adresa\n" + item, none,
       [](const Read& r) {
         EXPECT_EQ(r.invoice().BuyerID, "");
         EXPECT_DOUBLE_EQ(r.item().TotalAmount, 5);
       },
       {"Invoice type: RETAIL (B2C)", "Buyer name: Ime", "Buyer city: Grad", "Buyer address: Adresa"}},
      {"default buyer is wholesale without tax", item, [](Config& c) { c.DefaultBuyerID = "999"; },
       [](const Read& r) {
         EXPECT_EQ(r.invoice().BuyerID, "999");
         // Being wholesale is not enough for tax: the buyer comes from the configuration and not
         // from a K record, so the amount stays 2.50 * 2 = 5.
         EXPECT_DOUBLE_EQ(r.item().TotalAmount, 5);
       },
       {"Invoice type: WHOLESALE (B2B) - buyer: 999", "!Wholesale: Added"}},
      {"first V number is kept", "V;BR. RN U PROGRAMU: 11, a\nV;BR. RN U PROGRAMU: 12\n" + item, none,
       [](const Read&) {}, {"Found invoice number from V line: 11", "invoice#: 11,", "!from V line: 12"}},
      {"Q number replaces V number", "V;BR. RN U PROGRAMU: 11\nQ;x;Br. RN u programu: 13 \n" + item, none,
       [](const Read& r) { EXPECT_EQ(r.invoice().TransactionType, "Sale"); },
       {"Found invoice number: 13", "invoice#: 13,"}},
      {"Q refund mark sets no referent", "Q;x;Br.rekl.RN u prog.:55\n" + item, none,
       [](const Read& r) {
         EXPECT_EQ(r.invoice().TransactionType, "Refund");
         EXPECT_EQ(r.invoice().ReferentDocumentNumber, "");
         EXPECT_TRUE(r.lookups.empty());
       },
       {"Found refund invoice number: 55", "type: Refund"}},
      {"character mapping reaches numbers and markers", "S;a;1x5;2;x;x;2;x;1\n",
       [](Config& c) { c.CharacterMapping = {{"x", "."}}; },
       [](const Read& r) { EXPECT_DOUBLE_EQ(r.item().TotalAmount, 3); }, {}},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = inpDefaults();
    c.configure(cfg);
    Read r = readText(c.text, cfg);
    // The one error a case may end in is the missing item. Any other stops the test here with its
    // text, before check reaches into a result that holds no invoice.
    if (r.result || r.result.error().text != "no items found in invoice") {
      ASSERT_TRUE(r.result) << r.result.error().text;
    }
    c.check(r);
    for (const std::string& line : c.logs) {
      // The mark is cut off before the search, as it is part of the table and not of the log.
      if (line.starts_with('!')) {
        EXPECT_EQ(occurrences(r.log, line.substr(1)), 0) << line << "\n" << r.log;
      } else {
        EXPECT_EQ(occurrences(r.log, line), 1) << line << "\n" << r.log;
      }
    }
  }
}

// Numeric fields: a damaged one fails the whole file, naming line, field and
// text; an empty one takes its default; every form read before reads the same.
TEST(InpReader, NumericFields) {
  const std::string item = "S;a;1;1;x;x;2;x;1\n";
  const std::pair<std::string, std::string> damaged[] = {
      {"S;a;abc;2;x;x;2;x;1\n", R"(line 1: price "abc")"},
      {"K;0;7;x\n\nS;a;1;2x;x;x;2;x;1\n", R"(line 3: quantity "2x")"},
      {"S;a;1;1;x;x;2;x;1;ten\n", R"(line 1: discount "ten")"},
      {item + "T;1;12,50\n", R"(line 2: amount paid "12,50")"},
      {item + "T;9; x \n", R"(line 2: amount paid "x")"},
      {"S;a;12abc;1;x;x;2;x;1\n", R"(line 1: price "12abc")"},
      {"S;a;1,5;1;x;x;2;x;1\n", R"(line 1: price "1,5")"},
      {"S;a;1 000;1;x;x;2;x;1\n", R"(line 1: price "1 000")"},
      {"S;a;0x10;1;x;x;2;x;1\n", R"(line 1: price "0x10")"},
      {"S;a;+-1;1;x;x;2;x;1\n", R"(line 1: price "+-1")"},
      {"S;a;inf;1;x;x;2;x;1\n", R"(line 1: price "inf")"},
      {"S;a;1;nan;x;x;2;x;1\n", R"(line 1: quantity "nan")"},
      {"S;a;1;1;x;x;2;x;1;1e999\n", R"(line 1: discount "1e999")"},
      {"\r\nS;a;\xC2\xA0 abc ;1;x;x;2;x;1\r\n", R"(line 2: price "abc")"},
      {"S;a;1\t\"c;1;x;x;2;x;1\n", R"(line 1: price "1\t\"c")"},
      {"S;a;" + std::string(1000, '9') + "x;1;x;x;2;x;1\n",
       "line 1: price \"" + std::string(40, '9') + "\"\u2026 (1001 bytes)"},
      {"S;a;1;1;x;x;2;x;1;" + std::string(39, 'x') + "\u0160;1\n",  // never cut inside a character
       "line 1: discount \"" + std::string(39, 'x') + "\"\u2026 (41 bytes)"},
  };
  // The expected text is only the front of the message, as the ending is common to all. Long
  // values are cut to at most 40 bytes with their full size named. With 39 letters before a
  // two-byte Š the cut falls at 39, since 40 would split the character.
  for (const auto& [text, want] : damaged) {
    SCOPED_TRACE(text.substr(0, 80));
    Read r = readText(text);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().text, want + " is not a number (expected a decimal with a point, e.g. 12.50)");
  }

  // Empty fields (blanks alone are empty) keep their defaults.
  struct Empty {
    std::string text;
    double price, quantity, total, paid;
  };
  const Empty empties[] = {
      {"S;a;;2;x;x;2;x;1\n", 0, 2, 0, 0},
      {"S;a;3; \t;x;x;2;x;1\n", 3, 0, 0, 0},
      {"S;a;3;2;x;x;2;x;1;\n", 3, 2, 6, 6},
      {"S;a;3;2;x;x;2;x;1; \n", 3, 2, 6, 6},
      {"S;a;3;2;x;x;2;x;1\nT;1;\n", 3, 2, 6, 6},
      {"S;a;3;2;x;x;2;x;1\nT;1;  \n", 3, 2, 6, 6},
      {"S;a;3;2;x;x;2;x;1\nT;;abc\n", 3, 2, 6, 6},  // a T record without a code is not read
  };
  for (const Empty& c : empties) {
    SCOPED_TRACE(c.text);
    Read r = readText(c.text);
    ASSERT_TRUE(r.result) << r.result.error().text;
    EXPECT_EQ(r.item().UnitPrice, c.price);
    EXPECT_EQ(r.item().Quantity, c.quantity);
    EXPECT_DOUBLE_EQ(r.item().TotalAmount, c.total);
    EXPECT_DOUBLE_EQ(r.invoice().Payment->at(0).Amount, c.paid);
    // An empty discount is no discount, so it must not be logged as one of 0%.
    EXPECT_EQ(occurrences(r.log, "Applied discount"), 0);
  }

  // Every form read as a number before still reads as the same number, in
  // each field. A T amount is read as it stands: with blanks around it, it
  // does not count (the total stays the item's 1.00).
  const std::pair<std::string, double> valid[] = {
      {"12.50", 12.5}, {"+1.5e1", 15}, {".5", 0.5}, {"5.", 5},    {"-1", -1},     {"1E2", 100},
      {"0012", 12},    {"-0", 0},      {"2e-1", 0.2}, {" 7 ", 7}, {"\xC2\xA0" "8\t", 8},
  };
  for (const auto& [form, want] : valid) {
    SCOPED_TRACE(form);
    Read price = readText("S;a;" + form + ";1;x;x;2;x;1\n");
    ASSERT_TRUE(price.result) << price.result.error().text;
    EXPECT_EQ(price.item().UnitPrice, want);
    Read quantity = readText("S;a;1;" + form + ";x;x;2;x;1\n");
    ASSERT_TRUE(quantity.result) << quantity.result.error().text;
    EXPECT_EQ(quantity.item().Quantity, want);
    // With a price of 100 and one piece the percentage can be read off directly: a discount of 15
    // leaves 85, and -1 raises the amount to 101.
    Read discount = readText("S;a;100;1;x;x;2;x;1;" + form + "\n");
    ASSERT_TRUE(discount.result) << discount.result.error().text;
    EXPECT_DOUBLE_EQ(discount.item().TotalAmount, roundToCents(100 - want));
    Read paid = readText(item + "T;0;" + form + "\n");
    ASSERT_TRUE(paid.result) << paid.result.error().text;
    // Uses the reader's own idea of a blank, which includes the no-break space. A padded form such
    // as " 7 " therefore expects 1, the amount of the item, and not 7.
    const bool padded = inp::trimSpace(form) != form;
    EXPECT_DOUBLE_EQ(paid.invoice().Payment->at(0).Amount, padded ? 1 : roundToCents(want));
  }
}

TEST(InpReader, CurrentTimestampUsesTheClock) {
  Config cfg = inpDefaults();
  cfg.InvoiceNumberPrefix = "P-";
  CapturedLog log;
  INPReadContext ctx{cfg, log.logger()};
  // 40272345 ms are 11 h 11 min 12.345 s, so together with the 8 hours the clock stands at
  // 19:11:12.345 UTC.
  TimePoint fixed = std::chrono::sys_days{std::chrono::year{2024} / 5 / 6} + std::chrono::hours{8} +
                    std::chrono::milliseconds{40272345};
  ctx.clock = [&] { return fixed; };
  auto r = parseINPBytes("K;40;x;x\nS;a;1;1;x;x;2;x;1\n", ctx);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Invoice.ReferentDocumentNumber, "P-40");
  // Compared with the formatter's own output instead of a literal, because the text depends on the
  // time zone of the machine. The format itself is pinned down in ReferentTimestampFormat. No
  // lookup is set on this context, so the clock is what supplies the time.
  EXPECT_EQ(r->Invoice.ReferentDocumentDT, referentTimestamp(fixed));
}

TEST(InpReader, LookupAnswerReplacesTheReference) {
  Config cfg = inpDefaults();
  cfg.InvoiceNumberPrefix = "P-";
  Read r = readText("K;40;x;x\nS;a;1;1;x;x;2;x;1\n", cfg, [](const std::string&) -> Result<InvoiceDetailsResponse> {
    InvoiceDetailsResponse d;
    d.InvoiceResponse.InvoiceNumber = "DEV-NUM-40";
    d.InvoiceResponse.SDCDateTime = "2024-05-06T10:11:12.345+02:00";
    return d;
  });
  ASSERT_TRUE(r.result);
  // The reader asked for P-40, but the number and time in the answer win over both the number it
  // built and the clock.
  EXPECT_EQ(r.invoice().ReferentDocumentNumber, "DEV-NUM-40");
  EXPECT_EQ(r.invoice().ReferentDocumentDT, "2024-05-06T10:11:12.345+02:00");
  EXPECT_EQ(occurrences(r.log, "Refund references invoice DEV-NUM-40 from 2024-05-06T10:11:12.345+02:00"), 1);
}

// Whatever the bytes, the reader returns an invoice or an error.
TEST(InpReader, HostileInputNeverCrashes) {
  using namespace std::string_literals;
  // A fixed seed makes the garbage the same on every run, so a failure can be repeated.
  std::mt19937 rng(12345);
  std::string garbage(64 * 1024, '\0');
  for (char& c : garbage) c = static_cast<char>(rng());
  std::string many;
  // Every line is a sound sale line, so that the last check can demand all 20000 items back.
  for (int i = 0; i < 20000; ++i) many += "S;item " + std::to_string(i) + ";1.10;2;x;x;2;x;" + std::to_string(i) + ";5\n";
  const std::vector<std::pair<const char*, std::string>> inputs = {
      {"garbage", garbage},
      {"NUL bytes", "S;a\0b;1;1;x;x;2;x;1\n\0\0\0K;\0;\0"s},
      {"invalid UTF-8", "S;\xC3\x28\xE2\x82;\xFF;\xF0\x90;x;x;\xC0\xAF;x;\xED\xA0\x80\nK;\xFE;\xFF;\x80;\xC2\xA0\n"},
      {"long line", "S;" + std::string(2'000'000, 'a') + ";1;1;x;x;2;x;1\n"},
      {"long field count", std::string(500'000, ';')},
      {"huge numbers", "S;a;1e308;1e308;x;x;2;x;99999999999999999999999999;1e308\nT;1;-1e308\n"},
      {"separators only", "S;;;;;;;;;;;;\nT;;;\nK;;;;;;;;\nV;:\nQ;;:\n"},
      {"many lines", many},
      {"K with odd refund", "K;-;\xC2\xA0;x\nK;+;x;x\nK;99999999999999999999999;x;x\n"},
  };
  Config cfg = inpDefaults();
  // Lets numeric refund numbers get as far as the lookup, which the odd K records would not reach
  // without a prefix.
  cfg.InvoiceNumberPrefix = "P-";
  for (const char* enc : {"UTF-8", "windows-1250"}) {
    cfg.FileEncoding = enc;
    for (const auto& [name, bytes] : inputs) {
      SCOPED_TRACE(std::string(name) + " " + enc);
      Read r = readText(bytes, cfg);
      // Either outcome is accepted here; what counts is that the call returns and that a refusal
      // says why.
      if (!r.result) {
        EXPECT_FALSE(r.result.error().text.empty());
      }
    }
  }
  Read r = readText(many);
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.invoice().Items->size(), 20000u);
}

// Blanks around the text and missing seconds are accepted, but a blank in place of the T, a time
// without a colon or a date without dashes is not. The text "4-5-T:" has all the separators and is
// still refused.
TEST(InpReader, LooksLikeTimestamp) {
  const std::pair<const char*, bool> cases[] = {
      {"2024-05-06T10:11:12", true},  {"  2024-05-06T10:11 ", true}, {"2024-05-06 10:11:12", false},
      {"2024-05-06T1011", false},     {"20240506T10:11", false},     {"4-5-T:", false},
      {"7", false},                   {"", false},
  };
  for (auto [text, want] : cases) EXPECT_EQ(looksLikeTimestamp(text), want) << text;
}

// Drops everything but ASCII digits, pads with zeros on the left to 8 and keeps the first 14 of a
// longer code: "ABC-12" becomes 00000012. An empty code gives eight zeros, not an empty string.
TEST(InpReader, FormatGTIN) {
  const std::pair<const char*, const char*> cases[] = {
      {"3871234", "03871234"},
      {"ABC-12", "00000012"},
      {"", "00000000"},
      {"12345678", "12345678"},
      {"12345678901234", "12345678901234"},
      {"12345678901234567890", "12345678901234"},
      {"٣٨٧ 12", "00000012"},  // Arabic-Indic digits are not digits here
  };
  for (auto [code, want] : cases) EXPECT_EQ(formatGTIN(code), want) << code;
}

TEST(InpReader, ReferentTimestampFormat) {
  const char* saved = std::getenv("TZ");
  // Copied at once, because the pointer from getenv may no longer be good after setenv changes the
  // variable.
  std::string savedTz = saved ? saved : "";
  TimePoint t = std::chrono::sys_days{std::chrono::year{2024} / 5 / 6} + std::chrono::hours{8} +
                std::chrono::minutes{11} + std::chrono::seconds{12} + std::chrono::milliseconds{345};
  // POSIX zone strings count westwards, so CET-1 lies one hour ahead of UTC and EST5 five hours
  // behind. In May the second zone is on summer time, which turns 08:11 UTC into 10:11 with
  // +02:00.
  const std::pair<const char*, const char*> zones[] = {
      {"UTC0", "2024-05-06T08:11:12.345+00:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2024-05-06T10:11:12.345+02:00"},
      {"EST5", "2024-05-06T03:11:12.345-05:00"},
      {"IST-5:30", "2024-05-06T13:41:12.345+05:30"},
  };
  for (auto [tz, want] : zones) {
    setenv("TZ", tz, 1);
    tzset();
    // EXPECT and not ASSERT: an early return would skip the restoring below and leave the changed
    // zone to the tests that run after this one in the process.
    EXPECT_EQ(referentTimestamp(t), want) << tz;
  }
  // An unset TZ is not the same as an empty one, so it is removed again instead of being set to an
  // empty string. The tzset call makes the C library take up the restored value.
  if (saved) setenv("TZ", savedTz.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(InpMoney, RoundToCents) {
  // Halves go away from zero on both sides: 0.125 * 100 is exactly 12.5 and gives 0.13, and -0.125
  // gives -0.13.
  const std::pair<double, double> cases[] = {
      {1.005, 1.00}, {2.675, 2.68},   {0.125, 0.13},   {-1.234, -1.23}, {-2.675, -2.68},
      {-0.125, -0.13}, {-1.005, -1.00}, {0, 0},        {123456.789, 123456.79},
  };
  for (auto [in, want] : cases) EXPECT_DOUBLE_EQ(roundToCents(in), want) << in;
  // NaN compares unequal even to itself, so it needs isnan. Both special values must pass through
  // unchanged instead of turning into some amount.
  EXPECT_TRUE(std::isnan(roundToCents(NAN)));
  EXPECT_EQ(roundToCents(-INFINITY), -INFINITY);
}

TEST(InpText, TrimAndQuote) {
  // The no-break space and the ideographic space U+3000 are trimmed as whole characters. A lone
  // 0xC2, the first byte of a no-break space, is not one and stays.
  EXPECT_EQ(inp::trimSpace("\xC2\xA0 a b\t\r\xE3\x80\x80"), "a b");
  EXPECT_EQ(inp::trimSpace("\xC2"), "\xC2");
  // Quotes, backslashes, control characters and bytes that are not UTF-8 are escaped, while the
  // valid two-byte Š is left readable.
  EXPECT_EQ(inp::quoted("a\"b\\c\n\x01\xFFŠ"), "\"a\\\"b\\\\c\\n\\x01\\xffŠ\"");
}

}  // namespace
}  // namespace tesmora

namespace tesmora {
namespace {

// The sample files of the demo stay readable and add up.
TEST(InpReader, ExampleFiles) {
  // The totals are those of the sample files, so a change to a sample needs its number changed
  // here too.
  const std::pair<const char*, double> examples[] = {
      {"retail-sale.inp", 26.45}, {"wholesale-sale.inp", 114.83}, {"refund.inp", 1.20}};
  for (auto [name, total] : examples) {
    CapturedLog log;
    Config cfg = inpDefaults();
    // Neither a refund lookup nor a clock is set, so the refund sample has to be readable without
    // any answer about the original invoice.
    INPReadContext ctx(cfg, log.logger());
    auto r = parseINPFile(std::string(TESMORA_SOURCE_DIR) + "/examples/" + name, ctx);
    ASSERT_TRUE(r) << name << ": " << r.error().text;
    EXPECT_DOUBLE_EQ(r->Invoice.Payment->at(0).Amount, total) << name << "\n" << log.text();
  }
}

}  // namespace
}  // namespace tesmora
