// Whole-agent figures: the real program against the fake device on 127.0.0.1.
//   burst    1,000 files written into the inbox within one second: wall time until
//            every one is archived, peak RSS and peak thread count of the agent
//   latency  one file written -> the device receives its POST (median of 20)
//   idle     CPU seconds the agent uses in 30 s with an empty inbox (1 s with
//            BENCH_QUICK set, for a quick look at the other figures)
// Prints one line per figure; exits non-zero when a file is lost or sent twice.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/agent_process.h"
#include "support/fake_device.h"
#include "support/temp_dir.h"

using namespace tesmora::testing;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

const char* kInvoice =
    "K;______;7;x;0\n"
    "S;Hljeb bijeli 500g;1.20;2;kom;0;2;0;3871234000011\n"
    "S;Mlijeko 1l;1.85;3;kom;0;2;0;3870000123456\n"
    "T;0\n";

std::string config(const std::string& dir, const std::string& endpoint) {
  return "[Paths]\nWatchDir=" + dir + "/Inbox\nArchiveDir=" + dir + "/Archive\nErrorDir=" + dir +
         "/Error\nProcessingDir=" + dir + "/Processing\n[API]\nEndpoint=" + endpoint +
         "\nBearerToken=bench-token-0123456789\nTimeout=30\n[Logging]\nFilePath=" + dir +
         "/Logs/agent.log\nConsole=no\n[Service]\nPollInterval=60\n[Telemetry]\nEnabled=no\n";
}

long statusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string tok;
  long utime = 0, stime = 0;
  for (int i = 3; rest >> tok; ++i) {
    if (i == 14) utime = std::stol(tok);
    if (i == 15) {
      stime = std::stol(tok);
      break;
    }
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

size_t countArchived(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir + "/Archive", ec); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string p = it->path().string();
    if (p.size() > 14 && p.compare(p.size() - 14, 14, ".response.json") == 0) ++n;
  }
  return n;
}

}  // namespace

int main() {
  int failures = 0;
  {
    TempDir dir("tesmora-bench-");
    FakeDevice device;
    dir.writeFile("config.ini", config(dir.path(), device.invoicesUrl()));
    dir.writeFile("Logs/.keep", "");  // the log folder exists, as after a first start
    AgentProcess agent(TESMORA_BIN, dir.path());
    agent.start();
    // The agent logs to its file only (as a service does).
    bool started = eventually([&] {
      std::ifstream log(dir.file("Logs/agent.log"));
      std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
      return text.find("Agent is running") != std::string::npos;
    });
    if (!started) {
      std::printf("agent did not start\n%s\n", agent.output().c_str());
      return 1;
    }
    const pid_t pid = agent.pid();

    // Idle first, while nothing has been processed.
    double cpu0 = cpuSeconds(pid);
    std::this_thread::sleep_for(std::chrono::seconds(getenv("BENCH_QUICK") ? 1 : 30));
    std::printf("idle: %.3f CPU seconds in 30 s (goal < 0.05)\n", cpuSeconds(pid) - cpu0);

    // Latency: one file at a time, time until the device sees the POST.
    std::vector<double> latencies;
    for (int i = 0; i < 20; ++i) {
      size_t before = device.countOf("POST", "/api/invoices");
      auto t0 = Clock::now();
      dir.writeFile("Inbox/LAT" + std::to_string(i) + ".inp", kInvoice);
      eventually([&] { return device.countOf("POST", "/api/invoices") > before; }, std::chrono::seconds(10));
      latencies.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      eventually([&] { return countArchived(dir.path()) == size_t(i + 1); }, std::chrono::seconds(10));
    }
    std::sort(latencies.begin(), latencies.end());
    std::printf("latency: median %.3f s, max %.3f s over 20 files (goal median < 0.6 s)\n", latencies[10],
                latencies.back());

    // Burst.
    const int n = 1000;
    const size_t already = countArchived(dir.path());
    const int invoicesBefore = device.invoiceCount();
    std::atomic<bool> sampling{true};
    long peakThreads = 0;
    std::thread sampler([&] {
      while (sampling) {
        peakThreads = std::max(peakThreads, statusField(pid, "Threads"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      dir.writeFile("Inbox/B" + std::to_string(i) + ".inp", kInvoice);
      std::this_thread::sleep_until(t0 + std::chrono::microseconds(i * 1000));  // within one second
    }
    // Poll gently: listing thousands of archived files steals CPU from the agent.
    bool all = false;
    for (auto deadline = t0 + std::chrono::seconds(120); !all && Clock::now() < deadline;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      all = device.invoiceCount() - invoicesBefore >= n && countArchived(dir.path()) >= already + n;
    }
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    sampling = false;
    sampler.join();
    long peakRssKiB = statusField(pid, "VmHWM");
    int sent = device.invoiceCount() - invoicesBefore;
    std::printf("burst: %d files in %.2f s, archived %zu, device invoices %d, peak RSS %.1f MiB, peak threads %ld "
                "(goals: all once, < 3 s, < 100 MiB)\n",
                n, wall, countArchived(dir.path()) - already, sent, peakRssKiB / 1024.0, peakThreads);
    if (!all || sent != n) ++failures;

    agent.signal(SIGTERM);
    agent.wait();
  }
  return failures ? 1 : 0;
}
