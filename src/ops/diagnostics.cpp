// The operator's diagnostic commands: test, status, settings, attention.
// Each prints a report on standard output: every failure is a line of the
// report, and the command's result says whether the check passed. Texts
// from the device (and errors that carry them) are printed with control
// characters escaped: an answer must not drive the operator's terminal.
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "agent/agent.h"
#include "common/files.h"
#include "common/json.h"
#include "common/logger.h"
#include "common/mask.h"
#include "common/paths.h"
#include "common/text_bounds.h"
#include "common/version.h"
#include "config/config.h"
#include "device/address.h"
#include "device/device_request.h"
#include "device/records.h"
#include "device/submission.h"
#include "device/terminal.h"
#include "ops/commands.h"
#include "ops/diagnostics.h"
#include "ops/prompt.h"

namespace tesmora {

namespace {

bool folderMissing(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

bool mentionsPin(const Error& e) {
  return e.text.find("[1500]") != std::string::npos ||
         e.text.find("PIN code is required") != std::string::npos;
}

// Device numbers are doubles to us: a rewritten object shows 17 for 17.0
// and the same digits for a huge integer that the device sent.
void numbersToDouble(nlohmann::json& value) {
  if (value.is_number_integer() || value.is_number_unsigned()) {
    value = value.get<double>();
  } else if (value.is_object() || value.is_array()) {
    for (auto& child : value) numbersToDouble(child);
  }
}

// The texts that tell the three device queries apart. Status and settings
// save the device's object; attention only looks at the status code.
struct Query {
  const char* title;
  const char* path;
  const char* progress;
  const char* requestFailureLog;
  const char* httpFailureLog;
  const char* closing;
  // Status and settings only:
  const char* heading = nullptr;
  bool keyInfo = false;
  const char* fileName = nullptr;
  const char* savedText = nullptr;
  const char* savedLog = nullptr;
};

constexpr Query kStatusQuery{"=== Tesmora - POS Terminal Status ===", "/api/status",
                             "Retrieving POS terminal status... ", "Status request failed: {}",
                             "Status request failed with HTTP {}", "\n=== Status Complete ===\n",
                             "POS Terminal Status:", true, "pos_status.json", "\n✓ Status saved to: {}\n",
                             "Status retrieved successfully and saved to {}"};
constexpr Query kSettingsQuery{"=== Tesmora - Settings ===", "/api/settings", "Retrieving settings... ",
                               "Settings request failed: {}", "Settings request failed with HTTP {}",
                               "\n=== Settings Complete ===\n", "Current POS Terminal Settings:", false,
                               "pos_settings.json", "\n✓ Settings saved to: {}\n",
                               "Settings retrieved successfully and saved to {}"};
constexpr Query kAttentionQuery{"=== Tesmora - Attention Check ===", "/api/attention",
                                "Checking API availability... ", "Attention check failed: {}",
                                "Attention check failed with HTTP {}", "\n=== Check Complete ===\n"};

// The common part of a query: header, request, transport failure. Returns
// the answer, or nothing when the report has already ended.
std::optional<HttpResponse> runQuery(Agent& agent, const Query& q) {
  ConfigPtr cfg = agent.config();
  const std::string base = trimmedEndpoint(cfg->Endpoint);
  sayf("{}\nVersion: {}\nEndpoint: {}{}\n\n", q.title, kVersion, maskUrlUserInfo(base), q.path);

  HttpRequest request;
  request.url = base + q.path;
  request.headers = {{"Authorization", bearer(cfg->BearerToken)}};
  if (auto ok = checkRequest(request); !ok) {
    sayf("❌ Failed to create request: {}\n", escapeControl(ok.error().text));
    agent.logger().errorf(fmt::runtime(q.requestFailureLog), ok.error().text);
    return std::nullopt;
  }

  say(q.progress);
  auto answer = agent.client().send(request);
  if (!answer) {
    sayf("❌ FAILED\nError: {}\n", escapeControl(answer.error().text));
    agent.logger().errorf(fmt::runtime(q.requestFailureLog), answer.error().text);
    return std::nullopt;
  }
  return std::move(*answer);
}

// Any status but 200: the code and the body, then the log line. Attention
// leaves out an empty body.
void reportHttpFailure(Agent& agent, const Query& q, const HttpResponse& answer) {
  sayf("❌ FAILED (HTTP {})\n", answer.status);
  if (q.fileName || !answer.body.empty()) sayf("Response: {}\n", escapeControl(answer.body));
  agent.logger().errorf(fmt::runtime(q.httpFailureLog), answer.status);
}

// Success output of status and settings: the object rewritten, the key
// lines (status only), the saved file.
void reportObject(Agent& agent, const Query& q, const std::string& body) {
  say("✅ SUCCESS\n\n");
  auto doc = parseJson(body);
  std::optional<std::string> text;
  if (doc && (doc->is_object() || doc->is_null())) {
    numbersToDouble(*doc);
    if (auto written = writeJson(*doc, JsonLayout::Indented)) text = std::move(*written);
  }
  if (!text) {
    sayf("{}\n", escapeControl(body));
    return;
  }
  sayf("{}\n{}\n", q.heading, *text);  // the JSON writer escapes control characters in strings

  if (q.keyInfo) {
    say("\n--- Key Status Information ---\n");
    auto member = [&](const char* name) -> const nlohmann::json* {
      if (!doc->is_object()) return nullptr;
      auto it = doc->find(name);
      return it == doc->end() ? nullptr : &*it;
    };
    if (auto* v = member("sdcDateTime"); v && v->is_string()) {
      sayf("  SDC DateTime: {}\n", escapeControl(v->get<std::string>()));
    }
    if (auto* v = member("uid"); v && v->is_string()) {
      sayf("  UID (Security Element): {}\n", escapeControl(v->get<std::string>()));
    }
    if (auto* v = member("gsc"); v && v->is_array() && !v->empty()) {
      sayf("  GSC Status Codes: {}\n", escapeControl(plainValueText(*v)));
    }
  }

  const std::string path = agent.stateFile(q.fileName);
  if (writeFileReplace(path, *text, 0644)) {
    sayf(fmt::runtime(q.savedText), path);
    agent.logger().logf(fmt::runtime(q.savedLog), path);
  }
}

// One whole device query: header, request, the answer's report, closing.
// True when the device answered 200.
bool runDeviceQuery(Agent& agent, const Query& q) {
  auto answer = runQuery(agent, q);
  if (!answer) return false;
  const bool passed = answer->status == 200;
  if (!passed) {
    reportHttpFailure(agent, q, *answer);
  } else if (q.fileName) {
    reportObject(agent, q, answer->body);
  } else {
    say("✅ SUCCESS\n");
    say("\nPOS Terminal Status:\n  ✓ API is available\n  ✓ Bearer token is valid\n"
        "  ✓ LPFR connection OK (if applicable)\n");
    agent.logger().log("Attention check passed - API is available");
  }
  say(q.closing);
  return passed;
}

}  // namespace

// Go-like %v text of a decoded JSON value as operators expect it in a
// report line: lists as [a b], numbers in their shortest form.
std::string plainValueText(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "<nil>";
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::string:
      return value.get<std::string>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return shortestNumberText(value.get<double>());
    case nlohmann::json::value_t::array: {
      std::string s = "[";
      bool first = true;
      for (const auto& e : value) {
        if (!first) s += ' ';
        first = false;
        s += plainValueText(e);
      }
      return s + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string s = "map[";
      bool first = true;
      for (const auto& [k, v] : value.items()) {
        if (!first) s += ' ';
        first = false;
        s += k + ":" + plainValueText(v);
      }
      return s + "]";
    }
    default:
      return "";
  }
}

// Shortest digits that read back the same; exponent form ("1e+06") once the
// decimal exponent is below -4 or at least 6, as in the reports' other lists.
std::string shortestNumberText(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc{}) return "NaN";
  std::string sci(buf, end);  // "-1.2345e+08", "inf", "nan"
  auto ePos = sci.find('e');
  if (ePos == std::string::npos) return sci == "inf" ? "+Inf" : (sci == "-inf" ? "-Inf" : "NaN");
  std::string sign;
  std::string mantissa = sci.substr(0, ePos);
  if (mantissa[0] == '-') {
    sign = "-";
    mantissa.erase(0, 1);
  }
  int exp = std::stoi(sci.substr(ePos + 1));
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  if (exp < -4 || exp >= 6) {
    std::string m = digits.substr(0, 1);
    if (digits.size() > 1) m += "." + digits.substr(1);
    return fmt::format("{}{}e{}{:02d}", sign, m, exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
  }
  if (exp < 0) return sign + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  const size_t intLen = static_cast<size_t>(exp) + 1;
  if (digits.size() <= intLen) return sign + digits + std::string(intLen - digits.size(), '0');
  return sign + digits.substr(0, intLen) + "." + digits.substr(intLen);
}

InvoiceRequest builtInTestInvoice(const Config& cfg) {
  InvoiceRequest r;
  InvoiceData& d = r.Invoice;
  d.InvoiceType = cfg.InvoiceType;
  d.TransactionType = cfg.TransactionType;
  d.BuyerID = "TEST123456";
  d.Payment = std::vector<Payment>{Payment{100.0, cfg.PaymentType}};
  Item item;
  item.Name = "Test Article";
  item.GTIN = "12345678";
  item.Labels = std::vector<std::string>{"Е"};
  item.TotalAmount = 100.0;
  item.UnitPrice = 50.0;
  item.Quantity = 2.0;
  d.Items = std::vector<Item>{item};
  d.Cashier = cfg.DefaultCashier;
  return r;
}

std::optional<InvoiceRequest> loadTestInvoice(const std::string& path, const InvoiceRequest& base) {
  auto bytes = readFile(path);
  if (!bytes) return std::nullopt;
  InvoiceRequest merged = base;  // a failed read must not leave half a merge behind
  if (!readJsonInto(*bytes, merged)) return std::nullopt;
  return merged;
}

std::string tokenSummary(std::string_view token) {
  const std::string masked = maskToken(token);
  // maskToken shows either nothing ("****") or "head****tail".
  if (masked.size() <= 4) return masked + "..." + masked;
  return masked.substr(0, 4) + "..." + masked.substr(masked.size() - 4);
}

bool runTest(Agent& agent) {
  ConfigPtr cfg = agent.config();
  if (auto warning = configPermissionWarning(agent.configPath())) startupLogger().warning(*warning);
  sayf("=== Tesmora Connection Test ===\nVersion: {}\nConfig file: {}\n\n", kVersion, agent.configPath());

  say("1. Configuration Check:\n");
  sayf("   API Endpoint: {}\n", maskUrlUserInfo(cfg->Endpoint));
  sayf("   Bearer Token: {}\n", tokenSummary(cfg->BearerToken));
  sayf("   Request ID: {}\n", cfg->RequestID);
  sayf("   Invoice Type: {}\n", cfg->InvoiceType);
  sayf("   Transaction Type: {}\n", cfg->TransactionType);
  sayf("   Payment Type: {}\n\n", cfg->PaymentType);

  say("2. Directory Access Check:\n");
  const std::pair<const char*, const std::string*> folders[] = {
      {"Watch", &cfg->WatchDir}, {"Archive", &cfg->ArchiveDir},
      {"Error", &cfg->ErrorDir}, {"Processing", &cfg->ProcessingDir}};
  for (const auto& [name, dir] : folders) {
    if (folderMissing(*dir)) {
      sayf("   {} Dir: {} [CREATING]\n", name, *dir);
      (void)makeDirs(*dir, 0755);
    } else {
      sayf("   {} Dir: {} [OK]\n", name, *dir);
    }
  }
  say("\n");

  say("3. API Connection Test:\n");
  InvoiceRequest invoice = builtInTestInvoice(*cfg);
  if (!cfg->TestInvoiceFile.empty()) {
    if (auto loaded = loadTestInvoice(cfg->TestInvoiceFile, invoice)) {
      invoice = std::move(*loaded);
      sayf("   Loaded test invoice from: {}\n", cfg->TestInvoiceFile);
    }
  }
  std::string shown = toJson(invoice, JsonLayout::Indented).value_or("");
  std::string indented;
  for (char c : shown) {
    indented += c;
    if (c == '\n') indented += "   ";
  }
  sayf("   Test Invoice:\n   {}\n\n", indented);

  say("   Sending test request... ");
  auto answer = sendToAPI(*cfg, agent.client(), agent.logger(), invoice, cfg->RequestID);
  if (!answer && mentionsPin(answer.error())) {
    say("PIN required\n   Unlocking security element... ");
    if (auto unlocked = unlockPIN(*cfg, agent.client(), agent.logger(), agent.terminal()); !unlocked) {
      sayf("FAILED\n   PIN unlock error: {}\n", escapeControl(unlocked.error().text));
      return false;
    }
    say("OK\n   Retrying test request... ");
    answer = sendToAPI(*cfg, agent.client(), agent.logger(), invoice, cfg->RequestID);
  }

  if (!answer) {
    sayf("FAILED\n   Error: {}\n", escapeControl(answer.error().text));
  } else {
    say("SUCCESS\n");
    sayf("   Invoice Number: {}\n", escapeControl(answer->InvoiceNumber));
    sayf("   Invoice Counter: {}\n", escapeControl(answer->InvoiceCounter));
    sayf("   Total Amount: {:.2f}\n", answer->TotalAmount);
    sayf("   MRC: {}\n", escapeControl(answer->MRC));
    sayf("   Server Message: {}\n", escapeControl(answer->Messages));
    const std::string path = agent.stateFile("test_response.json");
    if (auto text = toJson(*answer, JsonLayout::Indented); text && writeFileReplace(path, *text, 0644)) {
      sayf("\n   Full response saved to: {}\n", path);
    }
  }
  say("\n=== Test Complete ===\n");
  return answer.has_value();
}

bool getStatus(Agent& agent) { return runDeviceQuery(agent, kStatusQuery); }

bool getSettings(Agent& agent) { return runDeviceQuery(agent, kSettingsQuery); }

bool checkAttention(Agent& agent) { return runDeviceQuery(agent, kAttentionQuery); }

}  // namespace tesmora
