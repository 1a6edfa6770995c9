// libFuzzer target for config.ini: the INI reader, its canonical writer and
// the configuration loader behind them. Whatever reads must render to a text
// that reads back to the same sections, keys, values and comments (comments
// in their canonical "<marker> <text>" form), renders to itself, and loads to
// the same configuration as the original.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <tuple>

#include "config/config.h"
#include "config/ini.h"
#include "fuzz/fuzz_support.h"

using namespace tesmora;

namespace {

// A comment line as the writer renders it and the reader takes it back: the
// marker, one blank, the text.
std::vector<std::string> canonical(const std::vector<std::string>& comments) {
  std::vector<std::string> out;
  for (const std::string& c : comments) {
    std::string_view text = std::string_view(c).substr(1);
    size_t first = text.find_first_not_of(" \t\r\n\v\f");
    text = first == std::string_view::npos ? std::string_view{} : text.substr(first, text.find_last_not_of(" \t\r\n\v\f") - first + 1);
    // The reader trims the line again, so a comment without text is the marker alone.
    out.push_back(std::string(1, c.front()) + (text.empty() ? "" : " " + std::string(text)));
  }
  return out;
}

// The loader reads a path; one in-memory file serves every run.
Result<Config> loadText(std::string_view text) {
  static const int fd = memfd_create("config.ini", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (ftruncate(fd, 0) != 0 || pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    std::abort();
  }
  return loadConfig(path);
}

bool sameNumber(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

bool sameConfig(const Config& a, const Config& b) {
  auto fields = [](const Config& c) {
    return std::tie(c.WatchDir, c.ArchiveDir, c.ErrorDir, c.ProcessingDir, c.Endpoint, c.BearerToken, c.PINCode,
                    c.RequestID, c.IdempotencyMode, c.Timeout, c.RetryAttempts, c.RetryDelay, c.InvoiceType,
                    c.TransactionType, c.PaymentType, c.DefaultCashier, c.DefaultBuyerID, c.InvoiceNumberPrefix,
                    c.TestMode, c.TestInvoiceFile, c.DryRun, c.LogLevel, c.LogFilePath, c.MaxLogSize, c.MaxBackups,
                    c.LogToConsole, c.ProcessOnStartup, c.PollInterval, c.MaxConcurrent, c.FileEncoding,
                    c.IgnoreFiles, c.TaxLabels, c.CharacterMapping, c.SaveReceiptImage, c.SaveReceiptText,
                    c.ReceiptImageDir, c.ReceiptImageFormat, c.WriteResultMetadata, c.TelemetryPortalURL,
                    c.TelemetryEnabled);
  };
  if (fields(a) != fields(b) || a.TaxRates.size() != b.TaxRates.size()) return false;
  for (auto i = a.TaxRates.begin(), j = b.TaxRates.begin(); i != a.TaxRates.end(); ++i, ++j) {
    if (i->first != j->first || !sameNumber(i->second, j->second)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ini = IniFile::parse(text);
  auto loaded = loadText(text);
  if (!ini) {
    fuzz::check(!loaded, "the loader fails on a file the reader refuses");
    return 0;
  }

  const std::string rendered = ini->render();
  auto again = IniFile::parse(rendered);
  fuzz::check(again.has_value(), "the rendered file reads");
  const auto& before = ini->sections();
  const auto& after = again->sections();
  fuzz::check(before.size() == after.size(), "same number of sections");
  for (size_t s = 0; s < before.size(); ++s) {
    fuzz::check(before[s].name == after[s].name, "same section names in order");
    fuzz::check(canonical(before[s].comments) == after[s].comments, "same section comments");
    fuzz::check(before[s].keys.size() == after[s].keys.size(), "same number of keys");
    for (size_t k = 0; k < before[s].keys.size(); ++k) {
      const IniKey& a = before[s].keys[k];
      const IniKey& b = after[s].keys[k];
      fuzz::check(a.name == b.name, "same key names in order");
      fuzz::check(a.value == b.value, "same values as read");
      fuzz::check(canonical(a.comments) == b.comments, "same key comments");
      fuzz::check(ini->get(before[s].name, a.name) == again->get(before[s].name, a.name),
                  "same values with references replaced");
    }
  }
  fuzz::check(again->render() == rendered, "the rendered file renders to itself");

  auto reloaded = loadText(rendered);
  fuzz::check(loaded.has_value() == reloaded.has_value(), "the rendered file loads when the original does");
  if (loaded) fuzz::check(sameConfig(*loaded, *reloaded), "the rendered file loads to the same configuration");
  return 0;
}
