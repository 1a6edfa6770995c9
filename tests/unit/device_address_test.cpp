#include "device/address.h"

#include <gtest/gtest.h>

namespace tesmora {
namespace {

TEST(Address, BasesFromEndpoint) {
  const struct {
    const char* endpoint;
    const char* root;
    const char* prefix;
    const char* trimmed;
  } cases[] = {
      {"http://127.0.0.1:3566/api/invoices", "http://127.0.0.1:3566", "http://127.0.0.1:3566",
       "http://127.0.0.1:3566"},
      // A further segment before /api/invoices: the root drops it, the others keep it.
      {"http://127.0.0.1:3566/fiscal/api/invoices", "http://127.0.0.1:3566", "http://127.0.0.1:3566/fiscal",
       "http://127.0.0.1:3566/fiscal"},
      // A trailing slash after invoices: nothing trimmed.
      {"http://127.0.0.1:3566/api/invoices/", "http://127.0.0.1:3566", "http://127.0.0.1:3566",
       "http://127.0.0.1:3566/api/invoices/"},
      // No path at all: the root is the whole endpoint.
      {"http://127.0.0.1:3566", "http://127.0.0.1:3566", "http://127.0.0.1:3566", "http://127.0.0.1:3566"},
      {"http://127.0.0.1:3566/", "http://127.0.0.1:3566", "http://127.0.0.1:3566/", "http://127.0.0.1:3566/"},
      // Only one trailing /api/invoices is removed; the first /api/ decides the prefix.
      {"http://h/api/invoices/api/invoices", "http://h", "http://h", "http://h/api/invoices"},
      // "/api/" at position 0 keeps the whole endpoint as prefix.
      {"/api/invoices", "/api/invoices", "/api/invoices", ""},
      {"", "", "", ""},
      {"127.0.0.1:3566/api/invoices", "127.0.0.1:3566/api/invoices", "127.0.0.1:3566", "127.0.0.1:3566"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deviceRoot(c.endpoint), c.root) << c.endpoint;
    EXPECT_EQ(apiPrefix(c.endpoint), c.prefix) << c.endpoint;
    EXPECT_EQ(trimmedEndpoint(c.endpoint), c.trimmed) << c.endpoint;
  }
}

TEST(Address, EscapePathSegment) {
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"ABC12XYZ-ABC12XYZ-40", "ABC12XYZ-ABC12XYZ-40"},
      {"0123456789abcdefABCDEF", "0123456789abcdefABCDEF"},
      {"-_.~$&+:=@", "-_.~$&+:=@"},
      {"a/b?c#d e%f", "a%2Fb%3Fc%23d%20e%25f"},
      {"!'()*,;[]", "%21%27%28%29%2A%2C%3B%5B%5D"},
      {"Е\xff", "%D0%95%FF"},
      {std::string("\0\n", 2), "%00%0A"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escapePathSegment(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tesmora
