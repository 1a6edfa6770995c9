#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/digest.h"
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
  return fmt::format("[{}] {}={} {}", section, key, boundText(escapeControl(value), kMaxWarnedValue),
                     problem);
}

// Edit distance between two names, letters compared without regard to case:
// the measure of "closest" in the unknown-name warnings.
size_t nameDistance(std::string_view a, std::string_view b) {
  const std::string x = asciiLower(a);
  const std::string y = asciiLower(b);
  std::vector<size_t> row(y.size() + 1);
  for (size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= y.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[y.size()];
}

// The known name closest to name; the first of equals.
std::string closestName(std::string_view name, const std::vector<std::string>& known) {
  std::string best;
  size_t bestDistance = SIZE_MAX;
  for (const std::string& k : known) {
    const size_t d = nameDistance(name, k);
    if (d < bestDistance) {
      best = k;
      bestDistance = d;
    }
  }
  return best;
}

// The issues of one load, and the names the loader read: whatever the file
// holds beyond them is unknown.
class Notes {
 public:
  Notes(const IniFile& ini, Config& c) : ini_(ini), c_(c) {}

  void add(bool error, int line, std::string text) {
    c_.Warnings.push_back("Warning: " + text);
    c_.Issues.push_back(ConfigIssue{error, line, std::move(text)});
  }

  // A value the loader did not take: the key's line, the value shown on one
  // line and cut short when long, and what is wrong with it.
  void badValue(std::string_view section, std::string_view key, std::string_view value, std::string_view problem) {
    add(true, lineOf(section, key), warningLine(section, key, value, problem));
  }

  void read(std::string_view section, std::string_view key) {
    auto& keys = known_[std::string(section)];
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.emplace_back(key);
  }
  void readSection(std::string_view section) { (void)known_[std::string(section)]; }

  // One warning per section the loader did not read (not per key in it), and
  // per key it did not read in the others. The unnamed top part only holds
  // names for %(name)s references.
  void unknownNames() {
    std::vector<std::string> sections;
    for (const auto& [name, keys] : known_) sections.push_back(name);
    for (const IniSection& s : ini_.sections()) {
      if (s.name.empty()) continue;
      auto it = known_.find(s.name);
      if (it == known_.end()) {
        add(false, s.line,
            fmt::format("[{}] is not a known section; the closest known section is [{}]",
                        boundText(escapeControl(s.name), kMaxWarnedName), closestName(s.name, sections)));
        continue;
      }
      for (const IniKey& k : s.keys) {
        if (std::find(it->second.begin(), it->second.end(), k.name) != it->second.end()) continue;
        // A key put under the wrong heading: a near name in this section
        // would send the operator to the wrong key.
        if (const std::string owners = sectionsReading(k.name); !owners.empty()) {
          add(false, k.line, fmt::format("[{}] {} is not a key of [{}]; it belongs to {}", s.name, k.name, s.name, owners));
          continue;
        }
        add(false, k.line,
            fmt::format("[{}] {} is not a known key; the closest known key is {}", s.name,
                        boundText(escapeControl(k.name), kMaxWarnedName), closestName(k.name, it->second)));
      }
    }
  }

 private:
  static constexpr size_t kMaxWarnedName = 60;

  // "[API]", "[A] or [B]": the sections whose reader takes this key.
  std::string sectionsReading(std::string_view key) const {
    std::vector<std::string> owners;
    for (const auto& [name, keys] : known_) {
      if (std::find(keys.begin(), keys.end(), key) != keys.end()) owners.push_back("[" + name + "]");
    }
    std::string out;
    for (size_t i = 0; i < owners.size(); ++i) {
      if (i > 0) out += i + 1 == owners.size() ? " or " : ", ";
      out += owners[i];
    }
    return out;
  }

  int lineOf(std::string_view section, std::string_view key) const {
    const IniSection* s = ini_.section(section);
    const IniKey* k = s ? s->find(key) : nullptr;
    return k ? k->line : 0;
  }

  const IniFile& ini_;
  Config& c_;
  std::map<std::string, std::vector<std::string>> known_;
};

// Reads the keys of one section by their kinds.
class SectionReader {
 public:
  // The first value that cannot be expanded is kept in *error (and reads as "");
  // values that are not taken add an issue to *notes.
  SectionReader(const IniFile& ini, std::string_view section, std::optional<Error>* error, Notes* notes)
      : ini_(ini), section_(section), error_(error), notes_(notes) {
    notes_->readSection(section_);
  }

  std::string text(std::string_view key) const {
    notes_->read(section_, key);
    auto v = ini_.get(section_, key);
    if (v) return std::move(*v);
    if (!*error_) *error_ = v.error();
    return {};
  }

  std::string text(std::string_view key, std::string_view fallback) const {
    std::string v = text(key);
    return v.empty() ? std::string(fallback) : v;
  }

  // Text that does not read as a whole number gives the default and an issue.
  int64_t number(std::string_view key, int64_t fallback) const {
    const std::string value = text(key);
    if (value.empty()) return fallback;
    if (auto n = parseIniInt(value)) return *n;
    notes_->badValue(section_, key, value, fmt::format("is not a whole number; using {}", fallback));
    return fallback;
  }

  // A number outside [Min, Max], or text that does not read as one, gives the
  // default and an issue; an empty or absent value gives the default quietly.
  int64_t number(std::string_view key, defaults::Bounded bounds) const {
    const std::string value = text(key);
    if (value.empty()) return bounds.Value;
    const auto n = parseIniInt(value);
    if (n && *n >= bounds.Min && *n <= bounds.Max) return *n;
    notes_->badValue(section_, key, value,
                     fmt::format("is {} {}-{}; using {}", n ? "out of range" : "not a whole number in the range",
                                 bounds.Min, bounds.Max, bounds.Value));
    return bounds.Value;
  }

  bool yesNo(std::string_view key, bool fallback) const {
    const std::string value = text(key);
    if (value.empty()) return fallback;
    if (auto b = parseIniBool(value)) return *b;
    notes_->badValue(section_, key, value, fmt::format("is not yes or no; using {}", fallback ? "yes" : "no"));
    return fallback;
  }

  // One of the allowed words (compared without regard to case), as written in
  // allowed; anything else gives the first and an issue.
  std::string choice(std::string_view key, std::initializer_list<std::string_view> allowed) const {
    const std::string value = text(key);
    if (value.empty()) return std::string(*allowed.begin());
    const std::string wanted = asciiLower(trimmed(value));
    std::string listed;  // "a, b or c"
    size_t i = 0;
    for (std::string_view a : allowed) {
      if (wanted == asciiLower(a)) return std::string(a);
      if (i > 0) listed += i + 1 == allowed.size() ? " or " : ", ";
      listed += a;
      ++i;
    }
    notes_->badValue(section_, key, value, fmt::format("is not {}; using {}", listed, *allowed.begin()));
    return std::string(*allowed.begin());
  }

  bool empty() const { return ini_.keyNames(section_).empty(); }
  // Every key of a map section: all of them are known.
  std::vector<std::string> keys() const {
    std::vector<std::string> names = ini_.keyNames(section_);
    for (const auto& k : names) notes_->read(section_, k);
    return names;
  }

  Notes& notes() const { return *notes_; }
  const std::string& name() const { return section_; }

 private:
  const IniFile& ini_;
  std::string section_;
  std::optional<Error>* error_;
  Notes* notes_;
};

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

Result<Config> readConfig(const std::string& path) {
  auto ini = IniFile::load(path);
  if (!ini) return fail(ini.error());
  Config c;
  std::optional<Error> expansionError;
  Notes notes(*ini, c);

  SectionReader paths(*ini, "Paths", &expansionError, &notes);
  c.WatchDir = paths.text("WatchDir");
  c.ArchiveDir = paths.text("ArchiveDir");
  c.ErrorDir = paths.text("ErrorDir");
  c.ProcessingDir = paths.text("ProcessingDir");

  SectionReader api(*ini, "API", &expansionError, &notes);
  c.Endpoint = api.text("Endpoint", defaults::Endpoint);
  c.BearerToken = api.text("BearerToken");
  c.PINCode = api.text("PINCode");
  c.RequestID = api.text("RequestID");
  c.IdempotencyMode = api.choice("IdempotencyMode", {defaults::IdempotencyMode, "filename", "off"});
  c.Timeout = secondsToDuration(api.number("Timeout", defaults::TimeoutSeconds));
  c.RetryAttempts = api.number("RetryAttempts", defaults::RetryAttempts);
  c.RetryDelay = api.number("RetryDelay", defaults::RetryDelaySeconds);
  c.OutcomeWaitMinutes = api.number("OutcomeWaitMinutes", defaults::OutcomeWaitMinutes);
  c.CAFile = api.text("CAFile");
  c.PinnedPublicKey = api.text("PinnedPublicKey");
  // libcurl would take any other text for the name of a key file.
  if (!c.PinnedPublicKey.empty() && !isSha256Pin(c.PinnedPublicKey)) {
    notes.badValue("API", "PinnedPublicKey", c.PinnedPublicKey,
                   "is not sha256// and the base64 of a SHA-256 digest, as tesmora check prints it; no key is pinned");
    c.PinnedPublicKey.clear();
  }

  SectionReader invoice(*ini, "Invoice", &expansionError, &notes);
  c.InvoiceType = invoice.text("InvoiceType", defaults::InvoiceType);
  c.TransactionType = invoice.text("TransactionType", defaults::TransactionType);
  c.PaymentType = invoice.text("PaymentType", defaults::PaymentType);
  c.DefaultCashier = invoice.text("DefaultCashier", defaults::DefaultCashier);
  c.DefaultBuyerID = invoice.text("DefaultBuyerID");
  c.InvoiceNumberPrefix = invoice.text("InvoiceNumberPrefix");

  SectionReader test(*ini, "Test", &expansionError, &notes);
  c.TestMode = test.yesNo("TestMode", defaults::TestMode);
  c.TestInvoiceFile = test.text("TestInvoiceFile");
  c.DryRun = test.yesNo("DryRun", defaults::DryRun);
  // Test mode must never produce a real fiscal invoice.
  if (c.TestMode && c.InvoiceType != "Training") {
    startupLogger().warningf("⚠️  WARNING: TestMode is enabled but InvoiceType is '{}'", c.InvoiceType);
    startupLogger().warning("   Automatically overriding to 'Training' to prevent real fiscal invoices");
    c.InvoiceType = "Training";
  }

  SectionReader logging(*ini, "Logging", &expansionError, &notes);
  c.LogLevel = logging.text("Level", defaults::LogLevel);
  c.LogFilePath = logging.text("FilePath", defaults::LogFilePath);
  c.MaxLogSize = logging.number("MaxSize", defaults::MaxLogSizeMB);
  c.MaxBackups = logging.number("MaxBackups", defaults::MaxBackups);
  c.LogToConsole = logging.yesNo("Console", defaults::LogToConsole);

  SectionReader service(*ini, "Service", &expansionError, &notes);
  c.ProcessOnStartup = service.yesNo("ProcessOnStartup", defaults::ProcessOnStartup);
  c.PollInterval = service.number("PollInterval", defaults::PollIntervalSeconds);
  c.MaxConcurrent = service.number("MaxConcurrent", defaults::MaxConcurrent);
  c.DeviceWaitMinutes = service.number("DeviceWaitMinutes", defaults::DeviceWaitMinutes);
  c.FileEncoding = service.text("FileEncoding", defaults::FileEncoding);
  if (c.FileEncoding != defaults::FileEncoding && !c.usesWindows1250()) {
    notes.badValue("Service", "FileEncoding", c.FileEncoding,
                   fmt::format("is not UTF-8 or Windows-1250; reading files as {}", defaults::FileEncoding));
  }
  c.IgnoreFiles = commaList(service.text("IgnoreFiles", defaults::IgnoreFiles));

  // Map sections: the defaults apply only to a section without keys.
  SectionReader labels(*ini, "TaxLabels", &expansionError, &notes);
  if (labels.empty()) {
    for (const auto& g : defaults::TaxGroups) c.TaxLabels.emplace(g.Group, g.Label);
  } else {
    for (const auto& k : labels.keys()) c.TaxLabels[k] = labels.text(k);
  }

  SectionReader rates(*ini, "TaxRates", &expansionError, &notes);
  if (rates.empty()) {
    for (const auto& g : defaults::TaxGroups) c.TaxRates.emplace(g.Group, g.Rate);
  } else {
    for (const auto& k : rates.keys()) {
      const std::string value = rates.text(k);
      if (auto rate = parseIniDecimal(value)) {
        c.TaxRates[k] = *rate;
      } else {
        notes.badValue("TaxRates", k, value, "is not a decimal number such as 0.17; the group has no rate");
      }
    }
  }

  SectionReader mapping(*ini, "CharacterMapping", &expansionError, &notes);
  if (mapping.empty()) {
    for (const auto& named : defaults::CharacterMapping) {
      c.CharacterMapping[std::string(named.Character)] = named.Letter;
    }
  } else {
    for (const auto& k : mapping.keys()) c.CharacterMapping[mappedCharacter(k)] = mapping.text(k);
  }

  SectionReader receipt(*ini, "Receipt", &expansionError, &notes);
  c.SaveReceiptImage = receipt.yesNo("SaveImage", defaults::SaveReceiptImage);
  c.SaveReceiptText = receipt.yesNo("SaveText", defaults::SaveReceiptText);
  c.ReceiptImageDir = receipt.text("ImageDir");
  c.ReceiptImageFormat = receipt.text("ImageFormat", defaults::ReceiptImageFormat);
  c.WriteResultMetadata = receipt.yesNo("WriteResultMetadata", defaults::WriteResultMetadata);

  SectionReader telemetry(*ini, "Telemetry", &expansionError, &notes);
  c.TelemetryPortalURL = telemetry.text("PortalURL", defaults::TelemetryPortalURL);
  c.TelemetryEnabled = telemetry.yesNo("Enabled", defaults::TelemetryEnabled);

  SectionReader status(*ini, "Status", &expansionError, &notes);
  c.StatusListen = status.text("Listen");
  c.StatusAllowRemote = status.yesNo("AllowRemote", false);
  if (!c.StatusListen.empty() && !parseListenAddress(c.StatusListen)) {
    notes.badValue("Status", "Listen", c.StatusListen,
                   "is not an address and port such as 127.0.0.1:8787; the status page is off");
    c.StatusListen.clear();
  }

  notes.unknownNames();

  if (expansionError) return fail(*expansionError);
  return c;
}

std::vector<std::string> missingRequired(const Config& c) {
  std::vector<std::string> missing;
  if (c.WatchDir.empty()) missing.emplace_back("[Paths] WatchDir");
  if (c.Endpoint.empty()) missing.emplace_back("[API] Endpoint");
  if (c.BearerToken.empty()) missing.emplace_back("[API] BearerToken");
  return missing;
}

Result<Config> loadConfig(const std::string& path) {
  auto c = readConfig(path);
  if (!c) return c;
  if (!missingRequired(*c).empty()) return fail("missing required configuration fields");
  return c;
}

bool ListenAddress::loopback() const {
  if (Host == "localhost" || Host == "::1") return true;
  // 127.0.0.0/8, written as four decimal parts.
  int parts = 0;
  size_t at = 0;
  int first = -1;
  while (at <= Host.size()) {
    size_t dot = Host.find('.', at);
    std::string_view part = std::string_view(Host).substr(at, dot == std::string::npos ? std::string::npos : dot - at);
    int value = -1;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || part.size() > 3 || ec != std::errc() || end != part.data() + part.size() || value > 255) {
      return false;
    }
    if (parts == 0) first = value;
    ++parts;
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  return parts == 4 && first == 127;
}

std::optional<ListenAddress> parseListenAddress(std::string_view text) {
  text = trimmed(text);
  ListenAddress a;
  std::string_view port;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return std::nullopt;
    a.Host = std::string(text.substr(1, close - 1));
    if (a.Host.empty()) return std::nullopt;
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    a.Host = std::string(text.substr(0, colon));
    if (a.Host.find_first_of(":[] \t/") != std::string::npos) return std::nullopt;
    port = text.substr(colon + 1);
  }
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), a.Port);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || a.Port < 1 || a.Port > 65535) {
    return std::nullopt;
  }
  return a;
}

std::optional<std::string> statusListenRefusal(const Config& c) {
  auto address = parseListenAddress(c.StatusListen);
  if (!address || address->loopback() || c.StatusAllowRemote) return std::nullopt;
  return fmt::format("[Status] Listen={} is not a loopback address (127.0.0.1, [::1], localhost) and "
                     "[Status] AllowRemote is not yes",
                     boundText(escapeControl(c.StatusListen), kMaxWarnedValue));
}

namespace {

// The group the process runs as, or one of its supplementary groups.
bool isOwnGroup(gid_t gid) {
  if (gid == ::getegid() || gid == ::getgid()) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  const int got = ::getgroups(count, groups.data());
  return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

}  // namespace

std::optional<std::string> configPermissionWarning(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) == 0) return std::nullopt;
  // The package's root:tesmora 0640: root owns it, so the service cannot
  // change it, and the one group that reads it is the service's own. Taking
  // the group's read away (chmod 600) would lock the service out of it.
  if ((st.st_mode & S_IROTH) == 0 && st.st_uid == 0 && isOwnGroup(st.st_gid)) return std::nullopt;
  return fmt::format("WARNING: {} can be read by other accounts (mode {:04o}); it holds the bearer token and PIN "
                     "- restrict it with: chmod 600 {}",
                     path, st.st_mode & 07777, path);
}

}  // namespace tesmora
