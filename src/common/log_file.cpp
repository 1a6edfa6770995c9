#include "common/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <system_error>

#include "common/files.h"

namespace tesmora {

namespace {

int openAppend(const std::string& path) { return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644); }


}  // namespace

Result<std::unique_ptr<LogFile>> LogFile::open(std::string path, Limits limits, std::chrono::milliseconds recheck) {
  int fd = openAppend(path);
  if (fd < 0) return fail(osError("open", path, errno));
  return std::unique_ptr<LogFile>(new LogFile(std::move(path), limits, recheck, fd));
}

LogFile::LogFile(std::string path, Limits limits, std::chrono::milliseconds recheck, int fd)
    : path_(std::move(path)), limits_(limits), recheck_(recheck), lastCheck_(std::chrono::steady_clock::now()), fd_(fd) {}

LogFile::~LogFile() { ::close(fd_); }

std::string LogFile::numbered(int64_t n) const { return path_ + "." + std::to_string(n); }

void LogFile::followPath(bool now) {
  const auto at = std::chrono::steady_clock::now();
  if (!now && at - lastCheck_ < recheck_) return;
  lastCheck_ = at;
  struct stat named {}, held {};
  if (::stat(path_.c_str(), &named) == 0 && ::fstat(fd_, &held) == 0 && named.st_dev == held.st_dev &&
      named.st_ino == held.st_ino) {
    size_ = held.st_size;  // another writer's lines count from here on
    return;
  }
  reopen();  // moved away or deleted
}

void LogFile::reopen() {
  // When no file can be opened under the path, the one held still takes the lines.
  if (int fd = openAppend(path_); fd >= 0) {
    ::close(fd_);
    fd_ = fd;
    size_ = -1;
  }
}

bool LogFile::fits(std::size_t incoming) {
  if (limits_.maxBytes <= 0) return true;
  const auto within = [&](int64_t size) {
    return static_cast<uint64_t>(size) + incoming <= static_cast<uint64_t>(limits_.maxBytes);
  };
  // When the count says the line fits, it is written (another writer's lines
  // are counted at the next recheck); when not, the file is asked first.
  if (size_ >= 0 && within(size_)) return true;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return true;
  size_ = st.st_size;
  return st.st_size == 0 || within(st.st_size);  // an empty file takes any line
}

std::vector<int64_t> LogFile::backupNumbers() const {
  namespace fs = std::filesystem;
  const fs::path file(path_);
  const std::string head = file.filename().string() + ".";
  std::vector<int64_t> numbers;
  std::error_code ec;
  fs::path folder = file.parent_path();
  for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(head) || name.size() == head.size()) continue;
    int64_t n = 0;
    const char* first = name.data() + head.size();
    const char* last = name.data() + name.size();
    auto [stop, err] = std::from_chars(first, last, n);
    if (err == std::errc() && stop == last && n >= 1 && *first != '0') numbers.push_back(n);
  }
  return numbers;
}

void LogFile::rotate(std::size_t incoming) {
  // Another writer may have rotated the file already.
  followPath(true);
  if (fits(incoming)) return;

  // Old files move up by one, the highest first; with a MaxBackups, the ones
  // that would pass it (also any left from a larger MaxBackups) are removed.
  std::vector<int64_t> kept;
  for (int64_t n : backupNumbers()) {
    if (limits_.maxBackups > 0 && n >= limits_.maxBackups) {
      ::unlink(numbered(n).c_str());
    } else {
      kept.push_back(n);
    }
  }
  std::sort(kept.rbegin(), kept.rend());
  for (int64_t n : kept) ::rename(numbered(n).c_str(), numbered(n + 1).c_str());
  if (::rename(path_.c_str(), numbered(1).c_str()) != 0) return;  // it grows on rather than lose a line
  reopen();
}

void LogFile::write(std::string_view text) {
  followPath(false);
  if (!fits(text.size())) rotate(text.size());
  while (!text.empty()) {
    ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (size_ >= 0) size_ += n;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace tesmora
