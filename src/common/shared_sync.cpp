#include "common/shared_sync.h"

#include "common/files.h"

namespace tesmora {

SharedFolderSync::SharedFolderSync(Flush flush) : flush_(flush ? std::move(flush) : Flush(syncFolder)) {}

VoidResult SharedFolderSync::sync(const std::string& dir) {
  std::unique_lock lock(mu_);
  Folder& f = folders_[dir];
  ++f.callers;
  // Every change this caller made is before this point; a flush whose
  // generation is handed out after it covers them.
  const uint64_t needed = f.started + 1;
  while (f.done < needed) {
    if (f.flushing) {
      ended_.wait(lock);
      continue;
    }
    f.flushing = true;
    const uint64_t gen = ++f.started;
    lock.unlock();
    VoidResult r = flush_(dir);
    lock.lock();
    f.flushing = false;
    f.done = gen;
    if (!r) {
      f.failedGen = gen;
      f.failure = r.error();
    }
    ended_.notify_all();
  }
  // The flush that covered this caller is the first at or after needed; a
  // later one that failed is reported too (the folder is not known durable).
  VoidResult result;
  if (f.failedGen >= needed) result = fail(f.failure);
  if (--f.callers == 0) folders_.erase(dir);
  return result;
}

}  // namespace tesmora
