// Latency at the till: how long a cashier waits for one invoice. The real
// program against the fake device in this process (on 127.0.0.1), which notes
// when each request reached it; files dropped one at a time, each waited for
// before the next.
//   rename-in      written to a folder beside the inbox (same file system),
//                  then renamed into it: taken at its first look
//   write-in-place opened, written and closed in the inbox: taken once nothing
//                  changed for 500 ms
//   naive loop     bench/naive_loop.sh (inotifywait + curl) on the same fake
//                  device, fed by the rename-in writer
// For each: drop -> the device receives the submission (POST), and for the
// agent drop -> the archived file holds its result lines; median and max.
// BENCH_TILL_FILES: files per writer (50). BENCH_NO_NAIVE skips the naive loop.
// Exits non-zero when a file is not submitted or archived in time.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/timefmt.h"
#include "support/agent_process.h"
#include "support/fake_device.h"
#include "support/temp_dir.h"

#include "bench_common.h"

using namespace tesmora::testing;
using namespace tesmora::bench;
using Clock = std::chrono::steady_clock;

namespace {

const char* kInvoice =
    "K;______;7;x;0\n"
    "S;Hljeb bijeli 500g;1.20;2;kom;0;2;0;3871234000011\n"
    "S;Mlijeko 1l;1.85;3;kom;0;2;0;3870000123456\n"
    "T;0\n";

constexpr auto kLimit = std::chrono::seconds(10);

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
  std::vector<double> toPost;   // ms
  std::vector<double> toLines;  // ms; empty for the naive loop
  int missed = 0;               // files not submitted or archived within kLimit

  static double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
  static double max(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }
};

// The time the device received the submission for `name` (its POST body holds
// no name: the n-th submission since `before` is this file's).
std::optional<Clock::time_point> submissionReceived(const FakeDevice& dev, size_t before) {
  size_t seen = 0;
  for (const RecordedRequest& r : dev.requests()) {
    if (r.method != "POST" || r.path != "/api/invoices") continue;
    if (seen++ == before) return r.received;
  }
  return std::nullopt;
}

// Polls every millisecond: the figure is read off the clock when pred() first holds.
template <class Pred>
std::optional<Clock::time_point> whenHolds(Pred pred) {
  for (auto deadline = Clock::now() + kLimit; Clock::now() < deadline;) {
    if (pred()) return Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

enum class Writer { RenameIn, InPlace };

// Drops the file: renamed in from staging, or written where it lies.
void drop(const TempDir& dir, Writer writer, const std::string& inbox, const std::string& name) {
  if (writer == Writer::InPlace) {
    dir.writeFile(inbox + "/" + name, kInvoice);
    return;
  }
  const std::string staged = dir.writeFile("Staging/" + name, kInvoice);
  if (::rename(staged.c_str(), dir.file(inbox + "/" + name).c_str()) != 0) throw std::runtime_error("rename failed");
}

// The archived file with its result lines, under the day folder of the drop or of now.
bool archivedWithLines(const TempDir& dir, const std::string& name, tesmora::TimePoint dropped) {
  for (const auto& day : {tesmora::dayFolderName(dropped), tesmora::dayFolderName(std::chrono::system_clock::now())}) {
    const std::string path = dir.file("Archive/" + day + "/" + name);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return fileText(path).find("InvoiceNumber") != std::string::npos;
  }
  return false;
}

Figures measureAgent(FakeDevice& dev, const TempDir& dir, Writer writer, int files) {
  Figures f;
  const std::string prefix = writer == Writer::RenameIn ? "RN" : "WP";
  for (int i = 0; i < files; ++i) {
    const std::string name = prefix + std::to_string(i) + ".inp";
    const size_t before = dev.countOf("POST", "/api/invoices");
    const auto wallDropped = std::chrono::system_clock::now();
    const auto t0 = Clock::now();
    drop(dir, writer, "Inbox", name);
    const auto lines = whenHolds([&] { return archivedWithLines(dir, name, wallDropped); });
    const auto posted = submissionReceived(dev, before);
    if (!lines || !posted) {
      ++f.missed;
      continue;
    }
    f.toPost.push_back(ms(*posted - t0));
    f.toLines.push_back(ms(*lines - t0));
  }
  return f;
}

Figures measureNaive(FakeDevice& dev, const TempDir& dir, int files) {
  Figures f;
  dir.writeFile("Naive/Inbox/.keep", "");
  dir.writeFile("Naive/Archive/.keep", "");
  const pid_t loop = spawn({"bash", TESMORA_SOURCE_DIR "/bench/naive_loop.sh", dir.file("Naive/Inbox"),
                            dir.file("Naive/Archive"), dev.baseUrl()},
                           -1);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // inotifywait watching
  for (int i = 0; i < files; ++i) {
    const std::string name = "NV" + std::to_string(i) + ".inp";
    const size_t before = dev.countOf("POST", "/api/invoices");
    const auto t0 = Clock::now();
    drop(dir, Writer::RenameIn, "Naive/Inbox", name);
    const std::string archived = dir.file("Naive/Archive/" + name);
    // Archived: its exchanges are over and the next file is the loop's only one.
    const auto done = whenHolds([&] {
      struct stat st {};
      return ::stat(archived.c_str(), &st) == 0;
    });
    const auto posted = submissionReceived(dev, before);
    if (!done || !posted) {
      ++f.missed;
      continue;
    }
    f.toPost.push_back(ms(*posted - t0));
  }
  ::kill(loop, SIGTERM);
  ::waitpid(loop, nullptr, 0);
  return f;
}

void row(const char* writer, const Figures& f, int files) {
  std::printf("| %-16s | %5zu/%-3d | %9.1f | %9.1f |", writer, f.toPost.size(), files, Figures::median(f.toPost),
              Figures::max(f.toPost));
  if (f.toLines.empty()) {
    std::printf(" %9s | %9s |\n", "-", "-");
  } else {
    std::printf(" %9.1f | %9.1f |\n", Figures::median(f.toLines), Figures::max(f.toLines));
  }
}

const char* met(bool yes) { return yes ? "met" : "NOT met"; }

}  // namespace

int main() {
  const char* filesVar = getenv("BENCH_TILL_FILES");
  const int files = filesVar && std::atoi(filesVar) > 0 ? std::atoi(filesVar) : 50;
  FakeDevice dev;
  TempDir dir("tesmora-till-", benchParent());
  dir.writeFile("config.ini", config(dir.path(), dev.invoicesUrl()));
  dir.writeFile("Staging/.keep", "");
  AgentProcess agent(TESMORA_BIN, dir.path());
  if (!startAgent(agent, dir)) {
    std::printf("agent did not start\n%s\n", agent.output().c_str());
    return 1;
  }
  const Figures renamed = measureAgent(dev, dir, Writer::RenameIn, files);
  const Figures inPlace = measureAgent(dev, dir, Writer::InPlace, files);
  agent.signal(SIGTERM);
  agent.wait();
  const bool naive = !getenv("BENCH_NO_NAIVE");
  const Figures loop = naive ? measureNaive(dev, dir, files) : Figures{};

  std::printf("till latency, files dropped one at a time, folders %s (%s), ms:\n", dir.path().c_str(),
              onMemoryFileSystem(dir.path()) ? "memory" : "disk");
  std::printf("| %-16s | %9s | %9s | %9s | %9s | %9s |\n", "writer", "files", "POST med", "POST max", "lines med",
              "lines max");
  std::printf("|------------------|-----------|-----------|-----------|-----------|-----------|\n");
  row("rename-in", renamed, files);
  row("write-in-place", inPlace, files);
  if (naive) row("naive loop", loop, files);

  const double renameMedian = Figures::median(renamed.toPost);
  std::printf("goal rename-in drop -> POST median <= 10 ms: %.1f ms, %s\n", renameMedian, met(renameMedian <= 10));
  std::printf("goal rename-in drop -> POST max <= 50 ms: %.1f ms, %s\n", Figures::max(renamed.toPost),
              met(Figures::max(renamed.toPost) <= 50));
  if (naive && renameMedian > 0) {
    const double speedup = Figures::median(loop.toPost) / renameMedian;
    std::printf("goal rename-in >= 4x faster than the naive loop (drop -> POST medians): %.1fx, %s\n", speedup,
                met(speedup >= 4));
  }
  const double inPlaceMedian = Figures::median(inPlace.toPost);
  std::printf("goal write-in-place drop -> POST median <= 520 ms: %.1f ms, %s\n", inPlaceMedian,
              met(inPlaceMedian <= 520));
  const int missed = renamed.missed + inPlace.missed + loop.missed;
  if (missed) std::printf("%d files not submitted or archived within %lld s\n", missed, (long long)kLimit.count());
  return missed ? 1 : 0;
}
