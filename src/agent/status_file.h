// The status record and its file status.json (beside config.ini; status.h
// has the layout). Monitoring scripts read the file, so:
//   - a change of state (setState) or of the device's state is written at once;
//   - files done, errors, warnings and the scheduler's counts at most once a
//     second (a burst would otherwise replace the file once per input file):
//     a change within the second is written by the refresh thread when the
//     second is over;
//   - the refresh thread rewrites it every 10 s besides, so a monitor sees the
//     agent alive ("updated_at", "pid").
// "today" is counted from the day folders (once they are given) at each
// write, so it follows the files this agent files and those moved by hand or
// by `retry` (two folder reads at most once a second, and every 10 s).
// The file is replaced in one step (never half a file), and a failed write is
// tried again by the next one. Once disowned (another agent holds the
// processing folder, and the file is that agent's) it is never written again.
//
// One thread of its own (startRefresh to stop). Lock rule: statusMutex_ guards
// the record and the write times and is held while the file is written;
// nothing else is called with it held.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/scheduler.h"
#include "agent/status.h"
#include "common/result.h"
#include "common/timefmt.h"

namespace tesmora {

class StatusFile {
 public:
  // path: status.json; initial: the record so far (version, start time);
  // clock: the times of the last file and of the config load.
  StatusFile(std::string path, Status initial, Clock clock);
  ~StatusFile();  // stop()
  StatusFile(const StatusFile&) = delete;
  StatusFile& operator=(const StatusFile&) = delete;

  const std::string& path() const { return path_; }

  // Starts the refresh thread; nothing once stopped.
  void startRefresh();
  // Ends the refresh thread and joins it. Writes by the other calls go on.
  void stop();
  // Another agent holds the processing folder: the file is its file.
  void disown();
  // Called with each record written (at most about once a second, on a
  // change of the device's state, and every 10 s), the lock held: it must not
  // call back into this StatusFile. Set before the first write.
  void onWrite(std::function<void(const Status&)> written) { onWritten_ = std::move(written); }
  // The archive and error folders whose day folders "today" counts (at start
  // and after a reload); counted at once.
  void dayFolders(std::string archiveDir, std::string errorDir);

  // The status word (and the last file, when fileName is not empty), written
  // at once.
  void setState(const std::string& word, const std::string& fileName);
  void configLoadedNow();
  // A file archived: counted, and the last file.
  void fileProcessed(const std::string& name);
  // A file in the error folder: counted, and the last error (cut short).
  void fileFailed(const std::string& reason);
  // A failure that files nothing (a file that could not be moved): the last
  // error only, written at once.
  void lastError(const std::string& error);
  void deviceWarnings(std::vector<std::string> codes);
  // The device's state (written at once when it changed) and the counts.
  void schedulerState(const SchedulerState& s);
  // Whether the inbox has file notifications ("" once it has, the reason
  // while it has not): "file_notifications", written at once when it changed.
  void fileNotifications(const std::string& unavailableReason);

  // The record as it would be written now.
  Status snapshot();

 private:
  // Writes status.json now, or marks it for the refresh thread when the last
  // write is less than a second old. statusMutex_ held.
  void changedLocked();
  VoidResult writeLocked();
  // Today's counts taken from the day folders of now.
  void countLocked(TimePoint now);
  void refresh(std::stop_token stop);

  const std::string path_;
  const Clock clock_;
  std::atomic<int64_t> filesProcessed_{0};
  std::atomic<int64_t> filesError_{0};

  std::shared_mutex statusMutex_;  // status_, written_, pending_, owned_, archiveDir_, errorDir_
  std::condition_variable_any changed_;  // the refresh thread: pending_
  Status status_;
  std::chrono::steady_clock::time_point written_{};
  bool pending_ = false;  // changed since the last write, which is less than a second old
  bool owned_ = true;     // false once another agent holds the processing folder
  std::string archiveDir_, errorDir_;  // empty: not counted
  std::function<void(const Status&)> onWritten_;  // set before the first write

  std::mutex threadMutex_;  // refresh_, stopped_
  std::jthread refresh_;
  bool stopped_ = false;
};

}  // namespace tesmora
