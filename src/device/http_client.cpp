#include "device/http_client.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "common/digest.h"
#include "common/mask.h"
#include "common/timefmt.h"

namespace tesmora {

namespace {

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// State one transfer's callbacks write into.
struct Transfer {
  std::stop_token stop;
  bool expectsBody = true;  // false for HEAD: a declared length is no body
  HttpResponse response;
  long status = 0;           // of the last status line read
  std::size_t received = 0;  // header and body bytes of the answer
  bool tooLarge = false;     // the answer passed kMaxAnswerBytes: the transfer was aborted
  bool cutShort = false;     // a refusal over the bound: only the head of its body is kept
  bool cut = false;          // ... and the transfer ended once the head was read

  // False once the answer passes the bound.
  bool take(std::size_t n) {
    received += n;
    return received <= kMaxAnswerBytes;
  }
  bool refusal() const { return status >= 400 && status <= 499; }
};

// The head of a cut body: at most kCutAnswerBytes, ending on a whole UTF-8 character.
void keepHead(std::string& body) {
  if (body.size() <= kCutAnswerBytes) return;
  size_t end = kCutAnswerBytes;
  while (end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) --end;
  body.resize(end);
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!transfer.cutShort && !transfer.take(n)) {
    if (!transfer.refusal()) {
      transfer.tooLarge = true;
      return 0;  // aborts the transfer
    }
    transfer.cutShort = true;
  }
  std::string& body = transfer.response.body;
  if (!transfer.cutShort) {
    body.append(data, n);
    return n;
  }
  // A refusal's reason is at its head: the rest is not worth reading.
  body.append(data, std::min(n, kCutAnswerBytes + 1 - std::min(body.size(), kCutAnswerBytes + 1)));
  if (body.size() <= kCutAnswerBytes) return n;
  keepHead(body);
  transfer.cut = true;
  return 0;  // ends the transfer
}

// "HTTP/1.1 400 Bad Request" -> 400; 0 when it does not read.
long statusOf(std::string_view line) {
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  long status = 0;
  const std::string_view code = line.substr(space + 1, 3);
  std::from_chars(code.data(), code.data() + code.size(), status);
  return status;
}

// A declared length over the bound.
bool declaresTooLarge(const Transfer& transfer, std::string_view name, std::string_view value) {
  if (!transfer.expectsBody || canonicalHeaderName(name) != "Content-Length") return false;
  std::size_t length = 0;
  const std::errc ec = std::from_chars(value.data(), value.data() + value.size(), length).ec;
  return (ec == std::errc() && length > kMaxAnswerBytes) || ec == std::errc::result_out_of_range;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (!transfer.take(size * count)) {
    transfer.tooLarge = true;
    return 0;  // aborts the transfer
  }
  auto& headers = transfer.response.headers;
  std::string_view line(data, size * count);
  // A new status line (after a 1xx answer) starts a new header block.
  if (line.starts_with("HTTP/")) {
    headers.clear();
    transfer.status = statusOf(line);
    transfer.cutShort = false;
    return size * count;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                            value.back() == '\t')) {
    value.remove_suffix(1);
  }
  // Fails the exchange before the body is read; a refusal is read for its head.
  if (declaresTooLarge(transfer, line.substr(0, colon), value)) {
    if (!transfer.refusal()) {
      transfer.tooLarge = true;
      return 0;  // aborts the transfer
    }
    transfer.cutShort = true;
  }
  headers.emplace_back(canonicalHeaderName(line.substr(0, colon)), std::string(value));
  return size * count;
}

// Called by libcurl while the transfer runs; a non-zero answer aborts it.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

// "POST" -> "Post", as the error texts name the method.
std::string methodWord(std::string_view method) {
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(method[i]);
    out += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return out;
}

bool isTokenChar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The cause of a failed connect, in the words callers classify.
std::string connectCause(long osErrno, const char* detail) {
  switch (osErrno) {
    case ECONNREFUSED:
      return "connect: connection refused";
    case ENETUNREACH:
      return "connect: network unreachable";
    case EHOSTUNREACH:
      return "connect: no route to host (network unreachable)";
    case ETIMEDOUT:
      return "connect: timeout";
    default:
      return fmt::format("connect: {}", *detail ? detail : "connection failed");
  }
}

// OutcomeUnknown when any of the request can have reached the peer, else
// NotSent. It can once a connection was made (the connect time is set the
// moment the connection stands; for TLS that is before the handshake, which
// errs on the safe side) or once bytes of the request went out (a kept-alive
// connection taken again has no connect time of its own, only a request
// size). libcurl clears both when a transfer starts, so they speak of this
// exchange only.
ErrorKind reachKind(CURL* h) {
  curl_off_t connectMicros = 0;
  long requestBytes = 0;
  if (curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connectMicros) != CURLE_OK ||
      curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &requestBytes) != CURLE_OK) {
    return ErrorKind::OutcomeUnknown;  // cannot tell: the safe answer for a submission
  }
  return connectMicros > 0 || requestBytes > 0 ? ErrorKind::OutcomeUnknown : ErrorKind::NotSent;
}

// A peer whose certificate is not trusted: its chain, its name or the pin.
bool untrusted(CURLcode result) {
  return result == CURLE_PEER_FAILED_VERIFICATION || result == CURLE_SSL_PINNEDPUBKEYNOTMATCH;
}

// The kind of a failed transfer. A failed connect or name look-up never got a
// connection, nor did a TLS handshake that failed (the request goes out only
// after it); any other failure (the time limit above all) depends on how far
// the exchange came.
ErrorKind failureKind(CURLcode result, CURL* h) {
  switch (result) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
      return ErrorKind::NotSent;
    default:
      return reachKind(h);
  }
}

// libcurl's total limit: whole milliseconds, rounded up; 0 is none.
long limitMillis(int64_t timeoutNs) {
  return timeoutNs <= 0 ? 0 : static_cast<long>((timeoutNs + 999'999) / 1'000'000);
}

// The cause of a failed transfer, in the words callers classify.
std::string failureCause(CURLcode result, CURL* h, const char* errorText, int64_t timeoutNs) {
  long osErrno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
  switch (result) {
    case CURLE_OPERATION_TIMEDOUT:
      return fmt::format("timeout after {}", formatDuration(std::chrono::nanoseconds(timeoutNs)));
    case CURLE_COULDNT_CONNECT:
      return connectCause(osErrno, errorText);
    case CURLE_COULDNT_RESOLVE_HOST:
      return fmt::format("no such host ({})", errorText);
    case CURLE_GOT_NOTHING:
      return "EOF: the connection closed without an answer";
    default:
      if (osErrno == ECONNRESET) return "connection reset by peer";
      return *errorText ? std::string(errorText) : std::string(curl_easy_strerror(result));
  }
}

// The certificate checks of one transfer. A pin alone decides when set:
// libcurl checks it with the chain and name checks off too. A CA file of its
// own replaces the system's store, the folder of certificates included.
void applyTrust(CURL* h, const TlsTrust& trust) {
  if (!trust.PinnedPublicKey.empty()) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_PINNEDPUBLICKEY, trust.PinnedPublicKey.c_str());
    return;
  }
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!trust.CAFile.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, trust.CAFile.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
}

// libcurl reads anything but "sha256//..." as the name of a key file.
std::optional<std::string> trustProblem(const TlsTrust& trust) {
  if (trust.PinnedPublicKey.empty() || isSha256Pin(trust.PinnedPublicKey)) return std::nullopt;
  return "the pinned public key is not sha256//<base64 of a SHA-256 digest>";
}

}  // namespace

std::string canonicalHeaderName(std::string_view name) {
  // Names that are not plain tokens are left alone rather than mangled.
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& ch : out) {
    unsigned char c = static_cast<unsigned char>(ch);
    ch = static_cast<char>(upper ? std::toupper(c) : std::tolower(c));
    upper = ch == '-';
  }
  return out;
}

HttpClient::HttpClient(std::chrono::nanoseconds timeout)
    : timeoutNs_(timeout.count()), trust_(std::make_shared<const TlsTrust>()) {
  initCurlOnce();
}

HttpClient::~HttpClient() = default;

// An easy handle and the multi handle it runs in. The multi handle keeps the
// connection cache, so a connection kept alive by one exchange serves the
// next exchange that takes this handle.
struct HttpClient::Handle {
  std::unique_ptr<CURL, EasyDeleter> easy{curl_easy_init()};
  std::unique_ptr<CURLM, MultiDeleter> multi{curl_multi_init()};
  std::shared_ptr<const TlsTrust> trust;  // the one its connections were made under
};

void HttpClient::HandleDeleter::operator()(Handle* h) const { delete h; }

namespace {
// Idle handles a client keeps (each with at most a few open connections).
constexpr size_t kIdleHandles = 8;
}  // namespace

HttpClient::HandlePtr HttpClient::takeHandle() const {
  {
    std::lock_guard lock(idleMu_);
    if (!idle_.empty()) {
      HandlePtr h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  return HandlePtr(new Handle);
}

void HttpClient::keepHandle(HandlePtr handle) const {
  // A connection made under a trust since replaced is not used again.
  if (handle->trust != currentTrust()) return;
  // Keeps the connections; drops the options, which point into the ended exchange.
  curl_easy_reset(handle->easy.get());
  std::lock_guard lock(idleMu_);
  if (idle_.size() < kIdleHandles) idle_.push_back(std::move(handle));
}

void HttpClient::setTimeout(std::chrono::nanoseconds timeout) { timeoutNs_.store(timeout.count()); }

std::chrono::nanoseconds HttpClient::timeout() const { return std::chrono::nanoseconds(timeoutNs_.load()); }

void HttpClient::setTrust(TlsTrust trust) {
  {
    std::lock_guard lock(trustMu_);
    if (*trust_ == trust) return;
    trust_ = std::make_shared<const TlsTrust>(std::move(trust));
  }
  std::lock_guard lock(idleMu_);
  idle_.clear();
}

TlsTrust HttpClient::trust() const { return *currentTrust(); }

std::shared_ptr<const TlsTrust> HttpClient::currentTrust() const {
  std::lock_guard lock(trustMu_);
  return trust_;
}

void HttpClient::setMaxConcurrent(int n) {
  maxConcurrent_.store(n < 0 ? 0 : n);
  slotFree_.notify_all();
}

bool HttpClient::takeSlot(std::stop_token stop) const {
  std::unique_lock lock(slotMu_);
  bool got = slotFree_.wait(lock, stop, [&] {
    const int max = maxConcurrent_.load();
    return max == 0 || inUse_ < max;
  });
  if (got) ++inUse_;
  return got;
}

void HttpClient::releaseSlot() const {
  {
    std::lock_guard lock(slotMu_);
    --inUse_;
  }
  slotFree_.notify_one();
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request, std::stop_token stop) const {
  // Every error text names the request; the password of a URL's user info
  // never goes into it (these texts reach logs, reason files and status.json).
  // The request itself keeps the credentials.
  const std::string shownURL = maskUrlUserInfo(request.url);
  const std::string where = fmt::format("{} \"{}\"", methodWord(request.method), shownURL);

  // Refuse what would change the message's framing before anything is sent.
  constexpr ErrorKind kNotSent = ErrorKind::NotSent;
  if (request.method.empty()) return fail(where + ": empty method", kNotSent);
  for (unsigned char c : request.method) {
    if (!isTokenChar(c)) return fail(fmt::format("invalid method {:?}", request.method), kNotSent);
  }
  for (unsigned char c : request.url) {
    if (c <= 0x20 || c == 0x7f) return fail(fmt::format("invalid URL {:?}", shownURL), kNotSent);
  }
  bool hasContentType = false;
  bool hasAccept = false;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto addHeader = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    }
    return next != nullptr;
  };
  for (const auto& [rawName, value] : request.headers) {
    if (rawName.empty()) return fail("invalid header name \"\"", kNotSent);
    for (unsigned char c : rawName) {
      if (!isTokenChar(c)) return fail(fmt::format("invalid header name {:?}", rawName), kNotSent);
    }
    std::string name = canonicalHeaderName(rawName);
    for (unsigned char c : value) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) {
        return fail(fmt::format("invalid header value for {}", name), kNotSent);
      }
    }
    hasContentType = hasContentType || name == "Content-Type";
    hasAccept = hasAccept || name == "Accept";
    // "Name;" is libcurl's spelling of a header with an empty value.
    if (!addHeader(value.empty() ? name + ";" : name + ": " + value)) {
      return fail(where + ": out of memory", kNotSent);
    }
  }
  // libcurl adds these by itself unless told not to: the device gets exactly
  // the headers the caller chose.
  addHeader("Expect:");
  if (!hasAccept) addHeader("Accept:");
  if (!hasContentType) addHeader("Content-Type:");

  std::shared_ptr<const TlsTrust> trust = currentTrust();
  if (auto problem = trustProblem(*trust)) return fail(where + ": " + *problem, kNotSent);

  if (!takeSlot(stop)) return fail(where + ": cancelled", ErrorKind::Cancelled);
  struct SlotRelease {
    const HttpClient* client;
    ~SlotRelease() { client->releaseSlot(); }
  } slot{this};
  // The time limit counts from here, once the exchange has its slot.
  HandlePtr handle = takeHandle();
  if (!handle->easy || !handle->multi) return fail(where + ": cannot create a transfer", kNotSent);
  handle->trust = trust;
  const auto& easy = handle->easy;
  const auto& multi = handle->multi;

  Transfer transfer;
  transfer.stop = stop;
  transfer.expectsBody = request.method != "HEAD";
  char errorText[CURL_ERROR_SIZE] = {0};
  const int64_t timeoutNs = timeoutNs_.load();

  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  applyTrust(h, *trust);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limitMillis(timeoutNs));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);

  if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // Never over a kept-alive connection: libcurl sends the request again by
    // itself when such a connection turns out closed, and the device must
    // never get a submission twice.
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    // POSTFIELDS makes libcurl send the body with its length; the method
    // word is then set as asked.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
    return fail(where + ": cannot start the transfer", kNotSent);
  }

  // A stop wakes the wait below at once instead of at the next progress tick.
  bool stopped = false;
  CURLcode result = CURLE_OK;
  {
    CURLM* m = multi.get();
    std::stop_callback wake(stop, [m] { curl_multi_wakeup(m); });
    int running = 1;
    while (true) {
      if (stop.stop_requested()) {
        stopped = true;
        break;
      }
      if (CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK) {
        curl_multi_remove_handle(m, h);
        return fail(fmt::format("{}: {}", where, curl_multi_strerror(mc)), reachKind(h));
      }
      if (running == 0) break;
      if (CURLMcode mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr); mc != CURLM_OK) {
        curl_multi_remove_handle(m, h);
        return fail(fmt::format("{}: {}", where, curl_multi_strerror(mc)), reachKind(h));
      }
    }
    if (!stopped) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
      }
    }
  }
  curl_multi_remove_handle(multi.get(), h);

  // A stop is Cancelled however far the exchange came (before the connection
  // too): the caller is stopping, and deciding what the stop left behind is
  // its business, not a retry's.
  if (stopped || result == CURLE_ABORTED_BY_CALLBACK || (result != CURLE_OK && stop.stop_requested())) {
    return fail(where + ": cancelled", ErrorKind::Cancelled);
  }
  // The head of a refusal over the bound is its answer. The handle is not
  // kept: its connection ended in the middle of the body.
  if (transfer.cut && result == CURLE_WRITE_ERROR) {
    transfer.response.status = transfer.status;
    transfer.response.body += " …[cut: the answer is over 16 MiB]";
    return std::move(transfer.response);
  }
  // An answer came, so the request was read: whatever it says is lost.
  if (transfer.tooLarge) {
    return fail(fmt::format("{}: answer too large (over 16 MiB)", where), ErrorKind::OutcomeUnknown);
  }
  if (result != CURLE_OK) {
    return fail(fmt::format("{}: {}", where, failureCause(result, h, errorText, timeoutNs)), failureKind(result, h));
  }

  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  keepHandle(std::move(handle));
  return std::move(transfer.response);
}

namespace {

// The pin of the public key of a PEM certificate; empty when it does not read.
std::string publicKeyPin(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!in) return {};
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return {};
  unsigned char* der = nullptr;
  const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &der);
  if (length <= 0) return {};
  std::string spki(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return "sha256//" + base64Encode(sha256Digest(spki));
}

// The leaf certificate (the first of the chain) as libcurl's certificate
// information gives it: the text after "Cert:".
std::string leafCertificate(CURL* h) {
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CERTINFO, &info) != CURLE_OK || !info || info->num_of_certs < 1) return {};
  for (curl_slist* field = info->certinfo[0]; field; field = field->next) {
    std::string_view text = field->data;
    if (text.starts_with("Cert:")) return std::string(text.substr(5));
  }
  return {};
}

// How one TLS handshake ended: libcurl's code and, when it failed, its cause.
struct Handshake {
  CURLcode code = CURLE_OK;
  std::string cause;
  std::string pin;  // with verification off: the pin of the key the peer showed
};

// One TLS handshake and nothing after it (libcurl's connect-only mode sends
// no request): under trust, or with verification off (trust null) to read
// the key the peer shows.
Handshake shakeHands(const std::string& url, const TlsTrust* trust, std::chrono::nanoseconds timeout) {
  std::unique_ptr<CURL, EasyDeleter> easy{curl_easy_init()};
  if (!easy) return {CURLE_OUT_OF_MEMORY, "cannot create a transfer", {}};
  Handshake out;
  CURL* h = easy.get();
  char errorText[CURL_ERROR_SIZE] = {0};
  const int64_t timeoutNs = timeout.count();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limitMillis(timeoutNs));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  if (trust) {
    applyTrust(h, *trust);
  } else {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_CERTINFO, 1L);
  }
  out.code = curl_easy_perform(h);
  if (out.code != CURLE_OK) {
    out.cause = failureCause(out.code, h, errorText, timeoutNs);
  } else if (!trust) {
    out.pin = publicKeyPin(leafCertificate(h));
  }
  return out;
}

}  // namespace

Result<std::optional<UntrustedPeer>> findUntrustedPeer(std::string_view url, const TlsTrust& trust,
                                                       std::chrono::nanoseconds timeout) {
  initCurlOnce();
  const std::string target(url);
  std::string scheme = target.substr(0, 8);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "https://") return std::nullopt;
  const std::string where = fmt::format("Connect \"{}\"", maskUrlUserInfo(target));
  if (auto problem = trustProblem(trust)) return fail(where + ": " + *problem, ErrorKind::NotSent);
  const Handshake checked = shakeHands(target, &trust, timeout);
  if (checked.code == CURLE_OK) return std::nullopt;
  if (!untrusted(checked.code)) return fail(where + ": " + checked.cause, ErrorKind::NotSent);
  // Verification off only to read the key: nothing is sent over this connection.
  const Handshake read = shakeHands(target, nullptr, timeout);
  if (read.code != CURLE_OK) return fail(where + ": " + read.cause, ErrorKind::NotSent);
  if (read.pin.empty()) return fail(where + ": the certificate the peer showed does not read", ErrorKind::NotSent);
  return UntrustedPeer{checked.cause, read.pin};
}

}  // namespace tesmora
