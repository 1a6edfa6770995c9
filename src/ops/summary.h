// The agent's state in one place, for the technician on a support call and
// for monitoring scripts: whether the agent runs (status.json and whether its
// pid is alive), the device as the agent last saw it, today's counts from the
// day folders, the files waiting, the last failures and the device warnings.
//
// The exit status follows the usual monitoring plugin rule:
//   0  all is well;
//   1  needs attention: a failure today, a file waiting longer than 5 min,
//      the device not ready, status.json not rewritten for over a minute,
//      the inbox without file notifications (scanned every 2 s instead);
//   2  the agent is not running;
//   3  the state cannot be read (status.json missing or not readable).
// A device the agent has not contacted yet ("unknown": no file since the
// start) is shown as "not contacted yet" and is no reason by itself: the
// agent has not needed it, and a file waiting for it longer than 5 min is one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/day_folders.h"
#include "common/timefmt.h"
#include "config/config.h"

namespace tesmora {

// How long a file may wait (inbox or processing folder, by its modification
// time) before it needs attention.
inline constexpr std::chrono::minutes kWaitingAttention{5};
// status.json is rewritten every 10 s while the agent runs: older than this,
// the agent is alive but not working.
inline constexpr std::chrono::seconds kStatusStaleAfter{60};
// How many failures the summary lists.
inline constexpr std::size_t kSummaryFailures = 5;

// Whether the agent with this process id runs: the process exists (kill(pid,
// 0); one of another account counts) and, where /proc shows it, runs the same
// program as this process.
bool processAlive(int64_t pid);
using PidProbe = std::function<bool(int64_t pid)>;

struct Summary {
  // Why the state cannot be read; set, the rest tells what could be read.
  std::optional<std::string> unreadable;

  struct AgentState {
    bool running = false;
    int64_t pid = 0;        // 0: not in status.json
    std::string word;       // status.json's "status"
    std::string since;      // "started_at" (or "start_time")
    std::string lastSeen;   // "updated_at" (or the file's modification time)
  } agent;
  nlohmann::ordered_json device;  // status.json's "device" as it is; null when absent
  std::string fileNotifications;  // status.json's "file_notifications"; empty when absent
  DayCounts today;
  int64_t waiting = 0;
  std::vector<FailureRecord> failures;  // newest first, at most kSummaryFailures
  std::vector<std::string> deviceWarnings;
  std::vector<std::string> attention;  // one line per reason for status 1

  int exitStatus() const;
};

// The summary at now: status.json at statusPath, the folders of cfg.
Summary readSummary(const Config& cfg, const std::string& statusPath, TimePoint now,
                    const PidProbe& alive = processAlive);

// {"agent": {"running", "pid", "since", "last_seen"}, "device", "today":
// {"date", "fiscalised", "failed"}, "waiting", "failures": [{"time", "name",
// "sent", "reason"}], "device_warnings", "file_notifications"}; pid null when
// unknown, file_notifications null when status.json has none.
nlohmann::ordered_json summaryToJson(const Summary& s);

// The lines a person reads.
std::string summaryText(const Summary& s);

// One failure as `failed` and the summary list it:
// "<time>  <name>  sent: <word>  <reason>" (control characters escaped).
std::string failureLine(const FailureRecord& f);

}  // namespace tesmora
