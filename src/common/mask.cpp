#include "common/mask.h"

namespace tesmora {

namespace {
constexpr std::size_t kMinRevealLength = 16;
constexpr std::size_t kRevealEach = 4;
constexpr std::string_view kMask = "****";
}  // namespace

std::string maskToken(std::string_view token) {
  if (token.size() < kMinRevealLength) return std::string(kMask);
  std::string out(token.substr(0, kRevealEach));
  out += kMask;
  out += token.substr(token.size() - kRevealEach);
  return out;
}

}  // namespace tesmora
