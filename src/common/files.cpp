#include "common/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "common/paths.h"

namespace tesmora {

Error osError(std::string_view op, std::string_view path, int err) {
  std::string cause = std::strerror(err);
  if (!cause.empty()) cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
  Error e{std::string(op) + " " + std::string(path) + ": " + cause};
  if (err == ENOENT) e.kind = ErrorKind::NotFound;
  if (err == EEXIST) e.kind = ErrorKind::Exists;
  return e;
}

Result<std::string> readFile(const std::string& path) { return readFile(path, SIZE_MAX); }

namespace {

std::string sizeText(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  return bytes % kMiB == 0 ? fmt::format("{} MiB", bytes / kMiB) : fmt::format("{} bytes", bytes);
}

}  // namespace

Result<std::string> readFile(const std::string& path, std::size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(osError("open", path, errno));
  auto tooLarge = [&](std::size_t size) {
    ::close(fd);
    return fail(fmt::format("file too large ({} bytes, limit {})", size, sizeText(maxBytes)));
  };
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && static_cast<std::size_t>(st.st_size) > maxBytes) {
    return tooLarge(static_cast<std::size_t>(st.st_size));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(osError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // A file still growing while it is read is held to the same bound.
    if (out.size() > maxBytes) return tooLarge(out.size());
  }
  ::close(fd);
  return out;
}

static bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

VoidResult writeFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(osError("open", path, errno));
  if (!writeAll(fd, data)) {
    int err = errno;
    ::close(fd);
    return fail(osError("write", path, err));
  }
  if (::close(fd) != 0) return fail(osError("close", path, errno));
  return {};
}

namespace {
VoidResult replaceFile(const std::string& path, std::string_view data, mode_t mode, bool durable) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const std::string dir = dirName(path);
  const std::string tmp = joinPath(dir, "." + baseName(path) + ".tmp" + std::to_string(rng() % 1000000000));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fail(osError("open", tmp, errno));
  auto abandon = [&](const char* op) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(osError(op, tmp, err));
  };
  if (!writeAll(fd, data)) return abandon("write");
  if (::fchmod(fd, mode) != 0) return abandon("chmod");
  if (durable && ::fsync(fd) != 0) return abandon("sync");
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(osError("close", tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(osError("rename", tmp + " " + path, err));
  }
  if (!durable) return {};
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}
}  // namespace

VoidResult writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return replaceFile(path, data, mode, true);
}

VoidResult writeFileReplace(const std::string& path, std::string_view data, mode_t mode) {
  return replaceFile(path, data, mode, false);
}

VoidResult makeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return fail(osError("mkdir", path, ENOENT));
  std::string clean = cleanPath(path);
  struct stat st{};
  if (::stat(clean.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(osError("mkdir", clean, ENOTDIR));
  }
  std::string parent = dirName(clean);
  if (parent != clean && parent != "." && parent != "/") {
    if (auto r = makeDirs(parent, mode); !r) return r;
  }
  if (::mkdir(clean.c_str(), mode) != 0 && errno != EEXIST) return fail(osError("mkdir", clean, errno));
  return {};
}

bool pathExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

VoidResult renamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return fail(osError("rename", from + " " + to, errno));
}

VoidResult renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return fail(osError("rename", from + " " + to, errno));
  struct stat st{};
  if (::lstat(to.c_str(), &st) == 0) return fail(osError("rename", from + " " + to, EEXIST));
  return renamePath(from, to);
}

}  // namespace tesmora
