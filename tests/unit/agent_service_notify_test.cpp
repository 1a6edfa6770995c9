// What the agent tells a service manager, read from a notification socket of
// the test's own (NOTIFY_SOCKET): readiness with the status line, a status
// line only when it changed, the stop, and watchdog pings only while the
// watched work says it moves.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "agent/service_notify.h"
#include "support/temp_dir.h"

namespace tesmora {
namespace {

using namespace std::chrono_literals;

class ManagerSocket {
 public:
  ManagerSocket() {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = dir_.file("notify");
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval limit{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  }
  ~ManagerSocket() {
    ::unsetenv("NOTIFY_SOCKET");
    ::close(fd_);
  }
  // The next message ("" when none came within 5 s).
  std::string next() {
    char buf[512];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  testing::TempDir dir_;
  int fd_ = -1;
};

TEST(ServiceNotify, ReadinessStatusAndStopReachTheManager) {
  ManagerSocket manager;
  ServiceNotify notify;
  EXPECT_EQ(notify.watchdogInterval().count(), 0);
  notify.ready("running: 0 waiting, device ready");
  EXPECT_EQ(manager.next(), "READY=1\nSTATUS=running: 0 waiting, device ready");
  notify.status("running: 0 waiting, device ready");  // unchanged: not sent
  notify.status("running: 3 waiting,\ndevice unreachable");
  EXPECT_EQ(manager.next(), "STATUS=running: 3 waiting, device unreachable");
  notify.stopping();
  EXPECT_EQ(manager.next(), "STOPPING=1\nSTATUS=stopping");
  notify.startWatchdog([] { return true; });  // no watchdog asked for: no pings, no thread
  notify.status("stopped");
  EXPECT_EQ(manager.next(), "STATUS=stopped");
}

TEST(ServiceNotify, TheWatchdogIsPingedOnlyWhileTheWorkSaysItMoves) {
  ManagerSocket manager;
  ::setenv("WATCHDOG_USEC", "200000", 1);
  ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
  {
    ServiceNotify notify;
    EXPECT_EQ(notify.watchdogInterval(), 200ms);
    std::atomic<int> asked{0};
    // Stuck for the first three looks, then moving.
    notify.startWatchdog([&] { return ++asked > 3; });
    EXPECT_EQ(manager.next(), "WATCHDOG=1");
    EXPECT_GE(asked.load(), 4);
    notify.stopWatchdog();
  }
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
}

}  // namespace
}  // namespace tesmora
