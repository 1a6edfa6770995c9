#include "common/paths.h"

#include <algorithm>
#include <vector>

#include "common/digest.h"

namespace tesmora {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    std::string_view elem = path.substr(i, j - i);
    i = j;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out;
  out.reserve(path.size() + 1);
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k || rooted) out.push_back('/');
    out.append(parts[k].data(), parts[k].size());
  }
  if (rooted && parts.empty()) out.push_back('/');
  if (out.empty()) out.assign(1, '.');
  return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return cleanPath(s);
}

std::string joinPath(std::string_view a, std::string_view b, std::string_view c) {
  return joinPath(joinPath(a, b), c);
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  auto pos = path.rfind('/');
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

std::string dirName(std::string_view path) {
  auto pos = path.rfind('/');
  if (pos == std::string_view::npos) return ".";
  if (pos == 0) return "/";
  return cleanPath(path.substr(0, pos));
}

std::string extensionOf(std::string_view path) {
  for (size_t i = path.size(); i-- > 0;) {
    if (path[i] == '/') break;
    if (path[i] == '.') return std::string(path.substr(i));
  }
  return "";
}

std::string fitFileName(std::string_view name, std::string_view suffix) {
  if (name.size() + suffix.size() <= kMaxNameBytes) return std::string(name).append(suffix);
  const std::string tag = "~" + sha256Hex(name).substr(0, 8);
  const std::size_t room = kMaxNameBytes - std::min(kMaxNameBytes, suffix.size() + tag.size());
  std::size_t cut = std::min(room, name.size());
  while (cut > 0 && cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut)).append(tag).append(suffix);
}

}  // namespace tesmora
