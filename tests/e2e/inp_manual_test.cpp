// The worked examples of tesmora-inp(5) are the files of examples/: the page
// shows each as the file holds it, and each goes through the real program to
// the fake device, which must be sent what the page says it is sent. The page
// marks its blocks with comment lines ("example: NAME [Key=Value...]",
// "sent: NAME", "result-lines") before their .EX lines.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/codepage.h"
#include "common/utf8.h"
#include "e2e/agent_fixture.h"

using namespace tesmora::testing;
namespace fs = std::filesystem;

namespace {

const std::string kPage = TESMORA_SOURCE_DIR "/packaging/tesmora-inp.5";
const std::string kExamples = TESMORA_SOURCE_DIR "/examples/";

using Rows = std::vector<std::vector<std::string>>;

struct PageExample {
  std::string name;                   // below examples/
  std::vector<std::string> settings;  // [Service] keys the example needs
  std::string text;                   // the file as the page shows it, lines ended by LF
  Rows sent;                          // the "sent" block without its header, cut into its columns
};

struct ManPage {
  std::map<std::string, PageExample> examples;
  std::vector<std::string> resultLines;
  std::vector<std::string> faults;  // what the page's markup got wrong
};

std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The text a line of an .EX block stands for: the escapes the page uses in
// its examples (\- \e \\ \&). Any other escape stays as written, and the
// comparison with the file then shows it.
std::string unescape(std::string_view line) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\\' || i + 1 == line.size()) {
      out += line[i];
      continue;
    }
    switch (line[i + 1]) {
      case '-': out += '-'; break;
      case 'e':
      case '\\': out += '\\'; break;
      case '&': break;
      default: out += line.substr(i, 2);
    }
    ++i;
  }
  return out;
}

// Columns are set apart by two blanks or more; one blank belongs to the text.
std::vector<std::string> columns(const std::string& line) {
  static const std::regex gap(" {2,}");
  std::vector<std::string> out;
  for (std::sregex_token_iterator it(line.begin(), line.end(), gap, -1), end; it != end; ++it) {
    if (it->length() > 0) out.push_back(*it);
  }
  return out;
}

ManPage readPage() {
  ManPage page;
  std::istringstream in(readBytes(kPage));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  if (lines.empty()) page.faults.push_back("cannot read " + kPage);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    if (!std::regex_match(lines[i], m, std::regex(R"(\.\\" (example|sent|result-lines):? ?(.*))"))) continue;
    if (i + 1 >= lines.size() || lines[i + 1] != ".EX") {
      page.faults.push_back("no .EX after line " + std::to_string(i + 1));
      continue;
    }
    std::vector<std::string> block;
    std::size_t j = i + 2;
    for (; j < lines.size() && lines[j] != ".EE"; ++j) block.push_back(unescape(lines[j]));
    i = j;
    std::istringstream words(m[2].str());
    std::string name;
    words >> name;
    if (m[1] == "result-lines") {
      page.resultLines = block;
    } else if (m[1] == "example") {
      PageExample& e = page.examples[name];
      e.name = name;
      for (std::string setting; words >> setting;) e.settings.push_back(setting);
      for (const auto& l : block) e.text += l + "\n";
    } else if (block.empty() || columns(block[0]) != std::vector<std::string>{"item", "quantity", "unit price",
                                                                                  "label", "total"}) {
      page.faults.push_back("the sent block of " + name + " lacks its header line");
    } else {
      for (std::size_t k = 1; k < block.size(); ++k) page.examples[name].sent.push_back(columns(block[k]));
    }
  }
  return page;
}

const ManPage& page() {
  static const ManPage p = readPage();
  return p;
}

std::vector<std::string> exampleNames() {
  std::vector<std::string> names;
  for (const auto& [name, e] : page().examples) names.push_back(name);
  return names;
}

// The invoice request the device stored, in the rows of a "sent" block:
// the items, then transaction, referent, buyer, cashier and payment (the
// rows an invoice without them has not).
Rows rowsSent(const nlohmann::json& inv) {
  Rows rows;
  for (const auto& item : inv.at("items")) {
    rows.push_back({item.at("name").get<std::string>(), fmt::format("{}", item.at("quantity").get<double>()),
                    fmt::format("{:.2f}", item.at("unitPrice").get<double>()),
                    item.at("labels").at(0).get<std::string>(),
                    fmt::format("{:.2f}", item.at("totalAmount").get<double>())});
  }
  rows.push_back({"transaction", inv.at("transactionType").get<std::string>()});
  if (inv.contains("referentDocumentNumber") || inv.contains("referentDocumentDT")) {
    rows.push_back({"referent", inv.value("referentDocumentNumber", ""), inv.value("referentDocumentDT", "")});
  }
  if (inv.contains("buyerId")) rows.push_back({"buyer", inv.at("buyerId").get<std::string>()});
  rows.push_back({"cashier", inv.at("cashier").get<std::string>()});
  for (const auto& pay : inv.at("payment")) {
    rows.push_back({"payment", pay.at("paymentType").get<std::string>(),
                    fmt::format("{:.2f}", pay.at("amount").get<double>())});
  }
  return rows;
}

std::string field(const std::string& line, int n) {
  std::size_t from = 0;
  for (int i = 0; i < n; ++i) from = line.find(';', from) + 1;
  return line.substr(from, line.find(';', from) - from);
}

// The value a result line takes from the device's answer: the answer's field,
// or for LastReceiptNumber what follows the last '-' of its invoice number.
std::string resultValue(const std::string& key, const std::string& invoiceNumber, const nlohmann::json& answer) {
  static const std::map<std::string, std::string> fromAnswer = {
      {"VerificationURL", "verificationUrl"}, {"InvoiceNumber", "invoiceNumber"},
      {"SdcDateTime", "sdcDateTime"},         {"Tin", "tin"}};
  if (key == "LastReceiptNumber") return invoiceNumber.substr(invoiceNumber.rfind('-') + 1);
  auto it = fromAnswer.find(key);
  return it == fromAnswer.end() ? "(a key the page should not name: " + key + ")" : answer.value(it->second, "");
}

bool validUtf8(std::string_view s) {
  char32_t cp = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = tesmora::utf8SequenceAt(s, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

TEST(ManPageExamples, EveryExampleFileIsShownWithWhatTheDeviceIsSentAndTheResultLines) {
  ASSERT_TRUE(page().faults.empty()) << ::testing::PrintToString(page().faults);
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(kExamples)) {
    if (entry.is_regular_file()) files.insert(fs::relative(entry.path(), kExamples).string());
  }
  std::set<std::string> shown;
  for (const auto& [name, e] : page().examples) {
    shown.insert(name);
    EXPECT_FALSE(e.text.empty()) << name << " has a sent block but no example block";
    EXPECT_FALSE(e.sent.empty()) << name << " has no sent block";
  }
  EXPECT_EQ(shown, files);

  // Five lines, keyed as the ERP reads them, and a receipt number that is
  // the end of the invoice number, as the page explains.
  const auto& lines = page().resultLines;
  ASSERT_EQ(lines.size(), 5u);
  const std::string keys[] = {"LastReceiptNumber", "VerificationURL", "InvoiceNumber", "SdcDateTime", "Tin"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(lines[i].substr(0, lines[i].find(';') + 1), "J,1,______,_,__;") << lines[i];
    EXPECT_EQ(field(lines[i], 1), keys[i]) << lines[i];
  }
  EXPECT_TRUE(field(lines[2], 2).ends_with("-" + field(lines[0], 2))) << lines[0] << "\n" << lines[2];
}

class ManPageExample : public AgentFixture, public ::testing::WithParamInterface<std::string> {};

TEST_P(ManPageExample, IsTheFileAndIsFiscalisedAsThePageSays) {
  ASSERT_TRUE(page().faults.empty()) << ::testing::PrintToString(page().faults);
  const PageExample& e = page().examples.at(GetParam());
  const std::string bytes = readBytes(kExamples + e.name);
  ASSERT_FALSE(bytes.empty()) << e.name;

  // The page shows the text of the file, decoded as the example's encoding.
  std::string text = bytes;
  if (std::find(e.settings.begin(), e.settings.end(), "FileEncoding=Windows-1250") != e.settings.end()) {
    EXPECT_FALSE(validUtf8(bytes)) << e.name << " is to be written in Windows-1250, not in UTF-8";
    auto decoded = tesmora::windows1250ToUtf8(bytes);
    ASSERT_TRUE(decoded) << decoded.error().text;
    text = *decoded;
  }
  text = std::regex_replace(text, std::regex("\r\n"), "\n");
  EXPECT_EQ(e.text, text) << "the page's block of " << e.name;

  // A refund's referent is on the device, as in the shop.
  std::string referent;
  for (const auto& row : e.sent) {
    if (row.size() == 3 && row[0] == "referent") {
      referent = row[1];
      device.preloadInvoice(row[1], row[2]);
    }
  }

  std::string service = "PollInterval=60\n";
  for (const auto& s : e.settings) service += s + "\n";
  startAgent("", "", service);
  const std::string name = fs::path(e.name).filename().string();
  drop(name, bytes);
  ASSERT_TRUE(waitArchived(name)) << agent->output();

  const auto answer = nlohmann::json::parse(dir.readFile("Archive/" + today() + "/" + name + ".response.json"));
  const std::string number = answer.at("invoiceNumber");
  const auto stored = device.requestForNumber(number);
  ASSERT_TRUE(stored.has_value()) << number;
  EXPECT_EQ(e.sent, rowsSent(*stored)) << "what the page says " << e.name << " sends, and what the device got";
  if (!referent.empty()) {
    EXPECT_EQ(device.countOf("GET", "/api/invoices/" + referent), 1u);
  }

  // The ERP's bytes, then the page's five result lines with this answer's
  // values, in the file's line ends.
  const std::string lineEnd = bytes.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  std::string expected = bytes;
  if (!expected.ends_with('\n')) expected += lineEnd;
  for (const auto& line : page().resultLines) {
    const std::string key = field(line, 1);
    expected += line.substr(0, line.find(';') + 1) + key + ";" + resultValue(key, number, answer) + lineEnd;
  }
  EXPECT_EQ(dir.readFile("Archive/" + today() + "/" + name), expected);
}

INSTANTIATE_TEST_SUITE_P(Page, ManPageExample, ::testing::ValuesIn(exampleNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string id;
                           for (char c : fs::path(info.param).replace_extension().string()) {
                             id += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           }
                           return id;
                         });
