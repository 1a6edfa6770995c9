// Pieces of the diagnostic commands (commands.h) that are worth checking on
// their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "device/records.h"

namespace tesmora {

// The invoice the test command sends: one article of 2 × 50.00 with label
// "Е", paid with the configured payment type, buyer "TEST123456".
InvoiceRequest builtInTestInvoice(const Config& cfg);

// The invoice file read over base (members matched without regard to case;
// the first payment and item merge over base's first, further ones start
// empty). Nothing when the file cannot be read or does not decode.
std::optional<InvoiceRequest> loadTestInvoice(const std::string& path, const InvoiceRequest& base);

// "head...tail" for the configuration summary: the first and last four
// bytes of a token of 16 bytes or more, "****...****" for anything shorter.
std::string tokenSummary(std::string_view token);

// A decoded value as a report line shows it: lists as "[1 2]", texts bare,
// numbers in their shortest form.
std::string plainValueText(const nlohmann::json& value);
std::string shortestNumberText(double v);

}  // namespace tesmora
