/*
 * Turns the bytes of a semicolon-separated record file into an invoice request. The bytes are
 * decoded to UTF-8, run through the configured character mapping and walked line by line by one
 * Reader, which dispatches on the first character of each line. The record handlers share the
 * request being built, a running total and a few flags, so the order of the lines matters: a K
 * line with a buyer changes how later S lines are priced, and a T line replaces the total so far.
 * The closing step settles the buyer, insists on at least one item and writes a single payment.
 * The first error ends the read.
 */
#include "inp/inp_reader.h"

#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/files.h"
#include "common/money.h"
#include "common/paths.h"
#include "common/text_bounds.h"
#include "inp/decoding.h"
#include "inp/text.h"

namespace tesmora {

using inp::parseDecimal;
using inp::quoted;
using inp::splitAll;
using inp::trimSpace;

namespace {

constexpr const char* kDefaultLabel = "\u0415";  // Cyrillic capital IE
// A K line whose reference field is exactly these six underscores is no refund.
constexpr std::string_view kNoRefund = "______";

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// How much of a damaged field an error shows: enough to recognise it, never a
// whole line of ERP garbage.
constexpr std::size_t kMaxShownField = 40;

// The field in quotes (controls escaped), cut to kMaxShownField bytes on a
// character boundary with its full length named when it is longer.
std::string shownField(std::string_view text) {
  if (text.size() <= kMaxShownField) return quoted(text);
  // text[keep] is the first byte dropped. While it is a UTF-8 continuation byte the cut moves
  // back, so a two-byte character at bytes 39 and 40 is left out whole and 39 bytes are shown.
  std::size_t keep = kMaxShownField;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  return fmt::format("{}… ({} bytes)", quoted(text.substr(0, keep)), text.size());
}

// How much of a line an error shows: a sale line of the ERP fits whole.
constexpr std::size_t kMaxShownLine = 120;

// An optional plus sign, then digits only; nullopt otherwise or on overflow.
std::optional<uint64_t> parseWholeNumber(std::string_view s) {
  // std::from_chars takes no leading plus, so it is removed here; a lone "+" then fails the empty
  // test below.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The upper bound is that of a signed 64-bit number: 9223372036854775807 passes, one more is
  // refused although it would still fit in n.
  if (ec != std::errc{} || end != s.data() + s.size() || n > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return n;
}

// An unknown code returns current, so the configured type, or the one an earlier T line set, stays
// in force. The empty code is reached by a field of blanks, which the caller trims.
std::string paymentTypeForCode(std::string_view code, const std::string& current) {
  if (code.empty() || code == "0") return "Cash";
  if (code == "1") return "Card";
  if (code == "2") return "Check";
  if (code == "3") return "WireTransfer";
  return current;
}

// The state of one read; nothing in it outlives the call.
class Reader {
 public:
  // Keeps references to the context, its config and its logger, so all three must outlive the
  // reader. The configured types and cashier are starting values that K, T and Q lines may
  // override.
  explicit Reader(const INPReadContext& ctx) : ctx_(ctx), cfg_(ctx.config), log_(ctx.log) {
    InvoiceData& inv = request_.Invoice;
    inv.InvoiceType = cfg_.InvoiceType;
    inv.TransactionType = cfg_.TransactionType;
    inv.Cashier = cfg_.DefaultCashier;
    // The item list is created empty at once: saleLine and finish dereference it without asking
    // whether it exists.
    inv.Items.emplace();
    paymentType_ = cfg_.PaymentType;
  }

  // The fields are views into text, which must stay alive until the run ends; whatever the request
  // keeps is copied into strings. One reader serves one run, since finish moves the request out.
  Result<InvoiceRequest> run(std::string_view text) {
    lineNumber_ = 0;
    for (std::string_view rawLine : splitAll(text, '\n')) {
      // Counted before short lines are skipped, so the number in an error matches the line in the
      // file.
      ++lineNumber_;
      std::string_view line = trimSpace(rawLine);
      if (line.size() < 2) continue;
      auto fields = splitAll(line, ';');
      // Starts as success: the K, V and Q handlers return nothing and so cannot fail the read.
      VoidResult read;
      switch (line[0]) {
        case 'S': read = saleLine(line, fields); break;
        case 'T': read = paymentLine(fields); break;
        case 'K': headerLine(fields); break;
        case 'V': documentLineV(fields); break;
        case 'Q': documentLineQ(fields); break;
        default: break;  // other records are not ours (J result lines included)
      }
      if (!read) return fail(read.error());
    }
    return finish();
  }

 private:
  using Fields = std::vector<std::string_view>;

  // A damaged amount must never become a 0.00 item on a receipt: a numeric
  // field that holds anything but a number fails the whole file, naming the
  // line, the field and the text found. Only an empty field (after trimming)
  // takes the default.
  Error notANumber(std::string_view what, std::string_view text) const {
    return Error{fmt::format("line {}: {} {} is not a number (expected a decimal with a point, e.g. 12.50)",
                             lineNumber_, what, shownField(text))};
  }

  // A trimmed numeric field of an S record: nullopt when empty.
  Result<std::optional<double>> number(std::string_view field, std::string_view what) const {
    // Blanks around the number are accepted here, unlike in the T line's amount, where a padded
    // number is ignored.
    std::string_view text = trimSpace(field);
    if (text.empty()) return std::optional<double>{};
    if (auto value = parseDecimal(text)) return value;
    return fail(notANumber(what, text));
  }

  // Fields used: 1 name, 2 price, 3 quantity, 6 tax group, 8 article code, 9 discount in percent
  // (optional). The three numbers are checked before anything is stored.
  VoidResult saleLine(std::string_view line, const Fields& f) {
    // Skipped, the item would be missing from a receipt that still shows the
    // T line's amount as paid.
    if (f.size() < 9) {
      return fail(fmt::format("line {}: sale line has {} fields, at least 9 needed: {}", lineNumber_, f.size(),
                              boundText(escapeControl(line), kMaxShownLine)));
    }
    auto priceField = number(f[2], "price");
    if (!priceField) return fail(priceField.error());
    auto quantityField = number(f[3], "quantity");
    if (!quantityField) return fail(quantityField.error());
    Result<std::optional<double>> discountField = std::optional<double>{};  // absent: no discount
    if (f.size() > 9) discountField = number(f[9], "discount");
    if (!discountField) return fail(discountField.error());
    std::string name(inp::trimAny(f[1], " _[]"));
    std::string group(trimSpace(f[6]));
    std::string label = kDefaultLabel;
    // A group without a configured label is no error: the item gets the default label and the read
    // goes on. The tax rate is looked up by the group separately, not by the label.
    if (auto it = cfg_.TaxLabels.find(group); it != cfg_.TaxLabels.end()) {
      label = it->second;
    } else {
      log_.warningf("WARNING: Tax group {} not found in config TaxLabels, using default {} ({}line {})", group,
                    kDefaultLabel, ctx_.fileName.empty() ? "" : ctx_.fileName + ", ", lineNumber_);
    }
    double price = priceField->value_or(0);
    double quantity = quantityField->value_or(0);
    double discount = discountField->value_or(0);

    // Quantity 2 at 10.00 gives 20.00; a discount of 10 takes off 10/100 of that and leaves 18.00.
    double amount = quantity * price;
    if (discount != 0) amount = amount - (discount / 100) * amount;

    double lineTotal = 0;
    auto rate = cfg_.TaxRates.find(group);
    // The rate is a fraction: 18.00 at 0.17 adds 3.06 and gives 21.06. A group with no rate, or a
    // rate of zero, leaves the amount as it is.
    if (wholesale_ && rate != cfg_.TaxRates.end() && rate->second > 0) {
      double tax = amount * rate->second;
      lineTotal = roundToCents(amount + tax);
      log_.logf("Wholesale: Added {:.2f}% tax ({:.2f}) to item {}", rate->second * 100, tax, name);
    } else {
      lineTotal = roundToCents(amount);
    }
    if (discount != 0) log_.logf("Applied discount {:.2f}% on item {}", discount, name);

    std::string_view code = trimSpace(f[8]);
    Item item;
    item.Name = name;
    item.GTIN = formatGTIN(code);
    item.Labels = std::vector<std::string>{label};
    // The price as read from the line; discount and wholesale tax show only in TotalAmount.
    item.UnitPrice = price;
    item.Quantity = quantity;
    item.TotalAmount = lineTotal;
    request_.Invoice.Items->push_back(std::move(item));
    log_.logf("Parsed item: {}, price: {:.2f}, qty: {:.3f}, gtin: {}, amount: {:.2f}", name, price, quantity, code,
              lineTotal);
    // Adds the rounded amount so that the payment matches the items: two lines of 1.004 count as
    // 1.00 each and make 2.00, where rounding their sum would give 2.01.
    total_ += lineTotal;
    return {};
  }

  VoidResult paymentLine(const Fields& f) {
    // Without a payment code the whole line is ignored, its amount included.
    if (f.size() < 2 || f[1].empty()) return {};
    std::string_view code = trimSpace(f[1]);
    if (f.size() > 2 && !f[2].empty()) {
      // Read exactly as it stands: a blank-padded number does not count (the
      // ERP's way of leaving the amount to the items). Blanks alone are
      // empty; anything else that is not a number is damage.
      if (auto paid = parseDecimal(f[2])) {
        // Replaces the sum of the items read so far. For " 12.50" this parse fails but the trimmed
        // one below succeeds, so neither branch acts and the items' sum stands.
        total_ = *paid;
      } else if (std::string_view text = trimSpace(f[2]); !text.empty() && !parseDecimal(text)) {
        return fail(notANumber("amount paid", text));
      }
    }
    paymentType_ = paymentTypeForCode(code, paymentType_);
    if (paymentType_ != cfg_.PaymentType) log_.logf("Payment type from INP: {} (code: {})", paymentType_, code);
    return {};
  }

  // Field 1 is the refund reference, field 2 either a timestamp or the operator code, field 4 the
  // buyer; fields 5, 7 and 8 are only logged.
  void headerLine(const Fields& f) {
    if (f.size() < 4) return;
    InvoiceData& inv = request_.Invoice;
    if (!f[1].empty() && f[1] != "0") {
      std::string_view ref = trimSpace(f[1]);
      if (!ref.empty() && ref != kNoRefund) refund(ref, f[2]);
    }
    // A timestamp here belongs to the refund, which has already been given it as a fallback date,
    // and must not end up as a cashier's name.
    if (!looksLikeTimestamp(f[2])) operatorCode_ = std::string(trimSpace(f[2]));
    if (f.size() > 4) {
      std::string_view buyer = trimSpace(f[4]);
      // Four underscores anywhere in the field mean that no buyer was filled in.
      if (!buyer.empty() && buyer != "0" && !contains(buyer, "____")) {
        inv.BuyerID = std::string(buyer);
        log_.logf("Buyer ID (JIB): {}", buyer);
        // Only sale lines after this one see the flag.
        wholesale_ = true;
      }
    }
    static constexpr std::pair<size_t, const char*> kBuyerNotes[] = {
        {5, "Buyer name: {}"}, {7, "Buyer city: {}"}, {8, "Buyer address: {}"}};
    for (auto [index, pattern] : kBuyerNotes) {
      if (f.size() <= index) continue;
      std::string_view value = trimSpace(f[index]);
      if (!value.empty()) log_.log(fmt::format(fmt::runtime(pattern), value));
    }
    // Code "7" gives "Operator 7"; an empty code or "1" leaves the cashier as it was.
    if (!operatorCode_.empty() && operatorCode_ != "1") inv.Cashier = "Operator " + operatorCode_;
  }

  // Marks the invoice as a refund first, so it stays one even when no referent number can be
  // formed and the method returns early.
  void refund(std::string_view ref, std::string_view dateField) {
    InvoiceData& inv = request_.Invoice;
    inv.TransactionType = "Refund";
    log_.logf("Detected refund with reference number: {}", ref);

    std::string fullNumber;
    // A hyphen marks a complete invoice number, used as it stands; anything else must be a whole
    // number to be put behind the prefix.
    if (contains(ref, "-")) {
      fullNumber = std::string(ref);
    } else if (!cfg_.InvoiceNumberPrefix.empty()) {
      if (auto n = parseWholeNumber(ref)) {
        // Going through a number drops a plus sign and leading zeros: "000123" with the prefix
        // "AB-" becomes "AB-123".
        fullNumber = cfg_.InvoiceNumberPrefix + std::to_string(*n);
      } else {
        log_.warningf("WARNING: refund number {} is neither numeric nor fully-qualified", quoted(ref));
        return;
      }
    } else {
      log_.warningf(
          "WARNING: InvoiceNumberPrefix not set and refund number {} is not fully-qualified - cannot set "
          "referent document",
          quoted(ref));
      return;
    }

    log_.logf("Refund referent invoice number: {}", fullNumber);
    // Holds if the lookup fails; a successful one overwrites it with the number from the answer.
    // The date is taken from the lookup, else from the K line, else from the clock.
    inv.ReferentDocumentNumber = fullNumber;
    Result<InvoiceDetailsResponse> details =
        ctx_.lookupRefund ? ctx_.lookupRefund(fullNumber) : fail("no refund lookup available");
    if (details) {
      inv.ReferentDocumentNumber = details->InvoiceResponse.InvoiceNumber;
      inv.ReferentDocumentDT = details->InvoiceResponse.SDCDateTime;
      log_.logf("Refund references invoice {} from {}", inv.ReferentDocumentNumber, inv.ReferentDocumentDT);
    } else if (looksLikeTimestamp(dateField)) {
      inv.ReferentDocumentDT = std::string(trimSpace(dateField));
      log_.warningf("WARNING: could not fetch original invoice ({}); using inline timestamp {}", details.error().text,
                inv.ReferentDocumentDT);
    } else {
      inv.ReferentDocumentDT = referentTimestamp(ctx_.clock ? ctx_.clock() : systemNow());
      log_.warningf("WARNING: could not fetch original invoice ({}); using current timestamp {}", details.error().text,
                inv.ReferentDocumentDT);
    }
  }

  void documentLineV(const Fields& f) {
    if (f.size() < 2 || !contains(f[1], "BR. RN U PROGRAMU:")) return;
    auto pieces = splitAll(f[1], ':');
    if (pieces.size() < 2) return;
    std::string_view number = trimSpace(splitAll(trimSpace(pieces[1]), ',')[0]);
    // The first V line wins, and only while no number is known; a Q line overwrites whatever is
    // there.
    if (documentNumber_.empty()) {
      documentNumber_ = std::string(number);
      log_.logf("Found invoice number from V line: {}", documentNumber_);
    }
  }

  void documentLineQ(const Fields& f) {
    if (f.size() < 3) return;
    std::string_view text = f[2];
    if (!contains(text, "Br. RN u programu:") && !contains(text, "Br.rekl.RN u prog.:")) return;
    size_t colon = text.find(':');
    if (colon != std::string_view::npos && colon + 1 < text.size()) {
      documentNumber_ = std::string(trimSpace(text.substr(colon + 1)));
    }
    // This sets the transaction type alone; the referent document comes only from a K line.
    if (contains(text, "rekl")) {
      request_.Invoice.TransactionType = "Refund";
      log_.logf("Found refund invoice number: {}", documentNumber_);
    } else {
      log_.logf("Found invoice number: {}", documentNumber_);
    }
  }

  Result<InvoiceRequest> finish() {
    InvoiceData& inv = request_.Invoice;
    // The default buyer makes the invoice wholesale, but items already read
    // keep their amounts: tax is added only after a K record names a buyer.
    if (inv.BuyerID.empty() && !cfg_.DefaultBuyerID.empty()) inv.BuyerID = cfg_.DefaultBuyerID;
    if (!inv.BuyerID.empty()) {
      log_.logf("Invoice type: WHOLESALE (B2B) - buyer: {}", inv.BuyerID);
    } else {
      log_.log("Invoice type: RETAIL (B2C)");
    }
    if (inv.Items->empty()) return fail("no items found in invoice");
    Payment payment;
    payment.Amount = roundToCents(total_);
    payment.PaymentType = paymentType_;
    inv.Payment = std::vector<Payment>{payment};
    log_.logf("Parsed invoice: {} items, total: {:.2f}, buyer: {}, invoice#: {}, type: {}", inv.Items->size(), total_,
              inv.BuyerID, documentNumber_, inv.TransactionType);
    // A member is not moved implicitly on return; without std::move the whole request would be
    // copied.
    return std::move(request_);
  }

  const INPReadContext& ctx_;
  const Config& cfg_;
  Logger& log_;
  InvoiceRequest request_;
  // Sum of the rounded item amounts, or the amount of a T line once one was read.
  double total_ = 0;
  std::string paymentType_;
  bool wholesale_ = false;
  std::string operatorCode_;
  // Goes to the log only; the request does not carry it.
  std::string documentNumber_;
  std::size_t lineNumber_ = 0;  // 1-based, of the line being read
};

// The pairs are applied one after another, so a later one also sees what an earlier one inserted.
// It works on the whole text before it is split, so a pair that touches ";" or a line feed changes
// the records themselves. An empty key is skipped, having nothing to search for.
std::string applyCharacterMapping(std::string text, const Config& cfg) {
  for (const auto& [from, to] : cfg.CharacterMapping) {
    if (!from.empty() && text.find(from) != std::string::npos) text = inp::replaceAll(text, from, to);
  }
  return text;
}

}  // namespace

// A rough test of shape, not of validity: digits and ranges are not checked. A date alone fails
// for want of a "T" and a colon.
bool looksLikeTimestamp(std::string_view text) {
  std::string_view t = trimSpace(text);
  return t.size() >= 10 && contains(t, "T") && std::count(t.begin(), t.end(), '-') >= 2 && contains(t, ":");
}

// Keeps only the digits, cuts them to 14 from the end and pads to 8 with zeros in front: "12345"
// becomes "00012345", and a code without digits "00000000".
std::string formatGTIN(std::string_view code) {
  std::string digits;
  for (char c : code) {
    if (c >= '0' && c <= '9') digits += c;
  }
  if (digits.size() > 14) digits.resize(14);
  if (digits.size() < 8) digits.insert(0, 8 - digits.size(), '0');
  return digits;
}

std::string referentTimestamp(TimePoint t) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count() % 1000;
  // The remainder is negative for a time before the epoch: -250 becomes 750, keeping the
  // three-digit field valid.
  if (ms < 0) ms += 1000;
  std::string zone = formatLocal(t, "%z");  // "+0200"
  // "+0200" becomes "+02:00"; text of another length is left alone.
  if (zone.size() == 5) zone.insert(3, ":");
  return fmt::format("{}.{:03d}{}", formatLocal(t, "%Y-%m-%dT%H:%M:%S"), ms, zone);
}

Result<InvoiceRequest> parseINPBytes(std::string_view bytes, const INPReadContext& ctx) {
  auto decoded = inp::decodeINPText(bytes, ctx);
  if (!decoded) return fail(decoded.error());
  // Must be a named local: the reader's fields point into it throughout the run.
  const std::string text = applyCharacterMapping(std::move(*decoded), ctx.config);
  return Reader(ctx).run(text);
}

// The ERP writes plain files: a link, a FIFO or a device is never read.
Result<std::string> readINPFile(const std::string& path) {
  struct stat st {};
  // lstat reports a symbolic link as itself, where stat would follow it and the test below would
  // see the target's type.
  if (::lstat(path.c_str(), &st) != 0) return fail(osError("lstat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  return readFile(path, kMaxINPFileBytes);
}

Result<InvoiceRequest> parseINPFile(const std::string& path, const INPReadContext& ctx) {
  auto bytes = readINPFile(path);
  if (!bytes) return fail(bytes.error());
  if (!ctx.fileName.empty()) return parseINPBytes(*bytes, ctx);
  // A caller's own file name takes precedence. Otherwise a copy of the context gets the base name
  // of the path, for the warnings to show, and the caller's context stays unchanged.
  INPReadContext named = ctx;
  named.fileName = baseName(path);
  return parseINPBytes(*bytes, named);
}

}  // namespace tesmora
