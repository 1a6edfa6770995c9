// Helpers of the device tests: a logger that can be read back and a small
// invoice.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>

#include "common/logger.h"
#include "device/records.h"
#include "support/temp_dir.h"

namespace tesmora::testing {

// One cash sale of one item with the Cyrillic label Е.
inline InvoiceRequest sampleInvoice(std::string itemName = "Hleb & mlijeko") {
  InvoiceRequest r;
  r.Invoice.InvoiceType = "Normal";
  r.Invoice.TransactionType = "Sale";
  r.Invoice.Payment = std::vector<Payment>{{2.5, "Cash"}};
  Item item;
  item.Name = std::move(itemName);
  item.Labels = std::vector<std::string>{"Е"};
  item.TotalAmount = 2.5;
  item.UnitPrice = 2.5;
  item.Quantity = 1;
  r.Invoice.Items = std::vector<Item>{item};
  r.Invoice.Cashier = "Ana";
  return r;
}

// A Logger whose lines land in a file of a temp folder, so tests can read
// back what an operation logged.
class LogCapture {
 public:
  LogCapture() : logger_("[Kelto-Agent] ", false, false, open(dir_.file("agent.log"))) {}

  Logger& logger() { return logger_; }
  std::string text() const { return dir_.readFile("agent.log"); }

  // How often the text occurs in the log.
  int count(const std::string& needle) const {
    int n = 0;
    std::string all = text();
    for (std::size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  static std::FILE* open(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) throw std::runtime_error("cannot open " + path);
    return f;
  }

  TempDir dir_{"tesmora-log-"};
  Logger logger_;
};

}  // namespace tesmora::testing
