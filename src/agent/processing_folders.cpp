// What lives in the processing folder: the lock that keeps a second agent
// away, the record of the folders in use (so a change of ProcessingDir does
// not strand files in the old one), the recovery of files an earlier run left
// there, and the removal of temporary files an interrupted write left behind.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "agent/agent.h"
#include "agent/intake.h"
#include "common/files.h"
#include "common/paths.h"

namespace tesmora {

namespace {

std::vector<std::string> listEntries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// "2025-03-07": the day folders of the archive and the error folder.
bool isDayFolderName(std::string_view name) {
  if (name.size() != 10 || name[4] != '-' || name[7] != '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return c == '-' || (c >= '0' && c <= '9'); });
}

}  // namespace

std::string Agent::processingFoldersPath() const { return joinPath(dirName(configPath_), "processing-folders.txt"); }

bool Agent::lockProcessingFolder() {
  const std::string dir = cleanPath(config()->ProcessingDir);
  if (auto made = makeDirs(dir, 0755); !made) {
    logger().logf("Failed to create the processing folder {}: {}", dir, made.error().text);
    return false;
  }
  auto lock = FolderLock::take(dir);
  if (!lock) {
    if (lock.error().kind == ErrorKind::Exists) {
      logger().logf("Another agent is already running on the processing folder {}: {}; this one stops", dir,
                    lock.error().text);
    } else {
      logger().logf("Failed to lock the processing folder {}: {}", dir, lock.error().text);
    }
    return false;
  }
  std::lock_guard guard(foldersMutex_);
  folderLocks_[dir] = std::move(*lock);
  return true;
}

VoidResult Agent::prepareProcessingFolder(const std::string& path) {
  const std::string dir = cleanPath(path);
  // Removed while the agent runs, or new after a reload: created again.
  if (auto made = makeDirs(dir, 0755); !made) return made;
  std::lock_guard guard(foldersMutex_);
  auto held = folderLocks_.find(dir);
  if (held != folderLocks_.end() && held->second.stillInPlace()) return {};
  auto lock = FolderLock::take(dir);
  if (!lock) return fail("processing folder " + dir + ": " + lock.error().text, lock.error().kind);
  const bool known = held != folderLocks_.end();
  folderLocks_[dir] = std::move(*lock);
  if (known) {
    logger().logf("Processing folder {} was created again", dir);
    return {};
  }
  logger().logf("Processing folder in use: {}", dir);
  writeProcessingFoldersLocked();
  return {};
}

void Agent::recordProcessingFolders() {
  std::lock_guard guard(foldersMutex_);
  writeProcessingFoldersLocked();
}

void Agent::writeProcessingFoldersLocked() {
  std::string text;
  for (const auto& [folder, unused] : folderLocks_) text += folder + "\n";
  for (const std::string& folder : leftoverFolders_) text += folder + "\n";
  if (auto r = writeFileReplace(processingFoldersPath(), text, 0644); !r) {
    logger().logf("Failed to record the processing folders in use: {}", r.error().text);
  }
}

// Files of an earlier processing folder move into the current one (under the
// lock of the earlier folder, so no agent still working there loses a file);
// then every file of the current one is processed where it lies. A file there
// may have been sent before the interruption; its run asks the device first.
void Agent::recoverProcessingFiles() {
  ConfigPtr cfg = config();
  const std::string current = cleanPath(cfg->ProcessingDir);

  std::vector<std::string> leftovers;
  std::set<std::string> earlier;
  std::string listed = readFile(processingFoldersPath()).value_or("");
  for (size_t at = 0; at < listed.size();) {
    size_t end = listed.find('\n', at);
    if (end == std::string::npos) end = listed.size();
    if (end > at) earlier.insert(cleanPath(listed.substr(at, end - at)));
    at = end + 1;
  }
  earlier.erase(current);
  for (const std::string& old : earlier) {
    const std::vector<std::string> files = listInpFiles(old);
    if (files.empty()) continue;
    auto lock = FolderLock::take(old);
    if (!lock) {
      logger().logf("Not recovering files from the earlier processing folder {}: {}", old, lock.error().text);
      leftovers.push_back(old);
      continue;
    }
    logger().logf("Recovering {} files from the earlier processing folder {}", files.size(), old);
    bool left = false;
    for (const std::string& from : files) {
      if (auto moved = renameNoReplace(from, joinPath(current, baseName(from))); !moved) {
        logger().logf("Failed to recover file {}: {}", baseName(from), moved.error().text);
        left = true;
      }
    }
    if (left) leftovers.push_back(old);
  }
  {
    std::lock_guard guard(foldersMutex_);
    leftoverFolders_ = leftovers;
  }
  recordProcessingFolders();

  const std::vector<std::string> files = listInpFiles(current);
  if (files.empty()) return;
  logger().logf("Recovering {} files from processing directory", files.size());
  for (const std::string& path : files) {
    const std::string name = baseName(path);
    if (isCandidateName(name, cfg->IgnoreFiles)) {
      startRecovered(path);
      continue;
    }
    // Left alone in the inbox like every file of its name.
    if (auto moved = renameNoReplace(path, joinPath(cfg->WatchDir, name)); !moved) {
      logger().logf("Failed to recover file {}: {}", name, moved.error().text);
    } else {
      logger().logf("Recovered file {} is an ignored name: moved back to the inbox", name);
    }
  }
}

void Agent::removeStaleTempFiles() {
  ConfigPtr cfg = config();
  std::vector<std::string> folders = {cfg->ProcessingDir};
  if (!cfg->ReceiptImageDir.empty()) folders.push_back(cfg->ReceiptImageDir);
  // The last writes before a crash went to the newest day folder (or, just
  // after midnight, to the one before it).
  for (const std::string& base : {cfg->ArchiveDir, cfg->ErrorDir}) {
    std::vector<std::string> days;
    for (const std::string& name : listEntries(base)) {
      if (isDayFolderName(name)) days.push_back(name);
    }
    for (size_t i = days.size() > 2 ? days.size() - 2 : 0; i < days.size(); ++i) folders.push_back(joinPath(base, days[i]));
  }
  for (const std::string& folder : folders) {
    for (const std::string& name : listEntries(folder)) {
      if (!isOwnTempName(name)) continue;
      const std::string path = joinPath(folder, name);
      if (::unlink(path.c_str()) == 0) logger().logf("Removed a temporary file left by an interrupted write: {}", path);
    }
  }
}

}  // namespace tesmora
