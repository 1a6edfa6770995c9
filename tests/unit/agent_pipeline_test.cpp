// The pipeline's reading of send failures: which ones are retried, and which
// ones leave the device's outcome unknown (looked up once, never sent again).
#include <gtest/gtest.h>

#include "agent/pipeline.h"

namespace tesmora {
namespace {

TEST(SendFailures, RetryableAndOutcomeUnknownAreToldApart) {
  struct Case {
    const char* text;
    bool retryable;
    bool unknown;
  };
  const Case cases[] = {
      {"API error (HTTP 503): busy", true, false},
      {"request failed: Post \"http://127.0.0.1:1/api/invoices\": connect: connection refused", true, false},
      {"API error (HTTP 400): Invalid", false, false},
      {"request failed: Post \"http://x/api/invoices\": timeout after 5s", false, true},
      {"request failed: Post \"http://x/api/invoices\": EOF: the connection closed without an answer", false, true},
      {"request failed: Post \"http://x/api/invoices\": connection reset by peer", false, true},
      {"request failed: Post \"http://x/api/invoices\": transfer closed with 10 bytes remaining to read", false, true},
      {"request failed: Post \"http://x/api/invoices\": answer too large (more than 16 MiB)", false, true},
      {"request failed: Post \"http://x/api/invoices\": cancelled", false, true},
      {"failed to parse response: invalid JSON at byte 1", false, true},
      {"API error (HTTP 408): timeout", false, false},  // the device refused it
      {"failed to marshal invoice: NaN", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isRetryableError(c.text), c.retryable) << c.text;
    EXPECT_EQ(isOutcomeUnknown(c.text), c.unknown) << c.text;
  }
}

}  // namespace
}  // namespace tesmora
