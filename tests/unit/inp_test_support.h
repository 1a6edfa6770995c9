// Shared pieces of the INP tests: a configuration with the shipped defaults
// of the invoice settings, and a logger whose lines the test can read.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/logger.h"
#include "config/config.h"

namespace tesmora::testing {

inline Config inpDefaults() {
  Config c;
  c.WatchDir = "/tmp/inbox";
  c.Endpoint = "http://127.0.0.1:3566/api/invoices";
  c.BearerToken = "secret-token";
  c.InvoiceType = "Normal";
  c.TransactionType = "Sale";
  c.PaymentType = "Cash";
  c.DefaultCashier = "Agent";
  c.FileEncoding = "UTF-8";
  c.TaxLabels = {{"1", "\u0410"}, {"2", "\u0415"}, {"4", "\u041A"}};
  c.TaxRates = {{"1", 0}, {"2", 0.17}, {"4", 0}};
  c.CharacterMapping = {{"{", "Š"}, {"}", "Ž"}, {"[", "Č"}, {"]", "Ć"}, {"\\", "Đ"}, {"~", "Č"}};
  return c;
}

// A logger writing into memory; text() is everything logged so far.
class CapturedLog {
 public:
  CapturedLog() : log_("", false, false, open_memstream(&buf_, &size_)) {}
  ~CapturedLog() = default;

  Logger& logger() { return log_; }
  std::string text() const { return buf_ ? std::string(buf_, size_) : std::string(); }
  int count(std::string_view needle) const {
    std::string t = text();
    int n = 0;
    for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + needle.size())) ++n;
    return n;
  }

 private:
  struct Freer {
    char** p;
    ~Freer() { std::free(*p); }
  };
  char* buf_ = nullptr;
  size_t size_ = 0;
  Freer freer_{&buf_};  // runs after the logger has closed the stream
  Logger log_;
};

}  // namespace tesmora::testing
