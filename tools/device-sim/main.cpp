// tesmora-device-sim: the test fake device as a program, for demos, manual
// runs and benchmarks. It answers like a healthy device on 127.0.0.1 only,
// keeps its invoices in memory and prints one line per request.
//
//   tesmora-device-sim --port N [--token T] [--pin P] [--locked] [--submission-ms MS]
//
// --port 0 picks a free port. The first line is always
// "listening on 127.0.0.1:PORT". --token makes it answer 401 to requests
// without that bearer token; --pin sets the PIN /api/pin accepts (default
// 1234); --locked starts with the security element locked; --submission-ms
// makes each submission take MS milliseconds, one at a time (a slow device
// that works through its queue). SIGINT or SIGTERM ends it.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "support/fake_device.h"

namespace {

int usage() {
  std::fputs("usage: tesmora-device-sim --port N [--token T] [--pin P] [--locked] [--submission-ms MS]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = -1;
  std::string token, pin;
  bool locked = false;
  long submissionMs = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    bool hasValue = i + 1 < argc;
    if (arg == "--port" && hasValue) {
      char* end = nullptr;
      long v = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || v < 0 || v > 65535) return usage();
      port = static_cast<int>(v);
    } else if (arg == "--token" && hasValue) {
      token = argv[++i];
    } else if (arg == "--pin" && hasValue) {
      pin = argv[++i];
    } else if (arg == "--locked") {
      locked = true;
    } else if (arg == "--submission-ms" && hasValue) {
      char* end = nullptr;
      submissionMs = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || submissionMs < 0 || submissionMs > 600'000) return usage();
    } else {
      return usage();
    }
  }
  if (port < 0) return usage();

  // Block the stop signals before any server thread exists, so that every
  // thread inherits the mask and only sigwait below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  try {
    tesmora::testing::FakeDevice device(port);
    device.setToken(token);
    if (!pin.empty()) device.setPin(pin);
    device.setPinLocked(locked);
    device.setSubmissionServiceTime(std::chrono::milliseconds(submissionMs));
    device.onAnswer([](const std::string& method, const std::string& target, int status) {
      std::string line = status == 0 ? fmt::format("{} {} -> connection closed\n", method, target)
                                     : fmt::format("{} {} -> {}\n", method, target, status);
      std::fputs(line.c_str(), stdout);
      std::fflush(stdout);
    });
    fmt::print("listening on 127.0.0.1:{}\n", device.port());
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stopSignals, &sig);
    fmt::print("stopping ({})\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
    std::fflush(stdout);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tesmora-device-sim: %s\n", e.what());
    return 1;
  }
  return 0;
}
