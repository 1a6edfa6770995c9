/*
 * Lists the failed files of one day and moves chosen ones back to the inbox. Listing prints a line
 * for each record readFailures returns. A retry first sorts its arguments into a day, names and
 * options, then opens the day folder and the inbox once and works through both descriptors, file
 * by file. A file moves only after its name, its type and the sent state from its error file have
 * passed; the error file is renamed after that. Refusals go to stderr and make the exit status 1,
 * while successes go to stdout and, when there is a logger, to the log.
 */
#include "ops/failures.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "agent/day_folders.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/text_bounds.h"
#include "ops/summary.h"

namespace tesmora {

namespace {

constexpr std::size_t kMaxErrorFile = 64 * 1024;

// A file descriptor closed at the end of its scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // The swap hands the old descriptor to the temporary, whose destructor closes it; the -1 of a
  // fresh Fd is skipped there.
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// The first letter is lowered so that the text reads on after a colon: "No such file or directory"
// becomes "no such file or directory".
std::string systemText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The day argument: the one that reads as YYYY-MM-DD, or today.
struct Args {
  std::string day;
  std::vector<std::string> names;
  bool all = false;
  bool outcomeChecked = false;
  std::optional<std::string> bad;  // an option not known
};

// Order does not matter, except that the last day given wins. An argument that reads as a day is
// never taken as a file name, and neither is one that starts with "-".
Args readArgs(const std::vector<std::string>& args, TimePoint now) {
  Args a;
  a.day = dayFolderName(now);
  for (const std::string& arg : args) {
    if (arg == "--all") {
      a.all = true;
    } else if (arg == "--outcome-checked") {
      a.outcomeChecked = true;
    } else if (isDayName(arg)) {
      a.day = arg;
    } else if (arg.starts_with("-")) {
      a.bad = arg;
    } else {
      a.names.push_back(arg);
    }
  }
  return a;
}

// One name of the error folder's day folder, as a file name: no '/', not "."
// or "..", not empty.
bool isPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// N.error.txt read from the open day folder without following a link.
std::optional<FailureRecord> readErrorFileAt(int dayFd, const std::string& name) {
  // O_NONBLOCK keeps the open from hanging on a FIFO of that name; the fstat on the open
  // descriptor then turns away whatever is not a regular file.
  Fd fd(::openat(dayFd, (name + ".error.txt").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat st {};
  // Exactly 65536 bytes still pass. A larger file counts as no record, which one() treats as a
  // sent state that is not recorded.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxErrorFile) {
    return std::nullopt;
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  ssize_t n = ::read(fd.get(), text.data(), text.size());
  if (n < 0) return std::nullopt;
  // The file may have shrunk since fstat, so the text is cut to the bytes really read.
  text.resize(static_cast<std::size_t>(n));
  return parseErrorFile(text);
}

// Renames within or across two open folders, never over an existing name.
int renameNoReplaceAt(int fromDir, const std::string& from, int toDir, const std::string& to) {
  // The kernel checks for the target and renames in one step, so a file that appears at the last
  // moment is not overwritten; the caller sees EEXIST.
  if (::renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  return errno;
}

// Holds references to the configuration and the arguments, so both must outlive the object.
class Retry {
 public:
  Retry(const Config& cfg, const Args& args, TimePoint now, Logger* log)
      : cfg_(cfg), args_(args), now_(now), log_(log) {}

  int run() {
    const std::string dayDir = joinPath(cfg_.ErrorDir, args_.day);
    // The day folder is the error folder's own: a link standing in its place
    // is not followed.
    dayFd_ = Fd(::open(dayDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!dayFd_) {
      const int err = errno;
      // With --all a missing day folder just means nothing failed, status 0. For named files, or
      // any other error, it is a refusal.
      if (args_.all && err == ENOENT) {
        std::printf("No failed files in %s\n", dayDir.c_str());
        return 0;
      }
      return refuse("", fmt::format("the error folder {} cannot be opened: {}", dayDir, systemText(err)));
    }
    inboxFd_ = Fd(::open(cfg_.WatchDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!inboxFd_) {
      return refuse("", fmt::format("the inbox {} cannot be opened: {}", cfg_.WatchDir, systemText(errno)));
    }

    std::vector<std::string> names = args_.names;
    if (args_.all) {
      // These names pass the same checks in one() as typed ones, so --all alone does not send a
      // file whose outcome is unknown.
      for (const FailureRecord& f : readFailures(cfg_.ErrorDir, args_.day)) names.push_back(f.name);
      if (names.empty()) std::printf("No failed files in %s\n", dayDir.c_str());
    }
    int status = 0;
    // One refusal does not stop the rest: results 0, 1, 0 end with status 1 and two files moved.
    for (const std::string& name : names) status = std::max(status, one(name, dayDir));
    return status;
  }

 private:
  int refuse(const std::string& name, const std::string& why) {
    const std::string line = name.empty() ? fmt::format("Retry refused: {}", why)
                                          : fmt::format("Retry refused: {}: {}", escapeControl(name), why);
    std::fprintf(stderr, "%s\n", line.c_str());
    return 1;
  }

  // The name is checked first because it is resolved relative to the day folder, which a '/' or
  // ".." could leave.
  int one(const std::string& name, const std::string& dayDir) {
    if (!isPlainName(name)) return refuse(name, "not a file name");
    struct stat st {};
    if (::fstatat(dayFd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return refuse(name, fmt::format("not in the error folder {}", dayDir));
    }
    if (!S_ISREG(st.st_mode)) return refuse(name, "not a regular file; it stays in the error folder");
    const std::optional<FailureRecord> record = readErrorFileAt(dayFd_.get(), name);
    const SentState sent = record ? record->sent : SentState::NotRecorded;
    // Sending again could issue a second receipt, so both uncertain states need the operator's
    // explicit word.
    if ((sent == SentState::OutcomeUnknown || sent == SentState::NotRecorded) && !args_.outcomeChecked) {
      const char* what = sent == SentState::OutcomeUnknown
                             ? "the outcome of its submission is unknown (the device may have issued it)"
                             : "its error file does not say whether the device may have it";
      return refuse(name, fmt::format("{}; check the device's journal first, then run: retry --outcome-checked {}",
                                      what, name));
    }

    const std::string inboxName = inboxNameOf(name);
    // The invoice moves before its error file is touched, so a refused move leaves the pair
    // together in the error folder.
    if (int err = renameNoReplaceAt(dayFd_.get(), name, inboxFd_.get(), inboxName); err != 0) {
      if (err == EEXIST) return refuse(name, fmt::format("{} is in the inbox already; not moved", inboxName));
      return refuse(name, fmt::format("could not be moved to the inbox: {}", systemText(err)));
    }
    // The reason stays beside the history of the file, under a name that no
    // longer counts as a failure.
    const std::string errorName = name + ".error.txt";
    std::string kept = fitFileName(errorName, ".retried-" + formatLocal(now_, "%Y%m%d-%H%M%S"));
    std::string keptNote;
    struct stat est {};
    if (::fstatat(dayFd_.get(), errorName.c_str(), &est, AT_SYMLINK_NOFOLLOW) == 0) {
      int err = renameNoReplaceAt(dayFd_.get(), errorName, dayFd_.get(), kept);
      // A taken name is tried again with -2, -3 and so on up to -99; any other error ends the loop
      // at once.
      for (int n = 2; err == EEXIST && n < 100; ++n) {
        kept = fitFileName(errorName, fmt::format(".retried-{}-{}", formatLocal(now_, "%Y%m%d-%H%M%S"), n));
        err = renameNoReplaceAt(dayFd_.get(), errorName, dayFd_.get(), kept);
      }
      // The invoice is in the inbox by now, so a failed rename is only mentioned in the message
      // and the status stays 0.
      keptNote = err == 0 ? ", reason kept as " + kept : ", its error file could not be renamed: " + systemText(err);
    }
    const std::string line = fmt::format("Re-queued from the error folder: {} (sent: {}) from {} to the inbox as {}{}",
                                         escapeControl(name), sentWord(sent), dayDir, escapeControl(inboxName),
                                         escapeControl(keptNote));
    std::printf("%s\n", line.c_str());
    if (log_) log_->log(line);
    return 0;
  }

  const Config& cfg_;
  const Args& args_;
  const TimePoint now_;
  Logger* log_;
  Fd dayFd_;
  Fd inboxFd_;
};

}  // namespace

int listFailedWord(const Config& cfg, const std::vector<std::string>& args, TimePoint now) {
  std::string day = dayFolderName(now);
  if (args.size() > 1 || (args.size() == 1 && !isDayName(args[0]))) {
    std::fprintf(stderr, "Usage: tesmora failed [YYYY-MM-DD]\n");
    return 1;
  }
  if (!args.empty()) day = args[0];
  const std::vector<FailureRecord> failures = readFailures(cfg.ErrorDir, day);
  if (failures.empty()) {
    std::printf("No failed files on %s\n", day.c_str());
    return 0;
  }
  for (const FailureRecord& f : failures) std::printf("%s\n", failureLine(f).c_str());
  return 0;
}

int retryWord(const Config& cfg, const std::vector<std::string>& args, TimePoint now, Logger* log) {
  const Args a = readArgs(args, now);
  // Exactly one of --all and names must be given: with both the comparison is true == true, with
  // neither false == false, and each prints the usage.
  if (a.bad || (a.all == !a.names.empty())) {
    std::fprintf(stderr, "Usage: tesmora retry NAME... | --all [YYYY-MM-DD] [--outcome-checked]\n");
    return 1;
  }
  std::fflush(stdout);
  return Retry(cfg, a, now, log).run();
}

}  // namespace tesmora
