// libFuzzer target for the result lines the ERP reads back from an archived
// file: any device answer, appended to any input file in either encoding,
// leaves the input bytes unchanged and adds exactly five result lines in
// their fixed order, with no control character inside them.
// Input: flags, then input file NUL invoiceNumber NUL verificationUrl NUL
// sdcDateTime NUL tin.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/files.h"
#include "config/config.h"
#include "fuzz/fuzz_support.h"
#include "inp/result_writeback.h"

using namespace tesmora;

namespace {

// A scratch folder in memory when there is one: the writer syncs each file.
const std::string& scratch() {
  static const std::string dir = [] {
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string templ = base + "/tesmora-fuzz-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) std::abort();
    return templ;
  }();
  return dir;
}

bool hasControl(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t flags = in.byte();
  const std::string_view input = in.part();
  InvoiceResponse answer;
  answer.InvoiceNumber = in.part();
  answer.VerificationURL = in.part();
  answer.SDCDateTime = in.part();
  answer.TIN = in.part();
  answer.TotalCounter = flags >> 2;

  Config cfg;
  cfg.FileEncoding = (flags & 1) ? "windows-1250" : "UTF-8";
  const std::string source = scratch() + "/F.inp";
  const std::string target = scratch() + "/F.archived.inp";
  fuzz::check(writeFile(source, input, 0644).has_value(), "the input file is written");
  auto written = writeArchiveWithMetadata(source, target, answer, cfg);
  fuzz::check(written.has_value(), "the archive is written");
  auto archived = readFile(target);
  fuzz::check(archived.has_value(), "the archive reads");
  ::unlink(target.c_str());

  std::string_view out = *archived;
  fuzz::check(out.substr(0, input.size()) == input, "the input bytes are unchanged");
  const std::string_view lineEnd = input.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  std::string_view appended = out.substr(input.size());
  if (!input.empty() && input.back() != '\n') {
    fuzz::check(appended.starts_with(lineEnd), "an unfinished last line is ended first");
    appended.remove_prefix(lineEnd.size());
  }
  static constexpr std::string_view kKeys[] = {"LastReceiptNumber", "VerificationURL", "InvoiceNumber",
                                               "SdcDateTime", "Tin"};
  for (std::string_view key : kKeys) {
    size_t end = appended.find(lineEnd);
    fuzz::check(end != std::string_view::npos, "five whole result lines");
    std::string_view line = appended.substr(0, end);
    fuzz::check(line.starts_with(std::string("J,1,______,_,__;") + std::string(key) + ";"),
                "result lines in their fixed order");
    fuzz::check(!hasControl(line), "no control character inside a result line");
    appended.remove_prefix(end + lineEnd.size());
  }
  fuzz::check(appended.empty(), "nothing after the five result lines");
  return 0;
}
