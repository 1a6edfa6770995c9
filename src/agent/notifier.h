// A thin inotify wrapper for the inbox folder and for config.ini.
//
// Folder watches are not recursive and report each event with the full path
// (folder joined with the entry's name). A file watch follows the path, not
// the inode: editors that save by renaming a new file over the old one (or by
// moving the old one away first) leave the watch on the new file, and the
// replacement is reported as a write, since the content changed. When the
// path is gone for a while the watch is re-added on a short timer.
//
// next() blocks until something happens or the stop token fires; a stop ends
// the wait at once (eventfd), so an idle notifier costs no CPU.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"

namespace tesmora {

enum NotifyKind : uint32_t {
  kNotifyCreate = 1u << 0,  // created, or moved into the folder
  kNotifyWrite = 1u << 1,   // content changed (also: a watched file was replaced)
  kNotifyRemove = 1u << 2,
  kNotifyRename = 1u << 3,  // moved away
  kNotifyAttrib = 1u << 4,  // attributes only
  // A watched folder was removed or moved away (path: the folder). Its watch
  // comes back by itself once a folder stands under the path again.
  kNotifyWatchLost = 1u << 5,
  kNotifyWatchBack = 1u << 6,  // the folder's watch is back (path: the folder)
  kNotifyClosed = 1u << 7,  // a writer closed the file (also carries kNotifyWrite)
  kNotifyMovedIn = 1u << 8,  // moved or renamed to this name (also carries kNotifyCreate)
};

struct NotifyEvent {
  std::string path;
  uint32_t kinds = 0;

  bool has(uint32_t kind) const { return (kinds & kind) != 0; }
};

struct NotifyError {
  Error error;
  bool overflow = false;  // the kernel queue overflowed: events were lost
};

using NotifyItem = std::variant<NotifyEvent, NotifyError>;

class Notifier {
 public:
  // Fails when inotify or the wake-up eventfd cannot be created.
  static Result<std::unique_ptr<Notifier>> create();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Watches the entries of a folder (not its sub-folders). A folder removed or
  // moved away is reported as kNotifyWatchLost; the path is then looked at
  // about once a second, and once a folder stands there again it is watched
  // and reported as kNotifyWatchBack (events in between are not seen).
  VoidResult addFolder(const std::string& dir);
  // Watches one file by its path (see the header comment).
  VoidResult addFile(const std::string& path);

  // Waits for the next events and errors, in the order the kernel gave them.
  // nullopt when the stop token fired or the stream ended (a read failure,
  // reported once as an error before the end). With a deadline: an empty list
  // when it passes with nothing to report.
  std::optional<std::vector<NotifyItem>> next(
      std::stop_token stop, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

 private:
  struct FileWatch {
    std::string path;
    int wd = -1;  // -1 while the path is gone and the watch waits to be re-added
    dev_t dev = 0;
    ino_t ino = 0;
  };

  Notifier(int inotifyFd, int wakeFd) : fd_(inotifyFd), wakeFd_(wakeFd) {}
  VoidResult attachFile(FileWatch& fw);
  void reattachPending(std::vector<NotifyItem>& out);
  void reattachFolders(std::vector<NotifyItem>& out);
  void fileWatchEvent(FileWatch& fw, uint32_t mask, std::vector<NotifyItem>& out);
  bool readEvents(std::vector<NotifyItem>& out);

  const int fd_;
  const int wakeFd_;
  bool ended_ = false;
  std::mutex mu_;  // guards the maps: watches may be added while next() waits
  std::map<int, std::string> folders_;
  std::vector<std::unique_ptr<FileWatch>> files_;
  std::vector<std::string> lostFolders_;
  std::chrono::steady_clock::time_point nextFolderLook_{};
};

}  // namespace tesmora
