/*
 * Opens the lock file, takes an exclusive flock without waiting and records the file's identity,
 * so that stillInPlace can later compare it with whatever lies at the path.
 */
#include "agent/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/files.h"
#include "common/paths.h"

namespace tesmora {

Result<FolderLock> FolderLock::take(const std::string& dir) {
  FolderLock lock;
  lock.path_ = joinPath(dir, kFileName);
  // No O_TRUNC here: the file may belong to a running holder, whose pid must stay readable.
  lock.fd_ = ::open(lock.path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock.fd_ < 0) return fail(osError("open", lock.path_, errno));
  if (::flock(lock.fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return fail(osError("lock", lock.path_, errno));
    // The holder writes its pid just after taking the lock.
    std::string pid = readFile(lock.path_).value_or("");
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    return fail(lock.path_ + " is held by pid " + (pid.empty() ? "unknown" : pid), ErrorKind::Exists);
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Emptied only once the lock is ours, so a shorter pid leaves no digits of a longer one behind.
  if (::ftruncate(lock.fd_, 0) != 0 || ::pwrite(lock.fd_, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    return fail(osError("write", lock.path_, errno));
  }
  struct stat st {};
  if (::fstat(lock.fd_, &st) == 0) {
    lock.dev_ = st.st_dev;
    lock.ino_ = st.st_ino;
  }
  return lock;
}

// fd_ starts at -1, so the assignment finds nothing to close.
FolderLock::FolderLock(FolderLock&& other) noexcept { *this = std::move(other); }

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    dev_ = other.dev_;
    ino_ = other.ino_;
    // Otherwise the destructor of other would close the descriptor and end the lock.
    other.fd_ = -1;
  }
  return *this;
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool FolderLock::stillInPlace() const {
  struct stat st {};
  // The open descriptor keeps the locked inode in use, so a recreated file cannot carry its
  // number.
  return fd_ >= 0 && ::stat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
}

}  // namespace tesmora
