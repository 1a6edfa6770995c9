// Folder flushes shared between threads: many runs that each need their
// changes in one folder made durable (a burst archiving into the same day
// folder) need not flush it once each. A flush that started after a caller's
// changes covers them, so a caller waits for the flush in progress (which may
// have started before its changes) only to start or join the next one. Under
// load a handful of flushes serve hundreds of callers; alone, a caller pays
// exactly one flush, as before.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "common/result.h"

namespace tesmora {

class SharedFolderSync {
 public:
  using Flush = std::function<VoidResult(const std::string& dir)>;
  // flush: syncFolder unless replaced (tests count and slow it).
  explicit SharedFolderSync(Flush flush = {});

  // Returns once a flush of dir that started after this call has ended; its
  // error, if it failed.
  VoidResult sync(const std::string& dir);

 private:
  struct Folder {
    uint64_t started = 0;   // generations handed out, one per flush started
    uint64_t done = 0;      // the last generation ended
    bool flushing = false;
    int callers = 0;        // in sync for this folder
    uint64_t failedGen = 0;  // the last generation that failed, and why
    Error failure;
  };

  Flush flush_;
  std::mutex mu_;  // folders_
  std::condition_variable ended_;
  std::map<std::string, Folder> folders_;  // only while callers are in sync
};

}  // namespace tesmora
