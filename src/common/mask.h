// Masking of secrets (the bearer token) for anything a person reads: the
// dry-run command, configuration summaries. A mask never reveals a short
// secret: only a token of at least 16 bytes shows its first 4 and last 4 bytes
// around "****"; anything shorter (the empty token included) is "****".
#pragma once

#include <string>
#include <string_view>

namespace tesmora {

std::string maskToken(std::string_view token);

}  // namespace tesmora
