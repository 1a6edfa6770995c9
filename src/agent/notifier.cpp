/*
 * Turns the kernel's inotify records into NotifyItem lists. next() runs the cycle: it first tries
 * to bring back lost watches, then polls the inotify and wake-up descriptors, and lets
 * readEvents() translate what arrived. Watch descriptors link the records to folders_ and files_;
 * a watch that is lost moves to a waiting state there or in lostFolders_ and sets the length of
 * the next poll. mu_ covers those containers but not ended_, so one thread at a time may call
 * next(), while others may add watches.
 */
#include "agent/notifier.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/files.h"
#include "common/paths.h"

namespace tesmora {

namespace {

// IN_ONLYDIR makes the add fail when something other than a folder stands under the path, so a
// lost folder watch does not settle on a plain file.
constexpr uint32_t kFolderMask = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM |
                                 IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t kFileMask = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

// How often a file watch whose path has vanished tries to come back.
constexpr int kReattachMillis = 250;
// How often a lost folder watch looks for its folder again.
constexpr std::chrono::milliseconds kFolderLookEvery{1000};

// One record may give several kinds: IN_CLOSE_WRITE becomes kNotifyWrite | kNotifyClosed.
// IN_IGNORED alone gives 0, which the callers take as nothing to report.
uint32_t kindsOf(uint32_t mask) {
  uint32_t kinds = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) kinds |= kNotifyCreate;
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) kinds |= kNotifyWrite;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) kinds |= kNotifyRemove;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) kinds |= kNotifyRename;
  if (mask & IN_ATTRIB) kinds |= kNotifyAttrib;
  if (mask & IN_CLOSE_WRITE) kinds |= kNotifyClosed;
  if (mask & IN_MOVED_TO) kinds |= kNotifyMovedIn;
  return kinds;
}

}  // namespace

Result<std::unique_ptr<Notifier>> Notifier::create() {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return fail(osError("inotify_init", "", errno));
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    // The error is built before close(), which may change errno.
    Error e = osError("eventfd", "", errno);
    ::close(fd);
    return fail(e);
  }
  return std::unique_ptr<Notifier>(new Notifier(fd, wake));
}

Notifier::~Notifier() {
  ::close(fd_);
  ::close(wakeFd_);
}

VoidResult Notifier::addFolder(const std::string& dir) {
  // Held over both the add and the map entry: readEvents() takes the same lock before it looks up
  // a descriptor, so an event that arrives at once still finds its folder.
  std::lock_guard lock(mu_);
  int wd = ::inotify_add_watch(fd_, dir.c_str(), kFolderMask);
  if (wd < 0) return fail(osError("watch", dir, errno));
  folders_[wd] = dir;
  return {};
}

VoidResult Notifier::addFile(const std::string& path) {
  std::lock_guard lock(mu_);
  auto fw = std::make_unique<FileWatch>();
  fw->path = path;
  // A file that cannot be watched now is not kept: only a watch that worked once is re-added
  // later.
  if (auto r = attachFile(*fw); !r) return r;
  files_.push_back(std::move(fw));
  return {};
}

VoidResult Notifier::attachFile(FileWatch& fw) {
  int wd = ::inotify_add_watch(fd_, fw.path.c_str(), kFileMask);
  if (wd < 0) return fail(osError("watch", fw.path, errno));
  struct stat st {};
  // Device and inode identify the watched file; fileWatchEvent() compares them to notice that the
  // path names another one.
  if (::stat(fw.path.c_str(), &st) == 0) {
    fw.dev = st.st_dev;
    fw.ino = st.st_ino;
  }
  fw.wd = wd;
  return {};
}

// Called with mu_ held, as are the other helpers that touch the watches.
void Notifier::reattachPending(std::vector<NotifyItem>& out) {
  for (auto& fw : files_) {
    if (fw->wd >= 0) continue;
    // A new file now stands under the watched path: its content is new to us.
    if (attachFile(*fw)) out.emplace_back(NotifyEvent{fw->path, kNotifyWrite});
  }
}

void Notifier::reattachFolders(std::vector<NotifyItem>& out) {
  if (lostFolders_.empty() || std::chrono::steady_clock::now() < nextFolderLook_) return;
  nextFolderLook_ = std::chrono::steady_clock::now() + kFolderLookEvery;
  for (auto it = lostFolders_.begin(); it != lostFolders_.end();) {
    int wd = ::inotify_add_watch(fd_, it->c_str(), kFolderMask);
    if (wd < 0) {
      ++it;
      continue;
    }
    folders_[wd] = *it;
    out.emplace_back(NotifyEvent{*it, kNotifyWatchBack});
    it = lostFolders_.erase(it);
  }
}

// Example: a new file renamed over the watched one shows as IN_ATTRIB; stat() finds another inode,
// so kNotifyAttrib is reported, the old watch dropped and, with the new file already there,
// kNotifyWrite added to the same list.
void Notifier::fileWatchEvent(FileWatch& fw, uint32_t mask, std::vector<NotifyItem>& out) {
  uint32_t kinds = kindsOf(mask);
  bool detached = (mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0;
  if (!detached && (mask & IN_ATTRIB)) {
    // A rename over the file or its removal first shows as a link-count change
    // of the old inode; the path then names another file, or none.
    struct stat st {};
    if (::stat(fw.path.c_str(), &st) != 0) {
      detached = true;
      kinds |= kNotifyRemove;
    } else if (st.st_dev != fw.dev || st.st_ino != fw.ino) {
      detached = true;
    }
  }
  if (kinds != 0) out.emplace_back(NotifyEvent{fw.path, kinds});
  if (!detached) return;
  // The watch belongs to the old inode: drop it (events still queued for the
  // old descriptor are then unknown and skipped) and follow the path.
  ::inotify_rm_watch(fd_, fw.wd);
  // Marks the watch as waiting; if the path is still gone, next() tries again every 250 ms.
  fw.wd = -1;
  reattachPending(out);
}

// Reads until the queue is empty (EAGAIN). False means a failed read, with its error already
// appended to out.
bool Notifier::readEvents(std::vector<NotifyItem>& out) {
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return true;
      out.emplace_back(NotifyError{osError("read", "inotify", errno), false});
      return false;
    }
    if (n == 0) return true;
    std::lock_guard lock(mu_);
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      // Records vary in length: len counts the name with its null padding, and is 0 for an event
      // of the watched object itself.
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      // Must come before the lookups: an overflow record carries descriptor -1, the value a
      // waiting file watch also has.
      if (ev->mask & IN_Q_OVERFLOW) {
        out.emplace_back(NotifyError{Error{"inotify event queue overflowed: file events were lost"}, true});
        continue;
      }
      if (auto it = folders_.find(ev->wd); it != folders_.end()) {
        std::string path = ev->len > 0 ? joinPath(it->second, ev->name) : it->second;
        if (uint32_t kinds = kindsOf(ev->mask)) out.emplace_back(NotifyEvent{std::move(path), kinds});
        // A folder moved away keeps its watch under the old name: drop it, so
        // the path is watched again once a folder stands there.
        if (ev->mask & IN_MOVE_SELF) ::inotify_rm_watch(fd_, ev->wd);
        // Removal of the folder and the rm_watch above both end in IN_IGNORED, so the hand-over to
        // lostFolders_ happens here alone. The path is copied before the erase that destroys it.
        if (ev->mask & IN_IGNORED) {
          out.emplace_back(NotifyEvent{it->second, kNotifyWatchLost});
          lostFolders_.push_back(it->second);
          nextFolderLook_ = std::chrono::steady_clock::now() + kFolderLookEvery;
          folders_.erase(it);
        }
        continue;
      }
      for (auto& fw : files_) {
        if (fw->wd == ev->wd) {
          fileWatchEvent(*fw, ev->mask, out);
          break;
        }
      }
    }
  }
}

std::optional<std::vector<NotifyItem>> Notifier::next(std::stop_token stop,
                                                      std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (ended_) return std::nullopt;
  // The eventfd keeps its count, so a stop that fires between the check below and poll() still
  // ends the wait.
  std::stop_callback wake(stop, [this] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  });
  std::vector<NotifyItem> out;
  for (;;) {
    if (stop.stop_requested()) return std::nullopt;
    bool pending = false;
    bool foldersLost = false;
    {
      // Released before poll(), or addFolder() and addFile() would block for the whole wait.
      std::lock_guard lock(mu_);
      reattachPending(out);
      reattachFolders(out);
      for (auto& fw : files_) pending = pending || fw->wd < 0;
      foldersLost = !lostFolders_.empty();
    }
    if (!out.empty()) return out;

    // The shortest need wins: 250 ms for a waiting file, else 1000 ms for a lost folder, else -1,
    // no limit.
    int waitMillis = pending ? kReattachMillis : foldersLost ? static_cast<int>(kFolderLookEvery.count()) : -1;
    if (deadline) {
      // Rounded up, so that 0.4 ms left waits 1 ms instead of counting as passed.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out;  // empty: the deadline passed
      // The cap keeps the value within int; the loop works out the rest again: 90 s left is waited
      // as 60 s, then 30 s.
      if (waitMillis < 0 || left.count() < waitMillis) waitMillis = static_cast<int>(std::min<int64_t>(left.count(), 60'000));
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int r = ::poll(fds, 2, waitMillis);
    if (r < 0) {
      if (errno == EINTR) continue;
      ended_ = true;
      out.emplace_back(NotifyError{osError("poll", "inotify", errno), false});
      return out;
    }
    if (fds[1].revents & POLLIN) {
      // Reading resets the count; otherwise each later poll() would return at once.
      uint64_t count = 0;
      [[maybe_unused]] ssize_t n = ::read(wakeFd_, &count, sizeof count);
      continue;  // the loop head tells a stop from a left-over wake-up
    }
    if (fds[0].revents & POLLIN) {
      // Events read before the failure are returned together with the error; the call after that
      // gives nullopt.
      if (!readEvents(out)) ended_ = true;
      if (!out.empty()) return out;
    }
  }
}

}  // namespace tesmora
