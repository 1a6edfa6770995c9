/*
 * Gathers the agent's state into one record and renders it as JSON, as text or as an exit status.
 * readSummary first takes status.json, then counts the day folders and the files waiting, and both
 * kinds of step append their reasons to the shared attention list. An unreadable status.json does
 * not end the reading, so the counts and failures are reported even then. The exit status follows
 * from the filled record alone, so it means something only after readSummary.
 */
#include "ops/summary.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "agent/intake.h"
#include "agent/status.h"
#include "common/files.h"
#include "common/json.h"
#include "common/paths.h"
#include "common/text_bounds.h"

namespace tesmora {

namespace {

// status.json is a few kilobytes; a larger file is not ours.
constexpr std::size_t kMaxStatusFile = 1 << 20;

// A missing key and a value of another type both give "", so a malformed field cannot throw and
// callers test only for emptiness.
std::string stringField(const nlohmann::ordered_json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

TimePoint modified(const struct stat& st) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                               std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// Reads status.json into s.agent, s.device and s.deviceWarnings; false (and
// s.unreadable) when it cannot be read.
bool readStatusFile(Summary& s, const std::string& path, TimePoint now, const PidProbe& alive) {
  // The modification time is needed below for lastSeen and freshness, so a failed lstat makes the
  // state unreadable too. It gets its own wording because text then holds no error.
  struct stat st {};
  auto text = readRegularFile(path, kMaxStatusFile, Links::Refuse);
  if (!text || ::lstat(path.c_str(), &st) != 0) {
    s.unreadable = text ? "status.json cannot be read" : text.error().text;
    return false;
  }
  auto doc = parseOrderedJson(*text);
  if (!doc || !doc->is_object()) {
    s.unreadable = "status.json is not a status record";
    return false;
  }
  s.agent.word = stringField(*doc, "status");
  s.agent.since = stringField(*doc, "started_at");
  if (s.agent.since.empty()) s.agent.since = stringField(*doc, "start_time");
  s.agent.lastSeen = stringField(*doc, "updated_at");
  if (s.agent.lastSeen.empty()) s.agent.lastSeen = rfc3339Local(modified(st));
  // A pid that is missing or not an integer leaves 0, which selects the rule by age below.
  if (auto it = doc->find("pid"); it != doc->end() && it->is_number_integer()) s.agent.pid = it->get<int64_t>();
  if (auto it = doc->find("device"); it != doc->end() && it->is_object()) s.device = *it;
  s.fileNotifications = stringField(*doc, "file_notifications");
  if (auto it = doc->find("device_warnings"); it != doc->end() && it->is_array()) {
    for (const auto& w : *it) {
      if (w.is_string()) s.deviceWarnings.push_back(w.get<std::string>());
    }
  }

  // A file 60 s old is still fresh, one 61 s old is not. A modification time in the future gives a
  // negative age and counts as fresh.
  const bool fresh = now - modified(st) <= kStatusStaleAfter;
  // The word is tested before the pid, so a pid left in a stopped agent's record is not probed.
  if (s.agent.word == "stopped") {
    s.agent.running = false;
  } else if (s.agent.pid > 0) {
    s.agent.running = alive(s.agent.pid);
  } else {
    // A file without a pid: only its age can tell.
    s.agent.running = fresh;
  }
  // Reached only with a live pid: without one, running equals fresh and the two cannot differ.
  if (s.agent.running && !fresh) {
    s.attention.push_back(fmt::format("status.json not updated since {}", s.agent.lastSeen));
  }
  return true;
}

// Files in the inbox and the processing folder, and the attention line for
// the ones waiting longer than kWaitingAttention.
void countWaiting(Summary& s, const Config& cfg, TimePoint now) {
  int64_t late = 0;
  for (const std::string& dir : {cfg.WatchDir, cfg.ProcessingDir}) {
    if (dir.empty()) continue;
    for (const std::string& path : listInpFiles(dir)) {
      if (!isCandidateName(baseName(path), cfg.IgnoreFiles)) continue;
      struct stat st {};
      // A file can be moved on between the listing and this call; it is then no longer waiting
      // here and is left out.
      if (::lstat(path.c_str(), &st) != 0) continue;
      ++s.waiting;
      // Files aged 2, 5 and 7 min give waiting 3 and late 1: exactly 5 min is not yet late.
      if (now - modified(st) > kWaitingAttention) ++late;
    }
  }
  if (late > 0) {
    s.attention.push_back(fmt::format("{} {} waiting longer than {} min", late, late == 1 ? "file" : "files",
                                      kWaitingAttention.count()));
  }
}

}  // namespace

namespace {

// The program a process runs, as /proc shows it (" (deleted)" dropped: the
// file replaced by an update); empty when it cannot be read.
std::string programOf(const std::string& procExe) {
  std::string path = readLink(procExe).value_or(std::string());
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

}  // namespace

bool processAlive(int64_t pid) {
  // kill reads 0 and negative numbers as process groups, and a number above INT32_MAX would change
  // in the cast to pid_t.
  if (pid <= 0 || pid > INT32_MAX) return false;
  // Signal 0 delivers nothing and only checks; EPERM means the process exists but belongs to
  // another account.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // The agent runs this very program (config.ini lies beside it): a pid
  // taken over by another program after a kill is not the agent. A process
  // of another account whose program cannot be read counts as alive.
  const std::string theirs = programOf("/proc/" + std::to_string(pid) + "/exe");
  // Paths are compared, not contents: a copy of the program started from another path counts as a
  // different program.
  const std::string ours = programOf("/proc/self/exe");
  return theirs.empty() || ours.empty() || theirs == ours;
}

// The order matters: an unreadable state leaves running false, so testing running first would
// report 2 in place of 3.
int Summary::exitStatus() const {
  if (unreadable) return 3;
  if (!agent.running) return 2;
  return attention.empty() ? 0 : 1;
}

Summary readSummary(const Config& cfg, const std::string& statusPath, TimePoint now, const PidProbe& alive) {
  Summary s;
  const bool read = readStatusFile(s, statusPath, now, alive);
  s.today = countDay(cfg.ArchiveDir, cfg.ErrorDir, dayFolderName(now));
  countWaiting(s, cfg, now);
  s.failures = lastFailures(cfg.ErrorDir, kSummaryFailures);
  if (s.today.failed > 0) {
    // Put in front, ahead of the stale-status and waiting lines already added, so today's failures
    // head the list.
    s.attention.insert(s.attention.begin(),
                       fmt::format("{} failed today", s.today.failed));
  }
  // A stopped agent's device state and notification mode are only its last record, so they give no
  // reasons of their own.
  if (read && s.agent.running) {
    const std::string state = s.device.is_object() ? stringField(s.device, "state") : "";
    if (!state.empty() && state != "ready" && state != "unknown") {
      std::string line = "device " + state;
      if (std::string error = stringField(s.device, "last_error"); !error.empty()) line += ": " + error;
      s.attention.push_back(std::move(line));
    }
    // Only the beginning is compared; whatever follows "unavailable" is carried into the line.
    if (s.fileNotifications.starts_with("unavailable")) {
      s.attention.push_back(fmt::format("file notifications {}: the inbox is scanned every {} s", s.fileNotifications,
                                        kScanWithoutNotifications.count()));
    }
  }
  return s;
}

nlohmann::ordered_json summaryToJson(const Summary& s) {
  nlohmann::ordered_json doc;
  nlohmann::ordered_json agent;
  agent["running"] = s.agent.running;
  // Both arms are wrapped because the conditional operator needs one common type.
  agent["pid"] = s.agent.pid > 0 ? nlohmann::ordered_json(s.agent.pid) : nlohmann::ordered_json(nullptr);
  agent["since"] = s.agent.since;
  agent["last_seen"] = s.agent.lastSeen;
  doc["agent"] = agent;
  doc["device"] = s.device;
  nlohmann::ordered_json today;
  today["date"] = s.today.date;
  today["fiscalised"] = s.today.fiscalised;
  today["failed"] = s.today.failed;
  doc["today"] = today;
  doc["waiting"] = s.waiting;
  // Set before the loop so that no failures gives [] and the key is still present.
  doc["failures"] = nlohmann::ordered_json::array();
  for (const FailureRecord& f : s.failures) {
    nlohmann::ordered_json one;
    one["time"] = f.time;
    // Name and reason go in as they are: the JSON serialiser escapes control characters itself,
    // while failureLine has to do so for text.
    one["name"] = f.name;
    one["sent"] = sentWord(f.sent);
    one["reason"] = f.reason;
    doc["failures"].push_back(std::move(one));
  }
  doc["device_warnings"] = s.deviceWarnings;
  doc["file_notifications"] =
      s.fileNotifications.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(s.fileNotifications);
  return doc;
}

std::string failureLine(const FailureRecord& f) {
  return fmt::format("{}  {}  sent: {}  {}", f.time, escapeControl(f.name), sentWord(f.sent), escapeControl(f.reason));
}

std::string summaryText(const Summary& s) {
  std::string out;
  if (s.unreadable) out += fmt::format("State: cannot be read ({})\n", escapeControl(*s.unreadable));
  if (s.agent.running) {
    out += fmt::format("Agent: running (pid {}) since {}, last seen {}\n", s.agent.pid, s.agent.since,
                       s.agent.lastSeen);
  } else if (!s.unreadable) {
    // With an unreadable state no Agent line is printed, since running is then false merely
    // because nothing was read.
    out += fmt::format("Agent: not running (last seen {})\n", s.agent.lastSeen);
  }
  // An uncontacted device gets the short wording, without a since time or last error.
  if (s.device.is_object() && stringField(s.device, "state") == "unknown") {
    out += "Device: " + deviceStateText("unknown") + "\n";
  } else if (s.device.is_object()) {
    out += fmt::format("Device: {} since {}", stringField(s.device, "state"), stringField(s.device, "since"));
    if (std::string error = stringField(s.device, "last_error"); !error.empty()) {
      out += " (" + escapeControl(error) + ")";
    }
    out += "\n";
  }
  out += fmt::format("Today ({}): {} fiscalised, {} failed\n", s.today.date, s.today.fiscalised, s.today.failed);
  out += fmt::format("Waiting: {}\n", s.waiting);
  // Warnings "a" and "b" print as "Device warnings: a, b"; with an empty list the loop adds
  // nothing after "none".
  out += "Device warnings: " + (s.deviceWarnings.empty() ? std::string("none") : "") ;
  for (std::size_t i = 0; i < s.deviceWarnings.size(); ++i) {
    out += (i ? ", " : "") + escapeControl(s.deviceWarnings[i]);
  }
  out += "\n";
  if (s.failures.empty()) {
    out += "Last failures: none\n";
  } else {
    out += "Last failures:\n";
    for (const FailureRecord& f : s.failures) {
      out += "  " + failureLine(f) + "\n";
    }
  }
  // Printed whatever the exit status: a stopped agent with late files exits 2 and still lists them
  // here.
  for (const std::string& line : s.attention) out += "Attention: " + escapeControl(line) + "\n";
  return out;
}

}  // namespace tesmora
