// The HTTP client over real loopback HTTP against the fake device, and the
// fake device behaviours other tests rely on.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/mask.h"
#include "device/http_client.h"
#include "support/certificates.h"
#include "support/fake_device.h"
#include "support/temp_dir.h"

using namespace tesmora;
using namespace std::chrono_literals;
using tesmora::testing::FakeDevice;
using tesmora::testing::makeSelfSigned;
using tesmora::testing::opensslPin;
using tesmora::testing::Route;
using tesmora::testing::TempDir;

namespace {

const char* kInvoice =
    R"({"invoiceRequest":{"invoiceType":"Normal","transactionType":"Sale","payment":[{"amount":3,"paymentType":"Cash"}],)"
    R"("items":[{"name":"Bread","labels":["Е"],"totalAmount":3,"unitPrice":1.5,"quantity":2}],"cashier":"Ana"}})";

HttpRequest submission(const FakeDevice& dev, std::string key) {
  return HttpRequest{"POST", dev.invoicesUrl(), {{"content-type", "application/json"}, {"RequestId", key}}, kInvoice};
}

HttpRequest statusRequest(const FakeDevice& dev) { return HttpRequest{"GET", dev.baseUrl() + "/api/status", {}, {}}; }

// A listening socket on 127.0.0.1 (free port); sets port.
int listenOnLoopback(int backlog, int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// Reads one whole request (head and Content-Length body) from fd, with what
// is left of earlier reads in `in`, and takes it out of `in`. Returns its
// method; empty when the connection ended first.
std::string readRequest(int fd, std::string& in) {
  char buf[4096];
  size_t end;
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    in.append(buf, static_cast<size_t>(n));
  }
  size_t length = 0;
  if (auto at = in.find("Content-Length: "); at != std::string::npos && at < end) {
    length = std::stoul(in.substr(at + 16));
  }
  while (in.size() < end + 4 + length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    in.append(buf, static_cast<size_t>(n));
  }
  std::string method = in.substr(0, in.find(' '));
  in.erase(0, end + 4 + length);
  return method;
}

// A device on 127.0.0.1 that answers "200 ok" and keeps the connection open
// (HTTP/1.1, no "Connection: close"). With dropLater it reads every later
// request on a kept-alive connection whole and closes without answering, as a
// device that closes idle connections at the wrong moment does. Counts the
// connections and the requests per method it received.
class KeepAliveDevice {
 public:
  explicit KeepAliveDevice(bool dropLater) : dropLater_(dropLater) {
    listener_ = listenOnLoopback(16, port_);
    acceptor_ = std::jthread([this] { acceptLoop(); });
  }
  ~KeepAliveDevice() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : served_) t.join();
    ::close(listener_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int connections() const { return connections_; }
  int received(const std::string& method) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(methods_.begin(), methods_.end(), method));
  }

 private:
  void acceptLoop() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ++connections_;
      std::lock_guard lock(mu_);
      open_.push_back(fd);
      served_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    std::string in;
    for (int nth = 0;; ++nth) {
      std::string method = readRequest(fd, in);
      if (method.empty()) return;
      {
        std::lock_guard lock(mu_);
        methods_.push_back(std::move(method));
      }
      if (dropLater_ && nth > 0) {
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) return;
    }
  }

  const bool dropLater_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::string> methods_;
  std::vector<std::jthread> served_;
  std::jthread acceptor_;
};

// A listener on 127.0.0.1 whose queue of connections waiting to be accepted
// is full (backlog 0, one connection that is never accepted): the kernel
// drops further connection attempts unanswered, so a connect hangs as it
// does towards a device that is switched off.
class FullListener {
 public:
  FullListener() {
    listener_ = listenOnLoopback(0, port_);
    waiting_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    if (::connect(waiting_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("cannot fill the accept queue");
    }
  }
  ~FullListener() {
    ::close(waiting_);
    ::close(listener_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  int listener_ = -1;
  int waiting_ = -1;
  int port_ = 0;
};

// A peer on 127.0.0.1 that takes one connection, reads the whole request,
// writes `reply` as it is and closes the connection; with reset, abortively,
// so that the client reads a reset instead of the end.
class RawPeer {
 public:
  RawPeer(std::string reply, bool reset) : reply_(std::move(reply)), reset_(reset) {
    listener_ = listenOnLoopback(1, port_);
    server_ = std::jthread([this] { serveOne(); });
  }
  ~RawPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    server_.join();
    ::close(listener_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  void serveOne() {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string in;
    if (!readRequest(fd, in).empty()) {
      (void)::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      if (reset_) {
        linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      }
    }
    ::close(fd);
  }

  const std::string reply_;
  const bool reset_;
  int listener_ = -1;
  int port_ = 0;
  std::jthread server_;
};

}  // namespace

// The three exchanges of a file, over and over: the status check and the
// lookup may share a kept-alive connection, the submission never. A device
// that closes kept-alive connections after its answer still gets each
// submission exactly once, and each is answered.
TEST(HttpClient, SubmissionsGoOverAFreshConnectionAndAreNeverSentTwice) {
  constexpr int kFiles = 5;
  for (bool dropLater : {false, true}) {
    SCOPED_TRACE(dropLater ? "device drops later requests on a connection" : "device keeps connections alive");
    KeepAliveDevice dev(dropLater);
    HttpClient client(10s);
    int answered = 0;
    for (int i = 0; i < kFiles; ++i) {
      auto status = client.send(HttpRequest{"GET", dev.url("/api/status"), {}, {}});
      auto lookup = client.send(HttpRequest{"GET", dev.url("/api/invoices/request/k" + std::to_string(i)), {}, {}});
      EXPECT_TRUE(status && lookup) << (status ? lookup.error().text : status.error().text);
      auto sent = client.send(HttpRequest{"POST", dev.url("/api/invoices"), {{"RequestId", std::to_string(i)}}, "{}"});
      if (sent && sent->status == 200) ++answered;
    }
    EXPECT_EQ(answered, kFiles);
    EXPECT_EQ(dev.received("POST"), kFiles);
    if (!dropLater) {
      // One connection for all the GETs, one of its own for each submission.
      EXPECT_EQ(dev.connections(), 1 + kFiles);
      EXPECT_EQ(dev.received("GET"), 2 * kFiles);
    }
  }
}

TEST(HttpClient, CanonicalHeaderNames) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"content-type", "Content-Type"}, {"RequestId", "Requestid"}, {"PIN", "Pin"},
               {"x-API-key", "X-Api-Key"},       {"-a", "-A"},               {"bad name", "bad name"}};
  for (const auto& c : cases) EXPECT_EQ(canonicalHeaderName(c.in), c.want) << c.in;
}

TEST(HttpClient, RoundTripSendsExactlyTheGivenHeadersAndBody) {
  FakeDevice dev;
  // A proxy from the environment must not divert loopback requests.
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  HttpClient client(5s);
  HttpRequest req = submission(dev, "k1");
  req.headers.emplace_back("authorization", "Bearer tok");
  auto resp = client.send(req);
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ASSERT_TRUE(resp) << resp.error().text;
  EXPECT_EQ(resp->status, 200);
  auto answer = nlohmann::json::parse(resp->body);
  EXPECT_EQ(answer["invoiceNumber"], "SIMXXXXX-SIMXXXXX-1");
  EXPECT_EQ(answer["totalAmount"], 3);
  bool sawContentType = false;
  for (const auto& [name, value] : resp->headers) sawContentType |= name == "Content-Type";
  EXPECT_TRUE(sawContentType);

  auto seen = dev.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/invoices");
  EXPECT_EQ(seen[0].body, kInvoice);
  std::set<std::string> names;
  for (const auto& [name, value] : seen[0].headers) names.insert(name);
  for (const char* want : {"Content-Type", "Requestid", "Authorization"}) EXPECT_TRUE(names.count(want)) << want;
  for (const char* unwanted : {"Expect", "Accept", "RequestId", "content-type"}) {
    EXPECT_FALSE(names.count(unwanted)) << unwanted;
  }
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(dev.storedKeys(), std::vector<std::string>{"k1"});

  // Any HTTP status is an answer, not an error; a POST without a content
  // type goes out without one.
  auto lookup = client.send({"GET", dev.baseUrl() + "/api/invoices/request/nothing", {}, {}});
  ASSERT_TRUE(lookup);
  EXPECT_EQ(lookup->status, 204);
  EXPECT_EQ(lookup->body, "");
  auto pin = client.send({"POST", dev.baseUrl() + "/api/pin", {}, "0000"});
  ASSERT_TRUE(pin);
  EXPECT_EQ(pin->status, 400);
  EXPECT_FALSE(dev.requests().back().hasHeader("Content-Type"));
  EXPECT_EQ(dev.requests().back().body, "0000");
}

TEST(HttpClient, TransportFailuresNameTheCause) {
  std::string url;
  {
    FakeDevice gone;
    url = gone.invoicesUrl();
  }
  HttpClient client(2s);
  auto refused = client.send({"POST", url, {}, "{}"});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("connection refused"), std::string::npos) << refused.error().text;
  EXPECT_NE(refused.error().text.find("Post \"" + url + "\""), std::string::npos) << refused.error().text;
  EXPECT_EQ(refused.error().kind, ErrorKind::NotSent);

  FakeDevice dev;
  dev.dropNext(Route::Status);
  auto dropped = client.send(statusRequest(dev));
  ASSERT_FALSE(dropped);
  EXPECT_NE(dropped.error().text.find("Get \"" + dev.baseUrl() + "/api/status\""), std::string::npos)
      << dropped.error().text;
  EXPECT_TRUE(client.send(statusRequest(dev))) << "the fault applies to one request only";
}

// A password in the device's address reaches the device, and no error text:
// those texts go to the console, the log, reason files and status.json.
TEST(HttpClient, PasswordInTheURLStaysOutOfErrorTexts) {
  const auto withUserInfo = [](std::string url) { return url.insert(url.find("://") + 3, "user:secret@"); };
  std::string closedUrl;
  {
    FakeDevice gone;
    closedUrl = withUserInfo(gone.invoicesUrl());
  }
  FakeDevice dev;
  const std::string statusUrl = withUserInfo(dev.baseUrl() + "/api/status");
  HttpClient client(2s);

  auto answered = client.send({"GET", statusUrl, {}, {}});
  ASSERT_TRUE(answered) << answered.error().text;
  EXPECT_EQ(answered->status, 200);
  EXPECT_EQ(dev.requests().back().header("Authorization"), "Basic dXNlcjpzZWNyZXQ=");  // user:secret

  struct Case {
    const char* name;
    std::function<Result<HttpResponse>()> exchange;
    std::string shown;  // the address as the text must show it
  };
  const std::vector<Case> cases = {
      {"refused", [&] { return client.send({"POST", closedUrl, {}, "{}"}); },
       "Post \"" + maskUrlUserInfo(closedUrl) + "\": connect: connection refused"},
      {"dropped", [&] { dev.dropNext(Route::Status); return client.send({"GET", statusUrl, {}, {}}); },
       "Get \"" + maskUrlUserInfo(statusUrl) + "\": "},
      {"invalid", [&] { return client.send({"GET", statusUrl + "?a b", {}, {}}); }, "invalid URL"},
      {"empty method", [&] { return client.send({"", statusUrl, {}, {}}); }, ": empty method"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.exchange();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text.find("secret"), std::string::npos) << r.error().text;
    EXPECT_NE(r.error().text.find(c.shown), std::string::npos) << r.error().text;
    EXPECT_NE(r.error().text.find("user:***@127.0.0.1:"), std::string::npos) << r.error().text;
  }
}

// Each way an exchange can fail, with the kind that says whether the peer can
// have acted on the request, and the word the text has always carried.
TEST(HttpClient, FailureKindSaysWhetherTheRequestCanHaveReachedThePeer) {
  std::string closedUrl;
  {
    FakeDevice gone;
    closedUrl = gone.invoicesUrl();
  }
  FakeDevice dev;
  struct Case {
    const char* name;
    std::chrono::milliseconds limit;  // 0: none
    std::function<Result<HttpResponse>(const HttpClient&)> exchange;
    ErrorKind kind;
    const char* word;
  };
  const std::vector<Case> cases = {
      {"closed port", 2000ms, [&](const HttpClient& c) { return c.send({"POST", closedUrl, {}, "{}"}); },
       ErrorKind::NotSent, "connection refused"},
      {"header value with a line break", 2000ms,
       [&](const HttpClient& c) {
         return c.send({"POST", dev.invoicesUrl(), {{"Authorization", "Bearer a\r\nX-Evil: 1"}}, "{}"});
       },
       ErrorKind::NotSent, "invalid header value for Authorization"},
      {"time limit while connecting", 300ms,
       [&](const HttpClient& c) {
         FullListener silent;
         return c.send({"POST", silent.url("/api/invoices"), {}, "{}"});
       },
       ErrorKind::NotSent, "timeout"},
      {"time limit after connecting", 300ms,
       [&](const HttpClient& c) {
         dev.delayNext(Route::Submit, 5s);
         return c.send(submission(dev, "held"));
       },
       ErrorKind::OutcomeUnknown, "timeout"},
      {"time limit over a kept-alive connection", 300ms,
       [&](const HttpClient& c) {
         if (auto first = c.send(statusRequest(dev)); !first) return first;
         dev.delayNext(Route::Status, 5s);
         return c.send(statusRequest(dev));
       },
       ErrorKind::OutcomeUnknown, "timeout"},
      {"peer closes without answering", 2000ms,
       [&](const HttpClient& c) {
         dev.acceptThenDrop();
         return c.send(submission(dev, "dropped"));
       },
       ErrorKind::OutcomeUnknown, "EOF"},
      {"peer closes in the middle of the answer", 2000ms,
       [&](const HttpClient& c) {
         RawPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"invoiceNumber\"", false);
         return c.send({"POST", peer.url("/api/invoices"), {}, "{}"});
       },
       ErrorKind::OutcomeUnknown, "transfer closed"},
      {"peer resets the connection", 2000ms,
       [&](const HttpClient& c) {
         RawPeer peer("", true);
         return c.send({"POST", peer.url("/api/invoices"), {}, "{}"});
       },
       ErrorKind::OutcomeUnknown, "connection reset"},
      {"stop while connecting", 0ms,
       [&](const HttpClient& c) {
         FullListener silent;
         std::stop_source stop;
         std::jthread stopper([&] {
           std::this_thread::sleep_for(100ms);
           stop.request_stop();
         });
         return c.send({"POST", silent.url("/api/invoices"), {}, "{}"}, stop.get_token());
       },
       ErrorKind::Cancelled, "cancelled"},
      {"stop after connecting", 0ms,
       [&](const HttpClient& c) {
         dev.clearRequests();
         dev.delayNext(Route::Submit, 60s);
         std::stop_source stop;
         std::jthread stopper([&] {  // once the device holds the submission
           while (dev.countOf("POST", "/api/invoices") == 0) std::this_thread::sleep_for(5ms);
           stop.request_stop();
         });
         return c.send(submission(dev, "stopped"), stop.get_token());
       },
       ErrorKind::Cancelled, "cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(c.limit);
    auto r = c.exchange(client);
    ASSERT_FALSE(r) << "HTTP " << r->status;
    EXPECT_EQ(r.error().kind, c.kind) << r.error().text;
    EXPECT_NE(r.error().text.find(c.word), std::string::npos) << r.error().text;
  }
}

TEST(HttpClient, AnswersPastSixteenMiBFailWithoutBeingReadToTheEnd) {
  // A device whose firmware answers without end: with a declared length, and
  // in chunks without one (the client only sees the size while it reads).
  const std::string big(17u << 20, 'x');
  const std::string fits(15u << 20, 'y');
  httplib::Server server;
  auto chunked = [&](int status) {
    return [&big, status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
        if (offset >= big.size()) {
          sink.done();
        } else {
          sink.write(big.data() + offset, std::min<size_t>(64 * 1024, big.size() - offset));
        }
        return true;
      });
    };
  };
  auto declared = [&](int status) {
    return [&big, status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(big, "text/plain");
    };
  };
  server.Get("/declared", declared(200));
  server.Get("/chunked", chunked(500));
  server.Get("/fits", [&](const httplib::Request&, httplib::Response& res) { res.set_content(fits, "text/plain"); });
  // A refusal stays a refusal whatever its size: its head is its reason.
  server.Get("/refused-declared", declared(400));
  server.Get("/refused-chunked", chunked(413));
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });

  HttpClient client(20s);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  for (const char* path : {"/declared", "/chunked"}) {
    auto answer = client.send({"GET", base + path, {}, {}});
    ASSERT_FALSE(answer) << path;
    EXPECT_EQ(answer.error().text, "Get \"" + base + path + "\": answer too large (over 16 MiB)");
    EXPECT_EQ(answer.error().kind, ErrorKind::OutcomeUnknown) << "the request was read and may have been acted on";
  }
  auto answer = client.send({"GET", base + "/fits", {}, {}});
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->body.size(), fits.size());

  for (const auto& [path, status] : {std::pair{"/refused-declared", 400L}, std::pair{"/refused-chunked", 413L}}) {
    SCOPED_TRACE(path);
    auto refused = client.send({"GET", base + path, {}, {}});
    ASSERT_TRUE(refused) << refused.error().text;
    EXPECT_EQ(refused->status, status);
    EXPECT_EQ(refused->body, std::string(kCutAnswerBytes, 'x') + " …[cut: the answer is over 16 MiB]");
  }
  // The cut connection is not used again: the next exchange gets a whole answer.
  answer = client.send({"GET", base + "/fits", {}, {}});
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->body.size(), fits.size());

  server.stop();
  serving.join();
}

// A device on https with a certificate of its own (a self-signed one for
// 127.0.0.1, as devices come), and one whose certificate names another host.
TEST(HttpClient, TheDevicesCertificateIsTrustedAsTheSettingsSay) {
  TempDir dir;
  const auto own = makeSelfSigned(dir.path(), "device", "IP:127.0.0.1,DNS:localhost");
  const auto other = makeSelfSigned(dir.path(), "other", "IP:127.0.0.1,DNS:localhost");
  const auto misnamed = makeSelfSigned(dir.path(), "misnamed", "DNS:device.example");
  FakeDevice device(0, own);
  FakeDevice elsewhere(0, misnamed);
  const std::string pin = opensslPin(own.certFile);
  struct Case {
    const char* what;
    FakeDevice* dev;
    TlsTrust trust;
    const char* refusal;  // nullptr: accepted
  };
  const Case cases[] = {
      {"the system's trust store", &device, {}, "SSL certificate problem: self-signed certificate"},
      {"CAFile: the device's own certificate", &device, {own.certFile, ""}, nullptr},
      {"CAFile: another certificate", &device, {other.certFile, ""},
       "SSL certificate problem: self-signed certificate"},
      {"CAFile: a file that is not there", &device, {dir.file("missing.crt"), ""}, "error setting certificate file"},
      {"CAFile: its certificate, for another name", &elsewhere, {misnamed.certFile, ""},
       "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
      {"the device's pin", &device, {"", pin}, nullptr},
      {"the device's pin, whatever CAFile says", &device, {other.certFile, pin}, nullptr},
      {"the pin of a certificate for another name", &elsewhere, {"", opensslPin(misnamed.certFile)}, nullptr},
      {"another key's pin", &device, {"", opensslPin(other.certFile)},
       "SSL: public key does not match pinned public key"},
      {"a pin that is no pin", &device, {"", "sha256//short"}, "the pinned public key is not sha256//"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpClient client(5s);
    client.setTrust(c.trust);
    c.dev->clearRequests();
    auto r = client.send(submission(*c.dev, "tls"));
    if (!c.refusal) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(c.dev->countOf("POST", "/api/invoices"), 1u);
      continue;
    }
    ASSERT_FALSE(r) << "HTTP " << r->status;
    EXPECT_NE(r.error().text.find(c.refusal), std::string::npos) << r.error().text;
    EXPECT_EQ(r.error().kind, ErrorKind::NotSent) << r.error().text;
    EXPECT_TRUE(c.dev->requests().empty()) << "nothing goes out before the peer is trusted";
  }
}

// A trust changed while the client is in use applies to the next exchange,
// also where a connection to the device is kept alive from an earlier one.
TEST(HttpClient, ATrustChangedBetweenRequestsAppliesToTheNext) {
  TempDir dir;
  const auto own = makeSelfSigned(dir.path(), "device", "IP:127.0.0.1");
  FakeDevice device(0, own);
  HttpClient client(5s);
  client.setTrust({"", opensslPin(own.certFile)});
  ASSERT_TRUE(client.send(statusRequest(device)));
  client.setTrust({});
  EXPECT_EQ(client.trust(), TlsTrust{});
  auto refused = client.send(statusRequest(device));
  ASSERT_FALSE(refused) << "a connection made under the pin was used again";
  EXPECT_NE(refused.error().text.find("self-signed certificate"), std::string::npos) << refused.error().text;
  client.setTrust({own.certFile, ""});
  EXPECT_TRUE(client.send(statusRequest(device)));
}

// What `check` shows a technician: the key of a device it cannot trust, in
// the form the pin setting takes, and nothing for a trusted one.
TEST(HttpClient, AnUntrustedPeerShowsTheKeyToPin) {
  TempDir dir;
  const auto own = makeSelfSigned(dir.path(), "device", "IP:127.0.0.1");
  const auto other = makeSelfSigned(dir.path(), "other", "IP:127.0.0.1");
  FakeDevice device(0, own);
  const std::string url = device.baseUrl() + "/api/status";
  const std::string pin = opensslPin(own.certFile);

  for (const TlsTrust& untrusting :
       {TlsTrust{}, TlsTrust{other.certFile, ""}, TlsTrust{"", opensslPin(other.certFile)}}) {
    SCOPED_TRACE(untrusting.CAFile + untrusting.PinnedPublicKey);
    auto peer = findUntrustedPeer(url, untrusting, 5s);
    ASSERT_TRUE(peer) << peer.error().text;
    ASSERT_TRUE(*peer);
    EXPECT_EQ((*peer)->pin, pin);
    EXPECT_NE((*peer)->reason.find("SSL"), std::string::npos) << (*peer)->reason;
  }
  for (const TlsTrust& trusting : {TlsTrust{own.certFile, ""}, TlsTrust{"", pin}}) {
    auto peer = findUntrustedPeer(url, trusting, 5s);
    ASSERT_TRUE(peer) << peer.error().text;
    EXPECT_FALSE(*peer);
  }
  FakeDevice plain;
  auto notHttps = findUntrustedPeer(plain.baseUrl() + "/api/status", {}, 5s);
  ASSERT_TRUE(notHttps);
  EXPECT_FALSE(*notHttps);
  // Handshakes only: the device never got a request.
  EXPECT_TRUE(device.requests().empty());

  std::string gone;
  {
    FakeDevice away(0, own);
    gone = away.baseUrl() + "/api/status";
  }
  auto unreachable = findUntrustedPeer(gone, {}, 5s);
  ASSERT_FALSE(unreachable);
  EXPECT_NE(unreachable.error().text.find("connection refused"), std::string::npos) << unreachable.error().text;
}

TEST(HttpClient, TimeoutChangedBetweenRequestsAppliesToTheNext) {
  FakeDevice dev;
  dev.delayNext(Route::Status, 300ms, 3);
  HttpClient client;  // no limit
  auto slowButFine = client.send(statusRequest(dev));
  ASSERT_TRUE(slowButFine) << slowButFine.error().text;
  EXPECT_EQ(slowButFine->status, 200);

  client.setTimeout(100ms);
  EXPECT_EQ(client.timeout(), 100ms);
  auto timedOut = client.send(statusRequest(dev));
  ASSERT_FALSE(timedOut);
  EXPECT_NE(timedOut.error().text.find("timeout"), std::string::npos) << timedOut.error().text;
  EXPECT_EQ(timedOut.error().kind, ErrorKind::OutcomeUnknown);

  client.setTimeout(0ns);
  EXPECT_TRUE(client.send(statusRequest(dev)));
}

TEST(HttpClient, StopEndsAHeldRequestAsCancelled) {
  FakeDevice dev;
  dev.delayNext(Route::Submit, 60s);
  HttpClient client;  // no limit: only the stop can end it
  std::stop_source stop;
  std::jthread stopper([&] {
    while (dev.countOf("POST", "/api/invoices") == 0) std::this_thread::sleep_for(5ms);
    stop.request_stop();
  });
  auto resp = client.send(submission(dev, "k"), stop.get_token());
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().kind, ErrorKind::Cancelled);
  EXPECT_NE(resp.error().text.find("cancelled"), std::string::npos) << resp.error().text;

  // Already stopped: nothing is sent.
  dev.clearRequests();
  auto early = client.send(statusRequest(dev), stop.get_token());
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind, ErrorKind::Cancelled);
  EXPECT_TRUE(dev.requests().empty());
}

TEST(HttpClient, ConcurrencyCapQueuesRequestsAndAStopEndsTheWait) {
  FakeDevice dev;
  dev.delayNext(Route::Status, 800ms);
  HttpClient client;
  client.setMaxConcurrent(1);
  std::jthread first([&] { EXPECT_TRUE(client.send(statusRequest(dev))); });
  while (dev.countOf("GET", "/api/status") == 0) std::this_thread::sleep_for(5ms);

  // The slot is taken: a second request waits and reaches the device only
  // after the first one ends.
  std::jthread second([&] { EXPECT_TRUE(client.send(statusRequest(dev))); });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(dev.countOf("GET", "/api/status"), 1u);

  // A stop ends a wait for a slot without sending anything.
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto waited = client.send(statusRequest(dev), stop.get_token());
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().kind, ErrorKind::Cancelled);

  first.join();
  second.join();
  EXPECT_EQ(dev.countOf("GET", "/api/status"), 2u);
}

TEST(HttpClient, LineBreakInHeaderValueFailsBeforeSending) {
  FakeDevice dev;
  HttpClient client(2s);
  for (const char* value : {"Bearer a\r\nX-Evil: 1", "Bearer a\nb", "Bearer a\rb"}) {
    HttpRequest req = statusRequest(dev);
    req.headers.emplace_back("authorization", value);
    auto resp = client.send(req);
    ASSERT_FALSE(resp);
    EXPECT_NE(resp.error().text.find("invalid header value for Authorization"), std::string::npos)
        << resp.error().text;
  }
  EXPECT_TRUE(dev.requests().empty());
}

TEST(HttpClient, ConcurrentRequestsFromManyThreads) {
  FakeDevice dev;
  HttpClient client(10s);
  constexpr int kThreads = 6, kEach = 5;
  std::vector<int> ok(kThreads, 0);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          auto resp = client.send(submission(dev, "k" + std::to_string(t) + "-" + std::to_string(i)));
          if (resp && resp->status == 200) ++ok[t];
          if (t == 0 && i == 2) client.setTimeout(20s);  // changing the limit mid-flight is safe
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(ok[t], kEach) << "thread " << t;
  EXPECT_EQ(dev.invoiceCount(), kThreads * kEach);
  EXPECT_EQ(dev.storedKeys().size(), static_cast<size_t>(kThreads * kEach));
}

// The fake device behaviours that pipeline and command tests build on.
TEST(FakeDevice, PinLockAndToken) {
  FakeDevice dev;
  dev.setPin("4321");
  dev.setPinLocked(true);
  HttpClient client(5s);

  auto locked = client.send(statusRequest(dev));
  ASSERT_TRUE(locked);
  EXPECT_NE(locked->status, 200);
  EXPECT_EQ(nlohmann::json::parse(locked->body)["statusCode"], 1500);
  auto submit = client.send(submission(dev, "a"));
  ASSERT_TRUE(submit);
  EXPECT_EQ(submit->status, 400);
  EXPECT_NE(submit->body.find("PIN code is required"), std::string::npos);
  EXPECT_EQ(dev.invoiceCount(), 0);

  EXPECT_EQ(client.send({"POST", dev.baseUrl() + "/api/pin", {}, "4321\n"})->status, 400);
  EXPECT_TRUE(dev.pinLocked());
  EXPECT_EQ(client.send({"POST", dev.baseUrl() + "/api/pin", {}, "4321"})->status, 200);
  EXPECT_FALSE(dev.pinLocked());
  EXPECT_EQ(client.send(statusRequest(dev))->status, 200);

  dev.setToken("secret");
  EXPECT_EQ(client.send(statusRequest(dev))->status, 401);
  HttpRequest authorised = statusRequest(dev);
  authorised.headers.emplace_back("Authorization", "Bearer secret");
  EXPECT_EQ(client.send(authorised)->status, 200);
}

TEST(FakeDevice, AcceptedThenFailedInvoiceIsFoundByKeyAndNumber) {
  FakeDevice dev;
  dev.acceptThenFail(503, 50ms);
  HttpClient client(5s);
  auto failed = client.send(submission(dev, "key/1"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 503);
  EXPECT_EQ(dev.invoiceCount(), 1);

  auto found = client.send({"GET", dev.baseUrl() + "/api/invoices/request/key%2F1", {}, {}});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->status, 200);
  std::string number = nlohmann::json::parse(found->body)["invoiceNumber"];
  EXPECT_EQ(number, "SIMXXXXX-SIMXXXXX-1");

  auto details = client.send({"GET", dev.baseUrl() + "/api/invoices/" + number, {}, {}});
  ASSERT_TRUE(details);
  ASSERT_EQ(details->status, 200);
  auto d = nlohmann::json::parse(details->body);
  EXPECT_EQ(d["invoiceRequest"]["cashier"], "Ana");
  EXPECT_EQ(d["invoiceResponse"]["invoiceNumber"], number);

  dev.preloadInvoice("AB-CD-7", "2024-03-01T10:00:00+01:00");
  auto preloaded = client.send({"GET", dev.baseUrl() + "/api/invoices/AB-CD-7", {}, {}});
  ASSERT_TRUE(preloaded);
  EXPECT_EQ(nlohmann::json::parse(preloaded->body)["invoiceResponse"]["sdcDateTime"], "2024-03-01T10:00:00+01:00");
  EXPECT_EQ(client.send({"GET", dev.baseUrl() + "/api/invoices/missing", {}, {}})->status, 404);
  EXPECT_EQ(dev.invoiceCount(), 1);
}

// A device switched off: a connect is refused by the system (nothing listens
// on the port), a kept-alive connection is of no use either, and the device
// comes back on the same port.
TEST(FakeDevice, StopsListeningAndListensAgainOnTheSamePort) {
  FakeDevice dev;
  HttpClient client(5s);
  ASSERT_EQ(client.send(statusRequest(dev))->status, 200);  // its connection is kept alive
  const int port = dev.port();
  dev.stopListening();
  EXPECT_FALSE(dev.listening());

  auto refused = client.send(statusRequest(dev));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("connect: connection refused"), std::string::npos) << refused.error().text;
  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_NE(::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  ::close(sock);
  EXPECT_EQ(dev.countOf("GET", "/api/status"), 1u);

  dev.listenAgain();
  EXPECT_TRUE(dev.listening());
  EXPECT_EQ(dev.port(), port);
  EXPECT_EQ(client.send(statusRequest(dev))->status, 200);
  EXPECT_EQ(dev.countOf("GET", "/api/status"), 2u);
}

// With a service time, submissions sent together are served one after
// another; the device counts how many were on their way at once.
TEST(FakeDevice, ServesOneSubmissionAtATimeAndCountsThoseInProgress) {
  FakeDevice dev;
  HttpClient client(10s);
  ASSERT_EQ(client.send(submission(dev, "alone"))->status, 200);
  ASSERT_EQ(client.send(submission(dev, "after"))->status, 200);
  EXPECT_EQ(dev.peakSubmissionsInProgress(), 1);

  constexpr int kTogether = 4;
  constexpr auto kService = 200ms;
  dev.setSubmissionServiceTime(kService);
  dev.resetPeakSubmissionsInProgress();
  std::atomic<int> ok{0};
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kTogether; ++i) {
      threads.emplace_back([&, i] {
        auto answer = client.send(submission(dev, "together-" + std::to_string(i)));
        if (answer && answer->status == 200) ++ok;
      });
    }
  }
  // The last one waited for the three before it.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kTogether * kService);
  EXPECT_EQ(ok, kTogether);
  EXPECT_EQ(dev.invoiceCount(), 2 + kTogether);
  EXPECT_EQ(dev.peakSubmissionsInProgress(), kTogether);
}
