/*
 * Keeps a note, a key and a time, with a file: in an extended attribute, or in a side file beside
 * it where the file system has no such attributes. Reading tries the attribute first, then the
 * side file. A note that cannot be decoded still counts as one, with an empty key, so only nullopt
 * means none was found.
 */
#include "agent/submission_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>

#include "common/files.h"

namespace tesmora {

namespace {

constexpr const char* kAttribute = "user.tesmora.submission";

std::string sideFile(const std::string& path) { return path + ".submission"; }

// The line break separates the two parts, so a key must not contain one. Key "k1" one second after
// the clock's epoch gives "k1", a line break and 1000000000.
std::string encode(const SubmissionNote& note) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(note.at.time_since_epoch()).count();
  return note.key + "\n" + std::to_string(ns);
}

SubmissionNote decode(std::string_view text) {
  SubmissionNote note;
  const size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return note;
  note.key = std::string(text.substr(0, nl));
  long long ns = 0;
  const std::string_view digits = text.substr(nl + 1);
  if (std::from_chars(digits.data(), digits.data() + digits.size(), ns).ec == std::errc{}) {
    note.at = TimePoint{std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(ns))};
  }
  return note;
}

bool noAttributes(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

}  // namespace

Result<NoteKept> noteSubmission(const std::string& path, const SubmissionNote& note) {
  const std::string value = encode(note);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(osError("open", path, errno));
  if (::fsetxattr(fd, kAttribute, value.data(), value.size(), 0) == 0) {
    // Synced so the note outlasts a crash; errno is saved before close(), which may change it.
    const int synced = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (synced != 0) return fail(osError("fsync", path, err));
    return NoteKept::Attribute;
  }
  const int err = errno;
  ::close(fd);
  if (!noAttributes(err)) return fail(osError("setxattr", path, err));
  if (auto written = writeFileAtomic(sideFile(path), value, 0644); !written) return fail(written.error());
  return NoteKept::SideFile;
}

std::optional<SubmissionNote> readSubmissionNote(const std::string& path) {
  char buf[512];
  const ssize_t n = ::getxattr(path.c_str(), kAttribute, buf, sizeof buf);
  if (n >= 0) return decode(std::string_view(buf, static_cast<size_t>(n)));
  if (errno == ERANGE) return SubmissionNote{};  // too long to be ours, but a note
  if (auto side = readRegularFile(sideFile(path), 4096)) return decode(*side);
  return std::nullopt;
}

void clearSubmissionNote(const std::string& path, bool attribute, bool side) {
  if (attribute) (void)::removexattr(path.c_str(), kAttribute);
  if (side) (void)::unlink(sideFile(path).c_str());
}

// The order keeps a note beside the file throughout: the new side file is written, the file moves,
// then the old side file goes. The destination gets a side file even when the source had an
// attribute, so the note does not depend on the move carrying attributes.
VoidResult moveNotedFile(const std::string& from, const std::string& to) {
  const std::optional<SubmissionNote> note = readSubmissionNote(from);
  if (note) {
    // The side file of a file already there is its own.
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return fail(osError("rename", from + " " + to, EEXIST));
    if (auto r = writeFileAtomic(sideFile(to), encode(*note), 0644); !r) return r;
  }
  if (auto moved = moveFile(from, to); !moved) {
    // Only the new copy of the note is taken back; the source still has its own.
    if (note) (void)::unlink(sideFile(to).c_str());
    return moved;
  }
  if (note) (void)::unlink(sideFile(from).c_str());
  return {};
}

}  // namespace tesmora
