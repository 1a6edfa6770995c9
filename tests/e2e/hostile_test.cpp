// The real program against a device with buggy firmware, an ERP that writes
// what it writes, and years without anyone reading the log: answers, files,
// names and codes from outside stay bounded and cannot forge what the ERP or
// the operator reads.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/agent_fixture.h"

using namespace tesmora::testing;
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

const std::string kSale = "K;______;7;x;0\nS;Hleb;1.50;2;x;x;2;x;3871234;0\nT;1;3.00\n";

// The same sale with a distinct document number, so each file is its own invoice.
std::string sale(int n) { return kSale + "V;BR. RN U PROGRAMU: " + std::to_string(n) + "\n"; }

// The highest resident memory of a running process, in bytes.
long peakMemory(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) * 1024;
  }
  return -1;
}

using Hostile = AgentFixture;

}  // namespace

TEST_F(Hostile, HugeErrorAnswersAreBoundedEverywhere) {
  // An answer too large to read leaves the outcome unknown: one lookup, then
  // the error folder.
  startAgent("OutcomeWaitMinutes=0\n");

  // 20 MB: not read to its end; the exchange fails as too large.
  device.failNext(Route::Submit, 200, std::string(20'000'000, 'x'));
  drop("BIG.inp", sale(1));
  ASSERT_TRUE(waitFailed("BIG.inp", seconds(30))) << agent->output().substr(0, 4000);
  const std::string bigReason = dir.readFile("Error/" + today() + "/BIG.inp.error.txt");
  EXPECT_LT(bigReason.size(), 4096u);
  EXPECT_NE(bigReason.find("Reason: Outcome unknown: the device did not show request "), std::string::npos) << bigReason;
  EXPECT_GE(agent->countInOutput("answer too large (over 16 MiB)"), 1);

  // A 20 MB refusal stays a refusal: its head is the reason, and says it was cut.
  device.failNext(Route::Submit, 400, std::string(20'000'000, 'z'));
  drop("BIGREFUSAL.inp", sale(4));
  ASSERT_TRUE(waitFailed("BIGREFUSAL.inp", seconds(30))) << agent->output().substr(0, 4000);
  const std::string refusal = dir.readFile("Error/" + today() + "/BIGREFUSAL.inp.error.txt");
  EXPECT_LT(refusal.size(), 4096u);
  EXPECT_NE(refusal.find("Reason: API error: API error (HTTP 400): zzzz"), std::string::npos) << refusal.substr(0, 200);
  EXPECT_NE(refusal.find("zzz …[cut: the answer is over 16 MiB]"), std::string::npos) << refusal;

  // 1 MB: read, but every text made of it is cut to 2,000 bytes.
  device.failNext(Route::Submit, 400, std::string(1'000'000, 'y'));
  drop("MB.inp", sale(2));
  ASSERT_TRUE(waitFailed("MB.inp")) << agent->output().substr(0, 4000);
  const std::string mbReason = dir.readFile("Error/" + today() + "/MB.inp.error.txt");
  EXPECT_LT(mbReason.size(), 4096u);
  EXPECT_NE(mbReason.find("Reason: API error: API error (HTTP 400): yyyy"), std::string::npos) << mbReason.substr(0, 200);
  EXPECT_NE(mbReason.find(" bytes left out]"), std::string::npos);

  // The next good file is fiscalised.
  drop("GOOD.inp", sale(3));
  ASSERT_TRUE(waitArchived("GOOD.inp")) << agent->output().substr(0, 4000);

  EXPECT_LT(peakMemory(agent->pid()), 100L << 20);
  ASSERT_TRUE(eventually([&] { return fs::file_size(dir.file("status.json")) > 0; }));
  EXPECT_LT(fs::file_size(dir.file("status.json")), 8192u);
  auto status = nlohmann::json::parse(dir.readFile("status.json"));
  EXPECT_LE(status["last_error"].get<std::string>().size(), 2000u);

  // The first start has no log folder yet: the console copy is the log.
  std::size_t longest = 0;
  std::istringstream lines(agent->output());
  for (std::string line; std::getline(lines, line);) longest = std::max(longest, line.size());
  EXPECT_LT(longest, 2100u);
}

TEST_F(Hostile, DeviceTextsCannotForgeResultLines) {
  const std::string forged = "J,1,______,_,__;LastReceiptNumber;999999";
  nlohmann::json answer = {
      {"invoiceNumber", "AB-CD-7\r\n" + forged},
      {"verificationUrl", "https://v.example/?x\nS;Forged;1.00;1;x;x;2;x;1;0\r\n" + forged},
      {"sdcDateTime", "2024-05-06T10:11:12+02:00"},
      {"tin", "4401234567890\n"},
      {"totalCounter", 7},
  };
  device.failNext(Route::Submit, 200, answer.dump());
  startAgent();
  drop("FORGE.inp", sale(1));
  ASSERT_TRUE(waitArchived("FORGE.inp")) << agent->output();

  const std::string text = dir.readFile("Archive/" + today() + "/FORGE.inp");
  ASSERT_EQ(text.substr(0, sale(1).size()), sale(1));
  std::vector<std::string> added;
  std::istringstream lines(text.substr(sale(1).size()));
  for (std::string line; std::getline(lines, line);) added.push_back(line);
  ASSERT_EQ(added.size(), 5u) << text;
  const char* keys[] = {"LastReceiptNumber;", "VerificationURL;", "InvoiceNumber;", "SdcDateTime;", "Tin;"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(added[i].rfind(std::string("J,1,______,_,__;") + keys[i], 0), 0u) << added[i];
    EXPECT_EQ(added[i].find_first_of("\r\n"), std::string::npos) << added[i];
  }
  // The forged text stays inside the value, where the ERP never reads a record.
  EXPECT_EQ(added[0], "J,1,______,_,__;LastReceiptNumber;7  " + forged);
}

TEST_F(Hostile, OneEventIsOneLogLine) {
  dir.writeFile("Logs/.keep", "");  // the log file can be opened from the first start on
  startAgent();
  const std::string name = "EVIL\nSuccessfully processed and archived: FAKE.inp\r\n\x1b[2J.inp";
  drop(name, sale(1));
  const std::string escaped = "EVIL\\nSuccessfully processed and archived: FAKE.inp\\r\\n\\x1b[2J.inp";
  ASSERT_TRUE(agent->waitForOutput("Successfully processed and archived: " + escaped + "\n")) << agent->output();
  EXPECT_TRUE(fs::exists(archived(name)));

  for (const std::string& log : {agent->output(), dir.readFile("Logs/agent.log")}) {
    EXPECT_NE(log.find("Processing file: " + escaped + "\n"), std::string::npos) << log;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_NE(line.rfind("Successfully processed", 0), 0u) << line;
      EXPECT_EQ(line.find_first_of("\r\x1b"), std::string::npos) << line;
    }
  }
}

TEST_F(Hostile, OversizedInputIsNotReadAndTheAgentGoesOn) {
  startAgent();
  std::string huge = sale(1);
  while (huge.size() <= 17'000'000) huge += "S;Hleb;1.50;2;x;x;2;x;3871234;0\n";
  drop("HUGE.inp", huge);
  ASSERT_TRUE(waitFailed("HUGE.inp", seconds(30))) << agent->output().substr(0, 4000);
  EXPECT_NE(dir.readFile("Error/" + today() + "/HUGE.inp.error.txt")
                .find("Reason: Parse error: file too large (" + std::to_string(huge.size()) + " bytes, limit 16 MiB)\n"),
            std::string::npos);
  EXPECT_EQ(fs::file_size(failed("HUGE.inp")), huge.size());  // kept whole for the operator
  EXPECT_EQ(device.countOf("POST", "/api/invoices"), 0u);
  EXPECT_LT(peakMemory(agent->pid()), 100L << 20);

  drop("NEXT.inp", sale(2));
  ASSERT_TRUE(waitArchived("NEXT.inp")) << agent->output().substr(0, 4000);
}

TEST_F(Hostile, StatusCodesAreLinearBoundedAndInformationIsNoWarning) {
  startAgent();
  auto warningsInStatus = [&] {
    auto st = nlohmann::json::parse(dir.readFile("status.json"));
    return st.contains("device_warnings") ? st["device_warnings"] : nlohmann::json();
  };

  device.setStatusField("gsc", nlohmann::json::array({"0100", "0210"}));
  drop("INFO.inp", sale(1));
  ASSERT_TRUE(waitArchived("INFO.inp")) << agent->output();
  EXPECT_EQ(warningsInStatus(), nlohmann::json());
  EXPECT_EQ(agent->countInOutput("POS terminal warning"), 0);

  device.setStatusField("gsc", nlohmann::json::array({"0100", "1100"}));
  drop("WARN.inp", sale(2));
  ASSERT_TRUE(waitArchived("WARN.inp")) << agent->output();
  // status.json follows within a second of the archive move.
  EXPECT_TRUE(eventually([&] { return warningsInStatus() == nlohmann::json::array({"1100"}); }))
      << warningsInStatus().dump();
  EXPECT_EQ(agent->countInOutput("POS terminal warning: 1100\n"), 1);

  nlohmann::json many = nlohmann::json::array();
  for (int i = 0; i < 40'000; ++i) many.push_back(std::to_string(2000 + i));
  device.setStatusField("gsc", many);
  drop("MANY.inp", sale(3));
  ASSERT_TRUE(waitArchived("MANY.inp", seconds(10))) << agent->output().substr(0, 4000);
  EXPECT_TRUE(eventually([&] { return warningsInStatus().size() == 32u; })) << warningsInStatus().dump();
  EXPECT_EQ(agent->countInOutput("POS terminal warning: "), 1 + 32);
  EXPECT_LT(fs::file_size(dir.file("status.json")), 8192u);
}

TEST_F(Hostile, TheLogIsRotatedAtMaxSizeWithoutLosingALine) {
  dir.writeFile("Logs/.keep", "");
  startAgent("", "[Logging]\nMaxSize=1\nMaxBackups=0\nLevel=DEBUG\n\n");
  // Many items and the DEBUG request dump: about 100 KB of log per file.
  std::string items;
  for (int i = 0; i < 300; ++i) items += "S;Artikal " + std::to_string(i) + ";1.00;1;x;x;2;x;3871234;0\n";
  const int files = 25;
  for (int n = 0; n < files; ++n) drop(fmt::format("L{:02}.inp", n), "K;______;7;x;0\n" + items + "T;1;300.00\n" + sale(n));
  for (int n = 0; n < files; ++n) ASSERT_TRUE(waitArchived(fmt::format("L{:02}.inp", n), seconds(60))) << n;
  // Runs of other files may still be logging (and rotating) after the last
  // file waited for: the logs are read once the agent has ended.
  ASSERT_EQ(stopAgent(), 0);

  std::string all;
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.file("Logs"))) {
    const std::string name = entry.path().filename();
    if (name == ".keep") continue;
    EXPECT_LE(fs::file_size(entry), 1u << 20) << name;
    names.insert(name);
    all += dir.readFile("Logs/" + name);
  }
  // agent.log and its old logs numbered from 1 without a gap.
  ASSERT_GE(names.size(), 3u);
  std::set<std::string> want = {"agent.log"};
  for (std::size_t k = 1; k < names.size(); ++k) want.insert("agent.log." + std::to_string(k));
  EXPECT_EQ(names, want);
  // Every file's first and last word, once, across the old logs and the current one.
  for (int n = 0; n < files; ++n) {
    const std::string name = fmt::format("L{:02}.inp\n", n);
    for (const std::string& marker : {"Processing file: " + name, "Successfully processed and archived: " + name}) {
      std::size_t count = 0;
      for (auto at = all.find(marker); at != std::string::npos; at = all.find(marker, at + 1)) ++count;
      EXPECT_EQ(count, 1u) << marker;
    }
  }
  EXPECT_EQ(agent->countInOutput("Successfully processed and archived: L"), files);
  EXPECT_EQ(agent->countInOutput("Processing file: L"), files) << agent->output();
}

TEST_F(Hostile, AHalfWrittenConfigurationIsNotLoaded) {
  startAgent("RetryAttempts=1\n");
  // An editor that saves in two writes, a second apart, then closes.
  const std::string changed = testConfig(dir.path(), device.invoicesUrl(), "RetryAttempts=2\n");
  std::FILE* f = std::fopen(dir.file("config.ini").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fwrite(changed.data(), 1, changed.size() / 2, f);
  std::fflush(f);
  std::this_thread::sleep_for(seconds(1));
  std::fwrite(changed.data() + changed.size() / 2, 1, changed.size() - changed.size() / 2, f);
  std::fclose(f);
  ASSERT_TRUE(agent->waitForOutput("Configuration reloaded successfully")) << agent->output();
  std::this_thread::sleep_for(seconds(3));  // past any late reload
  EXPECT_EQ(agent->countInOutput("Configuration file changed, reloading..."), 1) << agent->output();
  EXPECT_EQ(agent->countInOutput("Failed to reload configuration"), 0) << agent->output();

  // The new count is in effect: one retry after a busy answer.
  device.failNext(Route::Submit, 503, R"({"message":"busy"})");
  drop("RL.inp", sale(1));
  ASSERT_TRUE(waitArchived("RL.inp")) << agent->output();
  EXPECT_EQ(device.countOf("POST", "/api/invoices"), 2u);

  // A save by rename-over is picked up.
  dir.writeFile("config.new", testConfig(dir.path(), device.invoicesUrl(), "RetryAttempts=1\n"));
  ASSERT_EQ(::rename(dir.file("config.new").c_str(), dir.file("config.ini").c_str()), 0);
  ASSERT_TRUE(eventually([&] { return agent->countInOutput("Configuration reloaded successfully") == 2; }))
      << agent->output();
  device.failNext(Route::Submit, 503, R"({"message":"busy"})");
  drop("RL2.inp", sale(2));
  ASSERT_TRUE(waitFailed("RL2.inp")) << agent->output();
  EXPECT_EQ(device.countOf("POST", "/api/invoices"), 3u);
}

// The ERP writes plain files. A link in the inbox (here to a readable invoice
// outside it, as a planted link to a root-only file would be), a FIFO or a
// folder with the suffix is never opened: it goes to the error folder as it
// is, and nothing reaches the device.
TEST_F(Hostile, WhatIsNotAPlainFileIsNeverOpened) {
  startAgent();
  TempDir outside;
  const std::string target = outside.writeFile("secret.inp", sale(1));
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* kind;
    bool (*is)(mode_t);
  };
  const Case cases[] = {
      {"LINK.inp", [&](const std::string& p) { ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0); }, "symbolic link",
       [](mode_t m) { return S_ISLNK(m); }},
      {"PIPE.inp", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, "FIFO",
       [](mode_t m) { return S_ISFIFO(m); }},
      {"DIR.inp", [](const std::string& p) { ASSERT_TRUE(fs::create_directory(p)); }, "folder",
       [](mode_t m) { return S_ISDIR(m); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(dir.file(std::string("Inbox/") + c.name));
    ASSERT_TRUE(waitFailed(c.name)) << agent->output();
    struct stat st {};
    ASSERT_EQ(::lstat(failed(c.name).c_str(), &st), 0);
    EXPECT_TRUE(c.is(st.st_mode)) << "moved as it is";
    EXPECT_NE(dir.readFile("Error/" + today() + "/" + c.name + ".error.txt")
                  .find(std::string("Reason: Not a regular file: ") + c.kind + "\n"),
              std::string::npos);
  }
  EXPECT_EQ(device.countOf("POST", "/api/invoices"), 0u);
  EXPECT_EQ(outside.readFile("secret.inp"), sale(1));
}

