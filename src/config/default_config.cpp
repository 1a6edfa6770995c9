/*
 * Builds a complete, commented config.ini as one string and writes it to disk with owner-only
 * access. Small helpers turn built-in values into key lines, and a writer object collects them
 * section by section, taking care of the empty lines. The data folder is worked out first, because
 * the watch, archive, error, processing and log paths in the text are joined from it. When a file
 * is created, that folder is claimed before the text is built, so a refusal ends the run with
 * nothing written. The lines must suit the parser in ini.cpp, which decides what needs quotes and
 * where a comment begins.
 */
#include "config/default_config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/files.h"
#include "common/paths.h"
#include "config/defaults.h"
#include "config/ini.h"

namespace tesmora {

namespace {

// Lays out the file: an empty line before each section header and between
// one key's block (comments + key lines) and the next.
class ConfigWriter {
 public:
  void line(std::string_view text) {
    out_.append(text);
    out_ += '\n';
  }

  // The preceding text already ends in a line break, so the one in front of '[' yields the empty
  // line. This relies on something having been written before the first section; here that is the
  // title line.
  void section(std::string_view name) {
    out_ += "\n[";
    out_.append(name);
    out_ += "]\n";
    firstBlock_ = true;
  }

  // Key lines are copied as they come, so the caller must already have quoted their values.
  // Several key lines passed in one call stay together with no empty line between them, which is
  // how the tax and character tables are kept compact.
  void block(std::initializer_list<std::string_view> comments, const std::vector<std::string>& keyLines) {
    if (!firstBlock_) out_ += '\n';
    firstBlock_ = false;
    for (auto c : comments) line(std::string("; ").append(c));
    for (const auto& k : keyLines) line(k);
  }

  // Moves the text out, so call it once, after the last block.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  // True from a section header until its first block, which therefore sits directly under the
  // header; later blocks get an empty line in front.
  bool firstBlock_ = true;
};

// Key lines. The values come from config/defaults.h wherever the file states
// the built-in default, so the file and the loader agree.
std::string keyLine(std::string_view key, std::string_view value) {
  // Quoting matters most for paths: the reader cuts an unquoted value at the first ';' or '#', so
  // /home/a#b/Inbox is written between backquotes. Ordinary values stay bare.
  return std::string(key) + "=" + quoteIniValue(value);
}

// A whole number holds no character that the reader would cut or change, so it skips the quoting.
std::string numberLine(std::string_view key, int64_t value) { return fmt::format("{}={}", key, value); }

std::string yesNoLine(std::string_view key, bool value) { return keyLine(key, value ? "yes" : "no"); }

// Tax and character-mapping lines carry their explanation after the value;
// the reader cuts it off. The comment starts at a fixed column, counted in
// characters (the letters are two bytes each in UTF-8).
std::string annotatedLine(std::string_view keyAndValue, size_t column, std::string_view note) {
  // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted. "1=А" is 4 bytes
  // but 3 characters, so with column 5 it gets two spaces before the ';'. Text that already
  // reaches the column still gets one space. The value is not quoted here, so it must hold no ';'
  // or '#' itself. The note must not end in a backslash: the reader checks the end of the line for
  // a continuation before it cuts the comment off, and would take in the next line.
  size_t width = 0;
  for (unsigned char ch : keyAndValue) width += (ch & 0xC0) != 0x80;
  std::string line(keyAndValue);
  line.append(width < column ? column - width : 1, ' ');
  return line.append("; ").append(note);
}

std::vector<std::string> taxLabelLines() {
  std::vector<std::string> lines;
  for (const auto& g : defaults::TaxGroups) {
    // Group 2 becomes "2=Е  ; PDV 17%".
    lines.push_back(annotatedLine(fmt::format("{}={}", g.Group, g.Label), 5, g.Note));
  }
  return lines;
}

std::vector<std::string> taxRateLines() {
  std::vector<std::string> lines;
  for (const auto& g : defaults::TaxGroups) {
    // Rates are written with two decimals, so 0.17 gives "2=0.17   ; Е - PDV 17%". A built-in rate
    // with a third decimal would be rounded here, and the file would no longer state the same
    // value as the table.
    lines.push_back(
        annotatedLine(fmt::format("{}={:.2f}", g.Group, g.Rate), 9, fmt::format("{} - {}", g.Label, g.Note)));
  }
  return lines;
}

std::vector<std::string> characterMappingLines() {
  std::vector<std::string> lines;
  for (const auto& m : defaults::CharacterMapping) {
    // LBRACE gives "LBRACE=Š      ; { → Š (S with caron)". The closing parenthesis also keeps the
    // line from ending in a backslash, whatever the note holds.
    lines.push_back(annotatedLine(fmt::format("{}={}", m.Name, m.Letter), 14,
                                  fmt::format("{} → {} ({})", m.Character, m.Letter, m.Note)));
  }
  return lines;
}

}  // namespace

// Shared by the two functions below: one returns it as the fallback, the other recognises it by
// comparing the exact text.
constexpr const char* kSharedDataDir = "/tmp/tesmora";

std::string defaultDataDir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return kSharedDataDir;
  return joinPath(home, ".tesmora");
}

VoidResult claimDataDir(const std::string& dir) {
  if (dir != kSharedDataDir) return {};
  // Creating first and accepting EEXIST leaves no gap between a test for the folder and its
  // creation. EEXIST says only that the name is taken, perhaps by something else, so the check
  // that follows decides whether it may be used.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return fail(osError("mkdir", dir, errno));
  if (auto r = checkPrivate(dir); !r) return fail("refusing the data folder " + dir + ": " + r.error().text);
  return {};
}

std::string defaultConfigText(const std::string& dataDir, std::optional<TimePoint> generated) {
  ConfigWriter w;
  w.line("; Tesmora Configuration");
  if (generated) w.line("; Generated: " + formatLocal(*generated, "%Y-%m-%d %H:%M:%S"));

  w.section("Paths");
  w.block({"Folder watched for new INP files"}, {keyLine("WatchDir", joinPath(dataDir, "Inbox"))});
  w.block({"Folder for successfully processed files"}, {keyLine("ArchiveDir", joinPath(dataDir, "Archive"))});
  w.block({"Folder for failed files"}, {keyLine("ErrorDir", joinPath(dataDir, "Error"))});
  w.block({"Temporary processing folder"}, {keyLine("ProcessingDir", joinPath(dataDir, "Processing"))});

  w.section("API");
  // The key ends at the first '=' or ':', here the '=', so the colons in the address remain part
  // of the value.
  w.block({"Kelto POS terminal API endpoint (example address on the local network)"},
          {"Endpoint=http://192.168.1.101:3566/api/invoices"});
  // A key with nothing after '=' reads as an empty string, just as an absent key does in
  // IniFile::get; the line is there to show the operator the setting.
  w.block({"Device on https with a certificate of its own: its PEM file (or its CA's); empty = the system's CAs"},
          {"CAFile="});
  w.block({"Or exactly its public key, as tesmora check prints it (sha256//...); empty = none"},
          {"PinnedPublicKey="});
  w.block({"Bearer token for authentication (replace with your real token)"},
          {"BearerToken=your_bearer_token_here"});
  w.block({"PIN for unlocking the security element (4 digits); leave empty if not required"}, {"PINCode="});
  w.block({"Request ID header (optional)",
           "Fallback only: per-file idempotency keys are generated automatically"},
          {"RequestID=12345"});
  w.block({"Prevents duplicate receipts on duplicate file events, recovery or retries:",
           "a stable request ID is derived per file and the Kelto lookup endpoint is asked before (re)sending",
           "Values: filename+content (default), filename, off"},
          {keyLine("IdempotencyMode", defaults::IdempotencyMode)});
  // The seconds named in this text are fixed, while the value follows defaults::TimeoutSeconds;
  // change them together.
  w.block({"Timeout in seconds (raised from 30 to 60 for slow networks)"},
          {numberLine("Timeout", defaults::TimeoutSeconds)});
  w.block({"Retry attempts for failed requests (0 disables retries)"},
          {numberLine("RetryAttempts", defaults::RetryAttempts)});
  w.block({"Retry delay in seconds (exponential backoff)"}, {numberLine("RetryDelay", defaults::RetryDelaySeconds)});
  // Only Value reaches the file; the limits 0 and 1440 are not spelled out for the operator.
  w.block({"Minutes a submission whose outcome is unknown is looked up before its file goes to the error folder"},
          {numberLine("OutcomeWaitMinutes", defaults::OutcomeWaitMinutes.Value)});

  w.section("Invoice");
  w.block({"Invoice type: Normal, Advance, Credit, Debit"}, {keyLine("InvoiceType", defaults::InvoiceType)});
  w.block({"Transaction type: Sale, Refund"}, {keyLine("TransactionType", defaults::TransactionType)});
  w.block({"Payment type used when the INP file gives none. Valid values:",
           "  Cash (gotovina), Card (platna kartica), Check (ček),",
           "  WireTransfer (prenos na račun), Voucher (vaučer),",
           "  MobileMoney (instant plaćanje),",
           "  Other (drugo bezgotovinsko plaćanje)"},
          {keyLine("PaymentType", defaults::PaymentType)});
  w.block({"Default cashier name"}, {keyLine("DefaultCashier", defaults::DefaultCashier)});
  w.block({"Default buyer ID (optional, overridden by the INP file)"}, {"DefaultBuyerID="});
  w.block({"Invoice number prefix for refunds, e.g. ABC12XYZ-ABC12XYZ-",
           "(a refund number 40 then becomes ABC12XYZ-ABC12XYZ-40)"},
          {"InvoiceNumberPrefix="});

  w.section("Test");
  w.block({"Enable test mode"}, {yesNoLine("TestMode", defaults::TestMode)});
  w.block({"Custom test invoice file (JSON)"}, {"TestInvoiceFile="});
  w.block({"Dry run: show curl commands instead of calling the API (yes/no)"},
          {yesNoLine("DryRun", defaults::DryRun)});

  w.section("Logging");
  w.block({"Log level: DEBUG, INFO, WARN, ERROR"}, {keyLine("Level", defaults::LogLevel)});
  w.block({"Log file path"}, {keyLine("FilePath", joinPath(dataDir, "Logs", "agent.log"))});
  w.block({"Maximum log file size in MB"}, {numberLine("MaxSize", defaults::MaxLogSizeMB)});
  w.block({"Number of log files to keep"}, {numberLine("MaxBackups", defaults::MaxBackups)});
  w.block({"Log to console (yes/no)"}, {yesNoLine("Console", defaults::LogToConsole)});

  w.section("Service");
  w.block({"Process existing files at startup (yes/no)"},
          {yesNoLine("ProcessOnStartup", defaults::ProcessOnStartup)});
  w.block({"File check interval in seconds (backup scan)"},
          {numberLine("PollInterval", defaults::PollIntervalSeconds)});
  w.block({"Maximum number of files processed at the same time"},
          {numberLine("MaxConcurrent", defaults::MaxConcurrent.Value)});
  w.block({"Minutes a file waits for a device that is away before it goes to the error folder (0 = at once)"},
          {numberLine("DeviceWaitMinutes", defaults::DeviceWaitMinutes.Value)});
  w.block({"File encoding: UTF-8 or Windows-1250"}, {keyLine("FileEncoding", defaults::FileEncoding)});
  // Commas, '*' and '?' mean nothing to the ini reader, so the pattern list is written without
  // quotes.
  w.block({"File name patterns skipped silently: Brastel control files that are not invoices",
           "(cancellation, Z-report, end of day)",
           "Comma-separated, case-insensitive, wildcards * and ?"},
          {keyLine("IgnoreFiles", defaults::IgnoreFiles)});

  w.section("TaxLabels");
  w.block({"Maps INP tax group numbers to Cyrillic tax labels",
           "Run the agent's status command to see the terminal's tax configuration",
           "Use the Cyrillic letters (А, Е, К), not the Latin look-alikes",
           "Default mapping: Bosnia and Herzegovina / Republika Srpska"},
          taxLabelLines());

  w.section("TaxRates");
  w.block({"Maps tax group numbers to decimal tax rates (0.17 = 17%)",
           "Used for the wholesale calculation:",
           "  wholesale (B2B) prices exclude tax,",
           "  retail (B2C) prices already include it"},
          taxRateLines());

  w.section("CharacterMapping");
  w.block({"Maps the ASCII substitutes that Brastel writes to Serbian/Croatian letters",
           "Use the named keys LBRACE, RBRACE, LBRACKET, RBRACKET, BACKSLASH, TILDE:",
           "the file syntax cannot take [ or \\ as literal keys",
           "Older files with the characters themselves as keys still work"},
          characterMappingLines());

  w.section("Receipt");
  w.block({"Save the receipt image (PNG/PDF/HTML), requested from the API automatically"},
          {yesNoLine("SaveImage", defaults::SaveReceiptImage)});
  w.block({"Save the receipt text (journal field) as a .txt file"},
          {yesNoLine("SaveText", defaults::SaveReceiptText)});
  w.block({"Folder for receipt images (empty = archive folder)"}, {"ImageDir="});
  w.block({"Image format: Png, Pdf or Html"}, {keyLine("ImageFormat", defaults::ReceiptImageFormat)});
  w.block({"Append the Brastel \"J\" result lines (LastReceiptNumber, VerificationURL, InvoiceNumber,",
           "SdcDateTime, Tin) to the archived file so the source system can read the result back"},
          {yesNoLine("WriteResultMetadata", defaults::WriteResultMetadata)});
  return w.take();
}

VoidResult createDefaultConfig(const std::string& path) {
  // Looked up once, so the folder that is claimed and the folder named in the text are the same.
  const std::string dataDir = defaultDataDir();
  if (auto r = claimDataDir(dataDir); !r) return r;
  // A new file renamed over the name: an old file's wider mode or other owner,
  // or a link standing there, is replaced, never written through.
  return writeFileAtomic(path, defaultConfigText(dataDir, systemNow()), 0600);
}

}  // namespace tesmora
