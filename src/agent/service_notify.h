// Talks to the service manager that started the agent, over its notification
// socket (NOTIFY_SOCKET): readiness, the stop, a short status line, and the
// watchdog's pings. Without a service manager every call does nothing and no
// thread is started.
//
// The pings are not sent blindly: a thread of its own asks alive() every
// quarter of the interval the manager set (WatchdogSec=) and pings only when
// it says the watched work moves on, so a stuck agent is restarted.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace tesmora {

class ServiceNotify {
 public:
  ServiceNotify();
  ~ServiceNotify();  // stopWatchdog()
  ServiceNotify(const ServiceNotify&) = delete;
  ServiceNotify& operator=(const ServiceNotify&) = delete;

  // The watchdog interval the service manager asked of this process; zero
  // when there is none.
  std::chrono::microseconds watchdogInterval() const { return watchdog_; }

  // READY=1 with the status line.
  void ready(const std::string& status);
  // STATUS=: sent only when the line differs from the last one.
  void status(const std::string& status);
  // STOPPING=1.
  void stopping();

  // Starts the pings (when the manager wants them); alive() is asked from
  // the pinging thread.
  void startWatchdog(std::function<bool()> alive);
  void stopWatchdog();

 private:
  void send(const std::string& text);

  std::chrono::microseconds watchdog_{0};
  std::mutex mu_;  // lastStatus_
  std::string lastStatus_;
  std::jthread pinger_;
};

}  // namespace tesmora
