// A fiscal device for tests: a real HTTP server on 127.0.0.1 (free port) that
// answers the device API the agent calls, keeps the invoices it issues in
// memory, records every request, and can be told to misbehave.
//
//   tesmora::testing::FakeDevice dev;            // listening once constructed
//   cfg.Endpoint = dev.invoicesUrl();            // "http://127.0.0.1:PORT/api/invoices"
//   dev.setPinLocked(true);                      // wants "1234" on /api/pin first
//   dev.failNext(Route::Submit, 500, "boom");    // next submission answers 500
//   ... run the code under test ...
//   EXPECT_EQ(dev.invoiceCount(), 1);
//   EXPECT_EQ(dev.countOf("POST", "/api/pin"), 1);
//
// Routes (matched on the part of the raw path from its first "/api/" on, so an
// endpoint with extra leading segments still reaches them):
//   GET  /api/status                 the status object (statusObject()); 200
//   POST /api/pin                    body == PIN: 200 and unlocked; else 400 + error record
//   POST /api/invoices               submission (also any path added with
//                                    addSubmissionPath); 200 + InvoiceResponse,
//                                    stored under the Requestid header's key
//   GET  /api/invoices/request/KEY   stored answer for KEY: 200, else 204
//   GET  /api/invoices/NUMBER        InvoiceDetailsResponse: 200, else 404
//   GET  /api/settings               settingsObject(); 200
//   GET  /api/attention              200, empty body
// KEY and NUMBER are percent-decoded. Anything else: 404 with an error record.
//
// Order of checks per request: record it; bearer token (only when setToken was
// given a non-empty token: 401 on mismatch); a scripted fault for the route;
// the PIN lock (status: 401, submission: 400, both with
// {"message":"PIN code is required","statusCode":1500}; other routes are not
// locked); the normal answer.
//
// On https instead (same routes and behaviour), with a certificate of
// support/certificates.h:
//   tesmora::testing::FakeDevice dev(0, makeSelfSigned(dir.path(), "device", "IP:127.0.0.1"));
//   dev.baseUrl();                               // "https://127.0.0.1:PORT"
//
// Construction throws std::runtime_error when the port cannot be bound. The
// process ignores SIGPIPE from then on (a client that gives up while an
// answer is held must not kill the test). All members are thread-safe.
//
// A device that goes away and comes back on the same port:
//   dev.stopListening();                         // connects now fail with ECONNREFUSED
//   dev.listenAgain();                           // answers again on port()
// A device that serves one submission at a time, and what the client did:
//   dev.setSubmissionServiceTime(100ms);         // each submission holds the device 0.1 s
//   EXPECT_EQ(dev.peakSubmissionsInProgress(), 1);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/certificates.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace tesmora::testing {

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string target;  // raw path with query, as sent ("/api/invoices/request/a%2Fb?x=1")
  std::string path;    // target without the query, still percent-encoded
  std::vector<std::pair<std::string, std::string>> headers;  // names exactly as sent
  std::string body;
  // When the whole request had been read and the device began to answer it
  // (steady clock: compared with a client's own steady_clock readings).
  std::chrono::steady_clock::time_point received{};

  // The first value of a header, names compared without regard to case;
  // empty when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

enum class Route { Status, Pin, Submit, Lookup, Fetch, Settings, Attention };

// A scripted misbehaviour for one request of a route.
struct Fault {
  enum class Kind {
    Answer,          // answer `status` with `body` instead of the normal answer
    Delay,           // hold for `delay`, then answer normally (a submission is
                     // issued only then: a device that works slowly)
    StoreThenDelay,  // submission: issue and store the invoice at once, hold for
                     // `delay`, then answer normally (a device whose answer is slow)
    Drop,            // close the connection without answering
    AcceptThenFail,  // submission only: issue and store the invoice, hold for
                     // `delay`, then answer `status` with `body`
    AcceptThenDrop,  // submission only: issue and store the invoice, then close
                     // the connection without answering
  };
  Kind kind = Kind::Answer;
  int status = 500;
  std::string body;  // sent as application/json when it starts with '{' or '[', else text/plain
  std::chrono::milliseconds delay{0};
  std::vector<std::pair<std::string, std::string>> headers{};  // Answer: sent with it (e.g. a Location)
};

class FakeDevice {
 public:
  // Listens on 127.0.0.1:port; 0 picks a free port.
  explicit FakeDevice(int port = 0);
  // On https with this certificate and key; throws when they do not load.
  FakeDevice(int port, CertificateFiles tls);
  ~FakeDevice();
  FakeDevice(const FakeDevice&) = delete;
  FakeDevice& operator=(const FakeDevice&) = delete;

  int port() const { return port_; }
  std::string baseUrl() const;      // "http://127.0.0.1:PORT" ("https://..." on https)
  std::string invoicesUrl() const;  // baseUrl() + "/api/invoices": an Endpoint setting

  // --- Behaviour -----------------------------------------------------------
  // When non-empty, requests without "Authorization: Bearer <token>" get 401.
  void setToken(std::string token);
  void setPin(std::string pin);  // default "1234"
  void setPinLocked(bool locked);
  bool pinLocked() const;

  // The status answer: defaults for every key the agent reads (tin, name,
  // address, city, country, businessUnitCode, posSerialNumber,
  // softwareVersion, initialized, posId, serialNumber, sdcDateTime, uid, gsc).
  // sdcDateTime is the time of the answer unless set here.
  void setStatusField(const std::string& key, nlohmann::json value);
  nlohmann::json statusObject() const;
  void setSettings(nlohmann::json settings);
  nlohmann::json settingsObject() const;

  // POSTs to this exact path (e.g. "/custom/submit") are submissions too.
  void addSubmissionPath(std::string path);

  // --- Availability ----------------------------------------------------------
  // A device switched off: closes the listening socket, so that a connect to
  // port() is refused (ECONNREFUSED: nothing listens there), and every
  // connection the device has; a request that still reaches it is neither
  // recorded nor answered. An answer being held (a Delay fault) is lost, and
  // the call returns when its hold is over. No-op when not listening.
  void stopListening();
  // Listens on the same port() again (no-op when listening). Throws
  // std::runtime_error when the port cannot be bound again within 5 s.
  void listenAgain();
  bool listening() const;

  // --- Submissions in progress -----------------------------------------------
  // Each submission that gets the normal answer occupies the device for
  // `perSubmission`, and the device serves one at a time: a submission that
  // arrives while another is served waits its turn (a device that takes
  // 0.1 s per invoice and works through them in order). Zero (the default):
  // no service time, no queue. Scripted faults of the route are not held.
  void setSubmissionServiceTime(std::chrono::milliseconds perSubmission);
  // The most submissions received and not yet answered at one time (any
  // answer, a fault's included), since construction or the last reset. A
  // client can send its next request only after it read the previous answer,
  // so 2 means two submissions were on their way at once.
  int peakSubmissionsInProgress() const;
  void resetPeakSubmissionsInProgress();

  // --- Scripted faults: each applies to the next `times` requests of the route.
  void addFault(Route route, Fault fault, int times = 1);
  void failNext(Route route, int status, std::string body = {}, int times = 1);
  void delayNext(Route route, std::chrono::milliseconds delay, int times = 1);
  void dropNext(Route route, int times = 1);
  // The invoice is issued and stored at once (lookups find it), and the
  // normal answer comes after `delay`.
  void storeThenDelay(std::chrono::milliseconds delay, int times = 1);
  // The invoice is issued and stored (lookups find it), then the answer is
  // held for `delay` and comes back as `status` with an error record.
  void acceptThenFail(int status = 503, std::chrono::milliseconds delay = {}, int times = 1);
  // The invoice is issued and stored, then the connection closes unanswered.
  void acceptThenDrop(int times = 1);
  void clearFaults();

  // --- Stored invoices ------------------------------------------------------
  // Stores an invoice as if issued earlier (not counted by invoiceCount); a
  // non-empty requestKey makes the lookup find it too. Returns its answer.
  nlohmann::json preloadInvoice(const std::string& number, const std::string& sdcDateTime,
                                nlohmann::json invoiceRequest = nlohmann::json::object(),
                                const std::string& requestKey = {});
  int invoiceCount() const;  // invoices issued through submissions
  std::vector<std::string> storedKeys() const;
  // The stored InvoiceResponse for a request key / the stored submission body
  // (the invoiceRequest object) for an invoice number.
  std::optional<nlohmann::json> responseForKey(const std::string& key) const;
  std::optional<nlohmann::json> requestForNumber(const std::string& number) const;

  // --- Request log ----------------------------------------------------------
  std::vector<RecordedRequest> requests() const;
  // Requests with this method whose path (percent-encoded, without query)
  // starts with pathPrefix; an empty method counts every method.
  std::size_t countOf(std::string_view method, std::string_view pathPrefix) const;
  void clearRequests();

  // Called after each answer (method, raw target, status; status 0 for a
  // dropped connection). Used by the simulator program to print its log.
  void onAnswer(std::function<void(const std::string&, const std::string&, int)> callback);

 private:
  struct Answer {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers{};
  };
  struct Stored {
    nlohmann::json request;
    nlohmann::json response;
    std::string requestText;   // as served, members in the device's order
    std::string responseText;
  };

  FakeDevice(int port, std::optional<CertificateFiles> tls);
  void handle(const httplib::Request& req, httplib::Response& res);
  std::optional<Fault> takeFault(Route route);
  Answer normalAnswer(Route route, const RecordedRequest& rec, const std::string& tail);
  Answer submit(const RecordedRequest& rec);
  bool holdFor(std::chrono::milliseconds delay);  // false when stopping
  void dropConnection(const httplib::Request& req, httplib::Response& res);
  // Binds 127.0.0.1:port (0: a free one) and starts the accept loop; false
  // when the port cannot be bound.
  bool listenOn(int port);
  // Waits for the device's turn, holds it for the service time; false when stopping.
  bool serveInTurn();

  std::optional<CertificateFiles> tls_;  // set once, before the first listen
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  // Starting and stopping the accept loop; the request handlers never take it.
  mutable std::mutex listenMu_;
  bool listening_ = false;

  mutable std::mutex mu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  bool away_ = false;  // between stopListening and listenAgain
  std::chrono::milliseconds serviceTime_{0};
  bool serving_ = false;  // a submission holds the device for its service time
  std::condition_variable servingCv_;
  int submissionsInProgress_ = 0;
  int peakSubmissionsInProgress_ = 0;
  std::string token_;
  std::string pin_ = "1234";
  bool pinLocked_ = false;
  nlohmann::json status_;
  nlohmann::json settings_;
  std::vector<std::string> submissionPaths_;
  std::map<Route, std::deque<Fault>> faults_;
  std::map<std::string, Stored> byNumber_;
  std::map<std::string, std::string> keyToNumber_;
  int issued_ = 0;
  int saleCounter_ = 0;
  int refundCounter_ = 0;
  std::vector<RecordedRequest> requests_;
  std::function<void(const std::string&, const std::string&, int)> onAnswer_;
};

}  // namespace tesmora::testing
