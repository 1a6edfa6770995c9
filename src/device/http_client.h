// The HTTP client shared by everything that talks HTTP (libcurl underneath).
// One client has a total time limit per exchange that may be changed while
// requests run (a changed limit applies to exchanges that start later).
// Requests may run from many threads at once. A request given a stop token is
// aborted at once when a stop is requested.
//
// Transport failures come back as errors whose text carries the words callers
// show: "connection refused", "timeout" (or "deadline exceeded") when the
// time limit expires, "network unreachable", "cancelled" when stopped. Header
// names go out in canonical capitalisation ("Requestid", "Pin"); a header
// value holding CR or LF fails the request before anything is sent, with an
// error whose text names the header ("invalid header value for
// Authorization").
//
// Transport error texts read `Post "http://host/path": <cause>`, e.g.
// "connect: connection refused", "timeout after 5s", "cancelled". A password
// in the URL's user info is shown as "***" in every error text
// (`Post "http://user:***@host/path": ...`); the request itself carries it.
// An answer body longer than kMaxAnswerBytes is not read to its end: the
// exchange fails with "answer too large (over 16 MiB)". Except under a 4xx
// status line: a refusal stays a refusal whatever its size, so the answer
// comes back with its status and only the first kCutAnswerBytes of its body,
// followed by " …[cut: the answer is over 16 MiB]".
//
// Every error says by its kind whether the peer can have acted on the request:
//   NotSent         the request never reached it: refused before sending (a
//                   bad method, URL or header), or no connection was made
//                   (refused, unreachable, name not resolved, the time limit
//                   while connecting);
//   OutcomeUnknown  it may have: the time limit after the connection was made
//                   or over a kept-alive one, a connection closed or reset
//                   without a whole answer, send or receive failures, an
//                   answer too large;
//   Cancelled       stopped, at any point (also while waiting for a slot or
//                   connecting, when nothing was sent).
// Besides Host and Content-Length only the caller's headers are sent (no
// Accept, Content-Type or Expect of the library's own); redirects are not
// followed; proxies from the environment are ignored; only http and https.
//
// TLS peers are verified by the trust the client is given (setTrust): the
// system's trust store by default, or the chain and the host name against a
// CA file of the client's own, or a pinned public key alone. A peer that
// fails them fails the exchange before anything is sent (kind NotSent) with
// libcurl's words, e.g. "SSL certificate problem: self-signed certificate",
// "SSL: no alternative certificate subject name matches target host name",
// "SSL: public key does not match pinned public key".
//
// Connections: a GET or HEAD may go over a connection kept alive from an
// earlier exchange of this client. Every other request (a submission above
// all) goes over a connection of its own that is closed after the answer:
// libcurl sends a request again by itself when a reused connection turns out
// to be closed, and a submission must never reach the device twice.
#pragma once

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace tesmora {

// 16 MiB: far above any real answer, a receipt with its images included.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{16} << 20;
// What is kept of the body of a refusal over kMaxAnswerBytes: enough for its
// reason, and short enough that the reason with the mention of the cut fits
// in the 2,000 bytes an error text keeps (common/text_bounds.h).
inline constexpr std::size_t kCutAnswerBytes = std::size_t{1} << 10;

// How the certificate of an https peer is trusted ([API] CAFile and
// PinnedPublicKey). Neither set: the system's trust store.
struct TlsTrust {
  // A PEM file: a CA, or the device's own self-signed certificate. The chain
  // and the host name are verified against it alone (not the system's store).
  // A relative path is taken from the working directory.
  std::string CAFile;
  // "sha256//<base64>": exactly this public key is accepted, whatever the
  // chain or the name (neither is verified then); wins over CAFile.
  std::string PinnedPublicKey;

  bool operator==(const TlsTrust&) const = default;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

class HttpClient {
 public:
  // timeout 0 means no limit.
  explicit HttpClient(std::chrono::nanoseconds timeout = std::chrono::nanoseconds{0});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  void setTimeout(std::chrono::nanoseconds timeout);
  std::chrono::nanoseconds timeout() const;

  // May be changed while requests run, like the time limit: a changed trust
  // applies to exchanges that start later, and no connection made under the
  // old one is used again.
  void setTrust(TlsTrust trust);
  TlsTrust trust() const;

  // At most n exchanges of this client run at once (0: no limit); further
  // requests wait for a free slot, and a stop ends the wait. The time limit
  // counts from the moment an exchange gets its slot. A burst of files must
  // not open a thousand connections to one small device at the same time.
  void setMaxConcurrent(int n);

  // Sends the request and reads the whole answer. Any HTTP status is a
  // successful exchange; only transport failures are errors.
  Result<HttpResponse> send(const HttpRequest& request, std::stop_token stop = {}) const;

 private:
  // A transfer handle with the connections it keeps alive between exchanges;
  // used by one exchange at a time.
  struct Handle;
  struct HandleDeleter {
    void operator()(Handle* h) const;
  };
  using HandlePtr = std::unique_ptr<Handle, HandleDeleter>;

  bool takeSlot(std::stop_token stop) const;
  void releaseSlot() const;
  HandlePtr takeHandle() const;
  void keepHandle(HandlePtr handle) const;

  std::shared_ptr<const TlsTrust> currentTrust() const;

  std::atomic<int64_t> timeoutNs_;
  mutable std::mutex trustMu_;  // trust_
  std::shared_ptr<const TlsTrust> trust_;
  std::atomic<int> maxConcurrent_{0};
  mutable std::mutex slotMu_;  // inUse_
  mutable std::condition_variable_any slotFree_;
  mutable int inUse_ = 0;
  mutable std::mutex idleMu_;  // idle_
  mutable std::vector<HandlePtr> idle_;
};

// "content-type" -> "Content-Type", "RequestId" -> "Requestid".
std::string canonicalHeaderName(std::string_view name);

// An https peer whose certificate is not trusted, as a technician needs it:
// why (libcurl's words), and the pin of the public key it showed,
// "sha256//<base64 of the SHA-256 of the DER SubjectPublicKeyInfo of its leaf
// certificate>", the form of [API] PinnedPublicKey.
struct UntrustedPeer {
  std::string reason;
  std::string pin;
};

// Shakes hands with the https peer of url under trust; nullopt when it is
// trusted, or url is not https. When the certificate is not trusted (its
// chain, its name or the pin), a second handshake with verification off
// reads the key. Neither handshake sends a request: nothing reaches the
// peer but the handshake. Errors: the peer cannot be reached or the
// handshake fails for another reason, in the words of send's errors
// (`Connect "https://host:port": <cause>`).
Result<std::optional<UntrustedPeer>> findUntrustedPeer(std::string_view url, const TlsTrust& trust,
                                                       std::chrono::nanoseconds timeout);

}  // namespace tesmora
