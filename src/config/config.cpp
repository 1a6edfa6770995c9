#include "config/config.h"

#include <sys/stat.h>

#include <limits>
#include <optional>

#include <fmt/format.h>

#include "common/logger.h"
#include "common/text_bounds.h"
#include "config/defaults.h"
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

// The longest part of a value a warning repeats: config.ini is edited by
// hand, and a stray paste must not flood the log.
constexpr size_t kMaxWarnedValue = 60;

// One warning line about a value the loader did not take. The value is shown
// on one line (control characters escaped) and cut short when long.
std::string warningLine(std::string_view section, std::string_view key, std::string_view value,
                        std::string_view problem) {
  return fmt::format("Warning: [{}] {}={} {}", section, key, boundText(escapeControl(value), kMaxWarnedValue),
                     problem);
}

// Reads the keys of one section by their kinds.
class SectionReader {
 public:
  // The first value that cannot be expanded is kept in *error (and reads as "");
  // values that are not taken add a line to *warnings.
  SectionReader(const IniFile& ini, std::string_view section, std::optional<Error>* error,
                std::vector<std::string>* warnings)
      : ini_(ini), section_(section), error_(error), warnings_(warnings) {}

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

  // A number outside [Min, Max], or text that does not read as one, gives the
  // default and a warning; an empty or absent value gives the default quietly.
  int64_t number(std::string_view key, defaults::Bounded bounds) const {
    const std::string value = text(key);
    if (value.empty()) return bounds.Value;
    const auto n = parseIniInt(value);
    if (n && *n >= bounds.Min && *n <= bounds.Max) return *n;
    warnings_->push_back(warningLine(section_, key, value,
                                     fmt::format("is {} {}-{}; using {}",
                                                 n ? "out of range" : "not a whole number in the range", bounds.Min,
                                                 bounds.Max, bounds.Value)));
    return bounds.Value;
  }

  bool yesNo(std::string_view key, bool fallback) const { return parseIniBool(text(key)).value_or(fallback); }

  bool empty() const { return ini_.keyNames(section_).empty(); }
  std::vector<std::string> keys() const { return ini_.keyNames(section_); }

 private:
  const IniFile& ini_;
  std::string section_;
  std::optional<Error>* error_;
  std::vector<std::string>* warnings_;
};

std::string normalisedIdempotencyMode(std::string value) {
  std::string mode = asciiLower(trimmed(value));
  if (mode == "filename" || mode == "filename+content" || mode == "off") return mode;
  return std::string(defaults::IdempotencyMode);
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
  std::string upper = asciiUpper(key);
  for (const auto& named : defaults::CharacterMapping) {
    if (upper == named.Name) return std::string(named.Character);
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

  SectionReader paths(*ini, "Paths", &expansionError, &c.Warnings);
  c.WatchDir = paths.text("WatchDir");
  c.ArchiveDir = paths.text("ArchiveDir");
  c.ErrorDir = paths.text("ErrorDir");
  c.ProcessingDir = paths.text("ProcessingDir");

  SectionReader api(*ini, "API", &expansionError, &c.Warnings);
  c.Endpoint = api.text("Endpoint", defaults::Endpoint);
  c.BearerToken = api.text("BearerToken");
  c.PINCode = api.text("PINCode");
  c.RequestID = api.text("RequestID");
  c.IdempotencyMode = normalisedIdempotencyMode(api.text("IdempotencyMode", defaults::IdempotencyMode));
  c.Timeout = secondsToDuration(api.number("Timeout", defaults::TimeoutSeconds));
  c.RetryAttempts = api.number("RetryAttempts", defaults::RetryAttempts);
  c.RetryDelay = api.number("RetryDelay", defaults::RetryDelaySeconds);
  c.OutcomeWaitMinutes = api.number("OutcomeWaitMinutes", defaults::OutcomeWaitMinutes);

  SectionReader invoice(*ini, "Invoice", &expansionError, &c.Warnings);
  c.InvoiceType = invoice.text("InvoiceType", defaults::InvoiceType);
  c.TransactionType = invoice.text("TransactionType", defaults::TransactionType);
  c.PaymentType = invoice.text("PaymentType", defaults::PaymentType);
  c.DefaultCashier = invoice.text("DefaultCashier", defaults::DefaultCashier);
  c.DefaultBuyerID = invoice.text("DefaultBuyerID");
  c.InvoiceNumberPrefix = invoice.text("InvoiceNumberPrefix");

  SectionReader test(*ini, "Test", &expansionError, &c.Warnings);
  c.TestMode = test.yesNo("TestMode", defaults::TestMode);
  c.TestInvoiceFile = test.text("TestInvoiceFile");
  c.DryRun = test.yesNo("DryRun", defaults::DryRun);
  // Test mode must never produce a real fiscal invoice.
  if (c.TestMode && c.InvoiceType != "Training") {
    startupLogger().warningf("⚠️  WARNING: TestMode is enabled but InvoiceType is '{}'", c.InvoiceType);
    startupLogger().warning("   Automatically overriding to 'Training' to prevent real fiscal invoices");
    c.InvoiceType = "Training";
  }

  SectionReader logging(*ini, "Logging", &expansionError, &c.Warnings);
  c.LogLevel = logging.text("Level", defaults::LogLevel);
  c.LogFilePath = logging.text("FilePath", defaults::LogFilePath);
  c.MaxLogSize = logging.number("MaxSize", defaults::MaxLogSizeMB);
  c.MaxBackups = logging.number("MaxBackups", defaults::MaxBackups);
  c.LogToConsole = logging.yesNo("Console", defaults::LogToConsole);

  SectionReader service(*ini, "Service", &expansionError, &c.Warnings);
  c.ProcessOnStartup = service.yesNo("ProcessOnStartup", defaults::ProcessOnStartup);
  c.PollInterval = service.number("PollInterval", defaults::PollIntervalSeconds);
  c.MaxConcurrent = service.number("MaxConcurrent", defaults::MaxConcurrent);
  c.DeviceWaitMinutes = service.number("DeviceWaitMinutes", defaults::DeviceWaitMinutes);
  c.FileEncoding = service.text("FileEncoding", defaults::FileEncoding);
  c.IgnoreFiles = commaList(service.text("IgnoreFiles", defaults::IgnoreFiles));

  // Map sections: the defaults apply only to a section without keys.
  SectionReader labels(*ini, "TaxLabels", &expansionError, &c.Warnings);
  if (labels.empty()) {
    for (const auto& g : defaults::TaxGroups) c.TaxLabels.emplace(g.Group, g.Label);
  } else {
    for (const auto& k : labels.keys()) c.TaxLabels[k] = labels.text(k);
  }

  SectionReader rates(*ini, "TaxRates", &expansionError, &c.Warnings);
  if (rates.empty()) {
    for (const auto& g : defaults::TaxGroups) c.TaxRates.emplace(g.Group, g.Rate);
  } else {
    for (const auto& k : rates.keys()) {
      if (auto rate = parseIniDecimal(rates.text(k))) c.TaxRates[k] = *rate;
    }
  }

  SectionReader mapping(*ini, "CharacterMapping", &expansionError, &c.Warnings);
  if (mapping.empty()) {
    for (const auto& named : defaults::CharacterMapping) {
      c.CharacterMapping[std::string(named.Character)] = named.Letter;
    }
  } else {
    for (const auto& k : mapping.keys()) c.CharacterMapping[mappedCharacter(k)] = mapping.text(k);
  }

  SectionReader receipt(*ini, "Receipt", &expansionError, &c.Warnings);
  c.SaveReceiptImage = receipt.yesNo("SaveImage", defaults::SaveReceiptImage);
  c.SaveReceiptText = receipt.yesNo("SaveText", defaults::SaveReceiptText);
  c.ReceiptImageDir = receipt.text("ImageDir");
  c.ReceiptImageFormat = receipt.text("ImageFormat", defaults::ReceiptImageFormat);
  c.WriteResultMetadata = receipt.yesNo("WriteResultMetadata", defaults::WriteResultMetadata);

  SectionReader telemetry(*ini, "Telemetry", &expansionError, &c.Warnings);
  c.TelemetryPortalURL = telemetry.text("PortalURL", defaults::TelemetryPortalURL);
  c.TelemetryEnabled = telemetry.yesNo("Enabled", defaults::TelemetryEnabled);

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
