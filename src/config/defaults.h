// The built-in value of every setting that has one: what the loader takes for
// a key that is absent (or, for a number or a yes/no word, unreadable), and
// what the default config.ini spells out. Both read them from here, so the
// file an operator is handed always states what the agent does without it.
//
// The default file departs from these values on purpose in five places only:
// the device address is an example on the local network, the token is a
// placeholder, RequestID is an example, and the folders and the log file lie
// in the per-user data folder.
#pragma once

#include <cstdint>
#include <string_view>

namespace tesmora::defaults {

// A whole number setting with the values it may take; any other value is
// replaced by Value, with a warning.
struct Bounded {
  int64_t Value;
  int64_t Min;
  int64_t Max;
};

// [API]
inline constexpr std::string_view Endpoint = "http://127.0.0.1:3566/api/invoices";
inline constexpr std::string_view IdempotencyMode = "filename+content";
inline constexpr int64_t TimeoutSeconds = 60;
inline constexpr int64_t RetryAttempts = 3;
inline constexpr int64_t RetryDelaySeconds = 1;
inline constexpr Bounded OutcomeWaitMinutes{10, 0, 1440};  // at most a day

// [Invoice]
inline constexpr std::string_view InvoiceType = "Normal";
inline constexpr std::string_view TransactionType = "Sale";
inline constexpr std::string_view PaymentType = "Cash";
inline constexpr std::string_view DefaultCashier = "Agent";

// [Test]
inline constexpr bool TestMode = false;
inline constexpr bool DryRun = false;

// [Logging]
inline constexpr std::string_view LogLevel = "INFO";
inline constexpr std::string_view LogFilePath = "agent.log";
inline constexpr int64_t MaxLogSizeMB = 10;
inline constexpr int64_t MaxBackups = 30;
inline constexpr bool LogToConsole = true;

// [Service]
inline constexpr bool ProcessOnStartup = true;
inline constexpr int64_t PollIntervalSeconds = 60;
inline constexpr Bounded MaxConcurrent{1, 1, 64};
inline constexpr Bounded DeviceWaitMinutes{60, 0, 10080};  // at most a week
inline constexpr std::string_view FileEncoding = "UTF-8";
inline constexpr std::string_view IgnoreFiles = "FDIS.INP, BRISA*.INP, ZIZV.INP, Z_KRAJ.INP";

// [TaxLabels] and [TaxRates]: the groups of Bosnia and Herzegovina /
// Republika Srpska. Label is the device's tax label (Cyrillic А, Е, К, not
// the Latin look-alikes); Note is the default file's inline comment.
struct TaxGroup {
  std::string_view Group;
  std::string_view Label;
  double Rate;
  std::string_view Note;
};
inline constexpr TaxGroup TaxGroups[] = {
    {"1", "А", 0.0, "Nije u PDV 0%"},
    {"2", "Е", 0.17, "PDV 17%"},
    {"4", "К", 0.0, "Bez PDV 0% (export)"},
};

// [CharacterMapping]: the characters a key line cannot start with or hold get
// a name; the loader reads Name as Character (and accepts the character
// itself from older files). Letter is what the ERP's ASCII substitute stands
// for; Note says which letter, in the default file's inline comment.
struct NamedCharacter {
  std::string_view Name;
  std::string_view Character;
  std::string_view Letter;
  std::string_view Note;
};
inline constexpr NamedCharacter CharacterMapping[] = {
    {"LBRACE", "{", "Š", "S with caron"},        {"RBRACE", "}", "Ž", "Z with caron"},
    {"LBRACKET", "[", "Č", "C with caron"},      {"RBRACKET", "]", "Ć", "C with acute"},
    {"BACKSLASH", "\\", "Đ", "D with stroke"},   {"TILDE", "~", "Č", "C with caron, alternative"},
};

// [Receipt]
inline constexpr bool SaveReceiptImage = false;
inline constexpr bool SaveReceiptText = true;
inline constexpr std::string_view ReceiptImageFormat = "Png";
inline constexpr bool WriteResultMetadata = true;

// [Telemetry] (never written into the default file)
inline constexpr std::string_view TelemetryPortalURL = "https://portal.tesmora.example";
inline constexpr bool TelemetryEnabled = true;

}  // namespace tesmora::defaults
