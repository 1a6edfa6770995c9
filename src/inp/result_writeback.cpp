#include "inp/result_writeback.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "common/codepage.h"
#include "common/files.h"

namespace tesmora {

namespace {

constexpr std::string_view kRecordHead = "J,1,______,_,__;";

// The input's length, noted on a processing file while its result lines are
// appended (decimal bytes).
constexpr const char* kInputSizeNote = "user.tesmora.input-size";

class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

bool writeAllAt(int fd, std::string_view data, off_t at) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
    at += n;
  }
  return true;
}

// Back to the input's own bytes, flushed, then without the note.
bool cutBack(int fd, off_t inputSize) {
  if (::ftruncate(fd, inputSize) != 0 || ::fsync(fd) != 0) return false;
  (void)::fremovexattr(fd, kInputSizeNote);
  return true;
}

VoidResult writeCopy(const std::string& source, const std::string& destination, std::string_view data) {
  if (pathExists(destination)) return fail(osError("rename", destination, EEXIST));
  if (auto written = writeFileAtomic(destination, data, 0644, FolderSync::Later); !written) return written;
  ::unlink(source.c_str());
  return {};
}

std::string lastReceiptNumber(const InvoiceResponse& answer) {
  size_t dash = answer.InvoiceNumber.rfind('-');
  if (dash != std::string::npos && dash + 1 < answer.InvoiceNumber.size()) {
    return answer.InvoiceNumber.substr(dash + 1);
  }
  if (answer.TotalCounter > 0) return std::to_string(answer.TotalCounter);
  return {};
}

// The device's text as one line of the ERP's file: a line break inside an
// answer field must never add a line the ERP would read as its own.
std::string oneLine(std::string value) {
  for (char& c : value) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return value;
}

}  // namespace

std::string buildResultMetadata(const InvoiceResponse& answer, std::string_view lineEnd) {
  const std::pair<std::string_view, std::string> lines[] = {
      {"LastReceiptNumber", lastReceiptNumber(answer)},
      {"VerificationURL", answer.VerificationURL},
      {"InvoiceNumber", answer.InvoiceNumber},
      {"SdcDateTime", answer.SDCDateTime},
      {"Tin", answer.TIN},
  };
  std::string out;
  for (const auto& [key, value] : lines) {
    out.append(kRecordHead).append(key).append(";").append(oneLine(value)).append(lineEnd);
  }
  return out;
}

std::string archivedContent(std::string data, const InvoiceResponse& answer, const Config& config) {
  std::string_view lineEnd = data.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  std::string lines = buildResultMetadata(answer, lineEnd);
  if (config.usesWindows1250()) {
    // A character without a Windows-1250 form keeps the block in UTF-8.
    if (auto encoded = utf8ToWindows1250(lines)) lines = std::move(*encoded);
  }
  if (!data.empty() && data.back() != '\n') data.append(lineEnd);
  data.append(lines);
  return data;
}

VoidResult writeArchiveWithMetadata(const std::string& source, const std::string& destination,
                                    const InvoiceResponse& answer, const Config& config) {
  auto content = readFile(source);
  if (!content) return fail(content.error());
  const auto inputSize = static_cast<off_t>(content->size());
  const std::string data = archivedContent(std::move(*content), answer, config);

  // A file with a second name (the ERP linked its own file into the inbox)
  // is never written to: the ERP's file must stay as it wrote it.
  OpenFile file(::open(source.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || st.st_nlink != 1 || st.st_size != inputSize) {
    return writeCopy(source, destination, data);
  }
  const std::string note = std::to_string(inputSize);
  if (::fsetxattr(file.get(), kInputSizeNote, note.data(), note.size(), 0) != 0) {
    return writeCopy(source, destination, data);
  }
  const std::string_view lines = std::string_view(data).substr(static_cast<size_t>(inputSize));
  if (!writeAllAt(file.get(), lines, inputSize) || ::fsync(file.get()) != 0) {
    const int err = errno;
    if (!cutBack(file.get(), inputSize)) {
      // The lines stay with their note: the next run cuts them off.
      return fail(osError("write", source, err));
    }
    return writeCopy(source, destination, data);
  }
  auto moved = renameNoReplace(source, destination);
  if (!moved) {
    if (!cutBack(file.get(), inputSize)) return moved;
    // Another file system: a copy there. A destination that exists stays.
    if (moved.error().kind == ErrorKind::Exists) return moved;
    return writeCopy(source, destination, data);
  }
  (void)::fremovexattr(file.get(), kInputSizeNote);
  return {};
}

Result<bool> restoreInput(const std::string& path) {
  char note[32];
  const ssize_t n = ::lgetxattr(path.c_str(), kInputSizeNote, note, sizeof note);
  if (n < 0) return false;  // no note (or no attributes here)
  OpenFile file(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) return fail(osError("open", path, errno));
  off_t inputSize = -1;
  struct stat st {};
  const auto parsed = std::from_chars(note, note + n, inputSize);
  if (parsed.ec != std::errc() || parsed.ptr != note + n || inputSize < 0 || ::fstat(file.get(), &st) != 0 ||
      inputSize > st.st_size) {
    // Not a note of ours: the content is left as it is.
    (void)::fremovexattr(file.get(), kInputSizeNote);
    return false;
  }
  if (!cutBack(file.get(), inputSize)) return fail(osError("truncate", path, errno));
  return true;
}

}  // namespace tesmora
