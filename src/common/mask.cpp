#include "common/mask.h"

#include <algorithm>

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

std::string maskUrlUserInfo(std::string_view url) {
  std::size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  const std::size_t authorityEnd = std::min(url.find_first_of("/?#", start), url.size());
  const std::string_view authority = url.substr(start, authorityEnd - start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);  // a user name alone
  std::string out(url.substr(0, start + colon + 1));
  out += "***";
  out += url.substr(start + at);
  return out;
}

}  // namespace tesmora
