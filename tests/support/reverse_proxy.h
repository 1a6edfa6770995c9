// A real nginx reverse proxy on 127.0.0.1 in front of a local upstream (the
// fake device), for tests of what a proxy between the agent and the device
// does to an exchange: its own 502 for an upstream that closes or is away,
// its own 504 when the upstream answers later than proxy_read_timeout.
//
//   if (auto why = ReverseProxy::unavailable()) GTEST_SKIP() << *why;
//   FakeDevice device;
//   ReverseProxy proxy(device.port(), std::chrono::seconds(1));
//   cfg.Endpoint = proxy.invoicesUrl();   // "http://127.0.0.1:PORT/api/invoices"
//
// nginx runs as a child process of the test (never as a daemon) with a
// configuration, pid file, logs and temp folders of its own in a scratch
// folder. The request line goes on as sent (percent-encoding and query
// kept), with the client's headers and body; nginx sets Host and Connection
// of its own and speaks HTTP/1.0 to the upstream, as by default.
// Construction returns once the proxy accepts connections, and throws
// std::runtime_error (with nginx's error log) when it cannot start. The
// destructor stops that process by its pid and waits for it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace tesmora::testing {

class ReverseProxy {
 public:
  static constexpr const char* kBinary = "/usr/sbin/nginx";
  // Why no proxy can run here (nginx not installed), or nullopt.
  static std::optional<std::string> unavailable();

  // Listens on a free port of 127.0.0.1 and passes every request to
  // 127.0.0.1:upstreamPort, waiting at most readTimeout for its answer.
  ReverseProxy(int upstreamPort, std::chrono::milliseconds readTimeout);
  ~ReverseProxy();
  ReverseProxy(const ReverseProxy&) = delete;
  ReverseProxy& operator=(const ReverseProxy&) = delete;

  int port() const { return port_; }
  std::string baseUrl() const;      // "http://127.0.0.1:PORT"
  std::string invoicesUrl() const;  // baseUrl() + "/api/invoices": an Endpoint setting
  // nginx's error log so far (its upstream time-outs and closed connections).
  std::string errorLog() const;

 private:
  // Starts nginx on port_; true once it accepts connections, false when it
  // ended because the port was taken meanwhile. Throws on any other failure.
  bool startOn(int upstreamPort, std::chrono::milliseconds readTimeout);
  void stop();

  TempDir dir_{"tesmora-nginx-"};
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tesmora::testing
