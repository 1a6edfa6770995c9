/*
 * Writes the record left beside a failed input, reads it back, and works out from file names alone
 * what a day folder holds. formatErrorFile and parseErrorFile are two ends of one layout and both
 * take the Sent words from sentWord, so a changed word stops matching in files already on disk.
 * countDay and readFailures, and lastFailures through it, rest on isDayInputName and so agree on
 * what an input is. Nothing is kept between calls: each one reads the folders afresh.
 */
#include "agent/day_folders.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "common/files.h"
#include "common/name_pattern.h"
#include "common/paths.h"

namespace tesmora {

namespace {

// An error file is a few kilobytes (the reason is bounded); anything larger
// is not one of ours.
constexpr std::size_t kMaxErrorFile = 64 * 1024;

// Empty text is refused, so a name that ends in a bare "-" is not taken for one with a counter.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Counted as the names come: a day folder may hold tens of thousands, and
// status.json counts them at each write.
int64_t countInputs(const std::string& dir) {
  int64_t n = 0;
  forEachName(dir, [&](std::string_view name) { n += isDayInputName(name) ? 1 : 0; });
  return n;
}

}  // namespace

std::string_view sentWord(SentState s) {
  switch (s) {
    case SentState::No:
      return "no";
    case SentState::OutcomeUnknown:
      return "outcome unknown";
    case SentState::Rejected:
      return "rejected by the device";
    case SentState::NotRecorded:
      break;
  }
  return "not recorded";
}

SentState sentStateOf(SendFailure f) {
  switch (f) {
    case SendFailure::NothingSent:
      return SentState::No;
    case SendFailure::OutcomeUnknown:
    case SendFailure::Stopped:
      return SentState::OutcomeUnknown;
    case SendFailure::ServerError:
    case SendFailure::Rejected:
    case SendFailure::PinRequired:
      break;
  }
  return SentState::Rejected;
}

std::string formatErrorFile(TimePoint when, std::string_view name, SentState sent, std::string_view reason) {
  // Cut to whole seconds: failures within the same second tie on time, and readFailures then
  // orders them by name.
  const std::string stamp = rfc3339Local(std::chrono::time_point_cast<std::chrono::seconds>(when));
  return fmt::format("Timestamp: {}\nFile: {}\nSent: {}\nReason: {}\n", stamp, name, sentWord(sent), reason);
}

// Goes line by line until the Reason label, which takes all the text left. A reason of several
// lines therefore comes back whole, and a line inside it that looks like "File: " is not read as a
// label. This holds only while Reason is written last.
std::optional<FailureRecord> parseErrorFile(std::string_view text) {
  FailureRecord r;
  bool haveTime = false, haveName = false;
  while (!text.empty()) {
    if (text.starts_with("Reason: ")) {
      std::string_view reason = text.substr(8);
      // Only the one line end that formatErrorFile adds is removed; a reason that ended in its own
      // keeps it.
      if (reason.ends_with('\n')) reason.remove_suffix(1);
      r.reason = std::string(reason);
      break;
    }
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.starts_with("Timestamp: ")) {
      r.time = std::string(line.substr(11));
      haveTime = true;
    } else if (line.starts_with("File: ")) {
      r.name = std::string(line.substr(6));
      haveName = true;
    } else if (line.starts_with("Sent: ")) {
      for (SentState s : {SentState::No, SentState::OutcomeUnknown, SentState::Rejected}) {
        // A word that matches none of the three leaves NotRecorded in place.
        if (line.substr(6) == sentWord(s)) r.sent = s;
      }
    }
    // The last line may lack a line end. Without this break, npos + 1 would wrap to 0, nothing
    // would be removed and the loop would not end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  if (!haveTime || !haveName) return std::nullopt;
  return r;
}

namespace {

// True for ".YYYYMMDD-HHMMSS.mmm", the stamp of a kept earlier file.
bool isKeptStamp(std::string_view t) {
  // The size test comes first because the fixed positions after it rely on it: 1 + 8 + 1 + 6 + 1 +
  // 3 = 20 characters. Only digits are checked, not whether they form a real date or time.
  return t.size() == 20 && t[0] == '.' && allDigits(t.substr(1, 8)) && t[9] == '-' && allDigits(t.substr(10, 6)) &&
         t[16] == '.' && allDigits(t.substr(17, 3));
}

// Where the time stamp of a kept earlier input begins ("N.inp" + stamp, and
// "-2", "-3"... when the stamp was taken), or npos. Counted on every write of
// the status file, over every name of the day's folders: no pattern engine.
std::size_t keptStampAt(std::string_view name) {
  // The name is tried as it stands, then without a "-2" style ending. The dash inside a stamp is
  // no such ending: in "N.inp.20250307-140509.123" the text after it holds a dot, so the second
  // candidate stays empty.
  std::string_view candidates[2] = {name, {}};
  if (const std::size_t dash = name.rfind('-'); dash != std::string_view::npos && allDigits(name.substr(dash + 1))) {
    candidates[1] = name.substr(0, dash);
  }
  for (std::string_view c : candidates) {
    // Four characters of ".inp" and 20 of stamp are the least that can match; the test also keeps
    // the subtraction below from wrapping. "N.inp.20250307-140509.123" has 25 characters, so the
    // stamp begins at 5.
    if (c.size() < 24) continue;
    const std::size_t at = c.size() - 20;
    if (isKeptStamp(c.substr(at)) && hasInpSuffix(c.substr(0, at))) return at;
  }
  return std::string_view::npos;
}

}  // namespace

bool isDayInputName(std::string_view name) {
  return hasInpSuffix(name) || keptStampAt(name) != std::string_view::npos;
}

std::string inboxNameOf(std::string_view name) {
  if (hasInpSuffix(name)) return std::string(name);
  // Without a stamp the position is npos, which the min turns into the full length: the name comes
  // back unchanged.
  return std::string(name.substr(0, std::min(keptStampAt(name), name.size())));
}

DayCounts countDay(const std::string& archiveDir, const std::string& errorDir, const std::string& date) {
  DayCounts c;
  c.date = date;
  c.fiscalised = countInputs(joinPath(archiveDir, date));
  c.failed = countInputs(joinPath(errorDir, date));
  return c;
}

bool isDayName(std::string_view t) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return false;
  if (!allDigits(t.substr(0, 4)) || !allDigits(t.substr(5, 2)) || !allDigits(t.substr(8, 2))) return false;
  const int month = (t[5] - '0') * 10 + (t[6] - '0');
  const int day = (t[8] - '0') * 10 + (t[9] - '0');
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

std::vector<FailureRecord> readFailures(const std::string& errorDir, const std::string& date) {
  const std::string dir = joinPath(errorDir, date);
  std::vector<FailureRecord> out;
  for (const std::string& name : listFolder(dir)) {
    if (!isDayInputName(name)) continue;
    const std::string path = joinPath(dir, name);
    std::optional<FailureRecord> record;
    if (auto text = readRegularFile(path + ".error.txt", kMaxErrorFile, Links::Refuse)) record = parseErrorFile(*text);
    if (!record) {
      // When lstat fails as well, for example because the file has just been moved away, the time
      // stays empty and the record sorts first.
      record.emplace();
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0) {
        record->time = rfc3339Local(std::chrono::system_clock::from_time_t(st.st_mtime));
      }
    }
    // The folder's name is the one to act on (a kept earlier copy has its own).
    record->name = name;
    out.push_back(std::move(*record));
  }
  std::sort(out.begin(), out.end(), [](const FailureRecord& a, const FailureRecord& b) {
    return a.time != b.time ? a.time < b.time : a.name < b.name;
  });
  return out;
}

std::vector<FailureRecord> lastFailures(const std::string& errorDir, std::size_t max) {
  std::vector<std::string> days;
  for (std::string& name : listFolder(errorDir)) {
    if (isDayName(name)) days.push_back(std::move(name));
  }
  // Sorting through reverse iterators puts the newest day first; fixed-width names order as text
  // just as they do as dates.
  std::sort(days.rbegin(), days.rend());
  std::vector<FailureRecord> out;
  for (const std::string& day : days) {
    if (out.size() >= max) break;
    std::vector<FailureRecord> records = readFailures(errorDir, day);
    // Each day's records come oldest first, so they are walked from the back. With max 5, three
    // failures in the newest day and four in the one before, all three are taken, then the newest
    // two; older folders are not read.
    for (auto it = records.rbegin(); it != records.rend() && out.size() < max; ++it) out.push_back(std::move(*it));
  }
  return out;
}

}  // namespace tesmora
