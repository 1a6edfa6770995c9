/*
 * Wraps the POSIX file calls so that failures come back as Error values with a text and, where
 * callers may need to tell them apart, a kind. Reads go through one loop that holds the size limit
 * while the file is read. Replacing writes and moves between file systems share one pattern: fill
 * a temporary file in the target's own folder, flush it where asked, then rename it into place, so
 * the target name never shows half-written content. After a failed step the temporary file is
 * unlinked and the errno of that step is the one reported.
 */
#include "common/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "common/paths.h"

namespace tesmora {

// Builds "op path: cause" with the cause in lower case: ENOENT on opening /a gives "open /a: no
// such file or directory" and kind NotFound. An errno outside the lists below keeps the default
// kind. The errno comes in as an argument, so callers must save it before any cleanup call that
// could change it.
Error osError(std::string_view op, std::string_view path, int err) {
  std::string cause = std::strerror(err);
  if (!cause.empty()) cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
  Error e{std::string(op) + (path.empty() ? "" : " ") + std::string(path) + ": " + cause};
  if (err == ENOENT) e.kind = ErrorKind::NotFound;
  if (err == EEXIST) e.kind = ErrorKind::Exists;
  if (err == EXDEV) e.kind = ErrorKind::CrossDevice;
  if (err == ENOSPC || err == EDQUOT || err == EROFS || err == EIO) e.kind = ErrorKind::Storage;
  return e;
}

namespace {

std::string sizeText(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  // Whole MiB are shown as such: 16777216 gives "16 MiB", 1500000 stays "1500000 bytes".
  return bytes % kMiB == 0 ? fmt::format("{} MiB", bytes / kMiB) : fmt::format("{} bytes", bytes);
}

Error tooLarge(std::size_t size, std::size_t maxBytes) {
  return Error{fmt::format("file too large ({} bytes, limit {})", size, sizeText(maxBytes))};
}

// Reads fd to its end and closes it; more than maxBytes is an error. sizeHint
// (the size fstat gave, or 0) sizes the buffer so a whole file is read in
// place, without a bounce buffer on the (small) stack of a run thread.
Result<std::string> readAndClose(int fd, const std::string& path, size_t maxBytes, size_t sizeHint) {
  // The hint only sizes the buffer; the end is found by a read that returns 0. A 10000-byte file
  // gets 10001 bytes, so the second read still has room and sees the end without growing the
  // buffer. A wrong or zero hint costs only extra resizes.
  std::string out;
  // One byte more than the expected size: the read that sees the end (or a
  // file that grew) needs room.
  out.resize(std::max<size_t>(std::min(sizeHint, maxBytes) + 1, 4096));
  size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      // A signal interrupted the read before it took anything, so it is simply repeated.
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(osError("read", path, err));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
    // A file still growing while it is read is held to the same bound.
    if (used > maxBytes) {
      ::close(fd);
      return fail(tooLarge(used, maxBytes));
    }
  }
  ::close(fd);
  out.resize(used);
  return out;
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(osError("open", path, errno));
  struct stat st{};
  // A failed fstat is no error here: the hint becomes 0 and the read goes on.
  const size_t hint = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  return readAndClose(fd, path, std::string().max_size(), hint);
}

Result<std::string> readRegularFile(const std::string& path, size_t maxBytes, Links links) {
  // Non-blocking open: a FIFO must not hang the reader before it is refused.
  const int noFollow = links == Links::Refuse ? O_NOFOLLOW : 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | noFollow);
  if (fd < 0) return fail(osError("open", path, errno));
  struct stat st{};
  // The check is made on the open descriptor, not on the path, so the file checked is the file
  // read even if the name is replaced in between.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("read " + path + ": not a regular file");
  }
  if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    ::close(fd);
    return fail("read " + path + ": " + tooLarge(static_cast<std::size_t>(st.st_size), maxBytes).text);
  }
  // Bounded again: the file may grow while read.
  return readAndClose(fd, path, maxBytes, static_cast<size_t>(st.st_size));
}

// Unlike readRegularFile it follows links and takes other kinds of file. Where the size from fstat
// says nothing, as for a pipe, the limit is held by readAndClose alone. The too-large error does
// not name the path.
Result<std::string> readFile(const std::string& path, std::size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(osError("open", path, errno));
  struct stat st{};
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && static_cast<std::size_t>(st.st_size) > maxBytes) {
    ::close(fd);
    return fail(tooLarge(static_cast<std::size_t>(st.st_size), maxBytes));
  }
  return readAndClose(fd, path, maxBytes, st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0);
}

// Repeats short and interrupted writes until all data is out. On false, errno is still that of the
// failed write, and callers must save it before they close. Empty data succeeds without a write.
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

// Writes in place: O_TRUNC empties the old content first, so a failure midway leaves a partial
// file. The mode counts only when the file is created.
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
constexpr std::string_view kTempPrefix = ".tesmora-";
constexpr std::string_view kTempSuffix = ".tmp";

std::string tempName(const std::string& dir) {
  // A generator per thread, so threads need no lock to make names.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  // The name is 29 bytes whatever the target is called: 9 of prefix, 16 hex digits and 4 of
  // suffix.
  return joinPath(dir, fmt::format("{}{:016x}{}", kTempPrefix, static_cast<uint64_t>(rng()), kTempSuffix));
}

// A new temporary file in dir, open for writing; its path in tmp.
Result<int> openTemp(const std::string& dir, mode_t mode, std::string& tmp) {
  // Not derived from the target's name: a name near the 255-byte limit leaves
  // no room for a prefix and a suffix. A fresh name, created exclusively and
  // never through a link: whatever a stranger left in the folder is never
  // opened, only replaced by the rename. The mode less the file-creation mask
  // applies, as for any new file.
  for (int attempt = 0;; ++attempt) {
    tmp = tempName(dir);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    // Only a name already taken is tried again, ten names in all; any other error would come back
    // with a new name too.
    if (errno != EEXIST || attempt == 9) return fail(osError("open", tmp, errno));
  }
}

// Returns the path of a closed file that the caller must rename or remove; on an error nothing is
// left for it to clean up. durable adds an fsync of the content, not of the folder.
Result<std::string> writeTemp(const std::string& dir, std::string_view data, mode_t mode, bool durable) {
  std::string tmp;
  auto opened = openTemp(dir, mode, tmp);
  if (!opened) return fail(opened.error());
  const int fd = *opened;
  auto abandon = [&](const char* op) {
    // Saved first, because close and unlink may change errno.
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(osError(op, tmp, err));
  };
  if (!writeAll(fd, data)) return abandon("write");
  if (durable && ::fsync(fd) != 0) return abandon("sync");
  // Some file systems report a failed write only at close, so its result counts even after all the
  // data was taken.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(osError("close", tmp, err));
  }
  return tmp;
}

VoidResult replaceFile(const std::string& path, std::string_view data, mode_t mode, bool durable, bool syncDir) {
  // The temporary file goes into the target's own folder because rename cannot cross file systems.
  const std::string dir = dirName(path);
  auto tmp = writeTemp(dir, data, mode, durable);
  if (!tmp) return fail(tmp.error());
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp->c_str());
    return fail(osError("rename", *tmp + " " + path, err));
  }
  if (!syncDir) return {};
  // An error from here comes after the rename: path already holds the new data, but its folder
  // entry may not survive a power loss.
  return syncFolder(dir);
}
}  // namespace

Result<std::string> writeTempFile(const std::string& dir, std::string_view data, mode_t mode) {
  return writeTemp(dir, data, mode, true);
}

// The content is flushed before the rename, so after a crash the name does not lead to an empty or
// partial file. Without FolderSync::Now the caller has to call syncFolder itself before it relies
// on the new entry.
VoidResult writeFileAtomic(const std::string& path, std::string_view data, mode_t mode, FolderSync sync) {
  return replaceFile(path, data, mode, true, sync == FolderSync::Now);
}

// Readers see the old content or the new, but nothing is flushed, so a power loss may cost the new
// data.
VoidResult writeFileReplace(const std::string& path, std::string_view data, mode_t mode) {
  return replaceFile(path, data, mode, false, false);
}

// A rename or a new name is durable only once the folder itself is flushed; flushing the file does
// not cover it.
VoidResult syncFolder(const std::string& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fail(osError("open", dir, errno));
  int rc = ::fsync(dfd);
  int err = errno;
  ::close(dfd);
  if (rc != 0) return fail(osError("sync", dir, err));
  return {};
}

bool isOwnTempName(std::string_view name) {
  if (name.starts_with(kTempPrefix) && name.ends_with(kTempSuffix)) return true;
  // Older versions: "." + the target's name + ".tmp" + up to nine digits.
  const size_t tmp = name.rfind(".tmp");
  // ".report.tmp42" passes: ".tmp" is found at 7 and "42" is left as digits. ".report.tmp" ends
  // right after the suffix and is refused, as is ".tmp42", which has no target name.
  if (!name.starts_with('.') || tmp == std::string_view::npos || tmp < 2 || tmp + 4 == name.size()) return false;
  std::string_view digits = name.substr(tmp + 4);
  return digits.size() <= 9 && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Makes missing parents first by calling itself: for /a/b/c with only /a there, it makes /a/b and
// then /a/b/c. Folders that exist keep their mode; new ones get mode less the file-creation mask.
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
  // Another process may make the folder between the stat above and this call, so EEXIST counts as
  // done.
  if (::mkdir(clean.c_str(), mode) != 0 && errno != EEXIST) return fail(osError("mkdir", clean, errno));
  return {};
}

// Accepts a path owned by this process's effective user or by root that neither group nor others
// can write: mode 0644 passes, 0664 is refused. lstat looks at the path itself, so a link is
// refused whatever it leads to. The folders above it are not examined.
VoidResult checkPrivate(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return fail(osError("lstat", path, errno));
  if (S_ISLNK(st.st_mode)) return fail(path + " is a symbolic link");
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return fail(path + " is owned by another account (uid " + std::to_string(st.st_uid) + ")");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return fail(path + " can be written by other accounts (mode " + mode + ")");
  }
  return {};
}

// Follows links, so a link whose target is gone counts as missing. So does a path that cannot be
// examined, for example for lack of search permission.
bool pathExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Replaces an existing file at to, unlike renameNoReplace and moveFile.
VoidResult renamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return fail(osError("rename", from + " " + to, errno));
}

namespace {

// renameNoReplace's work: 0, or the errno of the failure.
int renameNoReplaceErr(const std::string& from, const std::string& to) {
  // The kernel tests and renames in one step here. EINVAL and ENOSYS mean the flag is not
  // supported and lead to the separate check below; every other errno, EXDEV among them, goes back
  // to the caller.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  struct stat st{};
  // lstat, so that a dangling link at to also counts as taken.
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// The "user." extended attributes of one open file onto another; a target
// file system without attributes takes none (the caller carries what it
// must another way).
VoidResult copyAttributes(int from, int to, const std::string& toPath) {
  std::string names(4096, '\0');
  const ssize_t n = ::flistxattr(from, names.data(), names.size());
  if (n <= 0) return {};
  std::string value(4096, '\0');
  for (size_t at = 0; at < static_cast<size_t>(n);) {
    // The list is a run of names each ended by a NUL: "user.a" at 0 is 6 long, so the next name
    // starts at 7.
    const std::string name = names.c_str() + at;
    at += name.size() + 1;
    if (!name.starts_with("user.")) continue;
    const ssize_t len = ::fgetxattr(from, name.c_str(), value.data(), value.size());
    if (len < 0) continue;
    if (::fsetxattr(to, name.c_str(), value.data(), static_cast<size_t>(len), 0) != 0) {
      // The target keeps no attributes at all, so trying the other names is pointless and the copy
      // goes on without them.
      if (errno == ENOTSUP || errno == EOPNOTSUPP) return {};
      return fail(osError("setxattr", toPath, errno));
    }
  }
  return {};
}

// The copy of moveFile: a temporary file in to's folder, whole and flushed.
Result<std::string> copyToTemp(const std::string& from, const std::string& to) {
  // O_NOFOLLOW refuses a link put in place of the file since moveFile looked at it, and O_NONBLOCK
  // keeps a FIFO from hanging the open.
  int src = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (src < 0) return fail(osError("open", from, errno));
  struct stat st{};
  if (::fstat(src, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(src);
    return fail("copy " + from + ": not a regular file");
  }
  std::string tmp;
  // Closed to other accounts while it is being filled; the source's permission bits are set once
  // the content is complete.
  auto opened = openTemp(dirName(to), 0600, tmp);
  if (!opened) {
    ::close(src);
    return fail(opened.error());
  }
  const int dst = *opened;
  // Takes a finished Error, so errno has been read before close and unlink run.
  auto abandon = [&](Error e) {
    ::close(src);
    ::close(dst);
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  char buf[65536];
  for (;;) {
    ssize_t got = ::read(src, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return abandon(osError("read", from, errno));
    if (got == 0) break;
    if (!writeAll(dst, std::string_view(buf, static_cast<size_t>(got)))) return abandon(osError("write", tmp, errno));
  }
  // Attributes go on before the mode: "user." attributes need write permission on the file, which
  // a read-only source mode would take away. The fsync comes last so that it covers content,
  // attributes and mode.
  if (auto attrs = copyAttributes(src, dst, tmp); !attrs) return abandon(attrs.error());
  if (::fchmod(dst, st.st_mode & 07777) != 0) return abandon(osError("chmod", tmp, errno));
  if (::fsync(dst) != 0) return abandon(osError("sync", tmp, errno));
  ::close(src);
  if (::close(dst) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(osError("close", tmp, err));
  }
  return tmp;
}

// A symbolic link moved as it is: the same link made under a temporary name.
Result<std::string> linkToTemp(const std::string& from, const std::string& to) {
  auto target = readLink(from);
  if (!target) return fail(target.error());
  // A single name without a retry: symlink fails if it exists, and never replaces anything.
  const std::string tmp = tempName(dirName(to));
  if (::symlink(target->c_str(), tmp.c_str()) != 0) return fail(osError("symlink", tmp, errno));
  return tmp;
}

}  // namespace

// A folder that cannot be opened gives no names, just like an empty one. The view passed to each
// points into the directory entry, so a name kept beyond the call must be copied.
void forEachName(const std::string& dir, const std::function<void(std::string_view)>& each) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") each(name);
  }
  ::closedir(d);
}

std::vector<std::string> listFolder(const std::string& dir) {
  std::vector<std::string> names;
  forEachName(dir, [&](std::string_view name) { names.emplace_back(name); });
  // readdir gives names in no set order; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::string> readLink(const std::string& path) {
  std::string target(4096, '\0');
  const ssize_t len = ::readlink(path.c_str(), target.data(), target.size());
  if (len < 0) return fail(osError("readlink", path, errno));
  // readlink cuts a long target without saying so, so a completely filled buffer is treated as too
  // long.
  if (static_cast<size_t>(len) == target.size()) return fail("readlink " + path + ": name too long");
  target.resize(static_cast<size_t>(len));
  return target;
}

VoidResult renameNoReplace(const std::string& from, const std::string& to) {
  if (const int err = renameNoReplaceErr(from, to); err != 0) return fail(osError("rename", from + " " + to, err));
  return {};
}

// Tries a plain rename first and copies only when from and to lie on different file systems. The
// order then is copy, rename into place, flush to's folder, remove from: a crash can leave the
// file in both places, but not in neither. The flush of from's folder at the end may fail
// unnoticed, since the copy is already durable by then. An existing to is an error on both ways.
VoidResult moveFile(const std::string& from, const std::string& to) {
  const int err = renameNoReplaceErr(from, to);
  if (err == 0) return {};
  if (err != EXDEV) return fail(osError("rename", from + " " + to, err));
  struct stat st{};
  if (::lstat(from.c_str(), &st) != 0) return fail(osError("lstat", from, errno));
  if (::lstat(to.c_str(), &st) == 0) return fail(osError("rename", from + " " + to, EEXIST));
  auto tmp = S_ISLNK(st.st_mode) ? linkToTemp(from, to) : copyToTemp(from, to);
  if (!tmp) return wrap("move " + from + " " + to + ": ", tmp.error());
  // Still without replacing: another process may have created to while the copy was made.
  if (const int e = renameNoReplaceErr(*tmp, to); e != 0) {
    ::unlink(tmp->c_str());
    return fail(osError("rename", *tmp + " " + to, e));
  }
  // Until this flush succeeds the new name could vanish in a crash, so the source stays and the
  // copy is withdrawn on failure.
  if (auto synced = syncFolder(dirName(to)); !synced) {
    ::unlink(to.c_str());
    return synced;
  }
  // Only once the copy is safe; a source that cannot go takes the copy back:
  // one file, in one place.
  if (::unlink(from.c_str()) != 0) {
    const int e = errno;
    ::unlink(to.c_str());
    return fail(osError("remove", from, e));
  }
  (void)syncFolder(dirName(from));
  return {};
}

}  // namespace tesmora
