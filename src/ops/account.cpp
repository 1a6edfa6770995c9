#include "ops/account.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "common/files.h"
#include "common/paths.h"

namespace tesmora {

namespace {

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

Result<uid_t> ownerOf(int fd, const std::string& path) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(osError("fstat", path, errno));
  return st.st_uid;
}

// The account of a non-root owner; "belongs to uid N, which has no account"
// when there is none (what "sudo tar x" of a foreign archive leaves).
Result<std::optional<Account>> ownerAccount(uid_t uid, const std::string& dir) {
  if (uid == 0) return std::optional<Account>();
  auto account = accountOf(uid);
  if (!account) {
    return fail(fmt::format("the installation in {} belongs to uid {}, which has no account; root does not act on it "
                            "(give it to the shop's account first: sudo chown -R <account>: {})",
                            dir, uid, dir));
  }
  return std::optional<Account>(std::move(*account));
}

}  // namespace

Result<Account> accountOf(uid_t uid) {
  const passwd* pw = ::getpwuid(uid);
  if (!pw) return fail(fmt::format("uid {} has no account", uid));
  Account a;
  a.uid = pw->pw_uid;
  a.gid = pw->pw_gid;
  a.name = pw->pw_name;
  a.home = pw->pw_dir ? pw->pw_dir : "";
  int count = 16;
  for (;;) {
    a.groups.resize(static_cast<size_t>(count));
    int n = count;
    if (::getgrouplist(a.name.c_str(), a.gid, a.groups.data(), &n) >= 0) {
      a.groups.resize(static_cast<size_t>(n));
      break;
    }
    if (n <= count) count *= 2;  // some libcs do not report the size needed
    else count = n;
    if (count > 65536) return fail(fmt::format("the groups of {} cannot be listed", a.name));
  }
  return a;
}

Result<std::optional<Account>> installationOwner(const std::string& dir) {
  Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd < 0) return fail(osError("open", dir, errno));
  auto uid = ownerOf(folder.fd, dir);
  if (!uid) return fail(uid.error());
  if (*uid == 0) {
    // The running program itself, whatever name it was started by.
    Fd self(::open("/proc/self/exe", O_PATH | O_CLOEXEC));
    if (self.fd < 0) return fail(osError("open", "/proc/self/exe", errno));
    uid = ownerOf(self.fd, "/proc/self/exe");
    if (!uid) return fail(uid.error());
  }
  return ownerAccount(*uid, dir);
}

Result<std::optional<Account>> folderOwner(const std::string& dir) {
  Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd < 0) return fail(osError("open", dir, errno));
  auto uid = ownerOf(folder.fd, dir);
  if (!uid) return fail(uid.error());
  return ownerAccount(*uid, dir);
}

VoidResult becomeAccount(const Account& account) {
  if (::setgroups(account.groups.size(), account.groups.data()) != 0) {
    return fail(osError("setgroups", account.name, errno));
  }
  if (::setgid(account.gid) != 0) return fail(osError("setgid", account.name, errno));
  if (::setuid(account.uid) != 0) return fail(osError("setuid", account.name, errno));
  // For good: no id of the three is root's any more, and asking back fails.
  uid_t ru = 0, eu = 0, su = 0;
  gid_t rg = 0, eg = 0, sg = 0;
  if (::getresuid(&ru, &eu, &su) != 0 || ::getresgid(&rg, &eg, &sg) != 0 || ru != account.uid ||
      eu != account.uid || su != account.uid || rg != account.gid || eg != account.gid || sg != account.gid) {
    return fail("the switch to " + account.name + " left another id in place");
  }
  if (account.uid != 0 && (::setuid(0) == 0 || ::seteuid(0) == 0 || ::setgid(0) == 0)) {
    return fail("root could be regained after the switch to " + account.name);
  }
  // The process is the owner's own now: its /proc entries belong to the owner
  // again, as after a login.
  ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
  ::setenv("HOME", account.home.c_str(), 1);
  ::setenv("USER", account.name.c_str(), 1);
  ::setenv("LOGNAME", account.name.c_str(), 1);
  return {};
}

Result<std::string> runAsAccount(const std::optional<Account>& account,
                                 const std::function<Result<std::string>()>& work) {
  if (!account) return work();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(osError("pipe", "", errno));
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return fail(osError("fork", "", err));
  }
  if (pid == 0) {
    ::close(fds[0]);
    // No controlling terminal: a program run as the owner cannot push input
    // into the terminal root was started from.
    ::setsid();
    auto became = becomeAccount(*account);
    Result<std::string> r = became ? work() : Result<std::string>(fail(became.error()));
    // One byte for the outcome, then the text.
    const std::string message = (r ? "O" : "E") + (r ? *r : r.error().text);
    size_t done = 0;
    while (done < message.size()) {
      const ssize_t n = ::write(fds[1], message.data() + done, message.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    std::fflush(nullptr);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string message;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    message.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child that did not end by itself may have written part of its answer.
  if (message.empty() || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail("the step run as the installation's owner ended without an answer");
  }
  if (message[0] == 'O') return message.substr(1);
  return fail(message.substr(1));
}

VoidResult actAsInstallationOwner(const std::string& dir) {
  if (::geteuid() != 0) return {};
  auto owner = installationOwner(dir);
  if (!owner) return fail(owner.error());
  if (!*owner) return {};
  return becomeAccount(**owner);
}

VoidResult actAsServiceAccount(const std::string& name, const std::string& unitPath) {
  if (::geteuid() != 0) return {};
  const passwd* pw = ::getpwnam(name.c_str());
  if (!pw) return fail(fmt::format("{} runs the service as {}, which has no account on this system", unitPath, name));
  auto account = accountOf(pw->pw_uid);
  if (!account) return fail(account.error());
  if (account->uid == 0) return {};
  return becomeAccount(*account);
}

}  // namespace tesmora
