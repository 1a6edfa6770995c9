#include "support/own_account.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace tesmora::testing {

OwnAccount::OwnAccount(std::string_view prefix) : name_(std::string(prefix) + std::to_string(::getpid())) {
  const std::string add =
      "/usr/sbin/useradd --system --no-create-home --user-group --shell /usr/sbin/nologin " + name_ + " >/dev/null 2>&1";
  if (std::system(add.c_str()) != 0) return;
  if (const passwd* pw = ::getpwnam(name_.c_str())) {
    uid_ = static_cast<int>(pw->pw_uid);
    gid_ = static_cast<int>(pw->pw_gid);
  }
}

OwnAccount::~OwnAccount() {
  const std::string del = "/usr/sbin/userdel --force " + name_ + " >/dev/null 2>&1";
  if (uid_ >= 0) (void)std::system(del.c_str());
}

bool OwnAccount::giveAway(const std::string& path) const {
  if (::lchown(path.c_str(), uid_, gid_) != 0) return false;
  std::error_code ec;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) return true;
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec); !ec && it != decltype(it)(); it.increment(ec)) {
    if (::lchown(it->path().c_str(), uid_, gid_) != 0) return false;
  }
  return !ec;
}

std::vector<std::string> OwnAccount::launcher() const {
  return {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_), "--clear-groups"};
}

long maxUserInotifyInstances() {
  std::ifstream in("/proc/sys/fs/inotify/max_user_instances");
  long limit = -1;
  return in >> limit ? limit : -1;
}

namespace {

// What the child tells: how many it holds, and the errno that stopped it.
struct HeldReport {
  int held = -1;
  int err = 0;
};

// The child, after fork: only system calls from here on (the test process
// has threads). The raw calls change this one thread, which is all there is.
[[noreturn]] void holdInstances(int reportFd, pid_t parent, int uid, int gid, long limit) {
  HeldReport report;
  // Room in the table of descriptors for every instance, raised while root.
  const rlimit room{static_cast<rlim_t>(limit) + 64, static_cast<rlim_t>(limit) + 64};
  rlimit now{};
  if (::getrlimit(RLIMIT_NOFILE, &now) == 0 && now.rlim_cur < room.rlim_cur) (void)::setrlimit(RLIMIT_NOFILE, &room);
  if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, gid, gid, gid) != 0 ||
      ::syscall(SYS_setresuid, uid, uid, uid) != 0) {
    report.err = errno;
    (void)!::write(reportFd, &report, sizeof report);
    ::_exit(1);
  }
  // Set after the change of account, which clears it; a parent already gone
  // left no one to end this process.
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(1);
  report.held = 0;
  while (::inotify_init1(IN_CLOEXEC) >= 0) ++report.held;
  report.err = errno;
  (void)!::write(reportFd, &report, sizeof report);
  ::close(reportFd);
  for (;;) ::pause();
}

}  // namespace

InotifyInstancesHeld::InotifyInstancesHeld(int uid, int gid, long limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    refusal_ = std::strerror(errno);
    return;
  }
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(fds[0]);
    holdInstances(fds[1], parent, uid, gid, limit);
  }
  ::close(fds[1]);
  if (pid_ < 0) {
    refusal_ = std::strerror(errno);
    ::close(fds[0]);
    return;
  }
  HeldReport report;
  ssize_t n;
  do {
    n = ::read(fds[0], &report, sizeof report);
  } while (n < 0 && errno == EINTR);
  ::close(fds[0]);
  if (n != static_cast<ssize_t>(sizeof report)) {
    refusal_ = "the holding process ended before it reported";
    return;
  }
  held_ = report.held;
  refusal_ = std::strerror(report.err);
  if (!refusal_.empty()) refusal_[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(refusal_[0])));
}

InotifyInstancesHeld::~InotifyInstancesHeld() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace tesmora::testing
