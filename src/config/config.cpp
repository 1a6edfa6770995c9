#include "config/config.h"

#include <sys/stat.h>

#include <limits>
#include <optional>

#include <fmt/format.h>

#include "common/logger.h"
#include "config/ini.h"

namespace tesmora {

namespace {

constexpr std::string_view kBlanks = " \t\r\n\v\f";

std::string_view trimmed(std::string_view s) {
  size_t i = s.find_first_not_of(kBlanks);
  if (i == std::string_view::npos) return {};
  return s.substr(i, s.find_last_not_of(kBlanks) - i + 1);
}

// Case mapping for the few ASCII keywords compared without regard to case.
// Unicode maps two non-ASCII letters onto ASCII ones: dotless i upper-cases to
// I, and long s upper-cases to S and folds with s; a word written with them
// still means the ASCII word.
std::string asciiUpper(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.substr(i, 2) == "\xC4\xB1") {  // ı
      out += 'I';
      ++i;
    } else if (s.substr(i, 2) == "\xC5\xBF") {  // ſ
      out += 'S';
      ++i;
    } else {
      char c = s[i];
      out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
  }
  return out;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Reads the keys of one section by their kinds.
class SectionReader {
 public:
  // The first value that cannot be expanded is kept in *error (and reads as "").
  SectionReader(const IniFile& ini, std::string_view section, std::optional<Error>* error)
      : ini_(ini), section_(section), error_(error) {}

  std::string text(std::string_view key) const {
    auto v = ini_.get(section_, key);
    if (v) return std::move(*v);
    if (!*error_) *error_ = v.error();
    return {};
  }

  std::string text(std::string_view key, std::string_view fallback) const {
    std::string v = text(key);
    return v.empty() ? std::string(fallback) : v;
  }

  int64_t number(std::string_view key, int64_t fallback) const {
    return parseIniInt(text(key)).value_or(fallback);
  }

  bool yesNo(std::string_view key, bool fallback) const { return parseIniBool(text(key)).value_or(fallback); }

  bool empty() const { return ini_.keyNames(section_).empty(); }
  std::vector<std::string> keys() const { return ini_.keyNames(section_); }

 private:
  const IniFile& ini_;
  std::string section_;
  std::optional<Error>* error_;
};

std::string normalisedIdempotencyMode(std::string value) {
  std::string mode = asciiLower(trimmed(value));
  if (mode == "filename" || mode == "filename+content" || mode == "off") return mode;
  return "filename+content";
}

std::vector<std::string> commaList(std::string_view value) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = value.find(',', start);
    std::string_view piece = trimmed(value.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::chrono::nanoseconds secondsToDuration(int64_t seconds) {
  constexpr int64_t kNanos = 1'000'000'000;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (seconds > kMax / kNanos) return std::chrono::nanoseconds(kMax);
  if (seconds < -(kMax / kNanos)) return std::chrono::nanoseconds(-kMax);
  return std::chrono::nanoseconds(seconds * kNanos);
}

// Keys that stand for characters a key line cannot start with or hold.
std::string mappedCharacter(const std::string& key) {
  static const std::pair<std::string_view, std::string_view> kNamed[] = {
      {"LBRACE", "{"}, {"RBRACE", "}"}, {"LBRACKET", "["}, {"RBRACKET", "]"}, {"BACKSLASH", "\\"}, {"TILDE", "~"},
  };
  std::string upper = asciiUpper(key);
  for (auto [name, ch] : kNamed) {
    if (upper == name) return std::string(ch);
  }
  return key;
}

}  // namespace

bool Config::usesWindows1250() const {
  // Case folding: long s folds with s, as in the upper-casing above.
  std::string folded;
  for (size_t i = 0; i < FileEncoding.size(); ++i) {
    if (FileEncoding.compare(i, 2, "\xC5\xBF") == 0) {
      folded += 's';
      ++i;
    } else {
      folded += FileEncoding[i];
    }
  }
  return asciiLower(folded) == "windows-1250";
}

Result<Config> loadConfig(const std::string& path) {
  auto ini = IniFile::load(path);
  if (!ini) return fail(ini.error());
  Config c;
  std::optional<Error> expansionError;

  SectionReader paths(*ini, "Paths", &expansionError);
  c.WatchDir = paths.text("WatchDir");
  c.ArchiveDir = paths.text("ArchiveDir");
  c.ErrorDir = paths.text("ErrorDir");
  c.ProcessingDir = paths.text("ProcessingDir");

  SectionReader api(*ini, "API", &expansionError);
  c.Endpoint = api.text("Endpoint", "http://127.0.0.1:3566/api/invoices");
  c.BearerToken = api.text("BearerToken");
  c.PINCode = api.text("PINCode");
  c.RequestID = api.text("RequestID");
  c.IdempotencyMode = normalisedIdempotencyMode(api.text("IdempotencyMode", "filename+content"));
  c.Timeout = secondsToDuration(api.number("Timeout", 60));
  c.RetryAttempts = api.number("RetryAttempts", 3);
  c.RetryDelay = api.number("RetryDelay", 1);

  SectionReader invoice(*ini, "Invoice", &expansionError);
  c.InvoiceType = invoice.text("InvoiceType", "Normal");
  c.TransactionType = invoice.text("TransactionType", "Sale");
  c.PaymentType = invoice.text("PaymentType", "Cash");
  c.DefaultCashier = invoice.text("DefaultCashier", "Agent");
  c.DefaultBuyerID = invoice.text("DefaultBuyerID");
  c.InvoiceNumberPrefix = invoice.text("InvoiceNumberPrefix");

  SectionReader test(*ini, "Test", &expansionError);
  c.TestMode = test.yesNo("TestMode", false);
  c.TestInvoiceFile = test.text("TestInvoiceFile");
  c.DryRun = test.yesNo("DryRun", false);
  // Test mode must never produce a real fiscal invoice.
  if (c.TestMode && c.InvoiceType != "Training") {
    startupLogger().logf("⚠️  WARNING: TestMode is enabled but InvoiceType is '{}'", c.InvoiceType);
    startupLogger().log("   Automatically overriding to 'Training' to prevent real fiscal invoices");
    c.InvoiceType = "Training";
  }

  SectionReader logging(*ini, "Logging", &expansionError);
  c.LogLevel = logging.text("Level", "INFO");
  c.LogFilePath = logging.text("FilePath", "agent.log");
  c.MaxLogSize = logging.number("MaxSize", 10);
  c.MaxBackups = logging.number("MaxBackups", 30);
  c.LogToConsole = logging.yesNo("Console", true);

  SectionReader service(*ini, "Service", &expansionError);
  c.ProcessOnStartup = service.yesNo("ProcessOnStartup", true);
  c.PollInterval = service.number("PollInterval", 60);
  c.MaxConcurrent = service.number("MaxConcurrent", 1);
  c.DeviceWaitMinutes = service.number("DeviceWaitMinutes", 60);
  c.FileEncoding = service.text("FileEncoding", "UTF-8");
  c.IgnoreFiles = commaList(service.text("IgnoreFiles", "FDIS.INP, BRISA*.INP, ZIZV.INP, Z_KRAJ.INP"));

  // Map sections: the defaults apply only to a section without keys.
  SectionReader labels(*ini, "TaxLabels", &expansionError);
  if (labels.empty()) {
    c.TaxLabels = {{"1", "А"}, {"2", "Е"}, {"4", "К"}};
  } else {
    for (const auto& k : labels.keys()) c.TaxLabels[k] = labels.text(k);
  }

  SectionReader rates(*ini, "TaxRates", &expansionError);
  if (rates.empty()) {
    c.TaxRates = {{"1", 0.0}, {"2", 0.17}, {"4", 0.0}};
  } else {
    for (const auto& k : rates.keys()) {
      if (auto rate = parseIniDecimal(rates.text(k))) c.TaxRates[k] = *rate;
    }
  }

  SectionReader mapping(*ini, "CharacterMapping", &expansionError);
  if (mapping.empty()) {
    c.CharacterMapping = {{"{", "Š"}, {"}", "Ž"}, {"[", "Č"}, {"]", "Ć"}, {"\\", "Đ"}, {"~", "Č"}};
  } else {
    for (const auto& k : mapping.keys()) c.CharacterMapping[mappedCharacter(k)] = mapping.text(k);
  }

  SectionReader receipt(*ini, "Receipt", &expansionError);
  c.SaveReceiptImage = receipt.yesNo("SaveImage", false);
  c.SaveReceiptText = receipt.yesNo("SaveText", true);
  c.ReceiptImageDir = receipt.text("ImageDir");
  c.ReceiptImageFormat = receipt.text("ImageFormat", "Png");
  c.WriteResultMetadata = receipt.yesNo("WriteResultMetadata", true);

  SectionReader telemetry(*ini, "Telemetry", &expansionError);
  c.TelemetryPortalURL = telemetry.text("PortalURL", kDefaultPortalURL);
  c.TelemetryEnabled = telemetry.yesNo("Enabled", true);

  if (expansionError) return fail(*expansionError);
  if (c.WatchDir.empty() || c.Endpoint.empty() || c.BearerToken.empty()) {
    return fail("missing required configuration fields");
  }
  return c;
}

std::optional<std::string> configPermissionWarning(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) == 0) return std::nullopt;
  return fmt::format("WARNING: {} can be read by other accounts (mode {:04o}); it holds the bearer token and PIN "
                     "- restrict it with: chmod 600 {}",
                     path, st.st_mode & 07777, path);
}

}  // namespace tesmora
