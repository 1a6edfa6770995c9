#include "device/terminal.h"

#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "device_test_support.h"
#include "support/fake_device.h"
#include "support/local_time.h"

namespace tesmora {
namespace {

using testing::FakeDevice;
using testing::LogCapture;
using testing::Route;
using testing::localTime;

class TerminalTest : public ::testing::Test {
 protected:
  TerminalTest() {
    config.Endpoint = device.invoicesUrl();
    config.BearerToken = "token-1";
    config.PINCode = "1234";
  }

  Result<std::string> check() { return checkPOSStatus(config, http, log.logger(), state); }
  VoidResult unlock() { return unlockPIN(config, http, log.logger(), state); }

  FakeDevice device;
  Config config;
  HttpClient http{std::chrono::seconds(5)};
  LogCapture log;
  TimePoint now = localTime(2026, 3, 10, 9, 15, 0);
  TerminalState state{[this] { return now; }};
};

TEST_F(TerminalTest, DryRunAsksNothing) {
  config.DryRun = true;
  auto id = check();
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "DRYRUN");
  EXPECT_TRUE(device.requests().empty());
  EXPECT_EQ(state.posTerminalID(), "");
}

TEST_F(TerminalTest, ReadyTerminalIdentifier) {
  struct Case {
    std::string unit, serial, expect;
  };
  for (const Case& c : std::vector<Case>{{"BU-7", "SN-1", "BU-7"}, {"", "SN-1", "SN-1"}, {"", "", ""}}) {
    device.setStatusField("businessUnitCode", c.unit);
    device.setStatusField("posSerialNumber", c.serial);
    auto id = check();
    ASSERT_TRUE(id) << id.error().text;
    EXPECT_EQ(*id, c.expect);
    EXPECT_EQ(state.posTerminalID(), c.expect);
    EXPECT_EQ(log.count("POS terminal ready: " + c.expect + " (Test Shop)"), 1);
  }
  auto req = device.requests().at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.path, "/api/status");
  EXPECT_EQ(req.header("Authorization"), "Bearer token-1");
  EXPECT_FALSE(req.hasHeader("Content-Type"));
  EXPECT_FALSE(req.hasHeader("Pin"));
}

TEST_F(TerminalTest, StatusAsksBelowTheApiPrefix) {
  config.Endpoint = device.baseUrl() + "/shop/api/invoices";
  ASSERT_TRUE(check());
  EXPECT_EQ(device.requests().at(0).path, "/shop/api/status");
}

// Every way the device says it wants the PIN leads to an unlock and a second status request.
TEST_F(TerminalTest, LockedDeviceIsUnlockedAndAskedAgain) {
  const std::vector<std::pair<int, std::string>> asks = {
      {401, R"({"message":"","statusCode":1500})"},
      {500, R"({"message":"Error: PIN code is required now","statusCode":7})"},
  };
  for (const auto& [status, body] : asks) {
    SCOPED_TRACE(body);
    device.clearRequests();
    device.failNext(Route::Status, status, body);
    auto id = check();
    ASSERT_TRUE(id) << id.error().text;
    EXPECT_EQ(*id, "SIMBU001");
    EXPECT_EQ(device.countOf("GET", "/api/status"), 2u);
    auto pin = device.requests().at(1);
    EXPECT_EQ(pin.path, "/api/pin");
    EXPECT_EQ(pin.body, "1234");
    EXPECT_EQ(pin.header("Content-Type"), "text/plain");
    EXPECT_EQ(pin.header("Authorization"), "Bearer token-1");
  }
  EXPECT_EQ(log.count("POS terminal requires PIN unlock"), 2);
  EXPECT_EQ(log.count("Security element unlocked successfully"), 2);
  EXPECT_EQ(log.count("POS terminal ready after PIN unlock: SIMBU001"), 2);
  EXPECT_EQ(state.lastPINUnlock(), now);
  EXPECT_EQ(state.posTerminalID(), "SIMBU001");
}

TEST_F(TerminalTest, NotReadyAnswers) {
  device.failNext(Route::Status, 503, "device warming up");
  auto r = check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "POS terminal not ready (HTTP 503): device warming up");
  EXPECT_EQ(r.error().kind, ErrorKind::NotReady);

  device.failNext(Route::Status, 200, "not json");
  r = check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "POS terminal not ready (HTTP 200): not json");
  EXPECT_EQ(r.error().kind, ErrorKind::NotReady);
  EXPECT_EQ(device.countOf("POST", "/api/pin"), 0u);
}

TEST_F(TerminalTest, WithoutPinALockedDeviceFailsAfterOneRetry) {
  config.PINCode = "";
  device.setPinLocked(true);
  auto r = check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "status check failed after PIN unlock (HTTP 401)");
  EXPECT_EQ(r.error().kind, ErrorKind::NotReady);
  EXPECT_EQ(device.countOf("GET", "/api/status"), 2u);
  EXPECT_EQ(device.countOf("POST", "/api/pin"), 0u);
  EXPECT_TRUE(unlock());  // no PIN: nothing to do
}

TEST_F(TerminalTest, RefusedUnlockDuringStatusCheck) {
  device.setPinLocked(true);
  device.setPin("9999");
  auto r = check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "PIN unlock failed: PIN unlock failed (HTTP 400): Invalid PIN code");
  EXPECT_EQ(r.error().kind, ErrorKind::NotReady) << "the device answered";
  EXPECT_EQ(log.count("PIN ERROR (HTTP 400, Code 2100): Invalid PIN code - Will not retry until tomorrow"), 1);
}

TEST_F(TerminalTest, RefusalBlocksUntilLocalMidnight) {
  device.setPin("9999");
  now = localTime(2026, 3, 10, 9, 15, 42);
  auto first = unlock();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text, "PIN unlock failed (HTTP 400): Invalid PIN code");
  EXPECT_EQ(first.error().kind, ErrorKind::Rejected);
  EXPECT_EQ(state.lastPINFailure(), now);

  now = localTime(2026, 3, 10, 23, 59, 59);
  auto guarded = unlock();
  ASSERT_FALSE(guarded);
  EXPECT_EQ(guarded.error().text,
            "PIN unlock failed earlier today, retry tomorrow (the device answered: Invalid PIN code (2100))");
  EXPECT_EQ(guarded.error().kind, ErrorKind::Rejected);
  EXPECT_EQ(log.count("PIN unlock failed earlier today at 09:15:42 - not retrying until tomorrow to avoid lockout"), 1);
  EXPECT_EQ(device.countOf("POST", "/api/pin"), 1u);

  now = localTime(2026, 3, 11, 0, 0, 1);
  device.setPin("1234");
  ASSERT_TRUE(unlock());
  EXPECT_EQ(device.countOf("POST", "/api/pin"), 2u);
  EXPECT_TRUE(isZeroTime(state.lastPINFailure()));
  EXPECT_EQ(state.lastPINUnlock(), now);
}

// The guard holds the PINs refused today, not the day: a PIN corrected in
// config.ini is tried once, one refused stays blocked however the setting
// moves. The device takes "9999".
TEST_F(TerminalTest, GuardBlocksOnlyThePinsRefusedToday) {
  const std::string guarded =
      "PIN unlock failed earlier today, retry tomorrow (the device answered: Invalid PIN code (2100))";
  const std::string refused = "PIN unlock failed (HTTP 400): Invalid PIN code";
  struct Attempt {
    std::string pin;
    std::string error;  // empty: unlocked
    std::size_t pinRequests;  // sent so far
  };
  struct Case {
    const char* name;
    std::vector<Attempt> attempts;
  } cases[] = {
      {"the same wrong PIN is never sent twice", {{"1234", refused, 1}, {"1234", guarded, 1}, {"1234", guarded, 1}}},
      {"a corrected PIN is sent once and its success lifts the guard",
       {{"1234", refused, 1}, {"9999", "", 2}, {"1234", refused, 3}, {"9999", "", 4}}},
      {"another wrong PIN is sent once, then both stay blocked",
       {{"1234", refused, 1}, {"5678", refused, 2}, {"5678", guarded, 2}, {"1234", guarded, 2}, {"9999", "", 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalState fresh{[this] { return now; }};
    device.clearRequests();
    device.setPin("9999");
    for (const Attempt& a : c.attempts) {
      SCOPED_TRACE(a.pin);
      config.PINCode = a.pin;
      auto r = unlockPIN(config, http, log.logger(), fresh);
      EXPECT_EQ(r ? "" : r.error().text, a.error);
      if (!r) {
        EXPECT_EQ(r.error().kind, ErrorKind::Rejected);
      }
      EXPECT_EQ(device.countOf("POST", "/api/pin"), a.pinRequests);
      EXPECT_EQ(isZeroTime(fresh.lastPINFailure()), a.error.empty());
    }
  }
  EXPECT_GE(log.count("The PIN differs from the one refused earlier today - trying it once"), 3);
  // The PINs themselves go to the device only.
  for (const char* pin : {"1234", "5678", "9999"}) EXPECT_EQ(log.count(pin), 0) << pin;
}

// The guard repeats what the device answered the refused PIN with, so a
// technician reading status.json sees why it is closed.
TEST_F(TerminalTest, GuardTextCarriesTheDevicesRefusal) {
  struct Case {
    int status;
    std::string body;
    std::string answered;
  } cases[] = {
      {400, R"({"message":"Invalid PIN code","statusCode":2100})", "Invalid PIN code (2100)"},
      {400, R"({"message":"","statusCode":2110})", "code 2110"},
      {403, "forbidden", "HTTP 403: forbidden"},
      {503, "", "HTTP 503"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    TerminalState fresh{[this] { return now; }};
    device.failNext(Route::Pin, c.status, c.body);
    ASSERT_FALSE(unlockPIN(config, http, log.logger(), fresh));
    auto r = unlockPIN(config, http, log.logger(), fresh);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "PIN unlock failed earlier today, retry tomorrow (the device answered: " + c.answered + ")");
  }
  EXPECT_EQ(device.countOf("POST", "/api/pin"), std::size(cases));

  // A long message is cut short: the guard's text goes into status.json.
  TerminalState fresh{[this] { return now; }};
  device.failNext(Route::Pin, 400, R"({"message":")" + std::string(5000, 'x') + R"(","statusCode":2100})");
  ASSERT_FALSE(unlockPIN(config, http, log.logger(), fresh));
  auto r = unlockPIN(config, http, log.logger(), fresh);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("PIN unlock failed earlier today, retry tomorrow (the device answered: xxx"));
  EXPECT_TRUE(r.error().text.ends_with(" bytes left out] (2100))")) << r.error().text;
  EXPECT_LT(r.error().text.size(), 400u);
}

TEST_F(TerminalTest, RefusalOnNewYearsEveDoesNotBlockTheSameDateNextYear) {
  device.failNext(Route::Pin, 403, "forbidden");
  now = localTime(2025, 12, 31, 12, 0, 0);
  auto r = unlock();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "PIN unlock failed (HTTP 403): forbidden");
  EXPECT_EQ(log.count("PIN ERROR (HTTP 403): forbidden - Will not retry until tomorrow"), 1);

  now = localTime(2026, 12, 31, 12, 0, 0);
  EXPECT_TRUE(unlock());
  EXPECT_EQ(device.countOf("POST", "/api/pin"), 2u);
}

TEST_F(TerminalTest, TransportFailureLeavesTheGuardOpen) {
  device.dropNext(Route::Pin);
  auto r = unlock();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("PIN request failed: ")) << r.error().text;
  EXPECT_EQ(r.error().kind, ErrorKind::OutcomeUnknown) << "the device closed the connection after the request";
  EXPECT_TRUE(isZeroTime(state.lastPINFailure()));
  EXPECT_TRUE(unlock());
  EXPECT_EQ(device.countOf("POST", "/api/pin"), 2u);
}

TEST_F(TerminalTest, TokenWithLineBreakIsNeverSent) {
  config.BearerToken = "tok\r\nX-Injected: 1";
  auto r = unlock();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("failed to create PIN request: ")) << r.error().text;
  EXPECT_EQ(r.error().kind, ErrorKind::NotSent);
  auto s = check();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text.starts_with("failed to create status request: ")) << s.error().text;
  EXPECT_EQ(s.error().kind, ErrorKind::NotSent);
  EXPECT_TRUE(device.requests().empty());
}

// Workers that wait for the PIN lock see the refusal of the first one and send nothing.
TEST_F(TerminalTest, ConcurrentUnlocksSendOneRefusedPin) {
  device.setPin("9999");
  device.delayNext(Route::Pin, std::chrono::milliseconds(200));
  std::vector<std::string> errors(6);
  {
    std::vector<std::jthread> workers;
    for (auto& e : errors) {
      workers.emplace_back([&] {
        auto r = unlock();
        e = r ? "" : r.error().text;
      });
    }
  }
  EXPECT_EQ(device.countOf("POST", "/api/pin"), 1u);
  EXPECT_EQ(std::count(errors.begin(), errors.end(),
                       "PIN unlock failed earlier today, retry tomorrow (the device answered: Invalid PIN code (2100))"),
            5);
}

TEST_F(TerminalTest, DeviceWarningsAreKeptAndLoggedOncePerAppearance) {
  device.setStatusField("gsc", nlohmann::json::array({"1100", 1300}));
  ASSERT_TRUE(check());
  EXPECT_EQ(state.deviceWarnings(), (std::vector<std::string>{"1100", "1300"}));
  ASSERT_TRUE(check());
  EXPECT_EQ(log.count("POS terminal warning: 1100"), 1);
  EXPECT_EQ(log.count("POS terminal warning: 1300"), 1);

  device.setStatusField("gsc", nlohmann::json::array({"1300"}));
  ASSERT_TRUE(check());
  EXPECT_EQ(state.deviceWarnings(), (std::vector<std::string>{"1300"}));
  device.setStatusField("gsc", nlohmann::json::array({"1300", "1100", "1400"}));
  ASSERT_TRUE(check());
  EXPECT_EQ(log.count("POS terminal warning: 1100"), 2);
  EXPECT_EQ(log.count("POS terminal warning: 1300"), 1);
  EXPECT_EQ(log.count("POS terminal warning: 1400"), 1);

  device.setStatusField("gsc", nullptr);
  ASSERT_TRUE(check());
  EXPECT_TRUE(state.deviceWarnings().empty());
}

TEST_F(TerminalTest, InformationCodesAreNoWarningsAndTheListIsBounded) {
  using Codes = std::vector<std::string>;
  nlohmann::json many = nlohmann::json::array();
  for (int i = 0; i < 40'000; ++i) many.push_back(std::to_string(1000 + i % 5000));
  Codes first32;
  for (int i = 0; i < 32; ++i) first32.push_back(std::to_string(1000 + i));
  struct Case {
    nlohmann::json gsc;
    Codes want;
  } cases[] = {
      {{"0100", "0210"}, {}},
      {{"0100", "1100"}, {"1100"}},
      {{100, 220, 1100, "1100", "2100", "0999"}, {"1100", "2100"}},
      {{"abc", "1500"}, {"abc", "1500"}},  // an unknown code is shown, not hidden
      {many, first32},
  };
  for (const auto& c : cases) {
    device.setStatusField("gsc", c.gsc);
    ASSERT_TRUE(check());
    EXPECT_EQ(state.deviceWarnings(), c.want) << c.gsc.dump().substr(0, 80);
  }
  EXPECT_EQ(log.count("POS terminal warning: 0"), 0);
  EXPECT_EQ(log.count("POS terminal warning: 10"), 32);  // 1000..1031, once each
}

}  // namespace
}  // namespace tesmora
