// The configuration record and its loader. A loaded Config is never changed;
// a reload builds a new one and the agent swaps its shared pointer.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace tesmora {

// Portal base address used when [Telemetry] PortalURL is not set.
inline constexpr const char* kDefaultPortalURL = "https://portal.tesmora.example";

struct Config {
  std::string WatchDir;
  std::string ArchiveDir;
  std::string ErrorDir;
  std::string ProcessingDir;
  std::string Endpoint;
  std::string BearerToken;
  std::string PINCode;
  std::string RequestID;
  std::string IdempotencyMode;
  std::chrono::nanoseconds Timeout{0};
  int64_t RetryAttempts = 0;
  int64_t RetryDelay = 0;
  std::string InvoiceType;
  std::string TransactionType;
  std::string PaymentType;
  std::string DefaultCashier;
  std::string DefaultBuyerID;
  std::string InvoiceNumberPrefix;
  bool TestMode = false;
  std::string TestInvoiceFile;
  bool DryRun = false;
  std::string LogLevel;
  std::string LogFilePath;
  int64_t MaxLogSize = 0;
  int64_t MaxBackups = 0;
  bool LogToConsole = false;
  bool ProcessOnStartup = false;
  int64_t PollInterval = 0;
  int64_t MaxConcurrent = 0;
  std::string FileEncoding;
  std::vector<std::string> IgnoreFiles;
  std::map<std::string, std::string> TaxLabels;
  std::map<std::string, double> TaxRates;
  std::map<std::string, std::string> CharacterMapping;
  bool SaveReceiptImage = false;
  bool SaveReceiptText = false;
  std::string ReceiptImageDir;
  std::string ReceiptImageFormat;
  bool WriteResultMetadata = false;

  // [Telemetry] — read when present, never written into the default file.
  std::string TelemetryPortalURL;
  bool TelemetryEnabled = true;

  // True when FileEncoding names Windows-1250 (compared without regard to case).
  bool usesWindows1250() const;
};

using ConfigPtr = std::shared_ptr<const Config>;

// Reads the INI file at path into a fully defaulted record. A missing file
// gives ErrorKind::NotFound; syntax errors and "missing required configuration
// fields" come back as other errors. Writes the two test-mode warning lines to
// standard error when TestMode forces the Training invoice type.
// config.ini must be a regular file of at most 1 MiB (a FIFO or a device is
// refused at once); a value longer than 64 KiB after %(name)s references are
// replaced is an error naming the key.
Result<Config> loadConfig(const std::string& path);

// One warning line when the file can be read by group or others (it holds
// the bearer token and PIN); nothing otherwise.
std::optional<std::string> configPermissionWarning(const std::string& path);

}  // namespace tesmora
