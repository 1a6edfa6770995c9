// One agent per processing folder. Two agents on one folder would undo each
// other's work: the recovery of the one moves the other's files while they are
// being sent. Each agent holds an exclusive lock on the file ".tesmora.lock"
// in its processing folder for as long as it runs; the file names the pid of
// the holder. The lock ends with the process (flock), so a crash leaves none.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/result.h"

namespace tesmora {

class FolderLock {
 public:
  static constexpr const char* kFileName = ".tesmora.lock";

  // Takes the lock of dir (the folder must exist). Held by another process:
  // an error of kind Exists whose text names the lock file and the pid that
  // holds it ("<dir>/.tesmora.lock is held by pid 1234"); other failures carry
  // the system's text.
  static Result<FolderLock> take(const std::string& dir);

  FolderLock() = default;
  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

  // False when the lock file is no longer the one locked (the folder was
  // removed or replaced): the folder is then not protected any more.
  bool stillInPlace() const;

 private:
  std::string path_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace tesmora
