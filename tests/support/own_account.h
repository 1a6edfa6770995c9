// An account of a test's own, and a process of it that holds every inotify
// instance the account may have. Limits the kernel counts per account (tasks,
// inotify instances) then count only what the test runs, and nothing of the
// machine's own settings is changed. Both need root: a test skips without it.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace tesmora::testing {

// Made with useradd (a system account, no home, no shell) named prefix + the
// test's pid, removed with userdel --force when the object goes away.
class OwnAccount {
 public:
  explicit OwnAccount(std::string_view prefix);
  ~OwnAccount();
  OwnAccount(const OwnAccount&) = delete;
  OwnAccount& operator=(const OwnAccount&) = delete;

  bool made() const { return uid_ >= 0; }
  int uid() const { return uid_; }
  int gid() const { return gid_; }
  // Gives path and, for a folder, everything below it to the account; false
  // when a chown fails.
  bool giveAway(const std::string& path) const;
  // The launcher that runs a program as the account, without root's groups.
  std::vector<std::string> launcher() const;

 private:
  std::string name_;
  int uid_ = -1;
  int gid_ = -1;
};

// The kernel's limit of inotify instances per account
// (/proc/sys/fs/inotify/max_user_instances); -1 when it cannot be read.
long maxUserInotifyInstances();

// A child process that becomes the account (groups, gid, uid), creates inotify
// instances until the kernel refuses one and holds them until the object goes
// away (it is killed by its pid and reaped). It dies with the test process.
class InotifyInstancesHeld {
 public:
  // limit: the account's limit, for the child's table of descriptors.
  InotifyInstancesHeld(int uid, int gid, long limit);
  ~InotifyInstancesHeld();
  InotifyInstancesHeld(const InotifyInstancesHeld&) = delete;
  InotifyInstancesHeld& operator=(const InotifyInstancesHeld&) = delete;

  // How many the child holds; -1 when it could not become the account.
  int held() const { return held_; }
  // The error that ended the creating: "too many open files" when the
  // account's limit was reached.
  const std::string& refusal() const { return refusal_; }

 private:
  pid_t pid_ = -1;
  int held_ = -1;
  std::string refusal_;
};

}  // namespace tesmora::testing
