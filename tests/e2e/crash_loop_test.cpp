// The seeded crash loop: for a bounded time, files arrive in the inbox while
// the fake device answers slowly, accepts and then fails, or drops the
// connection, and the real program is SIGKILLed at random moments and started
// again. At the end every input file is in exactly one place, every archived
// file is whole, no temporary file is left, and the device holds at most one
// invoice per file. A slow device here stores a submission as soon as it takes
// it and only answers late: a device that issues an invoice only after the
// agent restarted and asked about it is beyond the reach of any lookup.
//
// Not part of the ordinary runs (label crash-loop): make crash-loop runs it.
// TESMORA_CRASH_LOOP_SECONDS sets the time (default 10; CI runs 60).
// TESMORA_CRASH_LOOP_SEED repeats the schedule of a run: each run prints its
// seed.
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "agent/folder_lock.h"
#include "agent/pipeline.h"
#include "e2e/e2e_config.h"
#include "support/agent_process.h"
#include "support/fake_device.h"
#include "support/temp_dir.h"

using namespace tesmora::testing;
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

long envNumber(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtol(v, nullptr, 10);
}

struct InputFile {
  std::string name;
  std::string content;
  bool readable;  // has items, so it is meant for the device
  std::string key() const { return tesmora::computeRequestID(name, content, "filename+content"); }
};

// Where each name lies below the folders the agent writes: "Inbox/F.inp",
// "Archive/20250101/F.inp.response.json", ...
std::map<std::string, std::vector<std::string>> filesByFolder(const TempDir& dir) {
  std::map<std::string, std::vector<std::string>> out;
  for (const char* folder : {"Inbox", "Processing", "Archive", "Error"}) {
    if (!fs::exists(dir.file(folder))) continue;
    for (const std::string& rel : listFilesRecursive(dir.file(folder))) out[folder].push_back(rel);
  }
  std::erase(out["Processing"], tesmora::FolderLock::kFileName);  // held by the running agent, not a file of the ERP
  return out;
}

std::string describe(const std::map<std::string, std::vector<std::string>>& files) {
  std::string out;
  for (const auto& [folder, list] : files) {
    for (const auto& f : list) out += "  " + folder + "/" + f + "\n";
  }
  return out;
}

}  // namespace

TEST(CrashLoop, KilledAtRandomMomentsLosesNothingAndFiscalisesEachFileAtMostOnce) {
  const auto seed = static_cast<uint64_t>(envNumber("TESMORA_CRASH_LOOP_SEED", std::random_device{}()));
  const long runSeconds = envNumber("TESMORA_CRASH_LOOP_SECONDS", 10);
  std::printf("crash loop seed: %llu (repeat with TESMORA_CRASH_LOOP_SEED=%llu), %ld s\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed), runSeconds);
  std::fflush(stdout);
  RecordProperty("seed", std::to_string(seed));
  std::mt19937_64 rng(seed);
  auto between = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

  TempDir dir;
  FakeDevice device;
  dir.writeFile("config.ini", testConfig(dir.path(), device.invoicesUrl(), "Timeout=2\nOutcomeWaitMinutes=0\n",
                                         "[Service]\nPollInterval=3\n\n"));
  AgentProcess agent(TESMORA_BIN, dir.path());

  std::vector<InputFile> files;
  const auto deadline = std::chrono::steady_clock::now() + seconds(runSeconds);
  int cycles = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    ++cycles;
    device.clearFaults();
    switch (between(0, 4)) {
      case 0: device.storeThenDelay(milliseconds(between(100, 3000)), between(1, 4)); break;
      case 1: device.acceptThenFail(503, milliseconds(between(0, 2500)), between(1, 3)); break;
      case 2: device.dropNext(Route::Submit, between(1, 3)); break;
      case 3: device.failNext(Route::Submit, 503, R"({"message":"busy","statusCode":1})", between(1, 3)); break;
      default: break;  // a healthy device
    }
    if (between(0, 3) == 0) device.delayNext(Route::Lookup, milliseconds(between(100, 2500)), between(1, 2));
    if (between(0, 5) == 0) device.dropNext(Route::Lookup);

    agent.start();
    // Files land at once, or spread over the life of this run.
    const int count = between(1, 4);
    for (int i = 0; i < count; ++i) {
      const int n = static_cast<int>(files.size());
      InputFile f;
      f.name = "L" + std::to_string(n) + ".inp";
      f.readable = between(0, 9) != 0;
      f.content = f.readable ? "K;______;7;x;4401234567890\nS;Artikal " + std::to_string(n) +
                                   ";10.00;3;x;x;2;x;3871234;10\nT;1;31.59\nV;BR. RN U PROGRAMU: " +
                                   std::to_string(n) + "\n"
                             : "K;______;7;x;0\n";
      dir.writeFile("Inbox/" + f.name, f.content);
      files.push_back(f);
      std::this_thread::sleep_for(milliseconds(between(0, 300)));
    }
    std::this_thread::sleep_for(milliseconds(between(0, 2500)));
    agent.signal(SIGKILL);
    agent.wait();
  }

  // A last, undisturbed run finishes whatever can be finished.
  device.clearFaults();
  agent.start();
  ASSERT_TRUE(agent.waitForOutput("Agent is running", seconds(30))) << agent.output();
  auto settled = [&] {
    auto where = filesByFolder(dir);
    return where["Inbox"].empty() && where["Processing"].empty();
  };
  bool quiet = eventually(settled, seconds(90));
  std::this_thread::sleep_for(milliseconds(500));  // side files of the last archive
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0) << agent.output();
  ASSERT_TRUE(quiet) << "files still waiting after the last run (seed " << seed << "):\n"
                     << describe(filesByFolder(dir));

  const auto where = filesByFolder(dir);
  SCOPED_TRACE("seed " + std::to_string(seed));
  // On a failure: the folders, the sends per file, and the agent's log kept.
  struct Report {
    std::function<void()> print;
    ~Report() {
      if (::testing::Test::HasFailure()) print();
    }
  } report{[&] {
             std::printf("%d kills, %zu files; folders:\n%s", cycles, files.size(), describe(where).c_str());
             std::map<std::string, int> sends;
             for (const auto& r : device.requests()) {
               if (r.method == "POST" && r.path == "/api/invoices") ++sends[r.header("RequestId")];
             }
             for (const auto& f : files) {
               if (sends[f.key()] > 1) std::printf("%s sent %d times\n", f.name.c_str(), sends[f.key()]);
             }
             const std::string kept = "/tmp/tesmora-crash-loop-" + std::to_string(seed) + ".log";
             std::error_code ec;
             fs::copy_file(dir.file("Logs/agent.log"), kept, fs::copy_options::overwrite_existing, ec);
             std::printf("agent log kept in %s\n", kept.c_str());
           }};

  // Every name below the folders belongs to an input file: the file itself or
  // one of its side files. Anything else is a temporary file left behind.
  std::map<std::string, const InputFile*> byName;
  for (const auto& f : files) byName[f.name] = &f;
  std::map<std::string, std::vector<std::string>> placesOf;  // input name -> "Archive/day" or "Error/day"
  for (const auto& [folder, list] : where) {
    for (const std::string& rel : list) {
      const std::string name = fs::path(rel).filename();
      const std::string parent = folder + "/" + fs::path(rel).parent_path().string();
      if (byName.count(name)) {
        placesOf[name].push_back(parent);
        continue;
      }
      bool side = false;
      for (const char* suffix : {".response.json", ".receipt.txt", ".error.txt"}) {
        const std::string s = suffix;
        if (name.size() > s.size() && name.ends_with(s) && byName.count(name.substr(0, name.size() - s.size()))) {
          side = true;
        }
      }
      EXPECT_TRUE(side) << "left behind: " << folder << "/" << rel;
    }
  }
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << "left behind: " << name;
  }

  // Every file in exactly one place; archived files whole; the device's
  // invoices one per file at most.
  std::set<std::string> keysOfFiles;
  for (const auto& f : files) {
    keysOfFiles.insert(f.key());
    const auto& places = placesOf[f.name];
    ASSERT_EQ(places.size(), 1u) << f.name << " is in " << ::testing::PrintToString(places);
    const std::string path = dir.file(places[0] + "/" + f.name);
    const auto stored = device.responseForKey(f.key());
    if (places[0].starts_with("Archive/")) {
      EXPECT_TRUE(f.readable) << f.name << " has no items yet was archived";
      ASSERT_TRUE(stored.has_value()) << f.name << " archived without an invoice on the device";
      const std::string text = dir.readFile(places[0] + "/" + f.name);
      EXPECT_EQ(text.substr(0, f.content.size()), f.content) << f.name;
      const std::string lines = text.substr(std::min(text.size(), f.content.size()));
      EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 5) << f.name << ":\n" << text;
      EXPECT_NE(lines.find(";InvoiceNumber;" + (*stored)["invoiceNumber"].get<std::string>() + "\n"),
                std::string::npos)
          << f.name << ":\n" << text;
    } else {
      EXPECT_TRUE(places[0].starts_with("Error/")) << f.name << " is in " << places[0];
      // The ERP sends a file from the error folder again: it must not hold a
      // receipt, unless its reason says the outcome is unknown (a recovered
      // file whose lookup failed is never sent blind; the operator is told).
      const std::string reason = dir.readFile(places[0] + "/" + f.name + ".error.txt");
      EXPECT_TRUE(!stored.has_value() || reason.find("Reason: Outcome unknown: ") != std::string::npos)
          << f.name << " is in the error folder but the device issued "
                                       << (*stored)["invoiceNumber"] << " for it:\n"
                                       << dir.readFile(places[0] + "/" + f.name + ".error.txt");
      // ... and its Sent line tells `retry` so.
      EXPECT_TRUE(!stored.has_value() || reason.find("\nSent: outcome unknown\n") != std::string::npos) << reason;
      EXPECT_EQ(dir.readFile(places[0] + "/" + f.name), f.content) << f.name;
    }
  }
  const auto keys = device.storedKeys();
  EXPECT_EQ(device.invoiceCount(), static_cast<int>(keys.size())) << "a file was fiscalised twice";
  for (const auto& k : keys) EXPECT_TRUE(keysOfFiles.count(k)) << "an invoice for no file: " << k;
}
