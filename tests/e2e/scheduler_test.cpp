// The scheduler on the real program against the fake device on 127.0.0.1: a
// fixed pool of MaxConcurrent workers whatever the size of a burst, files that
// wait in the processing folder while the device is away and go on in arrival
// order when it is back (or, with DeviceWaitMinutes=0, go to the error folder
// at once), and a stop that ends every wait at once and gives no file up.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/pipeline.h"
#include "e2e/agent_fixture.h"

using namespace tesmora::testing;
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

// The "Threads:" figure of /proc/<pid>/status; 0 once the process is gone.
int threadsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return 0;
}

// The most threads a process had while this object lived, sampled every 5 ms.
class ThreadPeak {
 public:
  explicit ThreadPeak(pid_t pid)
      : sampler_([this, pid](std::stop_token stop) {
          while (!stop.stop_requested()) {
            peak_ = std::max(peak_.load(), threadsOf(pid));
            std::this_thread::sleep_for(milliseconds(5));
          }
        }) {}
  int peak() const { return peak_; }

 private:
  std::atomic<int> peak_{0};
  std::jthread sampler_;
};

// A pids cgroup of its own (the v1 pids hierarchy, or cgroup v2 with its pids
// controller) that caps the tasks of the program started in it. Made only
// where this process may make one (root, a writable hierarchy); whyNot() says
// why not otherwise. Removed again when the object goes (its program must have
// ended by then).
class PidsCgroup {
 public:
  explicit PidsCgroup(int maxTasks) {
    std::string base;
    if (fs::exists("/sys/fs/cgroup/pids/cgroup.procs")) {
      base = "/sys/fs/cgroup/pids";
    } else if (readText("/sys/fs/cgroup/cgroup.controllers").find("pids") != std::string::npos) {
      base = "/sys/fs/cgroup";
      writeText(base + "/cgroup.subtree_control", "+pids");  // may be on already
    } else {
      whyNot_ = "no pids cgroup controller is mounted under /sys/fs/cgroup";
      return;
    }
    const std::string path = base + "/tesmora-test-" + std::to_string(::getpid());
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
      whyNot_ = "cannot make a cgroup under " + base + ": " + std::strerror(errno);
      return;
    }
    path_ = path;
    if (!fs::exists(path_ + "/pids.max") || !writeText(path_ + "/pids.max", std::to_string(maxTasks))) {
      whyNot_ = "cannot set pids.max in " + path_;
    }
  }
  ~PidsCgroup() {
    if (!path_.empty()) ::rmdir(path_.c_str());
  }
  PidsCgroup(const PidsCgroup&) = delete;
  PidsCgroup& operator=(const PidsCgroup&) = delete;

  bool usable() const { return whyNot_.empty(); }
  const std::string& whyNot() const { return whyNot_; }

  // A launcher for AgentProcess::start: the shell joins the cgroup, then
  // becomes the program (same pid).
  std::vector<std::string> launcher() const {
    return {"/bin/sh", "-c", "echo $$ > '" + path_ + "/cgroup.procs' && exec \"$@\"", "sh"};
  }
  // How many times a new task (process or thread) was refused for the limit.
  int refusals() const {
    std::istringstream events(readText(path_ + "/pids.events"));
    for (std::string key; events >> key;) {
      int n = 0;
      events >> n;
      if (key == "max") return n;
    }
    return -1;
  }
  // The most tasks the cgroup held at once, where the system counts it.
  std::optional<int> peak() const {
    const std::string text = readText(path_ + "/pids.peak");
    if (text.empty()) return std::nullopt;
    return std::stoi(text);
  }

 private:
  std::string path_;
  std::string whyNot_;
};

class Scheduler : public AgentFixture {
 protected:
  // status.json as last written; null while missing or half written.
  nlohmann::json status() const {
    nlohmann::json doc = nlohmann::json::parse(readText(dir.file("status.json")), nullptr, false);
    return doc.is_discarded() || !doc.is_object() ? nlohmann::json() : doc;
  }
  // A text of status.json's "device" object; "" when absent.
  static std::string deviceField(const nlohmann::json& st, const char* key) {
    if (!st.contains("device") || !st["device"].is_object() || !st["device"].contains(key)) return {};
    const nlohmann::json& v = st["device"][key];
    return v.is_string() ? v.get<std::string>() : v.dump();
  }
  static std::string deviceState(const nlohmann::json& st) { return deviceField(st, "state"); }
  static long filesWaiting(const nlohmann::json& st) {
    return st.contains("files_waiting") && st["files_waiting"].is_number() ? st["files_waiting"].get<long>() : -1;
  }
  // Lines of the program's output that match the pattern (one line each).
  int linesMatching(const std::string& pattern) const {
    const std::string out = agent->output();
    const std::regex re(pattern);
    return static_cast<int>(std::distance(std::sregex_iterator(out.begin(), out.end(), re), std::sregex_iterator()));
  }
  // How often "…archived: <name>" ends a line: once per file archived under that name.
  static int timesArchived(const std::string& output, const std::string& name) {
    const std::string word = "archived: " + name + "\n";
    int n = 0;
    for (size_t at = output.find(word); at != std::string::npos; at = output.find(word, at + 1)) ++n;
    return n;
  }
  std::string service(int maxConcurrent, const std::string& more = "") const {
    return "PollInterval=60\nMaxConcurrent=" + std::to_string(maxConcurrent) + "\n" + more;
  }

  void TearDown() override {
    AgentFixture::TearDown();
    cgroup.reset();  // only once its program has ended
  }

  std::optional<PidsCgroup> cgroup;
};

}  // namespace

// 300 files on a pool of 4, the program under a task limit: every file is
// archived once, and the program never has more than MaxConcurrent + 8
// threads, so the limit never bites.
TEST_F(Scheduler, ABurstFarLargerThanThePoolRunsOnAFixedNumberOfThreads) {
  constexpr int kPool = 4;
  constexpr int kThreadBound = kPool + 8;
  constexpr int kFiles = 300;
  // Room above the bound, so that a program over it shows in the figures
  // rather than as a refused thread alone.
  cgroup.emplace(kThreadBound + 8);
  if (!cgroup->usable()) GTEST_SKIP() << "no task limit can be set here: " << cgroup->whyNot();

  writeConfig("", "", service(kPool));
  agent = std::make_unique<AgentProcess>(TESMORA_BIN, dir.path());
  agent->start({}, "/dev/null", {}, cgroup->launcher());
  ASSERT_TRUE(agent->waitForOutput("Agent is running")) << agent->output();
  ThreadPeak threads(agent->pid());

  std::vector<std::string> names;
  for (int i = 0; i < kFiles; ++i) {
    names.push_back("B" + std::to_string(i) + ".inp");
    drop(names.back(), invoiceNumbered(i));
  }
  ASSERT_TRUE(eventually([&] { return agent->countInOutput("Successfully processed and archived: ") >= kFiles; },
                         seconds(90)))
      << agent->output();
  const int peakThreads = threads.peak();
  ASSERT_EQ(stopAgent(), 0);

  const std::string out = agent->output();
  for (const std::string& name : names) {
    EXPECT_EQ(timesArchived(out, name), 1) << name;
    EXPECT_TRUE(fs::exists(archived(name))) << name;
  }
  EXPECT_EQ(device.invoiceCount(), kFiles);
  auto keys = device.storedKeys();
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), static_cast<size_t>(kFiles));
  EXPECT_TRUE(filesIn("Error").empty()) << ::testing::PrintToString(filesIn("Error"));
  EXPECT_TRUE(leftInProcessing().empty()) << ::testing::PrintToString(leftInProcessing());
  EXPECT_TRUE(fs::is_empty(dir.file("Inbox")));

  EXPECT_GT(peakThreads, 0);
  EXPECT_LE(peakThreads, kThreadBound);
  if (auto peak = cgroup->peak()) {
    EXPECT_LE(*peak, kThreadBound);
  }
  EXPECT_EQ(cgroup->refusals(), 0) << "a thread could not be started under the limit";
  EXPECT_EQ(agent->countInOutput("Failed to start processing of "), 0);
}

// The device away two ways: switched off (connections refused) and up but
// answering "not ready". The files wait in the processing folder, status.json
// says so, the device hears nothing but status probes, and when it is ready
// again the files go on in the order they came, each sent once.
TEST_F(Scheduler, FilesWaitForADeviceThatIsAwayAndGoOnInArrivalOrderWhenItIsBack) {
  constexpr int kFiles = 6;
  struct Case {
    const char* name;
    const char* state;  // the device state status.json shows while away
    const char* cause;  // a part of last_error
    std::function<void()> away;
    std::function<void()> back;
  };
  const std::vector<Case> cases = {
      {"refused", "unreachable", "connection refused", [&] { device.stopListening(); },
       [&] { device.listenAgain(); }},
      {"not-ready", "not_ready", "device warming up",
       [&] { device.failNext(Route::Status, 503, "device warming up", 100000); }, [&] { device.clearFaults(); }},
  };
  startAgent();
  int sent = 0;
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    device.clearRequests();
    c.away();
    std::vector<std::string> names, keys;
    for (int i = 0; i < kFiles; ++i) {
      names.push_back(std::string(c.name) + "-" + std::to_string(i) + ".inp");
      const std::string content = invoiceNumbered(100 * round + i);
      keys.push_back(tesmora::computeRequestID(names.back(), content, "filename+content"));
      drop(names.back(), content);
      std::this_thread::sleep_for(milliseconds(50));  // an arrival order of their own
    }

    nlohmann::json seen;
    ASSERT_TRUE(eventually([&] {
      seen = status();
      return deviceState(seen) == c.state && filesWaiting(seen) == kFiles;
    })) << seen.dump(2) << agent->output();
    EXPECT_FALSE(deviceField(seen, "since").empty()) << seen.dump(2);
    EXPECT_NE(deviceField(seen, "last_error").find(c.cause), std::string::npos) << seen.dump(2);
    ASSERT_TRUE(eventually([&] { return leftInProcessing().size() == static_cast<size_t>(kFiles); }))
        << ::testing::PrintToString(leftInProcessing());
    EXPECT_EQ(linesMatching(R"(Device unreachable: .+ - \d+ file\(s\) waiting)"), round) << agent->output();

    // Away a while longer: probes back off, nothing is given up, and the
    // device is away since the same moment.
    std::this_thread::sleep_for(seconds(3));
    EXPECT_TRUE(filesIn("Error").empty()) << ::testing::PrintToString(filesIn("Error"));
    EXPECT_EQ(leftInProcessing().size(), static_cast<size_t>(kFiles));
    const nlohmann::json later = status();
    EXPECT_EQ(deviceState(later), c.state) << later.dump(2);
    EXPECT_EQ(deviceField(later, "since"), deviceField(seen, "since")) << later.dump(2);
    for (const RecordedRequest& r : device.requests()) {
      EXPECT_EQ(r.method + " " + r.path, "GET /api/status") << "sent while the device was away";
    }
    const size_t requestsWhileAway = device.requests().size();

    c.back();
    ASSERT_TRUE(eventually([&] { return agent->countInOutput("Successfully processed and archived: ") == sent + kFiles; },
                           seconds(30)))
        << agent->output();
    sent += kFiles;
    EXPECT_EQ(linesMatching(R"(Device ready again after .+ - sending )" + std::to_string(kFiles) +
                            R"( waiting file\(s\))"),
              round)
        << agent->output();

    std::vector<std::string> sentKeys;
    const auto requests = device.requests();
    for (size_t i = requestsWhileAway; i < requests.size(); ++i) {
      if (requests[i].method == "POST" && requests[i].path == "/api/invoices") {
        sentKeys.push_back(requests[i].header("Requestid"));
      }
    }
    EXPECT_EQ(sentKeys, keys) << "sent once each, in the order the files came";
    const std::string out = agent->output();
    for (const std::string& name : names) EXPECT_EQ(timesArchived(out, name), 1) << name;
    EXPECT_EQ(device.invoiceCount(), sent);
    EXPECT_TRUE(filesIn("Error").empty());
    EXPECT_TRUE(leftInProcessing().empty()) << ::testing::PrintToString(leftInProcessing());

    ASSERT_TRUE(eventually([&] {
      seen = status();
      return deviceState(seen) == "ready" && filesWaiting(seen) == 0;
    })) << seen.dump(2);
    EXPECT_EQ(deviceField(seen, "last_error"), "") << seen.dump(2);
  }
}

// DeviceWaitMinutes=0: no waiting. A file whose device check fails goes to
// the error folder at once with the reason, and nothing else is sent.
TEST_F(Scheduler, WithoutADeviceWaitAFileGoesToTheErrorFolderAtOnce) {
  struct Case {
    const char* name;
    std::string reason;  // how Reason: begins in N.error.txt
    const char* cause;   // a part of it
    std::function<void()> away;
    std::function<void()> back;
  };
  // The refused PIN stays refused for the day: that case comes last.
  const std::vector<Case> cases = {
      {"REFUSED.inp", "POS terminal not ready: status request failed: ", "connect: connection refused",
       [&] { device.stopListening(); }, [&] { device.listenAgain(); }},
      {"NOTREADY.inp", "POS terminal not ready: POS terminal not ready (HTTP 503): device warming up",
       "device warming up", [&] { device.failNext(Route::Status, 503, "device warming up"); }, [] {}},
      {"SLOW.inp", "POS terminal not ready: status request failed: ", "timeout",
       [&] { device.delayNext(Route::Status, milliseconds(3000)); }, [] {}},
      {"PIN.inp", "POS terminal not ready: PIN unlock failed: PIN unlock failed (HTTP 400): Invalid PIN code",
       "Invalid PIN code", [&] { device.setPinLocked(true); }, [] {}},
  };
  startAgent("Timeout=1\nPINCode=9999\n", "", service(1, "DeviceWaitMinutes=0\n"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.away();
    drop(c.name);
    ASSERT_TRUE(waitFailed(c.name)) << agent->output();
    c.back();
    const std::string errorText = dir.readFile("Error/" + today() + "/" + c.name + ".error.txt");
    EXPECT_NE(errorText.find("Reason: " + c.reason), std::string::npos) << errorText;
    EXPECT_NE(errorText.find(c.cause), std::string::npos) << errorText;
    // Nothing reached the device: a retry may send it as it is.
    EXPECT_NE(errorText.find("\nSent: no\nReason: "), std::string::npos) << errorText;
    EXPECT_EQ(agent->countInOutput("Moved to error: " + std::string(c.name) + " - POS terminal not ready: "), 1);
  }
  EXPECT_EQ(device.countOf("POST", "/api/invoices"), 0u);
  EXPECT_EQ(device.countOf("GET", "/api/invoices/request/"), 0u);
  EXPECT_EQ(device.invoiceCount(), 0);
  EXPECT_TRUE(leftInProcessing().empty()) << ::testing::PrintToString(leftInProcessing());
}

// A stop while a writer holds a file open in the inbox and files wait for a
// device that is away: the program is gone within the 2 s a stop may take,
// and every file is still in the inbox or the processing folder.
TEST_F(Scheduler, AStopEndsEveryWaitAtOnceAndGivesNoFileUp) {
  startAgent();
  device.stopListening();
  std::vector<std::string> names;
  for (int i = 0; i < 5; ++i) {
    names.push_back("W" + std::to_string(i) + ".inp");
    drop(names.back(), invoiceNumbered(i));
  }
  ASSERT_TRUE(eventually([&] { return filesWaiting(status()) == 5; })) << status().dump(2) << agent->output();

  // Half an invoice, and the writer never closes it.
  const std::string partial = "K;______;7;x;0\nS;Item one__;1.00;1;x;x;2;x;1111111;0\n";
  names.push_back("OPEN.inp");
  int fd = ::open(dir.file("Inbox/OPEN.inp").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));
  // Looked at in the inbox, where it waits for its writer: it is not claimed
  // while the writer holds it.
  ASSERT_TRUE(agent->waitForOutput("Detected new file: OPEN.inp")) << agent->output();
  std::this_thread::sleep_for(milliseconds(700));  // past its first looks
  EXPECT_FALSE(fs::exists(dir.file("Processing/OPEN.inp")));

  agent->signal(SIGTERM);
  const int exitStatus = agent->wait(milliseconds(2500));
  ::close(fd);
  EXPECT_EQ(exitStatus, 0) << "still running 2.5 s after SIGTERM (-1000) or ended badly\n" << agent->output();

  EXPECT_TRUE(filesIn("Error").empty()) << ::testing::PrintToString(filesIn("Error"));
  std::vector<std::string> kept = filesIn("Inbox");
  for (const std::string& f : leftInProcessing()) kept.push_back(f);
  EXPECT_EQ(std::set<std::string>(kept.begin(), kept.end()), std::set<std::string>(names.begin(), names.end()));
  EXPECT_EQ(dir.readFile("Inbox/OPEN.inp"), partial);
  EXPECT_TRUE(agent->waitForOutput("Stopping: OPEN.inp stays in the inbox for the next start")) << agent->output();
  EXPECT_EQ(device.invoiceCount(), 0);
}

// The device takes 20 ms per submission, so two sent together would overlap
// there. With MaxConcurrent=1 it never sees two at once; with 4, never more
// than 4.
TEST_F(Scheduler, TheDeviceNeverSeesMoreSubmissionsAtOnceThanMaxConcurrent) {
  constexpr int kFiles = 50;
  device.setSubmissionServiceTime(milliseconds(20));
  int sent = 0;
  for (int pool : {1, 4}) {
    SCOPED_TRACE("MaxConcurrent=" + std::to_string(pool));
    writeConfig("", "", service(pool));
    startAgentAgain();
    device.resetPeakSubmissionsInProgress();
    for (int i = 0; i < kFiles; ++i) drop("C" + std::to_string(pool) + "-" + std::to_string(i) + ".inp", invoiceNumbered(sent + i));
    ASSERT_TRUE(eventually([&] { return agent->countInOutput("Successfully processed and archived: ") == kFiles; },
                           seconds(60)))
        << agent->output();
    sent += kFiles;
    ASSERT_EQ(stopAgent(), 0);
    EXPECT_EQ(device.invoiceCount(), sent);
    EXPECT_LE(device.peakSubmissionsInProgress(), pool);
    if (pool == 1) {
      EXPECT_EQ(device.peakSubmissionsInProgress(), 1);
    }
    EXPECT_TRUE(filesIn("Error").empty());
  }
}

// A device that answers its status as ready and then asks every submission
// for a PIN it refuses: each probe opens the gate and the file fails again.
// Its device wait is not started afresh by that, and its sends come ever
// further apart: it is in the error folder after DeviceWaitMinutes with the
// device's reason, after a handful of POSTs, not one a second.
TEST_F(Scheduler, AFlappingDeviceEndsTheFilesWaitAfterDeviceWaitMinutesWithFewSends) {
  device.failNext(Route::Submit, 400, R"({"message":"PIN code is required","statusCode":1500})", 100000);
  startAgent("PINCode=9999\n", "", service(1, "DeviceWaitMinutes=1\n"));
  const auto start = std::chrono::steady_clock::now();
  drop("FLAP.inp");
  ASSERT_TRUE(waitFailed("FLAP.inp", seconds(90))) << agent->output();
  const auto took = std::chrono::duration_cast<seconds>(std::chrono::steady_clock::now() - start);
  EXPECT_GE(took, seconds(55)) << agent->output();
  const std::string errorText = dir.readFile("Error/" + today() + "/FLAP.inp.error.txt");
  EXPECT_NE(errorText.find("Reason: PIN unlock failed: "), std::string::npos) << errorText;
  // The device refused each one before issuing anything.
  EXPECT_EQ(errorText.find("outcome unknown"), std::string::npos) << errorText;
  const size_t posts = device.countOf("POST", "/api/invoices");
  EXPECT_GE(posts, 2u);
  EXPECT_LE(posts, 10u) << agent->output();
  EXPECT_EQ(device.countOf("POST", "/api/pin"), 1u) << "a refused PIN is not tried again the same day";
  EXPECT_EQ(device.invoiceCount(), 0);
}
