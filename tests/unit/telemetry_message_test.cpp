// What an error event tells the maker's portal: the failure's own words and
// status, of the device's answer only its message, no URL user information.
#include <string>

#include <gtest/gtest.h>

#include "telemetry/telemetry.h"

namespace tesmora {
namespace {

TEST(PortalMessage, KeepsWordsStatusAndTheAnswersMessageOnly) {
  struct Case {
    std::string failure;
    std::string sent;
  };
  const std::string echo =
      R"({"invoiceRequest":{"buyerId":"4401234567890","cashier":"Marko","items":[{"name":"Šljivovica","gtin":"3871234"}]}})";
  const Case cases[] = {
      // A JSON answer without a message: nothing of it leaves.
      {"API error: API error (HTTP 400): " + echo, "API error: API error (HTTP 400)"},
      // Its message member, found without regard to case.
      {R"(API error: API error (HTTP 400): {"Message":"Invalid tax label","buyerId":"4401234567890"})",
       "API error: API error (HTTP 400): Invalid tax label"},
      // A message already picked out, without the field list that echoes values.
      {"API error: API error (HTTP 400): Validation failed - [{items[0].name [Šljivovica is too long]}]",
       "API error: API error (HTTP 400): Validation failed"},
      {"API error: API error (HTTP 503): Busy", "API error: API error (HTTP 503): Busy"},
      // Transport errors keep their words, without user:password@.
      {R"(API error: request failed: POST "http://user:s3cret@10.0.0.5:3566/api/invoices": connection refused)",
       R"(API error: request failed: POST "http://10.0.0.5:3566/api/invoices": connection refused)"},
      {"fetch https://a@b@host/x and http://plain/y", "fetch https://host/x and http://plain/y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    EXPECT_EQ(portalMessage(c.failure), c.sent);
  }

  const std::string longMessage = portalMessage("API error: API error (HTTP 400): " + std::string(5000, 'x'));
  EXPECT_LE(longMessage.size(), kMaxPortalMessage);
  EXPECT_TRUE(longMessage.starts_with("API error: API error (HTTP 400): xxx")) << longMessage;
}

}  // namespace
}  // namespace tesmora
