// The processing folders: see processing_folders.h.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <set>

#include "agent/processing_folders.h"

#include "agent/day_folders.h"
#include "agent/intake.h"
#include "agent/submission_record.h"
#include "common/files.h"
#include "common/paths.h"

namespace tesmora {

// Keeps a map of folder locks and a list of leftover folders, and writes the record file from the
// two together. At a start, lock puts the current folder into the map but leaves the record as the
// last run wrote it, because recover still has to read the earlier folders from it. recover then
// empties those folders into the current one, rewrites the record and hands the files on. A
// prepare that takes a new folder rewrites the record too, so it has to come after recover, or the
// earlier folders would drop out of the list unread.
ProcessingFolders::ProcessingFolders(std::string recordPath, std::function<ConfigPtr()> config, Logger& log)
    : recordPath_(std::move(recordPath)), config_(std::move(config)), log_(log) {}

bool ProcessingFolders::lock() {
  const std::string dir = cleanPath(config_()->ProcessingDir);
  if (auto made = makeDirs(dir, 0755); !made) {
    log_.errorf("Failed to create the processing folder {}: {}", dir, made.error().text);
    return false;
  }
  auto lock = FolderLock::take(dir);
  if (!lock) {
    if (lock.error().kind == ErrorKind::Exists) {
      log_.errorf("Another agent is already running on the processing folder {}: {}; this one stops", dir,
                    lock.error().text);
    } else {
      log_.errorf("Failed to lock the processing folder {}: {}", dir, lock.error().text);
    }
    return false;
  }
  std::lock_guard guard(mu_);
  folderLocks_[dir] = std::move(*lock);
  return true;
}

VoidResult ProcessingFolders::prepare(const std::string& path) {
  const std::string dir = cleanPath(path);
  // Removed while the agent runs, or new after a reload: created again.
  if (auto made = makeDirs(dir, 0755); !made) return made;
  std::lock_guard guard(mu_);
  auto held = folderLocks_.find(dir);
  // A lock held on a folder that was since removed does not count: the path now names a new
  // folder, which needs a lock of its own.
  if (held != folderLocks_.end() && held->second.stillInPlace()) return {};
  auto lock = FolderLock::take(dir);
  if (!lock) return fail("processing folder " + dir + ": " + lock.error().text, lock.error().kind);
  const bool known = held != folderLocks_.end();
  folderLocks_[dir] = std::move(*lock);
  // The record lists the map's keys, so a folder already among them leaves its text unchanged and
  // needs no rewrite.
  if (known) {
    log_.logf("Processing folder {} was created again", dir);
    return {};
  }
  log_.logf("Processing folder in use: {}", dir);
  writeRecordLocked();
  return {};
}

// A leftover folder that is later prepared again appears twice in the text; recover reads the
// lines into a set, so that does no harm. A failed write is only logged, and prepare still
// succeeds.
void ProcessingFolders::writeRecordLocked() {
  std::string text;
  for (const auto& [folder, unused] : folderLocks_) text += folder + "\n";
  for (const std::string& folder : leftoverFolders_) text += folder + "\n";
  if (auto r = writeFileReplace(recordPath_, text, 0644); !r) {
    log_.errorf("Failed to record the processing folders in use: {}", r.error().text);
  }
}

// A file of the current folder may have been sent before the interruption;
// its run asks the device first.
namespace {

// Files of the processing folder in the order they came: the move into the
// folder (a rename) set each one's change time; the name breaks a tie.
std::vector<std::string> inArrivalOrder(std::vector<std::string> files) {
  std::vector<std::pair<std::pair<int64_t, int64_t>, std::string>> timed;
  timed.reserve(files.size());
  for (std::string& path : files) {
    struct stat st {};
    std::pair<int64_t, int64_t> at{0, 0};
    // A file whose stat fails stays in the list with time 0, so it sorts to the front.
    if (::stat(path.c_str(), &st) == 0) at = {st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
    timed.emplace_back(at, std::move(path));
  }
  std::sort(timed.begin(), timed.end());
  files.clear();
  for (auto& [at, path] : timed) files.push_back(std::move(path));
  return files;
}

}  // namespace

void ProcessingFolders::recover(const Sink& recovered) {
  ConfigPtr cfg = config_();
  const std::string current = cleanPath(cfg->ProcessingDir);

  std::vector<std::string> leftovers;
  std::set<std::string> earlier;
  std::string listed = readFile(recordPath_).value_or("");
  // Blank lines are skipped and the last line needs no newline: "/a\n\n/b" gives "/a" (at 0, end
  // 2), nothing (at 3, end 3), then "/b" (at 4, end 6).
  for (size_t at = 0; at < listed.size();) {
    size_t end = listed.find('\n', at);
    if (end == std::string::npos) end = listed.size();
    if (end > at) earlier.insert(cleanPath(listed.substr(at, end - at)));
    at = end + 1;
  }
  // Files of the current folder are handled below where they lie; left in the set, they would be
  // moved onto themselves.
  earlier.erase(current);
  for (const std::string& old : earlier) {
    const std::vector<std::string> files = listInpFiles(old);
    // An earlier folder without input files is not added to leftovers, and so drops out of the
    // record.
    if (files.empty()) continue;
    auto lock = FolderLock::take(old);
    if (!lock) {
      log_.warningf("Not recovering files from the earlier processing folder {}: {}", old, lock.error().text);
      leftovers.push_back(old);
      continue;
    }
    log_.logf("Recovering {} files from the earlier processing folder {}", files.size(), old);
    bool left = false;
    for (const std::string& from : files) {
      // With its submission note, and onto another file system if need be.
      if (auto moved = moveNotedFile(from, joinPath(current, baseName(from))); !moved) {
        log_.errorf("Failed to recover file {}: {}", baseName(from), moved.error().text);
        left = true;
      }
    }
    if (left) leftovers.push_back(old);
  }
  {
    // Written only after the moves: if the agent dies among them, the old record still names every
    // earlier folder for the next start.
    std::lock_guard guard(mu_);
    leftoverFolders_ = leftovers;
    writeRecordLocked();
  }

  // Listed after the moves, so the files just brought over from earlier folders are included.
  const std::vector<std::string> files = inArrivalOrder(listInpFiles(current));
  if (files.empty()) return;
  log_.logf("Recovering {} files from processing directory", files.size());
  for (const std::string& path : files) {
    const std::string name = baseName(path);
    if (isCandidateName(name, cfg->IgnoreFiles)) {
      recovered(path);
      continue;
    }
    // Left alone in the inbox like every file of its name.
    if (auto moved = moveFile(path, joinPath(cfg->WatchDir, name)); !moved) {
      log_.errorf("Failed to recover file {}: {}", name, moved.error().text);
    } else {
      log_.logf("Recovered file {} is an ignored name: moved back to the inbox", name);
    }
  }
}

void ProcessingFolders::removeStaleTempFiles() {
  ConfigPtr cfg = config_();
  std::vector<std::string> folders = {cfg->ProcessingDir};
  if (!cfg->ReceiptImageDir.empty()) folders.push_back(cfg->ReceiptImageDir);
  // The last writes before a crash went to the newest day folder (or, just
  // after midnight, to the one before it).
  for (const std::string& base : {cfg->ArchiveDir, cfg->ErrorDir}) {
    std::vector<std::string> days;
    for (const std::string& name : listFolder(base)) {
      if (isDayName(name)) days.push_back(name);
    }
    // Takes the last two names, which relies on listFolder giving the oldest first: with 5 days i
    // starts at 3 and takes 3 and 4. With two or fewer it starts at 0, as the unsigned subtraction
    // would wrap.
    for (size_t i = days.size() > 2 ? days.size() - 2 : 0; i < days.size(); ++i) folders.push_back(joinPath(base, days[i]));
  }
  for (const std::string& folder : folders) {
    for (const std::string& name : listFolder(folder)) {
      // Only the name is checked, not the age or whether a write is still going on, so this has to
      // run before the agent's own writes begin.
      if (!isOwnTempName(name)) continue;
      const std::string path = joinPath(folder, name);
      if (::unlink(path.c_str()) == 0) log_.logf("Removed a temporary file left by an interrupted write: {}", path);
    }
  }
}

}  // namespace tesmora
