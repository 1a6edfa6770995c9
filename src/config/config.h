// The configuration record and its loader. A loaded Config is never changed;
// a reload builds a new one and the agent swaps its shared pointer.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/defaults.h"

namespace tesmora {

// Portal base address used when [Telemetry] PortalURL is not set.
inline constexpr std::string_view kDefaultPortalURL = defaults::TelemetryPortalURL;

// Something the loader noticed in config.ini. An unknown section or key is
// a warning (it is ignored); a value that does not read or is out of range is
// an error (the default is used in its place, and the text says what is
// allowed).
struct ConfigIssue {
  bool Error = false;
  int Line = 0;      // 1 = the first line of the file
  std::string Text;  // e.g. "[Service] PolInterval=5 is not a known key; the closest known key is PollInterval"
};

// Every field: its section and key, its default, and who reads it. Text
// values are as written (trimmed); numbers that do not read take the default.
// The defaults themselves live in config/defaults.h.
struct Config {
  std::string WatchDir;       // [Paths] WatchDir, required: the inbox; intake (watched folder fixed at start)
  std::string ArchiveDir;     // [Paths] ArchiveDir: dated archive folders; disposition, `test`
  std::string ErrorDir;       // [Paths] ErrorDir: dated error folders; disposition, `test`
  std::string ProcessingDir;  // [Paths] ProcessingDir: files in flight; pipeline, recovery at start
  std::string Endpoint;       // [API] Endpoint, default http://127.0.0.1:3566/api/invoices: device base; device calls
  std::string BearerToken;    // [API] BearerToken, required: secret; every device request, telemetry (hash only)
  std::string PINCode;        // [API] PINCode: secret; the PIN unlock
  std::string RequestID;      // [API] RequestID: fixed key when IdempotencyMode=off; submission, refund lookup
  std::string IdempotencyMode;  // [API] IdempotencyMode, default filename+content (or filename, off); pipeline
  // [API] CAFile: a PEM file (a CA, or the device's own self-signed certificate) that an https device's chain and
  // host name are verified against, in place of the system's trust store; relative to the working directory like
  // every path here. Empty (default): the system's store. Every client that talks to the device.
  std::string CAFile;
  // [API] PinnedPublicKey: "sha256//<base64>", as `check` prints it; when set, exactly that public key is accepted,
  // whatever the chain or the name. Empty (default): none. A value of another form is an error issue and is not
  // used. Every client that talks to the device.
  std::string PinnedPublicKey;
  std::chrono::nanoseconds Timeout{0};  // [API] Timeout, default 60 s: total limit per exchange; the agent's client
  int64_t RetryAttempts = 0;  // [API] RetryAttempts, default 3 (< 1: one send); pipeline
  int64_t RetryDelay = 0;     // [API] RetryDelay, default 1 s, times the attempt number; pipeline
  std::string InvoiceType;      // [Invoice] InvoiceType, default Normal (Training in test mode); INP reader
  std::string TransactionType;  // [Invoice] TransactionType, default Sale; INP reader
  std::string PaymentType;      // [Invoice] PaymentType, default Cash; INP reader
  std::string DefaultCashier;   // [Invoice] DefaultCashier, default Agent; INP reader
  std::string DefaultBuyerID;   // [Invoice] DefaultBuyerID; INP reader
  std::string InvoiceNumberPrefix;  // [Invoice] InvoiceNumberPrefix; INP reader
  bool TestMode = false;        // [Test] TestMode, default no: forces InvoiceType=Training; the loader itself
  std::string TestInvoiceFile;  // [Test] TestInvoiceFile: the invoice `test` sends
  bool DryRun = false;          // [Test] DryRun, default no: nothing sent, made-up answers; device calls, archive
  std::string LogLevel;         // [Logging] Level, default INFO: DEBUG adds request dumps; submission
  std::string LogFilePath;      // [Logging] FilePath, default agent.log: the agent log (fixed at start)
  int64_t MaxLogSize = 0;       // [Logging] MaxSize, default 10 (MB; <= 0: never rotated); the agent log
  int64_t MaxBackups = 0;       // [Logging] MaxBackups, default 30 (<= 0: keep all); the agent log's rotation
  bool LogToConsole = false;    // [Logging] Console, default yes: log lines also on standard output; the agent log
  bool ProcessOnStartup = false;  // [Service] ProcessOnStartup, default yes: scan the inbox at start; intake
  int64_t PollInterval = 0;     // [Service] PollInterval, default 60 s (<= 0: off): backup scan period; intake
  // [API] OutcomeWaitMinutes, default 10, 0-1440 (a day): how long a submission whose outcome is unknown (a
  // time-out, a lost answer, a crash after the send) is looked up before the file goes to the error folder; it is
  // never sent again automatically. The pipeline.
  int64_t OutcomeWaitMinutes = 0;
  int64_t MaxConcurrent = 0;    // [Service] MaxConcurrent, default 1, 1-64: files in the send-and-file stage at
                                // once; the agent's scheduler
  // [Service] DeviceWaitMinutes, default 60, 0-10080 (a week): how long a file may wait for a device that is away
  // (unreachable, not ready, PIN unlock failing) before it goes to the error folder with the reason it would have
  // had; 0 sends it there at once. The agent's scheduler.
  int64_t DeviceWaitMinutes = 0;
  std::string FileEncoding;     // [Service] FileEncoding, default UTF-8 (or Windows-1250); INP reader
  std::vector<std::string> IgnoreFiles;  // [Service] IgnoreFiles, default FDIS.INP, BRISA*.INP, ZIZV.INP, Z_KRAJ.INP; intake
  std::map<std::string, std::string> TaxLabels;  // [TaxLabels], default 1=А 2=Е 4=К; INP reader
  std::map<std::string, double> TaxRates;        // [TaxRates], default 1=0 2=0.17 4=0; INP reader
  std::map<std::string, std::string> CharacterMapping;  // [CharacterMapping], default { } [ ] \ ~; INP reader
  bool SaveReceiptImage = false;   // [Receipt] SaveImage, default no: ask for and save the image; submission, archive
  bool SaveReceiptText = false;    // [Receipt] SaveText, default yes: N.receipt.txt; archive
  std::string ReceiptImageDir;     // [Receipt] ImageDir, default the day folder; archive
  std::string ReceiptImageFormat;  // [Receipt] ImageFormat, default Png; submission
  bool WriteResultMetadata = false;  // [Receipt] WriteResultMetadata, default yes: the five result lines; archive

  // [Telemetry] — read when present, never written into the default file.
  std::string TelemetryPortalURL;  // [Telemetry] PortalURL, default kDefaultPortalURL; telemetry
  bool TelemetryEnabled = true;    // [Telemetry] Enabled, default yes; telemetry

  // [Status] — read when present, never written into the default file. The
  // local status page (fixed at start).
  std::string StatusListen;          // [Status] Listen, e.g. 127.0.0.1:8787; empty (default): no page
  bool StatusAllowRemote = false;    // [Status] AllowRemote, default no: an address other than loopback is refused

  // What the loader noticed, in file order of the checks: names it does not
  // know and values it did not take. `check` shows them with their lines.
  std::vector<ConfigIssue> Issues;

  // Lines the agent logs when it starts or reloads, "Warning: " and the text
  // of each issue, e.g. "Warning: [Service] MaxConcurrent=0 is out of range
  // 1-64; using 1". The value is shown on one line and cut short when long.
  std::vector<std::string> Warnings;

  // True when FileEncoding names Windows-1250 (compared without regard to case).
  bool usesWindows1250() const;
};

using ConfigPtr = std::shared_ptr<const Config>;

// Reads the INI file at path into a fully defaulted record. A missing file
// gives ErrorKind::NotFound; syntax errors and "missing required configuration
// fields" come back as other errors. Writes the two test-mode warning lines to
// standard error when TestMode forces the Training invoice type. A range-checked
// number (MaxConcurrent, DeviceWaitMinutes, OutcomeWaitMinutes) that is out of range or unreadable
// takes its default and adds a line to Config::Warnings; the loader logs nothing
// of it itself. So do a whole number, a yes/no word or a choice that does not
// read (an error issue each), and a section or key the loader does not read
// (a warning issue naming the closest known name).
// config.ini must be a regular file of at most 1 MiB (a FIFO or a device is
// refused at once); a value longer than 64 KiB after %(name)s references are
// replaced is an error naming the key.
Result<Config> loadConfig(const std::string& path);

// loadConfig without the check of the required fields, for `check`, which
// names them: "[Paths] WatchDir", "[API] Endpoint", "[API] BearerToken" when
// empty (missingRequired).
Result<Config> readConfig(const std::string& path);
std::vector<std::string> missingRequired(const Config& c);

// A [Status] Listen value taken apart: host as written ("[::1]" without its
// brackets), port 1-65535. Nothing when it is not "host:port", "[v6]:port"
// or ":port" (all addresses).
struct ListenAddress {
  std::string Host;  // "" for all addresses
  int Port = 0;
  bool loopback() const;  // 127.x.x.x, ::1 or localhost
};
std::optional<ListenAddress> parseListenAddress(std::string_view text);

// Why the status page must not start with this record, e.g. "[Status]
// Listen=0.0.0.0:8787 is not a loopback address (127.0.0.1, [::1],
// localhost) and [Status] AllowRemote is not yes": Listen names an
// address that is not loopback and AllowRemote is not yes (any web page in
// the shop's browser, or anyone on the network, could read it). Nothing when
// it may start (or is off, or Listen does not read: the loader's issue says so).
std::optional<std::string> statusListenRefusal(const Config& c);

// One warning line when the file can be read by group or others (it holds
// the bearer token and PIN); nothing otherwise. A file root owns that only
// its group can read, that group being one the process runs in (the
// package's root:tesmora 0640 read by the service's account), is as it
// should be: nothing.
std::optional<std::string> configPermissionWarning(const std::string& path);

}  // namespace tesmora
