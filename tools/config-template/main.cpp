// Prints the default config.ini with its folders under the given data folder:
// the file the package installs as /etc/tesmora/config.ini, so the shipped
// file is always the program's own default, with one difference: its
// BearerToken is empty. The program then refuses the file ("missing required
// configuration fields", exit 78) and the service stays stopped until the
// admin fills the token in, where the placeholder token would let it run and
// send the placeholder to the example device address. Nothing of the time of
// the build is in it: every build of the same source prints the same bytes.
// Usage: tesmora-config-template DATA_FOLDER
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "config/default_config.h"

namespace {

constexpr std::string_view kPlaceholderToken =
    "; Bearer token for authentication (replace with your real token)\n"
    "BearerToken=your_bearer_token_here\n";
constexpr std::string_view kEmptyToken =
    "; Bearer token for authentication: required, fill in the device's token\n"
    "; (the service does not start while it is empty)\n"
    "BearerToken=\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: tesmora-config-template DATA_FOLDER\n", stderr);
    return 2;
  }
  std::string text = tesmora::defaultConfigText(argv[1], std::nullopt);
  const auto at = text.find(kPlaceholderToken);
  if (at == std::string::npos) {
    std::fputs("tesmora-config-template: the default file has no placeholder token to empty\n", stderr);
    return 1;
  }
  text.replace(at, kPlaceholderToken.size(), kEmptyToken);
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : 1;
}
