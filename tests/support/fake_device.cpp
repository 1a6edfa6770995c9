/*
 * Runs an HTTP or HTTPS server inside the test process and plays a fiscal device on it. Unless the
 * device is away, handle() logs a request, picks its route, applies token, scripted fault, PIN
 * lock and service time in that order, and lets normalAnswer() or submit() build the reply. Server
 * threads and the test share the state under mu_, while listenMu_ guards starting and stopping;
 * where both are held, listenMu_ is taken first. Invoices are kept by number, and request keys
 * point to those numbers.
 */
#include "support/fake_device.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

#include "common/timefmt.h"

namespace tesmora::testing {

namespace {

using ojson = nlohmann::ordered_json;

// A 1x1 PNG and a one-page PDF: small, but valid files of their kind.
constexpr const char* kPngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";
constexpr const char* kPdf =
    "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
    "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
    "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>endobj\n"
    "trailer<</Root 1 0 R>>\n%%EOF\n";

// Takes three bytes at a time as one 24-bit number and writes it as four 6-bit table indexes:
// "sim" becomes "c2lt". One or two leftover bytes are padded with '=' to a full group of four.
std::string base64(std::string_view in) {
  static constexpr char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because the size is unsigned: size - 2 would wrap around for inputs
  // shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {tbl[v >> 18], tbl[(v >> 12) & 63], tbl[(v >> 6) & 63], tbl[v & 63]};
  }
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += {tbl[v >> 18], tbl[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    // Two bytes are left. For the 14 bytes of "sim-internal-1" the loop stops at i = 12 after 16
    // characters, and this branch adds three characters and one '=', 20 in all.
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {tbl[v >> 18], tbl[(v >> 12) & 63], tbl[(v >> 6) & 63], '='};
  }
  return out;
}

// Turns "a%2Fb" into "a/b". A '%' without two hex digits after it is kept as it stands, so "100%"
// comes back unchanged, and '+' is not turned into a space.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit((unsigned char)s[i + 1]) &&
        std::isxdigit((unsigned char)s[i + 2])) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      // Skips the two digits just used; the loop's own ++i steps past the '%'.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The sizes are compared first because std::equal reads as many characters of b as a has.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower() is undefined for negative values, which a plain char may hold, hence the
           // casts.
           return std::tolower((unsigned char)x) == std::tolower((unsigned char)y);
         });
}

// The code goes into the body and may differ from the HTTP status: a wrong PIN is answered with
// status 400 and code 2100.
std::string errorRecord(std::string_view message, int code) {
  return ojson{{"message", message}, {"statusCode", code}}.dump();
}

// Rounds to two decimals with halves going up: 16.6667 becomes 1666.67, then 1667.17 after adding
// 0.5, and floor gives 1667, so 16.67.
double roundCents(double v) { return std::floor(v * 100 + 0.5) / 100; }

// Percent for a tax label, compared byte for byte, so a look-alike letter from another alphabet
// gets 0 like any other unknown label.
double taxRate(const std::string& label) {
  if (label == "Ђ") return 20;
  if (label == "Е") return 10;
  return 0;
}

// A missing key and a value of another type both count as 0, so a number sent as text adds nothing
// to a total. find() also gives end() when obj is not an object.
double numberOr(const ojson& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::string textOr(const ojson& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Every key of an InvoiceResponse, in the order the device writes them.
ojson emptyInvoiceResponse() {
  // An ordered_json keeps keys in the order of first insertion. Setting a key later replaces its
  // value in place, so the order of the answer is settled here and callers may fill in values in
  // any order.
  ojson r = ojson::object();
  for (const char* k : {"address", "businessName", "district", "encryptedInternalData", "invoiceCounter",
                        "invoiceCounterExtension", "invoiceNumber", "journal", "locationName", "messages", "mrc",
                        "requestedBy", "sdcDateTime", "signature", "signedBy"}) {
    r[k] = "";
  }
  r["taxGroupRevision"] = 0;
  r["taxItems"] = ojson::array();
  r["tin"] = "";
  r["totalAmount"] = 0;
  r["totalCounter"] = 0;
  r["transactionTypeCounter"] = 0;
  r["verificationQRCode"] = "";
  r["verificationUrl"] = "";
  r["invoiceImagePngBase64"] = "";
  r["invoiceImagePdfBase64"] = "";
  r["invoiceImageHtml"] = "";
  return r;
}

// Goes through text because the two json types differ in how they store members; the plain one
// sorts its keys, so the device's order is lost in the result.
nlohmann::json toPlain(const ojson& o) { return nlohmann::json::parse(o.dump()); }

// The connected sockets of this process whose local end has localPort and,
// when remotePort is not 0, whose peer has remotePort: the server's side of
// its connections. Lets a fault close a connection without any answer.
std::vector<int> socketsOf(int localPort, int remotePort = 0) {
  std::vector<int> found;
  // Lists the open descriptors of this process through Linux's /proc. If that cannot be opened the
  // result is empty, and no connection gets closed.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return found;
  while (dirent* e = ::readdir(dir)) {
    int fd = std::atoi(e->d_name);
    // The entries "." and ".." turn into 0 and are skipped with the standard streams; the
    // descriptor that reads this folder is left out too.
    if (fd <= 2 || fd == ::dirfd(dir)) continue;
    sockaddr_in local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    // Fails for descriptors that are not sockets, which drops plain files and pipes from the
    // search.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 || local.sin_family != AF_INET) continue;
    // A listening socket has no peer, so this leaves only connected ones.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    // A client in the same test process has the device's port as its peer and not as its local
    // end, so its own socket is not matched.
    if (ntohs(local.sin_port) == localPort && (remotePort == 0 || ntohs(peer.sin_port) == remotePort)) {
      found.push_back(fd);
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

// An absent header and one sent empty both give an empty string; hasHeader() tells them apart.
std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreCase(k, name)) return v;
  }
  return {};
}

bool RecordedRequest::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return equalsIgnoreCase(h.first, name); });
}

FakeDevice::FakeDevice(int port) : FakeDevice(port, std::nullopt) {}

// The explicit optional selects the private constructor. Passing tls as it is would match this
// same constructor again and recurse.
FakeDevice::FakeDevice(int port, CertificateFiles tls) : FakeDevice(port, std::optional<CertificateFiles>(tls)) {}

// Fills in the state before listenOn(), because server threads may read it as soon as the accept
// loop runs.
FakeDevice::FakeDevice(int port, std::optional<CertificateFiles> tls) : tls_(std::move(tls)) {
  std::signal(SIGPIPE, SIG_IGN);
  status_ = {
      {"tin", "100000001"},
      {"name", "Test Shop"},
      {"address", "Main Street 1"},
      {"city", "Test City"},
      {"country", "Test Country"},
      {"businessUnitCode", "SIMBU001"},
      {"posSerialNumber", "SIMPOS-0001"},
      {"softwareVersion", "3.0.0-sim"},
      {"initialized", true},
      {"posId", "SIMPOS01"},
      {"serialNumber", "SIMSN-0001"},
      {"uid", "SIMXXXXX"},
      {"gsc", nlohmann::json::array()},  // a healthy device reports no warning codes
  };
  settings_ = {{"language", "en-US"}, {"printReceipt", false}, {"receiptLayout", "Slip"}, {"vpfrEnabled", true}};

  if (!listenOn(port)) {
    throw std::runtime_error(port == 0 ? std::string("fake device: cannot bind 127.0.0.1")
                                       : fmt::format("fake device: cannot bind 127.0.0.1:{}", port));
  }
}

// Builds a new server on each call and keeps it local until the port is bound, so a failed attempt
// leaves server_ as it was and listenAgain() can retry. Apart from the constructor, callers hold
// listenMu_. A certificate that does not load throws instead of returning false.
bool FakeDevice::listenOn(int port) {
  std::unique_ptr<httplib::Server> server;
  if (tls_) {
    server = std::make_unique<httplib::SSLServer>(tls_->certFile.c_str(), tls_->keyFile.c_str());
    if (!server->is_valid()) {
      throw std::runtime_error("fake device: the certificate " + tls_->certFile + " or its key does not load");
    }
  } else {
    server = std::make_unique<httplib::Server>();
  }
  // A held answer keeps its worker thread busy for the whole hold, so the pool has to be larger
  // than the number of requests a test holds at once.
  server->new_task_queue = [] { return new httplib::ThreadPool(32); };
  // An idle connection also occupies a worker; after one second without a new request it is given
  // up.
  server->set_keep_alive_timeout(1);
  // An answer goes out as soon as it is written: with Nagle's rule the body
  // waited for the client's delayed acknowledgement of the headers, and a
  // burst measured the simulator's stalls rather than the agent.
  server->set_tcp_nodelay(true);
  // One handler takes all paths of these methods, so routing, logging and unknown paths are dealt
  // with in handle() alone.
  auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server->Get(".*", h).Post(".*", h).Put(".*", h).Delete(".*", h).Patch(".*", h);

  if (port == 0) {
    port = server->bind_to_any_port("127.0.0.1");
    if (port <= 0) return false;
  } else if (!server->bind_to_port("127.0.0.1", port)) {
    return false;
  }
  if (port_ != port) port_ = port;  // set once: baseUrl() reads it without a lock
  // Must come before the thread starts, since the thread calls through server_. An earlier server
  // is destroyed here; stopListening() has already joined its thread.
  server_ = std::move(server);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is a no-op until the accept loop runs, so wait for it.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  listening_ = true;
  return true;
}

// Sets away_ first, then closes the listening socket, then the connections, and joins last.
// Handlers take mu_ but not listenMu_, so they can finish while this call waits for them.
void FakeDevice::stopListening() {
  std::lock_guard lk(listenMu_);
  if (!listening_) return;
  // Kept-alive connections would still be served until they idle out: a
  // request on one now gets no answer, and every connection is closed, so a
  // client's next request has to connect, and is refused.
  {
    std::lock_guard state(mu_);
    away_ = true;
  }
  server_->stop();
  // Shutting the sockets down ends reads that wait for a next request, so the join does not have
  // to sit out the keep-alive time. The descriptors stay open because the server still owns them
  // and closes them itself.
  for (int fd : socketsOf(port_)) ::shutdown(fd, SHUT_RDWR);
  // Waits for running handlers too. A hold is not cut short here, because stopCv_ waits for
  // stopping_, which the destructor sets.
  thread_.join();
  listening_ = false;
}

void FakeDevice::listenAgain() {
  std::lock_guard lk(listenMu_);
  if (listening_) return;
  // While nothing listened, the port may have served as the local end of a
  // connection for a moment; try again until it is free.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  {
    std::lock_guard state(mu_);
    // Cleared before the port is bound, otherwise the first requests on the new server would still
    // be dropped as if the device were away.
    away_ = false;
  }
  while (!listenOn(port_)) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error(fmt::format("fake device: cannot bind 127.0.0.1:{} again", port_));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool FakeDevice::listening() const {
  std::lock_guard lk(listenMu_);
  return listening_;
}

void FakeDevice::setSubmissionServiceTime(std::chrono::milliseconds perSubmission) {
  std::lock_guard lk(mu_);
  serviceTime_ = perSubmission;
}

int FakeDevice::peakSubmissionsInProgress() const {
  std::lock_guard lk(mu_);
  return peakSubmissionsInProgress_;
}

void FakeDevice::resetPeakSubmissionsInProgress() {
  std::lock_guard lk(mu_);
  // Restarts from the submissions still in progress and not from zero: with one being held, the
  // new peak is 1 at once.
  peakSubmissionsInProgress_ = submissionsInProgress_;
}

// serving_ works as a lock that can be given up on shutdown. Waiting on a condition variable
// releases mu_, so status requests and lookups are still answered while a submission holds the
// device.
bool FakeDevice::serveInTurn() {
  std::unique_lock lk(mu_);
  if (serviceTime_ <= std::chrono::milliseconds(0)) return true;
  servingCv_.wait(lk, [this] { return !serving_ || stopping_; });
  // Leaves without touching serving_, which may still belong to another submission.
  if (stopping_) return false;
  serving_ = true;
  // wait_for() returns the predicate's value, so true means the device is stopping and false that
  // the full service time has passed.
  const bool served = !stopCv_.wait_for(lk, serviceTime_, [this] { return stopping_; });
  serving_ = false;
  lk.unlock();
  // One waiter is enough, as only one can take the turn. On shutdown the destructor wakes them
  // all.
  servingCv_.notify_one();
  return served;
}

FakeDevice::~FakeDevice() {
  {
    std::lock_guard lk(mu_);
    // Set under mu_ so that a handler about to wait either sees the flag or is already waiting
    // when the notify comes. It must precede the join, which would otherwise last as long as the
    // longest hold.
    stopping_ = true;
  }
  stopCv_.notify_all();
  servingCv_.notify_all();
  // Held answers end now, as 503 "Device shutting down" (not cut off as by stopListening).
  std::lock_guard lk(listenMu_);
  if (listening_) {
    server_->stop();
    thread_.join();
  }
}

std::string FakeDevice::baseUrl() const { return fmt::format("{}://127.0.0.1:{}", tls_ ? "https" : "http", port_); }
std::string FakeDevice::invoicesUrl() const { return baseUrl() + "/api/invoices"; }

void FakeDevice::setToken(std::string token) {
  std::lock_guard lk(mu_);
  token_ = std::move(token);
}

void FakeDevice::setPin(std::string pin) {
  std::lock_guard lk(mu_);
  pin_ = std::move(pin);
}

void FakeDevice::setPinLocked(bool locked) {
  std::lock_guard lk(mu_);
  pinLocked_ = locked;
}

bool FakeDevice::pinLocked() const {
  std::lock_guard lk(mu_);
  return pinLocked_;
}

void FakeDevice::setStatusField(const std::string& key, nlohmann::json value) {
  std::lock_guard lk(mu_);
  status_[key] = std::move(value);
}

nlohmann::json FakeDevice::statusObject() const {
  std::lock_guard lk(mu_);
  // Works on a copy, so the time filled in below is not stored and the next answer gets a fresh
  // one.
  nlohmann::json s = status_;
  if (!s.contains("sdcDateTime")) s["sdcDateTime"] = rfc3339Local(std::chrono::system_clock::now());
  return s;
}

void FakeDevice::setSettings(nlohmann::json settings) {
  std::lock_guard lk(mu_);
  settings_ = std::move(settings);
}

nlohmann::json FakeDevice::settingsObject() const {
  std::lock_guard lk(mu_);
  return settings_;
}

void FakeDevice::addSubmissionPath(std::string path) {
  std::lock_guard lk(mu_);
  submissionPaths_.push_back(std::move(path));
}

void FakeDevice::addFault(Route route, Fault fault, int times) {
  std::lock_guard lk(mu_);
  // Queues one copy per request, behind faults already waiting for the route. A times of zero or
  // less adds nothing.
  for (int i = 0; i < times; ++i) faults_[route].push_back(fault);
}

void FakeDevice::failNext(Route route, int status, std::string body, int times) {
  addFault(route, Fault{Fault::Kind::Answer, status, std::move(body), {}}, times);
}

void FakeDevice::delayNext(Route route, std::chrono::milliseconds delay, int times) {
  addFault(route, Fault{Fault::Kind::Delay, 200, {}, delay}, times);
}

void FakeDevice::dropNext(Route route, int times) { addFault(route, Fault{Fault::Kind::Drop, 0, {}, {}}, times); }

void FakeDevice::storeThenDelay(std::chrono::milliseconds delay, int times) {
  addFault(Route::Submit, Fault{Fault::Kind::StoreThenDelay, 200, {}, delay}, times);
}

void FakeDevice::acceptThenFail(int status, std::chrono::milliseconds delay, int times) {
  addFault(Route::Submit,
           Fault{Fault::Kind::AcceptThenFail, status, errorRecord("Service temporarily unavailable", status), delay},
           times);
}

void FakeDevice::acceptThenDrop(int times) { addFault(Route::Submit, Fault{Fault::Kind::AcceptThenDrop, 0, {}, {}}, times); }

void FakeDevice::clearFaults() {
  std::lock_guard lk(mu_);
  // Faults that a handler has already taken still run to their end.
  faults_.clear();
}

// Stores the invoice under its number, replacing one that has the same number. issued_ stays as it
// is, so preloading does not shift the numbers of later submissions.
nlohmann::json FakeDevice::preloadInvoice(const std::string& number, const std::string& sdcDateTime,
                                          nlohmann::json invoiceRequest, const std::string& requestKey) {
  ojson resp = emptyInvoiceResponse();
  resp["invoiceNumber"] = number;
  resp["sdcDateTime"] = sdcDateTime;
  resp["messages"] = "Success";
  std::lock_guard lk(mu_);
  resp["tin"] = status_.value("tin", "");
  // The text has to be made before invoiceRequest is moved into the store below.
  std::string requestText = invoiceRequest.dump();
  byNumber_[number] = Stored{std::move(invoiceRequest), toPlain(resp), std::move(requestText), resp.dump()};
  if (!requestKey.empty()) keyToNumber_[requestKey] = number;
  return toPlain(resp);
}

int FakeDevice::invoiceCount() const {
  std::lock_guard lk(mu_);
  return issued_;
}

std::vector<std::string> FakeDevice::storedKeys() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> keys;
  // Keys come out in sorted order, not in order of arrival, and include those of preloaded
  // invoices.
  for (const auto& [k, n] : keyToNumber_) keys.push_back(k);
  return keys;
}

std::optional<nlohmann::json> FakeDevice::responseForKey(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto k = keyToNumber_.find(key);
  if (k == keyToNumber_.end()) return std::nullopt;
  // at() finds the number because a key is stored only after its invoice, under the same lock, and
  // invoices are not removed.
  return byNumber_.at(k->second).response;
}

std::optional<nlohmann::json> FakeDevice::requestForNumber(const std::string& number) const {
  std::lock_guard lk(mu_);
  auto it = byNumber_.find(number);
  if (it == byNumber_.end()) return std::nullopt;
  return it->second.request;
}

std::vector<RecordedRequest> FakeDevice::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::size_t FakeDevice::countOf(std::string_view method, std::string_view pathPrefix) const {
  std::lock_guard lk(mu_);
  // An empty pathPrefix matches every path, so with an empty method too this counts the whole log.
  return std::count_if(requests_.begin(), requests_.end(), [&](const RecordedRequest& r) {
    return (method.empty() || r.method == method) && r.path.starts_with(pathPrefix);
  });
}

void FakeDevice::clearRequests() {
  std::lock_guard lk(mu_);
  requests_.clear();
}

void FakeDevice::onAnswer(std::function<void(const std::string&, const std::string&, int)> callback) {
  std::lock_guard lk(mu_);
  onAnswer_ = std::move(callback);
}

// Takes the oldest fault of the route and removes it under the lock, so two requests arriving
// together cannot both use one entry.
std::optional<Fault> FakeDevice::takeFault(Route route) {
  std::lock_guard lk(mu_);
  auto it = faults_.find(route);
  if (it == faults_.end() || it->second.empty()) return std::nullopt;
  Fault f = it->second.front();
  it->second.pop_front();
  return f;
}

// Gives up mu_ while it waits, so other requests go on. Returns true after the full delay and
// false as soon as the device is being destroyed.
bool FakeDevice::holdFor(std::chrono::milliseconds delay) {
  std::unique_lock lk(mu_);
  return !stopCv_.wait_for(lk, delay, [this] { return stopping_; });
}

void FakeDevice::dropConnection(const httplib::Request& req, httplib::Response& res) {
  // The client's port picks out this one connection; others to the device stay open.
  for (int fd : socketsOf(port_, req.remote_port)) ::shutdown(fd, SHUT_RDWR);
  // Should the socket not be found, promise a body and never send it: the
  // client still sees a broken exchange.
  res.set_content_provider(
      1, "text/plain", [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
}

// Runs on server threads, several at a time. It copies what it needs under mu_ and releases the
// lock before calling helpers, since most of them lock mu_ themselves and it is not recursive.
void FakeDevice::handle(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest rec;
  rec.received = std::chrono::steady_clock::now();
  rec.method = req.method;
  rec.target = req.target;
  // Without a '?' find() gives npos, and substr() then returns the whole target.
  rec.path = req.target.substr(0, req.target.find('?'));
  for (const auto& [k, v] : req.headers) {
    // httplib adds these itself; they were not sent.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    rec.headers.emplace_back(k, v);
  }
  rec.body = req.body;

  std::function<void(const std::string&, const std::string&, int)> report;
  std::string token;
  bool submissionPath = false;
  bool away = false;
  {
    std::lock_guard lk(mu_);
    away = away_;
  }
  // A request that came on a connection opened before the device went away.
  if (away) return dropConnection(req, res);
  {
    std::lock_guard lk(mu_);
    requests_.push_back(rec);
    // Copied so that it can be called without mu_ held; a callback may then use the device's own
    // methods without a deadlock.
    report = onAnswer_;
    token = token_;
    submissionPath = req.method == "POST" &&
                     std::find(submissionPaths_.begin(), submissionPaths_.end(), rec.path) != submissionPaths_.end();
  }
  auto finish = [&](const Answer& a) {
    res.status = a.status;
    for (const auto& [name, value] : a.headers) res.set_header(name, value);
    if (!a.body.empty()) res.set_content(a.body, a.contentType.c_str());
    if (report) report(rec.method, rec.target, a.status);
  };

  // Drops anything before "/api/": "/x/api/status" gives "/api/status". When "/api/" does not
  // occur, npos is cut to the path's size and the tail is empty, which matches no route below.
  std::string tail = rec.path.substr(std::min(rec.path.find("/api/"), rec.path.size()));
  std::optional<Route> route;
  // An added path is compared with the whole path and not with the tail, so it needs no "/api/" in
  // it.
  if (submissionPath || (req.method == "POST" && tail == "/api/invoices")) {
    route = Route::Submit;
  } else if (req.method == "POST" && tail == "/api/pin") {
    route = Route::Pin;
  } else if (req.method == "GET") {
    // The request lookup has to be tested before the fetch by number, because its prefix also
    // begins with "/api/invoices/". The size test, 14 being the length of that prefix, leaves a
    // path without a number unmatched.
    if (tail == "/api/status") route = Route::Status;
    else if (tail.starts_with("/api/invoices/request/")) route = Route::Lookup;
    else if (tail.starts_with("/api/invoices/") && tail.size() > 14) route = Route::Fetch;
    else if (tail == "/api/settings") route = Route::Settings;
    else if (tail == "/api/attention") route = Route::Attention;
  }

  // A submission is in progress from its arrival until its answer is handed
  // to the server to be written (after that the client may send the next).
  struct InProgress {
    FakeDevice* device;
    explicit InProgress(FakeDevice* d) : device(d) {
      std::lock_guard lk(device->mu_);
      device->peakSubmissionsInProgress_ =
          std::max(device->peakSubmissionsInProgress_, ++device->submissionsInProgress_);
    }
    // Runs when handle() returns by whichever path, after the response has been filled in. It
    // locks mu_, so handle() must not hold that lock on return.
    ~InProgress() {
      std::lock_guard lk(device->mu_);
      --device->submissionsInProgress_;
    }
    // A copy would lower the counter twice for one submission.
    InProgress(const InProgress&) = delete;
    InProgress& operator=(const InProgress&) = delete;
  };
  std::optional<InProgress> inProgress;
  // Done before the token check and the faults, so that refused and faulty submissions count
  // towards the peak as well.
  if (route == Route::Submit) inProgress.emplace(this);

  // Comes before takeFault(), so a request refused here does not use up a scripted fault.
  if (!token.empty() && rec.header("Authorization") != "Bearer " + token) {
    return finish({401, errorRecord("Unauthorized", 401)});
  }
  if (!route) return finish({404, errorRecord("Not found", 404)});

  // Faults come ahead of the PIN lock, so the kinds that issue an invoice first do so even while
  // the device is locked.
  if (auto fault = takeFault(*route)) {
    switch (fault->kind) {
      case Fault::Kind::AcceptThenDrop:
        // On another route there is nothing to issue, and the fault acts as a plain drop.
        if (*route == Route::Submit) submit(rec);
        [[fallthrough]];
      case Fault::Kind::Drop:
        dropConnection(req, res);
        if (report) report(rec.method, rec.target, 0);
        return;
      case Fault::Kind::Delay:
        // After a full hold the request goes on to the lock check and the normal answer, just like
        // one without a fault.
        if (!holdFor(fault->delay)) return finish({503, errorRecord("Device shutting down", 503)});
        break;
      case Fault::Kind::StoreThenDelay:
        if (*route == Route::Submit) {
          // Issued before the hold, so a lookup on another connection finds the invoice while this
          // client still waits.
          Answer issued = submit(rec);
          if (!holdFor(fault->delay)) return finish({503, errorRecord("Device shutting down", 503)});
          return finish(issued);
        }
        if (!holdFor(fault->delay)) return finish({503, errorRecord("Device shutting down", 503)});
        break;
      case Fault::Kind::AcceptThenFail:
        if (*route == Route::Submit) {
          Answer issued = submit(rec);
          // A submission that was rejected is not held. In either case the scripted answer follows
          // and the result of submit() is not sent.
          if (issued.status == 200) holdFor(fault->delay);
        }
        [[fallthrough]];
      case Fault::Kind::Answer: {
        std::string_view b = fault->body;
        bool json = !b.empty() && (b.front() == '{' || b.front() == '[');
        return finish({fault->status, fault->body, json ? "application/json" : "text/plain", fault->headers});
      }
    }
  }

  bool locked = false;
  {
    std::lock_guard lk(mu_);
    // Read only now, after a possible hold, so a PIN entered while a submission was delayed lets
    // it through.
    locked = pinLocked_;
  }
  if (locked && *route == Route::Status) return finish({401, errorRecord("PIN code is required", 1500)});
  if (locked && *route == Route::Submit) return finish({400, errorRecord("PIN code is required", 1500)});
  // Last of the checks, so that refused submissions take no turn.
  if (*route == Route::Submit && !serveInTurn()) return finish({503, errorRecord("Device shutting down", 503)});
  finish(normalAnswer(*route, rec, tail));
}

// Takes no lock for the whole switch, because statusObject(), settingsObject() and submit() lock
// mu_ themselves; the other cases lock it where they need it.
FakeDevice::Answer FakeDevice::normalAnswer(Route route, const RecordedRequest& rec, const std::string& tail) {
  switch (route) {
    case Route::Status:
      return {200, statusObject().dump()};
    case Route::Settings:
      return {200, settingsObject().dump()};
    case Route::Attention:
      return {200, ""};
    case Route::Pin: {
      std::lock_guard lk(mu_);
      // The body must equal the PIN exactly, including any spaces or line end. A wrong one leaves
      // the lock as it was.
      if (rec.body != pin_) return {400, errorRecord("Invalid PIN code", 2100)};
      pinLocked_ = false;
      return {200, ""};
    }
    case Route::Submit:
      return submit(rec);
    case Route::Lookup: {
      std::string key = percentDecode(tail.substr(std::string_view("/api/invoices/request/").size()));
      std::lock_guard lk(mu_);
      auto k = keyToNumber_.find(key);
      // An unknown key is a normal outcome here and gets an empty 204, unlike an unknown number,
      // which gets 404.
      if (k == keyToNumber_.end()) return {204, ""};
      return {200, byNumber_.at(k->second).responseText};
    }
    case Route::Fetch: {
      std::string number = percentDecode(tail.substr(std::string_view("/api/invoices/").size()));
      std::lock_guard lk(mu_);
      auto it = byNumber_.find(number);
      if (it == byNumber_.end()) return {404, errorRecord("Invoice not found", 404)};
      // Joined from the stored texts, since building it from the plain json copies would sort the
      // members and lose the device's order.
      return {200, "{\"invoiceRequest\":" + it->second.requestText + ",\"invoiceResponse\":" +
                       it->second.responseText + "}"};
    }
  }
  return {404, errorRecord("Not found", 404)};
}

// Issues an invoice for a submission body, stores it, and answers it.
FakeDevice::Answer FakeDevice::submit(const RecordedRequest& rec) {
  // With exceptions turned off, a body that cannot be parsed gives a discarded value, checked
  // below, instead of throwing.
  ojson body = ojson::parse(rec.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return {400, errorRecord("The request body is not valid JSON", 400)};
  }
  auto inv = body.find("invoiceRequest");
  // The order of the tests matters: on a non-const json, operator[] inserts a missing key, so
  // contains() has to come first. Rejected submissions return before any counter moves.
  if (inv == body.end() || !inv->is_object() || !inv->contains("items") || !(*inv)["items"].is_array() ||
      (*inv)["items"].empty()) {
    ojson err = {{"message", "Invalid invoice"},
                 {"statusCode", 400},
                 {"details", nullptr},
                 {"modelState", {{{"property", "items"}, {"errors", {"Required"}}}}}};
    return {400, err.dump()};
  }
  const ojson& data = *inv;
  bool refund = textOr(data, "transactionType") == "Refund";

  double total = 0;
  std::map<std::string, double> taxByLabel;
  std::string itemLines;
  for (const auto& item : data["items"]) {
    double amount = numberOr(item, "totalAmount");
    total += amount;
    std::string label;
    // Only the first label of an item counts. Items without a text label are added up under the
    // empty label, which is taxed at 0.
    if (auto l = item.find("labels"); l != item.end() && l->is_array() && !l->empty() && (*l)[0].is_string()) {
      label = (*l)[0].get<std::string>();
    }
    taxByLabel[label] += amount;
    itemLines += fmt::format("{} ({})\n  {} x {:.2f} = {:.2f}\n", textOr(item, "name"), label,
                             numberOr(item, "quantity"), numberOr(item, "unitPrice"), amount);
  }
  // Rounded once after adding up, so rounding errors of single items do not pile up.
  total = roundCents(total);

  std::string format;
  bool render = body.value("renderReceiptImage", false);
  if (render) format = textOr(body, "receiptImageFormat");

  // Held to the end, so that counters, number and stored invoice belong together when submissions
  // overlap. From here on, nothing that locks mu_ may be called.
  std::lock_guard lk(mu_);
  int n = ++issued_;
  // Sales and refunds have their own counters beside the common one: a first refund after two
  // sales has n = 3 and the invoice counter "1/3ПР".
  int typeCounter = refund ? ++refundCounter_ : ++saleCounter_;
  std::string number = fmt::format("SIMXXXXX-SIMXXXXX-{}", n);
  // A status field that was removed gives empty text, but one set to a value other than text makes
  // value() throw.
  std::string tin = status_.value("tin", "");
  std::string counter = fmt::format("{}/{}{}", typeCounter, n, refund ? "ПР" : "ПП");
  std::string now = rfc3339Local(std::chrono::system_clock::now());

  ojson r = emptyInvoiceResponse();
  r["address"] = status_.value("address", "");
  r["businessName"] = status_.value("name", "");
  r["district"] = status_.value("city", "");
  r["encryptedInternalData"] = base64("sim-internal-" + std::to_string(n));
  r["invoiceCounter"] = counter;
  r["invoiceCounterExtension"] = refund ? "ПР" : "ПП";
  r["invoiceNumber"] = number;
  r["journal"] = fmt::format(
      "============ FISCAL RECEIPT ============\n{}\n{}\nTIN: {}\n{} {}\nCashier: {}\n"
      "----------------------------------------\n{}"
      "----------------------------------------\nTotal: {:.2f}\n"
      "========================================\nInvoice number: {}\nCounter: {}\nTime: {}\n"
      "======== END OF FISCAL RECEIPT =========\n",
      status_.value("name", ""), status_.value("address", ""), tin, textOr(data, "invoiceType"),
      refund ? "Refund" : "Sale", textOr(data, "cashier"), itemLines, total, number, counter, now);
  r["locationName"] = status_.value("name", "");
  r["messages"] = "Success";
  r["mrc"] = "00-0000-SIMXXXXX";
  r["requestedBy"] = "SIMXXXXX";
  r["sdcDateTime"] = now;
  r["signature"] = base64("sim-signature-" + std::to_string(n));
  r["signedBy"] = "SIMXXXXX";
  r["taxGroupRevision"] = 1;
  // The map is sorted by label, so the tax items come out in that order and not in the order of
  // the items.
  for (const auto& [label, amount] : taxByLabel) {
    double rate = taxRate(label);
    // Amounts include the tax, so it is taken out of the gross: 120 at rate 20 gives 120 * 20 /
    // 120 = 20. A rate of 0 gives 0.
    r["taxItems"].push_back({{"amount", roundCents(amount * rate / (100 + rate))},
                             {"categoryName", rate > 0 ? "VAT" : "No VAT"},
                             {"categoryType", 0},
                             {"label", label},
                             {"rate", rate}});
  }
  r["tin"] = tin;
  r["totalAmount"] = total;
  r["totalCounter"] = n;
  r["transactionTypeCounter"] = typeCounter;
  r["verificationQRCode"] = kPngBase64;
  // baseUrl() may be called with mu_ held because it takes no lock.
  r["verificationUrl"] = fmt::format("{}/v/?vl={}", baseUrl(), n);
  if (render) {
    if (equalsIgnoreCase(format, "pdf")) {
      r["invoiceImagePdfBase64"] = base64(kPdf);
    } else if (equalsIgnoreCase(format, "html")) {
      r["invoiceImageHtml"] = "<html><body><pre>" + r["journal"].get<std::string>() + "</pre></body></html>";
    } else {
      // A missing or unknown format ends up here, so PNG is the default once an image was asked
      // for.
      r["invoiceImagePngBase64"] = kPngBase64;
    }
  }

  // Written out once and used both for this answer and for the store, so a later lookup returns
  // the same bytes.
  std::string text = r.dump();
  byNumber_[number] = Stored{toPlain(data), toPlain(r), data.dump(), text};
  // A key sent again does not bring back the first invoice: a new one is issued and the key then
  // points to it. Without the header the invoice can be fetched by number only.
  if (std::string key = rec.header("Requestid"); !key.empty()) keyToNumber_[key] = number;
  return {200, text};
}

}  // namespace tesmora::testing
