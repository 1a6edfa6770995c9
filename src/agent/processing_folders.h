// What lives in the processing folder: the lock that keeps a second agent
// away (FolderLock), the record of the folders in use (so a change of
// ProcessingDir does not strand files in the old one), the recovery of files
// an earlier run left there, and the removal of temporary files an
// interrupted write left behind.
//
// The record is processing-folders.txt beside config.ini: the processing
// folders in use by the last run, one per line, so a start after a change of
// ProcessingDir still recovers the files left in the old one. A folder is
// listed from the moment a file is about to move into it (prepare) and
// forgotten once it holds no file the recovery could not take.
//
// No thread of its own. Lock rule: mu_ guards the locks held and the
// leftover folders; the logger is its only call with mu_ held, never another
// unit, the sink or the config provider.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/folder_lock.h"
#include "common/logger.h"
#include "common/result.h"
#include "config/config.h"

namespace tesmora {

class ProcessingFolders {
 public:
  using Sink = std::function<void(const std::string& processingPath)>;

  // recordPath: where processing-folders.txt is; config is asked at each call
  // (ProcessingDir, WatchDir, IgnoreFiles and the archive and error folders).
  ProcessingFolders(std::string recordPath, std::function<ConfigPtr()> config, Logger& log);
  ProcessingFolders(const ProcessingFolders&) = delete;
  ProcessingFolders& operator=(const ProcessingFolders&) = delete;

  // At start: creates the processing folder and takes its lock; false (and
  // logged: "Another agent is already running on the processing folder ...")
  // when another agent holds it or it cannot be taken.
  bool lock();
  // Before a file moves into dir: creates it when missing, holds its lock
  // (taken again when the folder was re-created) and records it as in use.
  VoidResult prepare(const std::string& dir);
  // Files of the earlier folders on record move into the current one (under
  // the earlier folder's lock, so no agent still working there loses a file);
  // then every file of the current one with a candidate name
  // (isCandidateName) goes to recovered, where it lies, and one with an
  // ignored name goes back to the inbox.
  void recover(const Sink& recovered);
  // Removes the temporary files a crash in the middle of a write left in the
  // processing folder, the receipt image folder and the two newest archive and
  // error day folders.
  void removeStaleTempFiles();

 private:
  void writeRecordLocked();  // mu_ held

  const std::string recordPath_;
  const std::function<ConfigPtr()> config_;
  Logger& log_;

  std::mutex mu_;  // folderLocks_, leftoverFolders_, and the record file's writes
  std::map<std::string, FolderLock> folderLocks_;
  std::vector<std::string> leftoverFolders_;  // earlier folders still holding files
};

}  // namespace tesmora
