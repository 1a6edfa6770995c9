/*
 * Turns the agent's state into sd_notify() messages. ready(), status() and stopping() store the
 * last status line under mu_ and send after the lock is released, so a slow send does not hold up
 * others at the lock. The watchdog thread sends its own pings and uses neither mu_ nor
 * lastStatus_.
 */
#include "agent/service_notify.h"

#include <systemd/sd-daemon.h>

#include <condition_variable>
#include <cstdint>

namespace tesmora {

namespace {

// A status line is one line of text: no line break may end the message early.
std::string oneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

ServiceNotify::ServiceNotify() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0) watchdog_ = std::chrono::microseconds(usec);
}

ServiceNotify::~ServiceNotify() { stopWatchdog(); }

void ServiceNotify::send(const std::string& text) { (void)sd_notify(0, text.c_str()); }

void ServiceNotify::ready(const std::string& status) {
  const std::string line = oneLine(status);
  {
    std::lock_guard lock(mu_);
    lastStatus_ = line;
  }
  send("READY=1\nSTATUS=" + line);
}

void ServiceNotify::status(const std::string& status) {
  const std::string line = oneLine(status);
  {
    std::lock_guard lock(mu_);
    if (line == lastStatus_) return;
    lastStatus_ = line;
  }
  send("STATUS=" + line);
}

void ServiceNotify::stopping() {
  {
    std::lock_guard lock(mu_);
    lastStatus_ = "stopping";
  }
  send("STOPPING=1\nSTATUS=stopping");
}

void ServiceNotify::startWatchdog(std::function<bool()> alive) {
  if (watchdog_.count() <= 0 || pinger_.joinable()) return;
  // Four rounds per interval: with 20 s a ping is due every 5 s, so one skipped round does not yet
  // miss the deadline.
  const auto every = watchdog_ / 4;
  pinger_ = std::jthread([this, every, alive = std::move(alive)](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    while (!stop.stop_requested()) {
      if (alive()) send("WATCHDOG=1");
      // The predicate stays false, so a spurious wakeup sends no early ping: only the timeout or
      // the stop request ends the wait.
      cv.wait_for(lock, stop, every, [] { return false; });
    }
  });
}

void ServiceNotify::stopWatchdog() {
  if (!pinger_.joinable()) return;
  pinger_.request_stop();
  pinger_.join();
}

}  // namespace tesmora
