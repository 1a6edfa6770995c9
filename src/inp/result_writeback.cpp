#include "inp/result_writeback.h"

#include <unistd.h>

#include "common/codepage.h"
#include "common/files.h"

namespace tesmora {

namespace {

constexpr std::string_view kRecordHead = "J,1,______,_,__;";

std::string lastReceiptNumber(const InvoiceResponse& answer) {
  size_t dash = answer.InvoiceNumber.rfind('-');
  if (dash != std::string::npos && dash + 1 < answer.InvoiceNumber.size()) {
    return answer.InvoiceNumber.substr(dash + 1);
  }
  if (answer.TotalCounter > 0) return std::to_string(answer.TotalCounter);
  return {};
}

// The device's text as one line of the ERP's file: a line break inside an
// answer field must never add a line the ERP would read as its own.
std::string oneLine(std::string value) {
  for (char& c : value) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return value;
}

}  // namespace

std::string buildResultMetadata(const InvoiceResponse& answer, std::string_view lineEnd) {
  const std::pair<std::string_view, std::string> lines[] = {
      {"LastReceiptNumber", lastReceiptNumber(answer)},
      {"VerificationURL", answer.VerificationURL},
      {"InvoiceNumber", answer.InvoiceNumber},
      {"SdcDateTime", answer.SDCDateTime},
      {"Tin", answer.TIN},
  };
  std::string out;
  for (const auto& [key, value] : lines) {
    out.append(kRecordHead).append(key).append(";").append(oneLine(value)).append(lineEnd);
  }
  return out;
}

std::string archivedContent(std::string data, const InvoiceResponse& answer, const Config& config) {
  std::string_view lineEnd = data.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  std::string lines = buildResultMetadata(answer, lineEnd);
  if (config.usesWindows1250()) {
    // A character without a Windows-1250 form keeps the block in UTF-8.
    if (auto encoded = utf8ToWindows1250(lines)) lines = std::move(*encoded);
  }
  if (!data.empty() && data.back() != '\n') data.append(lineEnd);
  data.append(lines);
  return data;
}

VoidResult writeArchiveWithMetadata(const std::string& source, const std::string& destination,
                                    const InvoiceResponse& answer, const Config& config) {
  auto content = readFile(source);
  if (!content) return fail(content.error());
  const std::string data = archivedContent(std::move(*content), answer, config);
  if (auto written = writeFileAtomic(destination, data, 0644); !written) return written;
  ::unlink(source.c_str());
  return {};
}

}  // namespace tesmora
