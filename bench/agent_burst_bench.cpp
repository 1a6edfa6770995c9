// Whole-agent figures: the real program against the device simulator
// (tesmora-device-sim), each in a process of its own, on 127.0.0.1.
//   idle     CPU seconds the agent uses in 30 s with an empty inbox (1 s with
//            BENCH_QUICK set, for a quick look at the other figures)
//   latency  one file written -> the device receives its POST (median of 20)
//   burst    1,000 files written evenly within 1.1 s: the agent's CPU seconds
//            (in all and per file), wall time until every one is archived beside
//            its floor (the last file written + the 500 ms a file written in
//            place stays unchanged before it is taken), peak threads and peak
//            RSS of the agent
//   exchanges the three device exchanges of a file alone (status, lookup,
//            submission), through the agent's own HTTP code in this process,
//            1,000 times on 8 threads: the client CPU per file that any design
//            keeping these exchanges pays, beside the agent's whole cost
//   filing floor  bench/filing_floor.c: the file work of one invoice alone
//            (claim, notes, result lines, saved answer, archive move, each
//            durable), CPU per file; the agent's CPU per file in the burst
//            beside the exchanges alone + the filing floor (and so for each
//            scale run, the floor measured on that run's file system)
//   naive    the same burst through bench/naive_loop.sh (inotifywait + curl,
//            the same three exchanges per file) against the same simulator,
//            and the ratio of its wall time to the agent's
//   scale    bursts written all at once into a fresh agent's inbox, by default
//            1,000 / 10,000 / 30,000 files with MaxConcurrent=8 and the
//            smallest of them again at the default MaxConcurrent (1): wall
//            time until every file is archived, the agent's CPU per file and
//            its ratio to the exchanges-alone figure, peak threads, peak RSS
//            The smallest burst on a pool of 8 runs once more with its
//            folders on a memory file system (/dev/shm) when the folders above
//            are on a disk: the agent's own CPU, without what the disk's
//            driver and file system charge it for the fsyncs and new files
//            that keep every answer durable.
//   slow device  300 files with MaxConcurrent=8 against a simulator that takes
//            0.1 s per submission and serves one at a time: wall time beside
//            files x 0.1 s (and beside that plus the readiness rule's 0.5 s,
//            which no file can skip), and whether any exchange timed out
//            (Timeout=5)
// BENCH_PROFILE: a command run during the agent's burst, "{pid}" replaced by
// the agent's pid (e.g. "perf record -g -o burst.data -p {pid}"); it gets
// SIGINT when the burst is archived. BENCH_NO_NAIVE skips the naive loop.
// BENCH_SIZES: the scale bursts, comma-separated ("1000" for a quick run; "0"
// skips them). BENCH_SLOW_FILES: the slow device's files (0 skips it).
// Prints one line per figure; exits non-zero when a file is lost or sent twice.
#include <linux/magic.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "common/logger.h"
#include "device/http_client.h"
#include "device/pos_client.h"
#include "device/submission.h"
#include "device/terminal.h"
#include "inp/inp_reader.h"
#include "support/agent_process.h"
#include "support/temp_dir.h"

#include "bench_common.h"

using namespace tesmora::testing;
using namespace tesmora::bench;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kBurstFiles = 1000;
constexpr auto kBurstSpread = std::chrono::microseconds(1'100'000);
// A file written in place is taken once nothing changed for 500 ms.
constexpr double kReadinessSeconds = 0.5;

const char* kInvoice =
    "K;______;7;x;0\n"
    "S;Hljeb bijeli 500g;1.20;2;kom;0;2;0;3871234000011\n"
    "S;Mlijeko 1l;1.85;3;kom;0;2;0;3870000123456\n"
    "T;0\n";

long statusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

size_t countEnding(const std::string& dir, const std::string& suffix) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
    const std::string p = it->path().string();
    if (p.size() > suffix.size() && p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0) ++n;
  }
  return n;
}

// The simulator in a process of its own; counts its log lines ("METHOD TARGET -> STATUS").
class Simulator {
 public:
  // options: more of the simulator's options ("--submission-ms", "100").
  explicit Simulator(const std::vector<std::string>& options = {}) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> argv = {TESMORA_SIM_BIN, "--port", "0"};
    argv.insert(argv.end(), options.begin(), options.end());
    pid_ = spawn(argv, fds[1]);
    ::close(fds[1]);
    out_ = ::fdopen(fds[0], "r");
    char line[512];
    if (!std::fgets(line, sizeof line, out_) || std::sscanf(line, "listening on 127.0.0.1:%d", &port_) != 1) {
      throw std::runtime_error("the simulator did not start");
    }
    reader_ = std::thread([this] {
      char l[4096];
      while (std::fgets(l, sizeof l, out_)) {
        std::string s(l);
        std::lock_guard lock(mu_);
        if (s.rfind("POST /api/invoices ", 0) == 0 && s.find("-> 200") != std::string::npos) ++invoices_;
        ++requests_;
      }
    });
  }
  ~Simulator() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    reader_.join();
    std::fclose(out_);
  }
  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int invoices() {
    std::lock_guard lock(mu_);
    return invoices_;
  }
  int requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  FILE* out_ = nullptr;
  std::thread reader_;
  std::mutex mu_;
  int invoices_ = 0;
  int requests_ = 0;
};

struct Burst {
  double wall = 0;       // first file written -> every file archived
  double lastWrite = 0;  // first file written -> last file written
  bool complete = false;
};

// Writes the burst into inbox and waits until done() holds (at most limit).
template <class Done>
Burst writeBurst(const TempDir& dir, const std::string& inbox, const std::string& prefix, std::chrono::seconds limit,
                 Done done) {
  Burst b;
  auto t0 = Clock::now();
  for (int i = 0; i < kBurstFiles; ++i) {
    std::this_thread::sleep_until(t0 + kBurstSpread * i / (kBurstFiles - 1));
    dir.writeFile(inbox + "/" + prefix + std::to_string(i) + ".inp", kInvoice);
  }
  b.lastWrite = std::chrono::duration<double>(Clock::now() - t0).count();
  // Poll gently: listing thousands of archived files steals CPU from the program measured.
  for (auto deadline = t0 + limit; !b.complete && Clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    b.complete = done();
  }
  b.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  return b;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// A run's folder, removed only when the benchmark ends: removing thousands of
// files between runs would charge the next run for it (a file system without
// a journal walks past recently freed inodes for each new file).
const TempDir& runFolder(std::string_view prefix, const std::string& parent) {
  static std::vector<std::unique_ptr<TempDir>> kept;
  kept.push_back(std::make_unique<TempDir>(prefix, parent));
  return *kept.back();
}

double ownCpuSeconds() {
  rusage use{};
  ::getrusage(RUSAGE_SELF, &use);
  return double(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
         double(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

// The three exchanges per file through the agent's code, kBurstFiles times on
// 8 threads (the agent's connection cap); returns this process's CPU seconds.
double exchangesAlone(const Simulator& sim, int& failed) {
  TempDir dir("tesmora-exchanges-", benchParent());
  dir.writeFile("config.ini", config(dir.path(), sim.baseUrl() + "/api/invoices"));
  auto loaded = tesmora::loadConfig(dir.file("config.ini"));
  if (!loaded) throw std::runtime_error(loaded.error().text);
  const tesmora::Config& cfg = *loaded;
  tesmora::Logger log("bench ", false, false, static_cast<std::FILE*>(nullptr));
  tesmora::HttpClient http(std::chrono::seconds(30));
  http.setMaxConcurrent(8);
  tesmora::POSClient device(cfg.Endpoint, cfg.BearerToken, cfg.PINCode);
  device.setMaxConcurrent(8);
  tesmora::TerminalState terminal;
  tesmora::INPReadContext ctx(cfg, log);
  auto invoice = tesmora::parseINPBytes(kInvoice, ctx);
  if (!invoice) throw std::runtime_error(invoice.error().text);

  std::atomic<int> next{0};
  std::atomic<int> errors{0};
  const double before = ownCpuSeconds();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i; (i = next++) < kBurstFiles;) {
        const std::string key = "exchange-" + std::to_string(i) + "-" + std::to_string(::getpid());
        bool ok = tesmora::checkPOSStatus(cfg, http, log, terminal).has_value();
        auto found = device.GetInvoiceByRequestID(key);
        ok = ok && found && !found->found;
        ok = ok && tesmora::sendToAPI(cfg, http, log, *invoice, key).has_value();
        if (!ok) ++errors;
      }
    });
  }
  for (auto& t : threads) t.join();
  failed = errors;
  return ownCpuSeconds() - before;
}

size_t countOccurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The most threads a process had, sampled every 20 ms from /proc until stop().
class PeakThreads {
 public:
  explicit PeakThreads(pid_t pid)
      : sampler_([this, pid] {
          while (sampling_) {
            peak_ = std::max(peak_.load(), statusField(pid, "Threads"));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~PeakThreads() { stop(); }
  long stop() {
    sampling_ = false;
    if (sampler_.joinable()) sampler_.join();
    return peak_;
  }

 private:
  std::atomic<bool> sampling_{true};
  std::atomic<long> peak_{0};
  std::thread sampler_;
};

// A comma-separated list of file counts from the environment; fallback when unset.
std::vector<int> sizesFrom(const char* name, const std::vector<int>& fallback) {
  const char* value = getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  std::vector<int> sizes;
  std::stringstream list(value);
  for (std::string item; std::getline(list, item, ',');) {
    const int n = std::atoi(item.c_str());
    if (n > 0) sizes.push_back(n);
  }
  return sizes;
}

struct Run {
  int files = 0;
  double wall = 0;  // first file written -> every file archived or in the error folder
  double cpu = 0;   // the agent's utime + stime over the run
  long peakThreads = 0;
  long peakRssKiB = 0;
  size_t archived = 0;
  size_t failed = 0;    // files in the error folder
  int sent = 0;         // invoices the device issued
  size_t timeouts = 0;  // "timeout after" in the agent's log: an exchange ran out of time
  bool complete = false;
};

// A fresh agent (service: its [Service] keys) in a folder of its own; the
// files are written into its inbox as fast as they can be, and the run ends
// when each one is archived or in the error folder.
Run burstRun(Simulator& sim, int files, const std::string& service, int timeoutSeconds,
             const std::string& parent = benchParent()) {
  Run r;
  r.files = files;
  const TempDir& dir = runFolder("tesmora-scale-", parent);
  dir.writeFile("config.ini", config(dir.path(), sim.baseUrl() + "/api/invoices", service, timeoutSeconds));
  AgentProcess agent(TESMORA_BIN, dir.path());
  if (!startAgent(agent, dir)) {
    std::printf("agent did not start\n%s\n", agent.output().c_str());
    return r;
  }
  const pid_t pid = agent.pid();
  const std::string archive = dir.file("Archive");
  const std::string errors = dir.file("Error");
  const int invoicesBefore = sim.invoices();
  PeakThreads threads(pid);
  const double cpuBefore = cpuSeconds(pid);

  const auto t0 = Clock::now();
  // Names of this run's own: the same name and content again would be found
  // on the device by its key and archived without a submission.
  static int run = 0;
  const std::string prefix = "Inbox/R" + std::to_string(++run) + "-";
  for (int i = 0; i < files; ++i) dir.writeFile(prefix + std::to_string(i) + ".inp", kInvoice);
  // Listing tens of thousands of archived files costs CPU the agent would
  // use: look at the folders once a second, or once the device issued all.
  const auto deadline = t0 + std::chrono::seconds(120 + files / 50);
  auto nextLook = t0;
  while (!r.complete && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (sim.invoices() - invoicesBefore < files && Clock::now() < nextLook) continue;
    nextLook = Clock::now() + std::chrono::seconds(1);
    r.complete = countEnding(archive, ".response.json") + countEnding(errors, ".error.txt") >= size_t(files);
  }
  r.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  r.cpu = cpuSeconds(pid) - cpuBefore;
  r.peakThreads = threads.stop();
  r.peakRssKiB = statusField(pid, "VmHWM");
  r.archived = countEnding(archive, ".response.json");
  r.failed = countEnding(errors, ".error.txt");
  r.sent = sim.invoices() - invoicesBefore;
  agent.signal(SIGTERM);
  agent.wait();
  r.timeouts = countOccurrences(fileText(dir.file("Logs/agent.log")), "timeout after");
  return r;
}

}  // namespace

int main() {
  int failures = 0;
  Simulator sim;
  double agentWall = 0;
  double exchangeMsPerFile = 0;  // the three exchanges of a file alone: the floor of any design's CPU per file
  double burstMsPerFile = 0;     // the agent's CPU per file in the burst
  {
    const TempDir& dir = runFolder("tesmora-bench-", benchParent());
    dir.writeFile("config.ini", config(dir.path(), sim.baseUrl() + "/api/invoices"));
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
    const std::string archive = dir.file("Archive");

    // Idle first, while nothing has been processed.
    double cpu0 = cpuSeconds(pid);
    std::this_thread::sleep_for(std::chrono::seconds(getenv("BENCH_QUICK") ? 1 : 30));
    std::printf("idle: %.3f CPU seconds in 30 s (goal < 0.05)\n", cpuSeconds(pid) - cpu0);

    // Latency: one file at a time, time until the device sees the POST.
    std::vector<double> latencies;
    for (int i = 0; i < 20; ++i) {
      const int before = sim.invoices();
      auto t0 = Clock::now();
      dir.writeFile("Inbox/LAT" + std::to_string(i) + ".inp", kInvoice);
      eventually([&] { return sim.invoices() > before; }, std::chrono::seconds(10));
      latencies.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      eventually([&] { return countEnding(archive, ".response.json") == size_t(i + 1); }, std::chrono::seconds(10));
    }
    std::sort(latencies.begin(), latencies.end());
    std::printf("latency: median %.3f s, max %.3f s over 20 files (goal median < 0.6 s)\n", latencies[10],
                latencies.back());

    // Burst.
    const size_t already = countEnding(archive, ".response.json");
    const int invoicesBefore = sim.invoices();
    const int requestsBefore = sim.requests();
    std::atomic<bool> sampling{true};
    long peakThreads = 0;
    std::thread sampler([&] {
      while (sampling) {
        peakThreads = std::max(peakThreads, statusField(pid, "Threads"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    pid_t profiler = -1;
    if (const char* cmd = getenv("BENCH_PROFILE")) {
      profiler = spawn({"/bin/sh", "-c", "exec " + replaceAll(cmd, "{pid}", std::to_string(pid))}, -1);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let it attach
    }
    const double cpuBefore = cpuSeconds(pid);
    const double simCpuBefore = cpuSeconds(sim.pid());
    Burst b = writeBurst(dir, "Inbox", "B", std::chrono::seconds(120), [&] {
      return sim.invoices() - invoicesBefore >= kBurstFiles &&
             countEnding(archive, ".response.json") >= already + kBurstFiles;
    });
    const double cpu = cpuSeconds(pid) - cpuBefore;
    const double simCpu = cpuSeconds(sim.pid()) - simCpuBefore;
    if (profiler > 0) {
      ::kill(profiler, SIGINT);
      ::waitpid(profiler, nullptr, 0);
    }
    sampling = false;
    sampler.join();
    agentWall = b.wall;
    const long peakRssKiB = statusField(pid, "VmHWM");
    const int sent = sim.invoices() - invoicesBefore;
    const double floor = b.lastWrite + kReadinessSeconds;
    std::printf("burst: %d files, archived %zu, device invoices %d, device requests %d\n", kBurstFiles,
                countEnding(archive, ".response.json") - already, sent, sim.requests() - requestsBefore);
    std::printf("burst: agent CPU %.3f s, %.3f ms per file (goal <= 0.6 ms)\n", cpu, cpu * 1000 / kBurstFiles);
    burstMsPerFile = cpu * 1000 / kBurstFiles;
    std::printf("burst: wall %.2f s, floor %.2f s (last file written at %.2f s + %.1f s readiness), "
                "ratio %.2f (goal <= 1.25)\n",
                b.wall, floor, b.lastWrite, kReadinessSeconds, b.wall / floor);
    std::printf("burst: the simulator's CPU %.3f s (it shares the machine's cores with the agent)\n", simCpu);
    std::printf("burst: peak threads %ld, peak RSS %.1f MiB (goal < 100 MiB)\n", peakThreads, peakRssKiB / 1024.0);
    if (!b.complete || sent != kBurstFiles) ++failures;

    agent.signal(SIGTERM);
    agent.wait();
  }

  {
    int failed = 0;
    const double cpu = exchangesAlone(sim, failed);
    exchangeMsPerFile = cpu * 1000 / kBurstFiles;
    std::printf("exchanges alone: %.3f ms CPU per file for status + lookup + submission through the agent's HTTP "
                "code (%d failed)\n",
                cpu * 1000 / kBurstFiles, failed);
    if (failed) ++failures;
  }

  // The file work of a file alone, on the folders' file system (and in
  // memory, for the scale run there): with the exchanges, what the agent's
  // promise costs at the least; the agent's CPU per file beside it.
  std::map<std::string, double> floorMs;
  auto floorFor = [&](const std::string& parent) {
    if (auto known = floorMs.find(parent); known != floorMs.end()) return known->second;
    std::string line;
    const double ms = filingFloorMs(parent, kBurstFiles, line);
    std::printf("%s, folders %s (%s)\n", ms < 0 ? ("filing floor FAILED: " + line).c_str() : line.c_str(),
                parent.c_str(), onMemoryFileSystem(parent) ? "memory" : "disk");
    if (ms < 0) ++failures;
    return floorMs[parent] = ms;
  };
  if (const double floor = floorFor(benchParent()); floor >= 0 && exchangeMsPerFile > 0) {
    std::printf("burst: agent CPU per file / (exchanges alone + filing floor) = %.3f / (%.3f + %.3f) = %.2f "
                "(goal <= 1.3)\n",
                burstMsPerFile, exchangeMsPerFile, floor, burstMsPerFile / (exchangeMsPerFile + floor));
  }

  // Bursts of several sizes on a pool of 8, and the smallest on the default
  // pool; the smallest on a pool of 8 again in memory when the runs above are on a disk.
  {
    struct Scale {
      int files;
      int pool;  // MaxConcurrent (0: the default)
      std::string parent;
    };
    std::vector<Scale> runs;
    const std::vector<int> sizes = sizesFrom("BENCH_SIZES", {1000, 10000, 30000});
    for (int files : sizes) runs.push_back({files, 8, benchParent()});
    if (!sizes.empty()) {
      const int smallest = *std::min_element(sizes.begin(), sizes.end());
      runs.push_back({smallest, 0, benchParent()});
      if (!onMemoryFileSystem(benchParent()) && onMemoryFileSystem("/dev/shm")) runs.push_back({smallest, 8, "/dev/shm"});
    }
    for (const auto& [files, pool, parent] : runs) {
      const Run r = burstRun(sim, files, pool ? "MaxConcurrent=" + std::to_string(pool) + "\n" : "", 30, parent);
      const double msPerFile = r.cpu * 1000 / files;
      std::printf("scale: %d files, MaxConcurrent=%s, folders %s (%s): wall %.2f s (%.0f files/s), CPU %.3f ms per "
                  "file (%.1fx the exchanges alone), peak threads %ld, peak RSS %.1f MiB\n",
                  files, pool ? std::to_string(pool).c_str() : "1 (default)", parent.c_str(),
                  onMemoryFileSystem(parent) ? "memory" : "disk", r.wall, files / r.wall, msPerFile,
                  exchangeMsPerFile > 0 ? msPerFile / exchangeMsPerFile : 0.0, r.peakThreads,
                  r.peakRssKiB / 1024.0);
      if (const double floor = floorFor(parent); floor >= 0 && exchangeMsPerFile > 0) {
        std::printf("scale: %d files, MaxConcurrent=%s, folders %s: CPU per file / (exchanges alone + filing floor) "
                    "= %.2f (goal <= 1.3)\n",
                    files, pool ? std::to_string(pool).c_str() : "1", parent.c_str(),
                    msPerFile / (exchangeMsPerFile + floor));
      }
      std::printf("scale: %d files: archived %zu, error folder %zu, device invoices %d%s\n", files, r.archived,
                  r.failed, r.sent, r.complete ? "" : ", NOT COMPLETE");
      if (!r.complete || r.sent != files || r.archived != size_t(files)) ++failures;
    }
  }

  // A device that takes 0.1 s per submission and serves one at a time.
  if (const std::vector<int> slow = sizesFrom("BENCH_SLOW_FILES", {300}); !slow.empty()) {
    constexpr double kServiceSeconds = 0.1;
    constexpr int kTimeout = 5;
    Simulator slowDevice({"--submission-ms", std::to_string(int(kServiceSeconds * 1000))});
    const int files = slow.front();
    const Run r = burstRun(slowDevice, files, "MaxConcurrent=8\n", kTimeout);
    const double floor = files * kServiceSeconds;
    std::printf("slow device: %d files, MaxConcurrent=8, 0.1 s per submission one at a time: wall %.2f s, "
                "floor %.2f s (files x 0.1 s), ratio %.3f (goal <= 1.05); beside the floor + %.1f s readiness: "
                "ratio %.3f\n",
                files, r.wall, floor, r.wall / floor, kReadinessSeconds, r.wall / (floor + kReadinessSeconds));
    std::printf("slow device: time-outs named in the agent's log %zu (Timeout=%d), archived %zu, error folder %zu, "
                "device invoices %d, peak threads %ld%s\n",
                r.timeouts, kTimeout, r.archived, r.failed, r.sent, r.peakThreads, r.complete ? "" : ", NOT COMPLETE");
    if (!r.complete || r.sent > files) ++failures;
  }

  // The naive loop, same burst, same simulator (BENCH_NO_NAIVE skips it, for profiling runs).
  if (!getenv("BENCH_NO_NAIVE")) {
    const TempDir& dir = runFolder("tesmora-naive-", benchParent());
    dir.writeFile("Inbox/.keep", "");
    dir.writeFile("Archive/.keep", "");
    const pid_t loop = spawn({"bash", TESMORA_SOURCE_DIR "/bench/naive_loop.sh", dir.file("Inbox"),
                              dir.file("Archive"), sim.baseUrl()},
                             -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // inotifywait watching
    const int invoicesBefore = sim.invoices();
    // Each curl costs some 10-30 ms of CPU: give the loop time.
    Burst b = writeBurst(dir, "Inbox", "N", std::chrono::seconds(600), [&] { return countEnding(dir.file("Archive"), ".inp") >= kBurstFiles; });
    ::kill(loop, SIGTERM);
    int status = 0;
    rusage use{};
    ::wait4(loop, &status, 0, &use);
    const double cpu = double(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
                       double(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
    std::printf("naive loop: %zu of %d files archived in %.2f s, device invoices %d, CPU of the loop's shell "
                "%.3f s (the shell and the programs it ran)\n",
                countEnding(dir.file("Archive"), ".inp"), kBurstFiles, b.wall, sim.invoices() - invoicesBefore, cpu);
    std::printf("naive loop / agent wall time: %.1fx (goal >= 10x)\n", b.wall / agentWall);
    if (!b.complete) ++failures;
  }
  return failures ? 1 : 0;
}
