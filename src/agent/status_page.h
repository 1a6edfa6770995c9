// The local status page: a read-only view of the agent for the person in the
// shop or on a support call. Two GET addresses and nothing else:
//   /             one self-contained HTML page (inline style and script, no
//                 other asset) that reads /status.json every few seconds
//   /status.json  the document the agent gives (the agent's state, the
//                 device, today's counts, waiting files, the last failures,
//                 the device warnings); never a token, PIN or password
// Any other method on those two addresses gets 405, any other address 404.
// Nothing a request says changes anything.
//
// Loopback alone does not keep a web page in the shop's browser out: through
// DNS rebinding a foreign name can point at 127.0.0.1. So a request whose Host
// is not localhost, 127.0.0.1 or [::1] with the page's port gets 403, unless
// remote access was allowed explicitly ([Status] AllowRemote=yes).
//
// The server has a fixed pool of two worker threads and a listening thread;
// a connection is held at most one second between requests, so stop()
// returns within about a second.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/result.h"
#include "config/config.h"

namespace httplib {
class Server;
}

namespace tesmora {

class StatusPage {
 public:
  // document: the body of /status.json, built for each request (called on a
  // worker thread).
  StatusPage(ListenAddress address, bool allowRemote, std::function<std::string()> document);
  ~StatusPage();  // stop()
  StatusPage(const StatusPage&) = delete;
  StatusPage& operator=(const StatusPage&) = delete;

  // Binds and starts serving. Fails when the address cannot be bound, with
  // "cannot listen on <address>: <why>".
  VoidResult start();
  // Stops serving and joins the server's threads. Safe to call twice.
  void stop();

  // "http://127.0.0.1:8787/" as a browser opens it.
  std::string url() const;

  // Whether a Host header names this page by a loopback name and its port.
  static bool loopbackHost(std::string_view host, int port);

  // The page itself.
  static const std::string& html();

 private:
  ListenAddress address_;
  bool allowRemote_;
  std::function<std::string()> document_;
  std::unique_ptr<httplib::Server> server_;
  std::thread listener_;
  std::atomic<bool> listenerDone_{false};
};

}  // namespace tesmora
